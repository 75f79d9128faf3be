// The local-level Kalman forecaster and the two automatic Kalman forecasters:
// settings, default grids and constructors. (The level-and-trend
// KalmanForecaster is built by kalman::new_kalman_forecaster.) Fits,
// predictions and metadata come with the Kalman family.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boosting/error.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

struct LocalLevelKalmanForecaster {
  double level_process_variance = 0.05;
  double observation_variance = 1.0;
};

struct AutoKalmanForecaster {
  std::optional<std::uint64_t> validation_window;
  std::vector<double> level_process_variance_grid;
  std::vector<double> trend_process_variance_grid;
  std::vector<double> observation_variance_grid;
};

struct AutoLocalLevelKalmanForecaster {
  std::optional<std::uint64_t> validation_window;
  std::vector<double> level_process_variance_grid;
  std::vector<double> observation_variance_grid;
};

inline const std::vector<double> kDefaultLevelProcessVarianceGrid{0.001, 0.01, 0.05, 0.1};
inline const std::vector<double> kDefaultTrendProcessVarianceGrid{0.0001, 0.001, 0.005, 0.01};
inline const std::vector<double> kDefaultObservationVarianceGrid{0.1, 0.5, 1.0, 2.0};

// "{} must be positive and finite" for the level, then the observation variance.
CoreResult<LocalLevelKalmanForecaster> new_local_level_kalman_forecaster(double level_process_variance,
                                                                         double observation_variance);
// Per grid (level, trend, observation): "auto_kalman {grid} must not be
// empty", "auto_kalman {grid} values must be positive finite numbers"; then a
// window of 0: "auto_kalman validation_window must be positive when provided".
CoreResult<AutoKalmanForecaster> new_auto_kalman_forecaster(std::span<const double> level_grid,
                                                            std::span<const double> trend_grid,
                                                            std::span<const double> observation_grid,
                                                            std::optional<std::uint64_t> validation_window);
// The same grid checks (also prefixed "auto_kalman"), then "auto_local_level_kalman
// validation_window must be positive when provided".
CoreResult<AutoLocalLevelKalmanForecaster> new_auto_local_level_kalman_forecaster(
    std::span<const double> level_grid, std::span<const double> observation_grid,
    std::optional<std::uint64_t> validation_window);
AutoKalmanForecaster default_auto_kalman_forecaster();
AutoLocalLevelKalmanForecaster default_auto_local_level_kalman_forecaster();

}  // namespace ostrel::forecast
