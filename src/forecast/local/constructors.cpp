// Constructors of the theta, ARIMA and Kalman forecasters: a forecaster that
// exists holds checked settings.
#include <fmt/format.h>

#include <cmath>

#include "forecast/local/arima.hpp"
#include "forecast/local/kalman_forecasters.hpp"
#include "forecast/local/parameters.hpp"
#include "forecast/local/theta.hpp"

namespace ostrel::forecast {

namespace {

// NaN and infinities fail isfinite; zero and negative values fail the second test.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Emptiness is checked before values, and the first bad value ends the scan. grid_name only shapes
// the message. Duplicate values pass.
CoreResult<void> check_variance_grid(std::span<const double> grid, const char* grid_name) {
  if (grid.empty()) return boosting::invalid_input(fmt::format("auto_kalman {} must not be empty", grid_name));
  for (double v : grid)
    if (!positive_finite(v))
      return boosting::invalid_input(fmt::format("auto_kalman {} values must be positive finite numbers", grid_name));
  return {};
}

}  // namespace

CoreResult<ThetaSeasonality> new_theta_seasonality(std::uint64_t season_length, ThetaSeasonalityMode mode) {
  // Lengths 0 and 1 are rejected, so 2 is the smallest accepted season.
  if (season_length < 2) return boosting::invalid_input("season_length must be greater than 1 for theta seasonality");
  return ThetaSeasonality{season_length, mode};
}

CoreResult<ThetaForecaster> new_theta_forecaster(std::optional<ThetaSeasonality> seasonality, double theta,
                                                 double alpha) {
  // Any failure from validate_theta_parameters is returned unchanged; the forecaster is built only
  // after it passes.
  OSTREL_TRY_VOID(validate_theta_parameters(theta, alpha));
  return ThetaForecaster{seasonality, theta, alpha};
}

CoreResult<OptimizedThetaForecaster> new_optimized_theta_forecaster(std::span<const double> theta_grid,
                                                                    std::span<const double> alpha_grid,
                                                                    std::optional<ThetaSeasonality> seasonality) {
  // Both grids are checked for emptiness before any value is checked.
  if (theta_grid.empty()) return boosting::invalid_input("theta_grid must not be empty");
  if (alpha_grid.empty()) return boosting::invalid_input("alpha_grid must not be empty");
  // Each theta is checked paired with a fixed alpha of 0.5, while alphas are checked on their own
  // by require_open_unit_rate. The first failing value in grid order is the one reported.
  for (double theta : theta_grid) OSTREL_TRY_VOID(validate_theta_parameters(theta, 0.5));
  for (double alpha : alpha_grid) OSTREL_TRY_VOID(require_open_unit_rate(alpha, "alpha"));
  // The grids are copied in their given order, duplicates included.
  return OptimizedThetaForecaster{{theta_grid.begin(), theta_grid.end()}, {alpha_grid.begin(), alpha_grid.end()},
                                  seasonality};
}

CoreResult<ArimaForecaster> new_arima_forecaster(std::uint64_t p, std::uint64_t d, std::uint64_t q) {
  OSTREL_TRY_VOID(validate_arima_orders(p, d, q));
  return ArimaForecaster{p, d, q};
}

CoreResult<AutoARIMAForecaster> new_auto_arima_forecaster(std::uint64_t max_p, std::uint64_t max_d,
                                                          std::uint64_t max_q) {
  // Only upper bounds are enforced, and each bound is checked in the order p, d, q. Zero passes
  // for all three.
  if (max_p > 8) return boosting::invalid_input("max_p must be <= 8 for auto_arima");
  if (max_d > 2) return boosting::invalid_input("max_d must be <= 2 for auto_arima");
  if (max_q > 8) return boosting::invalid_input("max_q must be <= 8 for auto_arima");
  return AutoARIMAForecaster{max_p, max_d, max_q};
}

CoreResult<LocalLevelKalmanForecaster> new_local_level_kalman_forecaster(double level_process_variance,
                                                                         double observation_variance) {
  // This uses the same positive-finite rule as the grids, so zero, negative and NaN variances are
  // all refused.
  if (!positive_finite(level_process_variance))
    return boosting::invalid_input("level_process_variance must be positive and finite");
  if (!positive_finite(observation_variance))
    return boosting::invalid_input("observation_variance must be positive and finite");
  return LocalLevelKalmanForecaster{level_process_variance, observation_variance};
}

CoreResult<AutoKalmanForecaster> new_auto_kalman_forecaster(std::span<const double> level_grid,
                                                            std::span<const double> trend_grid,
                                                            std::span<const double> observation_grid,
                                                            std::optional<std::uint64_t> validation_window) {
  OSTREL_TRY_VOID(check_variance_grid(level_grid, "level_process_variance_grid"));
  OSTREL_TRY_VOID(check_variance_grid(trend_grid, "trend_process_variance_grid"));
  OSTREL_TRY_VOID(check_variance_grid(observation_grid, "observation_variance_grid"));
  // An empty optional compares unequal to 0, so an absent window passes. Only an explicit 0 is
  // refused.
  if (validation_window == std::uint64_t{0})
    return boosting::invalid_input("auto_kalman validation_window must be positive when provided");
  // The argument order follows the forecaster's members: window first, then level, trend and
  // observation grids.
  return AutoKalmanForecaster{validation_window,
                              {level_grid.begin(), level_grid.end()},
                              {trend_grid.begin(), trend_grid.end()},
                              {observation_grid.begin(), observation_grid.end()}};
}

CoreResult<AutoLocalLevelKalmanForecaster> new_auto_local_level_kalman_forecaster(
    std::span<const double> level_grid, std::span<const double> observation_grid,
    std::optional<std::uint64_t> validation_window) {
  OSTREL_TRY_VOID(check_variance_grid(level_grid, "level_process_variance_grid"));
  OSTREL_TRY_VOID(check_variance_grid(observation_grid, "observation_variance_grid"));
  if (validation_window == std::uint64_t{0})
    return boosting::invalid_input("auto_local_level_kalman validation_window must be positive when provided");
  return AutoLocalLevelKalmanForecaster{
      validation_window, {level_grid.begin(), level_grid.end()}, {observation_grid.begin(), observation_grid.end()}};
}

// The default grids are used as they are, without going through check_variance_grid.
AutoKalmanForecaster default_auto_kalman_forecaster() {
  return AutoKalmanForecaster{std::nullopt, kDefaultLevelProcessVarianceGrid, kDefaultTrendProcessVarianceGrid,
                              kDefaultObservationVarianceGrid};
}

AutoLocalLevelKalmanForecaster default_auto_local_level_kalman_forecaster() {
  return AutoLocalLevelKalmanForecaster{std::nullopt, kDefaultLevelProcessVarianceGrid,
                                        kDefaultObservationVarianceGrid};
}

}  // namespace ostrel::forecast
