// Mapping an inner forecaster's output back from a transformed target:
// per-series standard scaling (value = (y - mean) / scale) and log1p. The
// target-transform wrapper inverts its inner predictions, intervals and
// details with these, relabels them with its own model name, and keeps what
// the inner model produced in each detail's metadata.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boosting/error.hpp"
#include "common/json/value.hpp"
#include "common/result.hpp"
#include "forecast/data/result.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// The (mean, scale) fitted for one series.
struct LocalScaleStats {
  double mean = 0.0;
  double scale = 1.0;
  bool operator==(const LocalScaleStats&) const = default;
};
// By series id (byte order).
using LocalScaleStatsMap = std::map<std::string, LocalScaleStats, std::less<>>;

// scale * mean + center, model renamed; "missing local scale stats for
// series {}" for a series without stats.
CoreResult<ForecastPrediction> invert_prediction_local_scaling(const LocalScaleStatsMap& stats,
                                                               const std::string& model, const ForecastPrediction& row);

CoreResult<std::vector<ForecastIntervalPrediction>> invert_scaled_intervals(
    const std::vector<ForecastIntervalPrediction>& intervals, const LocalScaleStatsMap& stats, const std::string& model);
// Bounds max(expm1(b), 0); a NaN bound becomes 0.
std::vector<ForecastIntervalPrediction> invert_log1p_intervals(const std::vector<ForecastIntervalPrediction>& intervals,
                                                               const std::string& model);

// base_mean mean + scale * b, spatial_correction scale * c, kriging_variance
// v * scale * scale; metadata {inner_metadata, inner_model, target_transform}.
CoreResult<std::vector<ForecastPredictionDetail>> invert_scaled_details(
    const std::vector<ForecastPredictionDetail>& details, const LocalScaleStatsMap& stats, const std::string& model);
// base_mean max(expm1(b), 0); the correction re-expressed as the difference
// it makes on the original scale (needs base_mean); the kriging variance
// moves to the metadata member inner_kriging_variance.
CoreResult<std::vector<ForecastPredictionDetail>> invert_log1p_details(
    const std::vector<ForecastPredictionDetail>& details, const std::string& model);

// {"scale": "inner_transformed_target", "target_transform": name, "value": v}.
std::optional<common::json::Value> wrap_component_decomposition(const std::optional<common::json::Value>& value,
                                                                const std::string& transform);

}  // namespace ostrel::forecast
