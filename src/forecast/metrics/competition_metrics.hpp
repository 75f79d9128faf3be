// Scaled and competition metrics over plain float series: the M-competition
// MASE scale, sMAPE / MASE / OWA, RMSSE and its weighted sum over series
// (WRMSSE), the equal-weight sum over hierarchy levels, and the ordered
// non-negative weights of an id list. Every refusal is InvalidInput.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Mean squared seasonal difference of one training series. A scale that
// overflows is refused: it would give its series a zero RMSSE.
CoreResult<double> rmsse_scale(std::span<const double> train, std::uint64_t seasonal_period);

struct WrmsseSeries {
  std::string series_id;
  std::vector<double> train;
  std::vector<double> actual;
  std::vector<double> forecast;
  double weight = 0.0;
};
// The same series borrowed from the caller (e.g. rows of a NumPy array read
// in place), so that scoring copies no values.
struct WrmsseSeriesView {
  std::string_view series_id;
  std::span<const double> train;
  std::span<const double> actual;
  std::span<const double> forecast;
  double weight = 0.0;
};
struct WrmsseSeriesScore {
  std::string series_id;
  double weight = 0.0;
  double normalized_weight = 0.0;
  double scale = 0.0;
  double rmsse = 0.0;
  double contribution = 0.0;  // normalized_weight * rmsse
  bool operator==(const WrmsseSeriesScore&) const = default;
};
struct WrmsseResult {
  std::vector<WrmsseSeriesScore> series;
  double wrmsse = 0.0;
};
// Every series is checked (in order) before any is scored.
CoreResult<WrmsseResult> weighted_rmsse(std::span<const WrmsseSeries> series, std::uint64_t seasonal_period);
CoreResult<WrmsseResult> weighted_rmsse(std::span<const WrmsseSeriesView> series, std::uint64_t seasonal_period);

struct WrmsseLevelScore {
  std::string level;
  double wrmsse = 0.0;
  double level_weight = 0.0;
  double contribution = 0.0;  // level_weight * wrmsse
  bool operator==(const WrmsseLevelScore&) const = default;
};
struct AggregateWrmsseResult {
  std::vector<WrmsseLevelScore> levels;
  double wrmsse = 0.0;
};
// Each of L levels weighs 1 / L.
CoreResult<AggregateWrmsseResult> aggregate_equal_level_wrmsse(std::span<const std::pair<std::string, double>> level_scores);

// One weight per distinct id (keys in ascending byte order): the last raw
// weight given for it when positive, else 0; every id 1.0 when there are no
// raw weights or the weights summed over the id list (repeats counted) are
// not positive. Raw ids outside the list are ignored.
CoreResult<std::map<std::string, double>> ordered_nonnegative_weights(
    std::span<const std::string> ids, std::span<const std::pair<std::string, double>> raw_weights);

}  // namespace ostrel::forecast
