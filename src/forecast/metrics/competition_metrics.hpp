// Scaled and competition metrics over plain float series: the M-competition
// MASE scale, sMAPE / MASE / OWA, RMSSE and its weighted sum over series
// (WRMSSE), the equal-weight sum over hierarchy levels, and the ordered
// non-negative weights of an id list. Every refusal is InvalidInput.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boosting/error.hpp"
#include "forecast/metrics/point_metrics.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// Mean of |y[i+m] - y[i]| pooled over the series; a series of at most m
// values adds nothing (its values must still be finite).
CoreResult<double> competition_mase_scale(std::span<const std::vector<double>> training_series,
                                          std::uint64_t seasonality);

// Baselines are (sMAPE, MASE); with them the two ratios and owa are set.
CoreResult<CompetitionMetricSet> competition_forecast_metrics(std::span<const std::vector<double>> training_series,
                                                              std::span<const double> actuals,
                                                              std::span<const double> forecasts,
                                                              std::uint64_t seasonality,
                                                              std::optional<std::pair<double, double>> baselines);

// Mean squared seasonal difference of one training series.
CoreResult<double> rmsse_scale(std::span<const double> train, std::uint64_t seasonal_period);

struct WrmsseSeries {
  std::string series_id;
  std::vector<double> train;
  std::vector<double> actual;
  std::vector<double> forecast;
  double weight = 0.0;
};
struct WrmsseSeriesScore {
  std::string series_id;
  double weight = 0.0;
  double normalized_weight = 0.0;
  double scale = 0.0;
  double rmsse = 0.0;
  double weighted_rmsse = 0.0;
  bool operator==(const WrmsseSeriesScore&) const = default;
};
struct WrmsseResult {
  std::vector<WrmsseSeriesScore> series;
  double wrmsse = 0.0;
};
// Every series is checked (in order) before any is scored.
CoreResult<WrmsseResult> wrmsse(std::span<const WrmsseSeries> series, std::uint64_t seasonal_period);

struct LevelWrmsseScore {
  std::string level;
  double wrmsse = 0.0;
  double weight = 0.0;
  double weighted_wrmsse = 0.0;
  bool operator==(const LevelWrmsseScore&) const = default;
};
struct AggregateWrmsseResult {
  std::vector<LevelWrmsseScore> levels;
  double wrmsse = 0.0;
};
// Each of L levels weighs 1 / L.
CoreResult<AggregateWrmsseResult> aggregate_equal_level_wrmsse(std::span<const std::pair<std::string, double>> level_scores);

// One weight per id, in id order: the last raw weight given for it when
// positive, else 0; all 1.0 when none is positive.
CoreResult<std::vector<std::pair<std::string, double>>> ordered_nonnegative_weights(
    std::span<const std::string> ids, std::span<const std::pair<std::string, double>> raw_weights);

}  // namespace ostrel::forecast
