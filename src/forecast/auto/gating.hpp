// Candidate gating: validation scores of several experts turned into a weight
// map, either one expert alone (a baseline that is not displaced, or a clear
// winner) or an inverse-error blend of the best few, optionally held inside
// weight bounds by a projection onto the probability simplex. Scores are
// ranked by value, ties by expert name. A pure function of its arguments;
// the automatic forecaster runs it overall, per horizon and per series on
// one configuration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boosting/error.hpp"
#include "forecast/auto/score_rows.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/policy/gating_weights.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// Score rows in the given order: names and metrics non-blank, values finite
// and non-negative, horizons positive, no repeated (expert, series, horizon,
// metric).
struct ValidationScoreTable {
  std::vector<ExpertScoreRow> rows;
};

CoreResult<ValidationScoreTable> new_validation_score_table(std::vector<ExpertScoreRow> rows);

struct GatingConfig {
  std::optional<std::uint64_t> top_k;
  std::optional<double> hard_winner_relative_gain;
  std::optional<double> min_weight;  // present exactly when max_weight is
  std::optional<double> max_weight;
  std::optional<double> baseline_displacement_gain;  // only with a baseline
  std::string metric;
  ValidationScoreTable scores;
  std::optional<std::string> baseline;
  double error_floor = 1e-9;
};

struct GatingOptions {
  std::optional<std::uint64_t> top_k;
  std::optional<double> hard_winner_relative_gain;
  std::optional<std::pair<double, double>> weight_bounds;  // (min, max)
  std::optional<std::string> baseline;
  std::optional<double> baseline_displacement_gain;
  double error_floor = 1e-9;
};

CoreResult<GatingConfig> new_gating_config(std::string_view metric, ValidationScoreTable scores,
                                           GatingOptions options);

// Weights for one scope; absent series and horizon mean the overall scores.
// A scope without rows falls back to (absent, horizon), then (series,
// absent), then (absent, absent).
CoreResult<WeightMap> compute_gating_weights(const GatingConfig& config, const std::optional<std::string>& series_id,
                                             std::optional<std::uint64_t> horizon);

// Validation window times origin count a frame needs for per-series weights.
inline constexpr std::uint64_t kSeriesWeightMinValidationPoints = 4;

using HorizonWeights = std::map<std::uint64_t, WeightMap>;
using SeriesWeights = std::map<std::string, WeightMap, std::less<>>;

// One run per horizon 1..w.
CoreResult<HorizonWeights> horizon_gating_weights(const GatingConfig& config, std::uint64_t validation_window);
// One run per series id (ascending), only for a frame with named series and
// w * k >= 4 (an overflowing product counts as enough); else empty.
CoreResult<SeriesWeights> series_gating_weights(const GatingConfig& config, const ForecastFrame& frame,
                                                std::uint64_t validation_window, std::uint64_t origin_count);
// Every name of the three results once, ascending (zero weights included).
std::vector<std::string> gated_member_names(const WeightMap& overall, const HorizonWeights& horizons,
                                            const SeriesWeights& series);

}  // namespace ostrel::forecast
