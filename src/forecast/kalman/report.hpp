// The Kalman filter reports of the Python utility functions: the variances
// checked, the filter and smoother run over one bare series and, for a
// positive horizon, the forecast means and their predictive distribution.
// Failures carry the numerics' message as InvalidInput.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boosting/error.hpp"
#include "forecast/kalman/kalman.hpp"

namespace ostrel::forecast::kalman {

struct KalmanReport {
  KalmanResult filter;
  std::vector<double> forecast;                  // empty for horizon 0
  std::vector<KalmanForecastStep> distribution;  // empty for horizon 0
  double interval_z = 0.0;                       // as passed, also when unused
};

struct LocalLevelKalmanReport {
  LocalLevelKalmanResult filter;
  std::vector<double> forecast;
  std::vector<KalmanForecastStep> distribution;
  double interval_z = 0.0;
};

// With horizon 0 no forecast is made and interval_z is not examined. A
// horizon whose forecast and report text this process could not hold fails
// with "forecast horizon is too large: {} steps do not fit in memory".
boosting::CoreResult<KalmanReport> kalman_report(std::span<const double> values, const KalmanVariances& variances,
                                                 std::uint64_t horizon, double interval_z);
boosting::CoreResult<LocalLevelKalmanReport> local_level_kalman_report(std::span<const double> values,
                                                                       double level_process_variance,
                                                                       double observation_variance,
                                                                       std::uint64_t horizon, double interval_z);

}  // namespace ostrel::forecast::kalman
