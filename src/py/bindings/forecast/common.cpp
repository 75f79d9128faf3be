// The non-template conversions the forecasting classes share (common.hpp).
#include "py/bindings/forecast/common.hpp"

#include "common/text/white_space.hpp"
#include "common/time/text.hpp"
#include "forecast/time/timestamp.hpp"

namespace ostrel::py::forecast_bindings {

PyResult<Ref> seconds_timestamp(const common::DateTime& t) { return to_py(common::seconds_text(t)); }

PyResult<Ref> fraction_timestamp(const common::DateTime& t) { return to_py(common::key_text(t)); }

// The list is made at full length and then filled slot by slot. If a tuple fails, the early return
// drops the list with its later slots still empty, which CPython's list cleanup accepts.
PyResult<Ref> prediction_tuples(std::span<const fc::ForecastPrediction> predictions, bool with_fraction) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(predictions.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    const fc::ForecastPrediction& p = predictions[i];
    // `with_fraction` picks the key text form (with the fraction) over the whole-second text.
    OSTREL_TRY(auto item, tuple_of(to_py(p.series_id),
                                   with_fraction ? fraction_timestamp(p.timestamp) : seconds_timestamp(p.timestamp),
                                   to_py(p.horizon), to_py(p.model), to_py(p.mean)));
    // PyList_SET_ITEM takes over the reference without releasing the slot's old value, so the item
    // is released from its Ref and put only into a slot that is still empty.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<std::vector<fc::ForecastActual>> parse_actuals(const std::vector<ActualTuple>& items) {
  std::vector<fc::ForecastActual> out;
  out.reserve(items.size());
  for (const auto& [id, text, horizon, value] : items) {
    // Parsing stops at the first unreadable timestamp, and the values parsed before it are
    // discarded.
    OSTREL_TRY(auto t, fc::parse_forecast_timestamp(text));
    out.push_back({id, t, horizon, value});
  }
  return out;
}

std::string normalize_option_word(std::string_view word) {
  std::string out(common::trim_white_space(word));
  // Only the bytes A to Z change case, so the bytes of non-ASCII UTF-8 text pass through
  // unchanged. For example, "Owa-Proxy" reads "owa_proxy".
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '-') c = '_';
  }
  return out;
}

// Training timestamps are read even without a seasonality, so a bad one is
// refused whatever the other arguments say.
PyResult<fc::ForecastMetricSet> evaluate_metrics_for_python(const fc::ForecastResult& forecast,
                                                            const std::vector<ActualTuple>& actual_items,
                                                            const std::optional<std::vector<ActualTuple>>& training_items,
                                                            std::optional<std::uint64_t> mase_seasonality) {
  // Actuals are parsed before training tuples, so a bad actual timestamp is the one reported.
  OSTREL_TRY(auto actuals, parse_actuals(actual_items));
  std::vector<fc::ForecastActual> training;
  // Without training tuples, the empty vector goes on to the scoring as it is.
  if (training_items) {
    OSTREL_TRY(training, parse_actuals(*training_items));
  }
  // The job reads only the parsed native vectors and the forecast by reference, and no Python
  // object, so it can run without the lock; all of them outlive the call.
  OSTREL_TRY(auto metrics, release_gil([&] {
               return fc::evaluate_forecast_metrics(forecast, actuals, training, mase_seasonality);
             }));
  return metrics;
}

}  // namespace ostrel::py::forecast_bindings
