// LaneNeuralPanelForecaster: the neural panel model over lanes (series ids
// "origin:destination"), with the neural panel's 29 arguments and
// embedding_dim. Fit holds the object exclusively, everything else shares
// it; fit, the predictions and the JSON reports run without the lock (the
// known-future map is built with it), metadata_json keeps it. The quantile,
// component and history reports go through the inner panel model.
#include <string>
#include <utility>
#include <vector>

#include "neural/forecasting/lane/forecaster.hpp"
#include "neural/forecasting/neural_panel/components.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/bindings/neural/neural_panel.hpp"

namespace ostrel::py::neural_bindings {

namespace {

using Model = nn::LaneNeuralPanelForecaster;
using forecast_bindings::ForecastFrameClass;
using forecast_bindings::ForecastResultClass;

// PyClass stores the lane forecaster itself as the object's state, with no wrapper struct; methods
// taking Model& may change it, and those taking const Model& only read it.
struct LaneNeuralPanelForecasterClass : PyClass<LaneNeuralPanelForecasterClass, Model> {
  static constexpr const char* name = "LaneNeuralPanelForecaster";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "LaneNeuralPanelForecaster(n_lags=8, n_forecasts=1, quantiles=None, trend=\"piecewise_linear\", "
      "n_changepoints=10, changepoints_range=0.8, daily_fourier_order=0, weekly_fourier_order=0, "
      "yearly_fourier_order=0, custom_seasonalities=None, seasonality_mode=\"additive\", events=None, "
      "event_mode=\"additive\", future_regressors=None, lagged_regressors=None, ar_layers=None, "
      "lagged_reg_layers=None, trend_mode=\"global\", seasonality_global_local=\"global\", "
      "event_global_local=\"global\", regressor_global_local=\"global\", local_l2=0.0, seed=0, "
      "loss=\"smooth_l1\", epochs=80, learning_rate=0.01, weight_decay=0.0, newer_sample_weight=False, "
      "backend=None, embedding_dim=8)\n--\n\n"
      "The neural panel forecaster over lanes: series ids \"origin:destination\" (or \"origin->destination\")\n"
      "get origin, destination and lane key vectors of embedding_dim values and a per-lane bias (the\n"
      "fitted model's mean in-sample residual of the lane, divided by local_l2 + 1); lanes\n"
      "not seen in training are served from related fitted lanes. Counts, orders, lags, layer widths,\n"
      "seed, epochs and embedding_dim are unsigned 64-bit integers; event integers are signed 32-bit.\n"
      "Like NeuralPanelForecaster it standardises every lane with one scaler fitted on all targets:\n"
      "divide each lane by its own scale before fit and multiply its forecasts back when lanes differ\n"
      "in scale by orders of magnitude.";
  static PyResult<Model> construct(Args& a);
  static std::span<const MemberDef> members();
};

// construct looks its arguments up, embedding_dim included, by the names in this doc's signature
// line.
constexpr Signature kInit = LaneNeuralPanelForecasterClass::doc;
constexpr Signature kFit = "fit($self, frame)\n--\n\nFits the model on the frame; a failed fit leaves it as it was.";
constexpr Signature kPredict =
    "predict($self, horizon)\n--\n\nPoint forecasts of every fitted lane for horizon steps, lane biases added.";
constexpr Signature kPredictKnown =
    "predict_with_known_future($self, horizon, frame)\n--\n\n"
    "Forecasts reading future covariates from the frame's rows (its targets are not used).";
constexpr Signature kQuantiles =
    "quantiles_json($self, horizon)\n--\n\nQuantile forecasts of the inner panel model, as indented JSON.";
constexpr Signature kComponents =
    "components_json($self, horizon, frame=None)\n--\n\n"
    "The inner model's forecast split into trend, feature and network terms, as indented JSON; a\n"
    "frame gives future covariates.";
constexpr const char* kHistory =
    "history_components_json($self)\n--\n\nThe fitted history split the same way, as indented JSON.";
constexpr const char* kMetadata =
    "metadata_json($self)\n--\n\nThe model described as compact JSON, with its lane_config.";
constexpr Signature kForLanes =
    "predict_for_lanes($self, horizon, series_ids)\n--\n\n"
    "Forecasts of the given lanes; a lane not seen in training gets the mean of its fallback lanes.";
constexpr Signature kQuantilesForLanes =
    "quantiles_json_for_lanes($self, horizon, series_ids)\n--\n\n"
    "Quantile forecasts of the given lanes, as indented JSON.";

// Fitting works on the frame argument directly. The call yields only success or an error, so the
// method returns None on success.
PyResult<Ref> lane_fit(Model& s, Args& a) {
  OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(kFit["frame"]), "frame"));
  OSTREL_TRY_VOID(release_gil([&] { return nn::fit_lane_neural_panel(s, *frame); }));
  return none();
}

// Reads only the fitted model; horizon is the number of steps forecast per lane.
PyResult<Ref> lane_predict(const Model& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kPredict["horizon"]));
  OSTREL_TRY(auto result, release_gil([&] { return nn::predict_lane_neural_panel(s, horizon); }));
  // The C++ result is moved into a new ForecastResult Python object.
  return ForecastResultClass::create_instance(std::move(result));
}

PyResult<Ref> lane_predict_known(const Model& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kPredictKnown["horizon"]));
  OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(kPredictKnown["frame"]), "frame"));
  // known is built from s.inner, the frame and horizon as a local value, so the lambda below only
  // reads finished C++ data.
  const nn::KnownFutureCovariates known = known_future_window(s.inner, *frame, horizon);
  OSTREL_TRY(auto result,
             release_gil([&] { return nn::lane_panel_predict_with_known_future(s, horizon, known); }));
  return ForecastResultClass::create_instance(std::move(result));
}

PyResult<Ref> lane_quantiles(const Model& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kQuantiles["horizon"]));
  // Calls the inner panel model, not a lane-level function. The result is held in r and unwrapped
  // by OSTREL_TRY afterwards.
  auto r = release_gil([&] { return nn::neural_panel_quantiles_json(s.inner, horizon); });
  OSTREL_TRY(auto text, std::move(r));
  return to_py(text);
}

PyResult<Ref> lane_components(const Model& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kComponents["horizon"]));
  // known stays empty when no frame is given, and a null pointer then reaches
  // neural_panel_components_json.
  std::optional<nn::KnownFutureCovariates> known;
  PyObject* raw = a.raw(kComponents["frame"]);
  // Both a null raw pointer and an explicit None mean no frame.
  if (raw != nullptr && raw != Py_None) {
    OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(raw, "frame"));
    known = known_future_window(s.inner, *frame, horizon);
  }
  auto r = release_gil(
      [&] { return nn::neural_panel_components_json(s.inner, horizon, known ? &*known : nullptr); });
  OSTREL_TRY(auto text, std::move(r));
  return to_py(text);
}

PyResult<Ref> lane_history(const Model& s) {
  // Takes no arguments and reads only the inner panel model.
  auto r = release_gil([&] { return nn::neural_panel_history_components_json(s.inner); });
  OSTREL_TRY(auto text, std::move(r));
  return to_py(text);
}

// Not wrapped in OSTREL_TRY; the metadata text goes straight to to_py.
PyResult<Ref> lane_metadata(const Model& s) { return to_py(nn::lane_panel_metadata_json(s)); }

PyResult<Ref> lane_for_lanes(const Model& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kForLanes["horizon"]));
  // series_ids is converted to a vector of strings before release_gil. The ids may name lanes
  // absent from training, which the doc says are served from their fallback lanes.
  OSTREL_TRY(auto ids, a.get<std::vector<std::string>>(kForLanes["series_ids"]));
  OSTREL_TRY(auto result, release_gil([&] { return nn::lane_panel_predict_for_lanes(s, horizon, ids); }));
  return ForecastResultClass::create_instance(std::move(result));
}

PyResult<Ref> lane_quantiles_for_lanes(const Model& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kQuantilesForLanes["horizon"]));
  OSTREL_TRY(auto ids, a.get<std::vector<std::string>>(kQuantilesForLanes["series_ids"]));
  // The lane-level quantile report: unlike quantiles_json, it goes through the lane model s rather
  // than s.inner.
  OSTREL_TRY(auto text, release_gil([&] { return nn::lane_panel_quantiles_json_for_lanes(s, horizon, ids); }));
  return to_py(text);
}

}  // namespace

PyResult<Model> LaneNeuralPanelForecasterClass::construct(Args& a) {
  // Every argument converts before any mode word is parsed; embedding_dim
  // is the last in the signature.
  OSTREL_TRY(PanelArguments args, convert_panel_arguments(a));
  OSTREL_TRY(std::uint64_t embedding_dim, a.get<std::uint64_t>(kInit["embedding_dim"]));
  // args is moved into the config builder, which parses the mode words. The resulting config is
  // then moved into the new forecaster together with embedding_dim.
  OSTREL_TRY(nn::NeuralPanelConfig config, build_neural_panel_config(std::move(args)));
  OSTREL_TRY(auto model, nn::new_lane_neural_panel_forecaster(std::move(config), embedding_dim));
  // The model is returned by value as the object's state; a failure in any step above returns the
  // error, and no object is made.
  return model;
}

// member_list gathers the nine methods into a static table built on the first call. The class
// exposes no properties, and history_components_json and metadata_json take no arguments.
std::span<const MemberDef> LaneNeuralPanelForecasterClass::members() {
  using C = LaneNeuralPanelForecasterClass;
  static const auto m = member_list(
      method<C, &lane_fit>("fit", kFit.doc), method<C, &lane_predict>("predict", kPredict.doc),
      method<C, &lane_predict_known>("predict_with_known_future", kPredictKnown.doc),
      method<C, &lane_quantiles>("quantiles_json", kQuantiles.doc),
      method<C, &lane_components>("components_json", kComponents.doc),
      noargs_method<C, &lane_history>("history_components_json", kHistory),
      noargs_method<C, &lane_metadata>("metadata_json", kMetadata),
      method<C, &lane_for_lanes>("predict_for_lanes", kForLanes.doc),
      method<C, &lane_quantiles_for_lanes>("quantiles_json_for_lanes", kQuantilesForLanes.doc));
  return m;
}

}  // namespace ostrel::py::neural_bindings

// Registers the class under the Python name LaneNeuralPanelForecaster.
OSTREL_PY_EXPORT_CLASS(LaneNeuralPanelForecaster, ::ostrel::py::neural_bindings::LaneNeuralPanelForecasterClass)
