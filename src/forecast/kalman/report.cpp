#include "forecast/kalman/report.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/memory.hpp"

namespace ostrel::forecast::kalman {

namespace {

// The forecast lists and their report text, held about twice while the
// text is handed over: per step two list entries (a double and a
// KalmanForecastStep) and twice the longest text of a step (a "forecast"
// number of at most 25 bytes and a "forecast_distribution" record of at
// most 164). Refused before any step is made.
boosting::CoreResult<void> check_forecast_room(std::uint64_t horizon) {
  constexpr std::uint64_t kStepBytes = sizeof(double) + sizeof(KalmanForecastStep) + 2 * (25 + 164);
  if (horizon > common::physical_memory_bytes() / kStepBytes)
    return boosting::invalid_input(fmt::format("forecast horizon is too large: {} steps do not fit in memory", horizon));
  return {};
}

}  // namespace

boosting::CoreResult<KalmanReport> kalman_report(std::span<const double> values, const KalmanVariances& variances,
                                                 std::uint64_t horizon, double interval_z) {
  OSTREL_TRY(const auto checked, validate_kalman_variances(variances));
  KalmanReport report;
  report.interval_z = interval_z;
  OSTREL_TRY(report.filter, kalman_filter_smooth(values, checked));
  if (horizon > 0) {
    OSTREL_TRY_VOID(check_forecast_room(horizon));
    const KalmanFinalState& last = report.filter.final_state;
    OSTREL_TRY(report.forecast, kalman_forecast_means(horizon, last.level, last.trend));
    OSTREL_TRY(report.distribution,
               kalman_forecast(last.covariance, checked, horizon, last.level, last.trend, interval_z));
  }
  return report;
}

boosting::CoreResult<LocalLevelKalmanReport> local_level_kalman_report(std::span<const double> values,
                                                                       double level_process_variance,
                                                                       double observation_variance,
                                                                       std::uint64_t horizon, double interval_z) {
  OSTREL_TRY(const auto checked, validate_local_level_variances(level_process_variance, observation_variance));
  const auto [q, r] = checked;
  LocalLevelKalmanReport report;
  report.interval_z = interval_z;
  OSTREL_TRY(report.filter, local_level_kalman_filter_smooth(values, q, r));
  if (horizon > 0) {
    OSTREL_TRY_VOID(check_forecast_room(horizon));
    const LocalLevelFinalState& last = report.filter.final_state;
    OSTREL_TRY(report.forecast, local_level_forecast_means(horizon, last.level));
    OSTREL_TRY(report.distribution, local_level_kalman_forecast(horizon, last.level, last.variance, q, r, interval_z));
  }
  return report;
}

}  // namespace ostrel::forecast::kalman
