/*
 * Delegates a candidate forecaster's fit, predict and metadata to whichever of the two wrapped
 * forecasters the variant holds. The fit horizon is fixed when the adapter is built and is passed
 * to every fit. The frame is checked under the adapter's own name before the wrapped fit runs.
 * Predict hands the caller's horizon straight to the wrapped forecaster.
 */
#include "forecast/bank/direct_candidate_adapter.hpp"

#include "forecast/local/fitted_local_state.hpp"

namespace ostrel::forecast {

namespace json = common::json;

CoreResult<DirectCandidateAdapter> new_direct_candidate_adapter(DirectCandidateForecaster forecaster,
                                                                std::string name, std::uint64_t fit_horizon) {
  // A zero horizon is refused before any adapter exists, so fit never hands 0 to the wrapped
  // forecaster.
  if (fit_horizon == 0) return boosting::invalid_input("auto direct fit horizon must be positive");
  return DirectCandidateAdapter(std::move(forecaster), std::move(name), fit_horizon);
}

CoreResult<void> DirectCandidateAdapter::fit(const ForecastFrame& frame) {
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, name_));
  if (auto* direct = std::get_if<OstrelDirectForecaster>(&forecaster_))
    return fit_direct_forecaster(*direct, frame, fit_horizon_);
  // The first alternative was ruled out above, so std::get takes the only other one.
  return fit_rectified_recursive_forecaster(std::get<RectifiedRecursiveForecaster>(forecaster_), frame, fit_horizon_);
}

CoreResult<ForecastResult> DirectCandidateAdapter::predict(std::uint64_t horizon) const {
  if (const auto* direct = std::get_if<OstrelDirectForecaster>(&forecaster_))
    return predict_direct_forecaster(*direct, horizon);
  return predict_rectified_recursive(std::get<RectifiedRecursiveForecaster>(forecaster_), horizon);
}

json::Value DirectCandidateAdapter::metadata_json() const {
  // The generic lambda calls metadata_json on either alternative without naming its type.
  json::Value inner = std::visit([](const auto& f) { return f.metadata_json(); }, forecaster_);
  return json::Value::object({{"fit_horizon", json::Value::pos_int(fit_horizon_)},
                              {"inner", std::move(inner)},
                              {"model", json::Value::string(name_)}});
}

json::Value direct_candidate_adapter_metadata(const DirectCandidateAdapter& adapter) { return adapter.metadata_json(); }

}  // namespace ostrel::forecast
