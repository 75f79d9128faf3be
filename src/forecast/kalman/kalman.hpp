// Local level and local linear trend Kalman filters with their
// Rauch-Tung-Striebel smoothers, diagnostics and closed-form forecasts.
//
// Pure functions: no state, no threads; the forecasters call them from worker
// threads, one series per task. Every failure is an InvalidInput CoreError
// whose message is the bare text; callers add their own context.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "boosting/error.hpp"

namespace ostrel::forecast::kalman {

// Row-major [[level, level-trend], [trend-level, trend]].
using Covariance2 = std::array<double, 4>;

struct KalmanVariances {
  double level_process_variance = 0.05;
  double trend_process_variance = 0.005;
  double observation_variance = 1.0;
  friend bool operator==(const KalmanVariances&, const KalmanVariances&) = default;
};

struct LocalLevelKalmanStep {
  std::uint64_t step = 0;
  double observed = 0.0;
  double prior_level = 0.0;
  double prior_variance = 0.0;
  double level = 0.0;
  double variance = 0.0;
  double innovation = 0.0;
  double innovation_variance = 0.0;
  double gain = 0.0;
  double log_likelihood = 0.0;
};

struct KalmanStep {
  std::uint64_t step = 0;
  double observed = 0.0;
  double prior_level = 0.0;
  double prior_trend = 0.0;
  Covariance2 prior_covariance{};
  double prior_level_variance = 0.0;
  double prior_trend_variance = 0.0;
  double level = 0.0;
  double trend = 0.0;
  Covariance2 covariance{};
  double level_variance = 0.0;
  double trend_variance = 0.0;
  double innovation = 0.0;
  double innovation_variance = 0.0;
  double level_gain = 0.0;
  double trend_gain = 0.0;
  double log_likelihood = 0.0;
};

struct LocalLevelSmoothedState {
  std::uint64_t step = 0;
  double level = 0.0;
  double variance = 0.0;
};

struct KalmanSmoothedState {
  std::uint64_t step = 0;
  double level = 0.0;
  double trend = 0.0;
  Covariance2 covariance{};
};

struct KalmanDiagnostics {
  std::uint64_t observation_count = 0;
  std::uint64_t fitted_count = 0;
  double log_likelihood = 0.0;
  double aic = 0.0;
  double bic = 0.0;
  double mse = 0.0;
  double rmse = 0.0;
  double mae = 0.0;
  double mean_standardized_innovation = 0.0;
  double max_abs_standardized_innovation = 0.0;
};

struct LocalLevelFinalState {
  double level = 0.0;
  double variance = 0.0;
};

struct KalmanFinalState {
  double level = 0.0;
  double trend = 0.0;
  Covariance2 covariance{};
};

struct LocalLevelKalmanResult {
  std::vector<LocalLevelKalmanStep> estimates;
  std::vector<LocalLevelSmoothedState> smoothed_states;
  LocalLevelFinalState final_state;
  KalmanDiagnostics diagnostics;
  double log_likelihood = 0.0;
};

struct KalmanResult {
  std::vector<KalmanStep> estimates;
  std::vector<KalmanSmoothedState> smoothed_states;
  KalmanFinalState final_state;
  KalmanDiagnostics diagnostics;
  double log_likelihood = 0.0;
};

struct KalmanForecastStep {
  std::uint64_t step = 0;
  double mean = 0.0;
  double variance = 0.0;
  double lower = 0.0;
  double upper = 0.0;
};

// The local linear trend forecaster before it is fitted: the three checked
// variances. Fitting and prediction belong to the local forecasters.
struct KalmanForecaster {
  KalmanVariances variances;
};

// ---- checks -----------------------------------------------------------------

// Each variance finite and > 0, level, trend, then observation; "{} must be
// positive and finite" with the field name.
boosting::CoreResult<KalmanVariances> validate_kalman_variances(const KalmanVariances& variances);
boosting::CoreResult<KalmanVariances> validate_kalman_variances(double level_process_variance,
                                                                double trend_process_variance,
                                                                double observation_variance);
// (q_l, r) under the same rule.
boosting::CoreResult<std::array<double, 2>> validate_local_level_variances(double level_process_variance,
                                                                           double observation_variance);

// Finite, symmetric within 2^-45 of its scale, non-negative diagonal and
// determinant within tolerance; tiny negative diagonals and determinants are
// repaired. Returns [[a, o], [o, d]] with o the mean of the off-diagonals.
boosting::CoreResult<Covariance2> check_covariance_2x2(const Covariance2& matrix, const std::string& name);

// ---- filters and smoothers --------------------------------------------------

boosting::CoreResult<LocalLevelKalmanResult> local_level_kalman_filter_smooth(std::span<const double> values,
                                                                              double level_process_variance,
                                                                              double observation_variance);
boosting::CoreResult<KalmanResult> kalman_filter_smooth(std::span<const double> values,
                                                        const KalmanVariances& variances);

// ---- forecasts --------------------------------------------------------------

boosting::CoreResult<std::vector<double>> local_level_forecast_means(std::uint64_t horizon, double final_level);
boosting::CoreResult<std::vector<double>> kalman_forecast_means(std::uint64_t horizon, double final_level,
                                                                double final_trend);
boosting::CoreResult<std::vector<KalmanForecastStep>> local_level_kalman_forecast(
    std::uint64_t horizon, double final_level, double final_variance, double level_process_variance,
    double observation_variance, double interval_z);
boosting::CoreResult<std::vector<KalmanForecastStep>> kalman_forecast(const Covariance2& final_covariance,
                                                                      const KalmanVariances& variances,
                                                                      std::uint64_t horizon, double final_level,
                                                                      double final_trend, double interval_z);

boosting::CoreResult<KalmanForecaster> new_kalman_forecaster(double level_process_variance,
                                                             double trend_process_variance,
                                                             double observation_variance);

}  // namespace ostrel::forecast::kalman
