/*
 * Turns the validation scores of one metric into expert weights for one scope. The two
 * constructors check their inputs once, so compute_gating_weights can rely on the configuration it
 * is given. For a scope, compute_gating_weights takes the matching rows, falling back to broader
 * scopes, and ranks them. It then returns one expert at weight 1, or an inverse-error blend of the
 * top rows clipped into the weight bounds by bisecting a common shift. The horizon and series
 * helpers call it once per scope, and gated_member_names unites the names of the maps they return.
 */
#include "forecast/auto/gating.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <set>
#include <tuple>

#include "common/size_math.hpp"
#include "common/text/white_space.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// Only finite fractions in [0, 1] pass; both gain thresholds must lie in this range.
bool gating_fraction_ok(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

// (ref - best) / ref, never negative; against a reference of 0 or below any
// positive best is infinitely worse.
double relative_gain_over(double best, double ref) {
  if (ref <= 0.0) return best > 0.0 ? -std::numeric_limits<double>::infinity() : 0.0;
  return std::max((ref - best) / ref, 0.0);
}

// An absent series or horizon matches only rows where that field is also absent, so an overall
// query never picks up per-series or per-horizon rows.
bool scope_matches(const ExpertScoreRow& row, std::string_view metric, const std::optional<std::string>& series,
                   std::optional<std::uint64_t> horizon) {
  return row.metric == metric && row.series_id == series && row.horizon == horizon;
}

// The pointers point into config.scores.rows in table order, and they stay valid only while config
// lives unchanged.
std::vector<const ExpertScoreRow*> scope_rows(const GatingConfig& config, const std::optional<std::string>& series,
                                              std::optional<std::uint64_t> horizon) {
  std::vector<const ExpertScoreRow*> out;
  for (const auto& row : config.scores.rows)
    if (scope_matches(row, config.metric, series, horizon)) out.push_back(&row);
  return out;
}

// Shifts a weight down by t and clamps it into [lo, hi]; the sum over all weights never rises as t
// grows.
double clipped_weight(double w, double t, double lo, double hi) { return std::min(std::max(w - t, lo), hi); }

// Finds the shift t at which the clipped weights sum to 1. Example: {a 0.7, b 0.2, c 0.1} with
// bounds [0.2, 0.5] settles at t = -0.1, giving a 0.5, b 0.3, c 0.2.
CoreResult<WeightMap> bound_gating_weights(WeightMap weights, double min_w, double max_w) {
  const double n = static_cast<double>(weights.size());
  // The bounds are feasible only if n minimum weights fit into 1 and n maximum weights reach 1;
  // the tolerances admit bounds such as 1/3 for three experts.
  if (min_w * n > 1.000000000001 || n * max_w < 0.999999999999)
    return invalid_input("gating weight bounds cannot satisfy the number of selected experts");
  // At t = min(w - max_w) every weight clips to max_w, so the sum is n·max_w >= 1; at t = max(w -
  // min_w) the sum is n·min_w <= 1. The root lies between the two.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const auto& [name, w] : weights) {
    lo = std::min(lo, w - max_w);
    hi = std::max(hi, w - min_w);
  }
  auto clipped_sum = [&](double t) {
    double s = 0.0;
    for (const auto& [name, w] : weights) s += clipped_weight(w, t, min_w, max_w);
    return s;
  };
  // A fixed 100 halvings shrink the bracket by a factor of 2^100, far past double precision for
  // weights in [0, 1].
  for (int step = 0; step < 100; ++step) {
    const double mid = (lo + hi) / 2.0;
    if (clipped_sum(mid) > 1.0)
      lo = mid;
    else
      hi = mid;
  }
  const double shift = (lo + hi) / 2.0;
  double total = 0.0;
  for (auto& [name, w] : weights) {
    w = clipped_weight(w, shift, min_w, max_w);
    total += w;
  }
  // Bisection leaves a sum near 1 but not exactly 1; the residual goes to the first weights in map
  // order that still have room up to max_w, or down to min_w.
  double r = 1.0 - total;
  if (r > 0.0) {
    for (auto& [name, w] : weights) {
      if (r <= 1e-15) break;
      double give = std::min(r, max_w - w);
      if (std::isnan(give)) give = r;
      w += give;
      r -= give;
    }
  } else if (r < 0.0) {
    for (auto& [name, w] : weights) {
      if (r >= -1e-15) break;
      double take = std::min(-r, w - min_w);
      if (std::isnan(take)) take = -r;
      w -= take;
      r += take;
    }
  }
  // A residual the bounds cannot absorb is an error, so no weight map is returned unless it sums
  // to 1.
  if (std::abs(r) > 1e-12)
    return invalid_input("gating bounded weights could not be projected onto the probability simplex");
  return weights;
}

}  // namespace

// Every row is checked, and a repeated (expert, series, horizon, metric) is rejected; the set
// holds views into rows, which stay untouched until the table takes them.
CoreResult<ValidationScoreTable> new_validation_score_table(std::vector<ExpertScoreRow> rows) {
  if (rows.empty()) return invalid_input("validation score table requires at least one score");
  using Key = std::tuple<std::string_view, std::optional<std::string_view>, std::optional<std::uint64_t>,
                         std::string_view>;
  std::set<Key> seen;
  for (const auto& row : rows) {
    if (common::is_blank(row.expert)) return invalid_input("validation score experts must be non-empty");
    if (common::is_blank(row.metric)) return invalid_input("validation score metrics must be non-empty");
    if (!std::isfinite(row.value) || row.value < 0.0)
      return invalid_input("validation scores must be finite and non-negative");
    if (row.horizon && *row.horizon == 0) return invalid_input("validation score horizons must be positive");
    std::optional<std::string_view> series;
    if (row.series_id) series = *row.series_id;
    if (!seen.emplace(row.expert, series, row.horizon, row.metric).second)
      return invalid_input("duplicate validation score entry");
  }
  return ValidationScoreTable{std::move(rows)};
}

// Checks only the options themselves; whether the metric or the baseline has any scores is found
// out in compute_gating_weights.
CoreResult<GatingConfig> new_gating_config(std::string_view metric, ValidationScoreTable scores,
                                           GatingOptions options) {
  if (common::is_blank(metric)) return invalid_input("gating metric must be non-empty");
  if (!std::isfinite(options.error_floor) || options.error_floor <= 0.0)
    return invalid_input("gating error_floor must be finite and positive");
  if (options.top_k && *options.top_k == 0) return invalid_input("gating top_k must be positive when provided");
  if (options.hard_winner_relative_gain && !gating_fraction_ok(*options.hard_winner_relative_gain))
    return invalid_input(fmt::format("gating {} must be finite and between 0 and 1", "hard_winner_relative_gain"));
  if (options.weight_bounds) {
    const auto [lo, hi] = *options.weight_bounds;
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(0.0 <= lo && lo <= hi && hi <= 1.0))
      return invalid_input("gating weight bounds must satisfy 0 <= min <= max <= 1");
  }
  if (options.baseline && common::is_blank(*options.baseline)) return invalid_input("gating baseline must be non-empty");
  if (options.baseline_displacement_gain) {
    if (!gating_fraction_ok(*options.baseline_displacement_gain))
      return invalid_input(fmt::format("gating {} must be finite and between 0 and 1", "baseline_displacement_gain"));
    // A baseline alone is accepted, but compute_gating_weights uses it only together with this
    // gain.
    if (!options.baseline) return invalid_input("baseline_displacement_gain requires a baseline");
  }
  GatingConfig config;
  config.top_k = options.top_k;
  config.hard_winner_relative_gain = options.hard_winner_relative_gain;
  // Both bounds are set together, which lets compute_gating_weights dereference max_weight after
  // testing min_weight alone.
  if (options.weight_bounds) {
    config.min_weight = options.weight_bounds->first;
    config.max_weight = options.weight_bounds->second;
  }
  config.baseline_displacement_gain = options.baseline_displacement_gain;
  config.metric = std::string(metric);
  config.scores = std::move(scores);
  config.baseline = std::move(options.baseline);
  config.error_floor = options.error_floor;
  return config;
}

CoreResult<WeightMap> compute_gating_weights(const GatingConfig& config, const std::optional<std::string>& series_id,
                                             std::optional<std::uint64_t> horizon) {
  const std::optional<std::string> no_series;
  auto rows = scope_rows(config, series_id, horizon);
  if (rows.empty() && series_id) rows = scope_rows(config, no_series, horizon);
  // This step keeps the series and drops the horizon. When only one of the two is given, this step
  // or the one before it already asks for the overall scores.
  if (rows.empty() && horizon) rows = scope_rows(config, series_id, std::nullopt);
  if (rows.empty()) rows = scope_rows(config, no_series, std::nullopt);
  if (rows.empty()) return invalid_input(fmt::format("no validation scores found for gating metric '{}'", config.metric));

  // strong_order gives doubles a total order, and ties fall to the expert name; one scope and
  // metric holds one row per expert, so the ranking is fixed. Example: b 3, a 3, c 2 ranks c, a,
  // b.
  std::stable_sort(rows.begin(), rows.end(), [](const ExpertScoreRow* a, const ExpertScoreRow* b) {
    const auto by_value = std::strong_order(a->value, b->value);
    if (by_value != 0) return by_value < 0;
    return a->expert < b->expert;
  });
  const ExpertScoreRow& best = *rows.front();

  // The baseline stays alone unless the best row beats it by at least the displacement gain.
  // Example: baseline 10 and best 9 give a gain of 0.1, so a threshold of 0.15 keeps the baseline,
  // while 0.1 lets gating go on.
  if (config.baseline && config.baseline_displacement_gain) {
    const auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const ExpertScoreRow* r) { return r->expert == *config.baseline; });
    // A baseline with no row in the chosen scope is an error, not a fallback.
    if (it == rows.end())
      return invalid_input(fmt::format("gating baseline '{}' has no validation score for metric '{}'",
                                       *config.baseline, config.metric));
    if (it == rows.begin()) return WeightMap{{*config.baseline, 1.0}};
    if (relative_gain_over(best.value, (*it)->value) < *config.baseline_displacement_gain)
      return WeightMap{{*config.baseline, 1.0}};
  }

  // The best row is judged against the runner-up before top_k cuts the list. Example: 8 against 10
  // is a gain of 0.2, so any threshold up to 0.2 gives the best expert weight 1.
  if (config.hard_winner_relative_gain) {
    if (rows.size() == 1) return WeightMap{{best.expert, 1.0}};
    if (relative_gain_over(best.value, rows[1]->value) >= *config.hard_winner_relative_gain)
      return WeightMap{{best.expert, 1.0}};
  }

  if (config.top_k && rows.size() > *config.top_k) rows.resize(static_cast<std::size_t>(*config.top_k));

  WeightMap raw;
  // The weights are inverse errors, and the floor keeps a zero score finite: scores 2 and 4 give
  // raw 0.5 and 0.25, and a score of 0 gives 1/error_floor.
  for (const ExpertScoreRow* r : rows) raw[r->expert] = 1.0 / std::max(r->value, config.error_floor);
  OSTREL_TRY(WeightMap weights, normalize_gating_weights(raw));
  if (!config.min_weight) return weights;
  return bound_gating_weights(std::move(weights), *config.min_weight, *config.max_weight);
}

CoreResult<HorizonWeights> horizon_gating_weights(const GatingConfig& config, std::uint64_t validation_window) {
  HorizonWeights out;
  // Horizons ascend, so each insert lands at the map's end; a window of 0 gives an empty map, and
  // the first failing horizon ends the run.
  for (std::uint64_t h = 1; h <= validation_window; ++h) {
    OSTREL_TRY(WeightMap w, compute_gating_weights(config, std::nullopt, h));
    out.emplace_hint(out.end(), h, std::move(w));
  }
  return out;
}

CoreResult<SeriesWeights> series_gating_weights(const GatingConfig& config, const ForecastFrame& frame,
                                                std::uint64_t validation_window, std::uint64_t origin_count) {
  SeriesWeights out;
  // checked_mul yields no value on overflow, which counts as enough. Example: a window of 2 with
  // one origin gives 2 points, below 4, so the result is empty.
  const std::optional<std::uint64_t> points = common::checked_mul(validation_window, origin_count);
  const bool enough = !points || *points >= kSeriesWeightMinValidationPoints;
  if (!frame_is_panel(frame) || !enough) return out;
  for (auto& id : frame_series_ids(frame)) {
    // The horizon stays absent, so a series without rows of its own falls back to the overall
    // scores.
    OSTREL_TRY(WeightMap w, compute_gating_weights(config, id, std::nullopt));
    out.emplace_hint(out.end(), std::move(id), std::move(w));
  }
  return out;
}

std::vector<std::string> gated_member_names(const WeightMap& overall, const HorizonWeights& horizons,
                                            const SeriesWeights& series) {
  // A set drops repeated names and sorts them, so each member appears once whichever maps hold it.
  std::set<std::string> names;
  for (const auto& [name, w] : overall) names.insert(name);
  for (const auto& [h, weights] : horizons)
    for (const auto& [name, w] : weights) names.insert(name);
  for (const auto& [id, weights] : series)
    for (const auto& [name, w] : weights) names.insert(name);
  return {names.begin(), names.end()};
}

}  // namespace ostrel::forecast
