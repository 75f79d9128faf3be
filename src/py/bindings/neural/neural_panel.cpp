// NeuralPanelForecaster's methods. Fit holds the object exclusively,
// everything else shares it; the native work of fit, the predictions, the
// JSON reports and to_json/from_json runs without the interpreter lock,
// metadata_json keeps it. Errors are converted only once the lock is back.
#include <algorithm>
#include <string>
#include <utility>

#include "forecast/time/frequency.hpp"
#include "neural/forecasting/neural_panel/components.hpp"
#include "neural/forecasting/neural_panel/json.hpp"
#include "neural/forecasting/neural_panel/metadata.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/bindings/neural/neural_panel.hpp"

namespace ostrel::py::neural_bindings {

namespace {

// Rows ordered by series id alone, against an id on either side.
struct SeriesOrder {
  // SeriesOrder needs both overloads because equal_range compares element against value for the
  // lower bound and value against element for the upper bound.
  bool operator()(const forecast::ForecastRow& r, const std::string& id) const { return r.series_id < id; }
  bool operator()(const std::string& id, const forecast::ForecastRow& r) const { return id < r.series_id; }
};

}  // namespace

nn::KnownFutureCovariates known_future_window(const nn::NeuralPanelForecaster& model,
                                              const forecast::ForecastFrame& frame, std::uint64_t horizon) {
  if (!model.is_fitted()) return {};  // refused before any row is read
  // A forecast reads a series' covariates only at the `horizon` steps after
  // its last fitted timestamp. A frame's rows are sorted by (series id,
  // timestamp) without repeats, so each fitted series costs a few binary
  // searches and only the rows a forecast can read are copied.
  nn::KnownFutureCovariates out;
  // The searches below rely on the frame's rows being sorted by (series id, timestamp) without
  // repeats.
  const auto& rows = frame.rows;
  // Only fitted series are visited. Rows of series the model never saw are never copied.
  for (const auto& [id, last] : model.last_rows) {
    // If the frame has no rows for this id, the range is empty, first equals end, and nothing is
    // copied for the series.
    const auto series = std::equal_range(rows.begin(), rows.end(), id, SeriesOrder{});
    // Finds the first row strictly after the last fitted timestamp. With fitted rows up to step 5
    // and frame rows at steps 3..9, first is the row at step 6.
    const auto first = std::upper_bound(series.first, series.second, last.timestamp,
                                        [](const common::DateTime& t, const forecast::ForecastRow& r) {
                                          return t < r.timestamp;
                                        });
    // If the calendar cannot reach the horizon, end stays at the end of the series.
    auto end = series.second;
    // Past a horizon the calendar cannot reach, the forecast fails at that
    // step: every later row of the series is then kept.
    if (const auto stop = forecast::advance_timestamp(*model.frequency, last.timestamp, horizon))
      end = std::upper_bound(first, series.second, *stop, [](const common::DateTime& t, const forecast::ForecastRow& r) {
        return t < r.timestamp;
      });
    // Each kept row's covariates are copied under the key (series id, timestamp). Within a series
    // the timestamps ascend, matching the end hint.
    for (auto it = first; it != end; ++it) out.emplace_hint(out.end(), std::pair{it->series_id, it->timestamp}, it->covariates);
  }
  return out;
}

namespace {

using Model = nn::NeuralPanelForecaster;
using forecast_bindings::ForecastFrameClass;
using forecast_bindings::ForecastResultClass;

constexpr Signature kFit = "fit($self, frame)\n--\n\nFits the model on the frame; a failed fit leaves it as it was.";
constexpr Signature kPredict = "predict($self, horizon)\n--\n\nPoint and quantile forecasts for horizon steps.";
constexpr Signature kPredictKnown =
    "predict_with_known_future($self, horizon, frame)\n--\n\n"
    "Forecasts reading future covariates from the frame's rows (its targets are not used).";
constexpr Signature kQuantiles =
    "quantiles_json($self, horizon)\n--\n\nQuantile forecasts per series and step, as indented JSON.";
constexpr Signature kComponents =
    "components_json($self, horizon, frame=None)\n--\n\n"
    "The forecast split into trend, feature and network terms, as indented JSON; a frame gives\n"
    "future covariates.";
constexpr const char* kHistory =
    "history_components_json($self)\n--\n\nThe fitted history split the same way, as indented JSON.";
constexpr const char* kMetadata = "metadata_json($self)\n--\n\nThe model described as compact JSON.";
constexpr const char* kToJson = "to_json($self)\n--\n\nThe whole model as indented JSON.";
constexpr Signature kFromJson = "from_json($cls, value)\n--\n\nA model from the text of to_json.";

// The frame is borrowed with the lock held. Only the native fit runs inside release_gil, and its
// result is kept in r and unwrapped afterwards.
PyResult<Ref> np_fit(Model& s, Args& a) {
  OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(kFit["frame"]), "frame"));
  auto r = release_gil([&] { return nn::fit_neural_panel(s, *frame); });
  OSTREL_TRY_VOID(std::move(r));
  return none();
}

PyResult<Ref> np_predict(const Model& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kPredict["horizon"]));
  // Any horizon that converts is passed through unchanged. Refusing zero or an unfitted model is
  // up to predict_neural_panel.
  auto r = release_gil([&] { return nn::predict_neural_panel(s, horizon); });
  OSTREL_TRY(auto result, std::move(r));
  return ForecastResultClass::create_instance(std::move(result));
}

PyResult<Ref> np_predict_known(const Model& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kPredictKnown["horizon"]));
  OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(kPredictKnown["frame"]), "frame"));
  // The window is built before the lock is released, so the released region reads only this copied
  // map and never the Python frame.
  const nn::KnownFutureCovariates known = known_future_window(s, *frame, horizon);
  auto r = release_gil([&] { return nn::neural_panel_predict_with_known_future(s, horizon, known); });
  OSTREL_TRY(auto result, std::move(r));
  return ForecastResultClass::create_instance(std::move(result));
}

PyResult<Ref> np_quantiles(const Model& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kQuantiles["horizon"]));
  auto r = release_gil([&] { return nn::neural_panel_quantiles_json(s, horizon); });
  OSTREL_TRY(auto text, std::move(r));
  return to_py(text);
}

PyResult<Ref> np_components(const Model& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kComponents["horizon"]));
  // Stays empty unless a frame is given. An empty optional becomes a null pointer below, meaning
  // no future covariates.
  std::optional<nn::KnownFutureCovariates> known;
  PyObject* raw = a.raw(kComponents["frame"]);
  // A missing argument (null) and an explicit None are both treated as no frame.
  if (raw != nullptr && raw != Py_None) {
    OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(raw, "frame"));
    known = known_future_window(s, *frame, horizon);
  }
  // known is declared outside the lambda, so the pointer into it stays valid for the whole native
  // call.
  auto r = release_gil([&] { return nn::neural_panel_components_json(s, horizon, known ? &*known : nullptr); });
  OSTREL_TRY(auto text, std::move(r));
  return to_py(text);
}

PyResult<Ref> np_history(const Model& s) {
  auto r = release_gil([&] { return nn::neural_panel_history_components_json(s); });
  OSTREL_TRY(auto text, std::move(r));
  return to_py(text);
}

PyResult<Ref> np_metadata(const Model& s) { return to_py(nn::neural_panel_metadata_json(s)); }

PyResult<Ref> np_to_json(const Model& s) {
  auto r = release_gil([&] { return nn::neural_panel_to_json(s); });
  OSTREL_TRY(auto text, std::move(r));
  return to_py(text);
}

// The JSON text is copied into a std::string before the lock is released, so the native parse
// touches no Python object.
PyResult<Ref> np_from_json(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kFromJson["value"]));
  auto r = release_gil([&] { return nn::neural_panel_from_json(text); });
  OSTREL_TRY(auto model, std::move(r));
  // The parsed model becomes the state of a new NeuralPanelForecaster object.
  return NeuralPanelForecasterClass::create_instance(std::move(model));
}

}  // namespace

// A static list built on first call. from_json is registered as a class method, so it receives
// only its arguments and no model state.
std::span<const MemberDef> NeuralPanelForecasterClass::members() {
  using C = NeuralPanelForecasterClass;
  static const auto m = member_list(
      method<C, &np_fit>("fit", kFit.doc), method<C, &np_predict>("predict", kPredict.doc),
      method<C, &np_predict_known>("predict_with_known_future", kPredictKnown.doc),
      method<C, &np_quantiles>("quantiles_json", kQuantiles.doc),
      method<C, &np_components>("components_json", kComponents.doc),
      noargs_method<C, &np_history>("history_components_json", kHistory),
      noargs_method<C, &np_metadata>("metadata_json", kMetadata),
      noargs_method<C, &np_to_json>("to_json", kToJson),
      classmethod<&np_from_json>("from_json", kFromJson.doc));
  return m;
}

}  // namespace ostrel::py::neural_bindings

OSTREL_PY_EXPORT_CLASS(NeuralPanelForecaster, ::ostrel::py::neural_bindings::NeuralPanelForecasterClass)
