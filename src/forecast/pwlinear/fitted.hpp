// What a fitted piecewise-linear seasonal forecaster keeps: one record per
// series (time origin, changepoints, coefficients with their covariance,
// residuals, scales, regressor statistics) and the state around them. The
// series fit fills these records and prediction only reads them; their JSON
// form is declared in records.hpp and a loaded state is validated against
// its configuration (validate_fitted_piecewise_linear_seasonal_state).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boosting/error.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/pwlinear/config.hpp"

namespace ostrel::forecast {

// How one extra regressor enters the design: (v - mean) / scale when
// standardized, else v unchanged (mean 0, scale 1).
struct PiecewiseLinearRegressorStats {
  double mean = 0.0;
  double scale = 1.0;
  bool standardized = false;

  bool operator==(const PiecewiseLinearRegressorStats&) const = default;
};

struct FittedPiecewiseLinearSeasonalSeries {
  common::DateTime start_timestamp;  // origin of the elapsed days
  common::DateTime last_timestamp;
  double last_elapsed_days = 0.0;
  std::vector<double> changepoints;  // elapsed days, ascending
  std::vector<double> coefficients;  // design-row order, feature_count values
  // Rows of the unscaled covariance, feature_count by feature_count, or
  // empty when it was not computed.
  std::vector<std::vector<double>> coefficient_covariance;
  std::uint64_t feature_count = 0;
  std::vector<double> residuals;  // target units, training row order
  double transformed_residual_scale = 0.0;
  double trend_delta_scale = 0.0;
  std::map<std::string, PiecewiseLinearRegressorStats> regressor_stats;
};

struct FittedPiecewiseLinearSeasonalState {
  ForecastFrame frame;  // the observed training frame
  std::map<std::string, FittedPiecewiseLinearSeasonalSeries> series;
  // The frame passed to fit, missing targets included, when it was kept.
  std::optional<ForecastFrame> history_frame;
  // Where `predict` steps from; a series without an entry steps from its
  // last_timestamp.
  std::map<std::string, common::DateTime> anchor_timestamp_by_series;
};

// The checks a state read from outside must pass before prediction may index
// it by the configuration's feature layout: per series (ascending id) the
// timestamps in order, finite ascending changepoints, feature_count and
// coefficients equal to the configuration's feature count, the covariance
// empty or square of that size, statistics for every extra regressor; then
// every anchor names a fitted series. The first failure is InvalidInput.
boosting::CoreResult<void> validate_fitted_piecewise_linear_seasonal_state(
    const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalState& state);

}  // namespace ostrel::forecast
