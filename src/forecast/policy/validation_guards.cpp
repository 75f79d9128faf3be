/*
 * Computes the validation guards of candidate selection: where the rolling validation origins
 * fall, how validation scores become ensemble weights, whether a candidate lost to the lag
 * forecaster at some inner origin, and whether a candidate's loss beats a baseline by enough to
 * displace it. Each function reads only its arguments. Ensemble weights finish in
 * normalize_gating_weights, so they sum to one and go through its checks.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "boosting/numeric.hpp"
#include "common/text/white_space.hpp"
#include "forecast/policy/candidate_policy.hpp"

namespace ostrel::forecast {

boosting::CoreResult<std::vector<std::uint64_t>> candidate_validation_cutoff_indices(
    std::uint64_t timestamp_count, std::uint64_t horizon, std::optional<std::string_view> profile) {
  if (horizon == 0) return boosting::invalid_input("candidate validation horizon must be positive");
  // No profile, or one of the three named profiles, tries three origins; any other profile tries
  // two.
  const bool three = !profile || *profile == "rank_portfolio" || *profile == "classical_competition" ||
                     *profile == "classical_competition_full";
  const std::uint64_t max_origins = three ? 3 : 2;
  std::vector<std::uint64_t> cutoffs;
  // horizon + 2 cannot wrap: a horizon that large leaves no room at all.
  if (horizon > timestamp_count || timestamp_count - horizon <= 2) return cutoffs;
  // Origins run from furthest back to latest, so the cutoffs come out ascending: 40 timestamps
  // with horizon 7 give [19, 26, 33]. Each cutoff must leave at least max(14, horizon) points, so
  // 30 timestamps drop 30 - 21 = 9 and give [16, 23].
  for (std::uint64_t e = max_origins; e >= 1; --e) {
    if (horizon > timestamp_count / e) continue;  // e x horizon > count, without overflow
    const std::uint64_t c = timestamp_count - e * horizon;
    if (c >= std::max<std::uint64_t>(14, horizon)) cutoffs.push_back(c);
  }
  return cutoffs;
}

boosting::CoreResult<WeightMap> validation_ensemble_weights(const ScoreMap& scores) {
  if (scores.empty()) return boosting::invalid_input("validation ensemble requires at least one candidate score");
  for (const auto& [name, score] : scores) {
    if (common::is_blank(name)) return boosting::invalid_input("validation ensemble candidate names must be non-empty");
    if (!boosting::finite_non_negative(score)) {
      return boosting::invalid_input(
          fmt::format("validation ensemble score for '{}' must be finite and non-negative", name));
    }
  }
  std::vector<const ScoreMap::value_type*> order;
  order.reserve(scores.size());
  for (const auto& e : scores) order.push_back(&e);
  // The sort is stable, so equal scores keep the map's ascending name order.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return boosting::total_order_key(a->second) < boosting::total_order_key(b->second);
  });
  // Only the four lowest scores take part; the rest get no entry at all.
  if (order.size() > 4) order.resize(4);
  WeightMap weights;
  // Sorted ascending, zero scores form a prefix and share the weight equally: {a: 0, b: 0, c: 1}
  // gives a and b 0.5 each, and c gets no entry.
  if (order.front()->second == 0.0) {
    std::size_t k = 0;
    while (k < order.size() && order[k]->second == 0.0) ++k;
    for (std::size_t i = 0; i < k; ++i) weights.emplace(order[i]->first, 1.0 / static_cast<double>(k));
    return weights;
  }
  const double b = order.front()->second;
  for (const auto* e : order) {
    // Weight falls with the square of the score ratio to the best score: {a: 1, b: 2} gives 1 and
    // 0.25, normalised to 0.8 and 0.2; every divisor is at least the positive best.
    const double r = b / e->second;
    weights.emplace(e->first, r * r);
  }
  return normalize_gating_weights(weights);
}

std::optional<common::json::Value> lag_origin_consistency_guard(std::string_view candidate,
                                                                std::string_view source,
                                                                std::span<const double> lag_scores,
                                                                std::span<const double> candidate_scores) {
  // These four sources never get the report, and the lag candidate is never compared with itself.
  if (source == "rank_portfolio" || source == "classical_competition" ||
      source == "classical_competition_full" || source == "hierarchical_reconciliation") {
    return std::nullopt;
  }
  if (candidate == kLagCandidateName) return std::nullopt;
  // Scores beyond the shorter span are ignored.
  const std::size_t pairs = std::min(lag_scores.size(), candidate_scores.size());
  std::uint64_t n = 0, losing = 0;
  double min_gain = 0.0, gain_sum = 0.0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const double lag = lag_scores[i], cand = candidate_scores[i];
    // Pairs with a non-finite score, or a lag score that is zero, negative or NaN, are skipped and
    // not counted.
    if (!std::isfinite(cand) || !std::isfinite(lag) || !(lag > 0.0)) continue;
    // A positive gain means the candidate beat the lag. With lag [10, 10] and candidate [8, 12]
    // the gains are 0.2 and -0.2, one origin is lost, the mean is 0 and the minimum is -0.2, so
    // the report fires.
    const double gain = 1.0 - cand / lag;
    min_gain = n == 0 ? gain : std::min(min_gain, gain);
    gain_sum += gain;
    ++n;
    if (cand > lag) ++losing;
  }
  // The report needs at least two usable origins and at least one origin lost to the lag.
  if (n < 2 || losing == 0) return std::nullopt;
  using common::json::Value;
  // Value::number writes a gain that overflowed to infinity as null.
  return Value::object({
      {"candidate", Value::string(std::string(candidate))},
      {"losing_origin_count", Value::pos_int(losing)},
      {"mean_relative_gain_vs_lag", Value::number(gain_sum / static_cast<double>(n))},
      {"min_relative_gain_vs_lag", Value::number(min_gain)},
      {"origin_count", Value::pos_int(n)},
      {"reason", Value::string("candidate_lost_at_least_one_inner_origin_to_lag")},
  });
}

boosting::CoreResult<bool> relative_loss_displacement_allowed(double baseline_loss, double candidate_loss,
                                                              double min_relative_gain) {
  if (!std::isfinite(baseline_loss)) return boosting::invalid_input("baseline loss must be finite");
  if (!std::isfinite(candidate_loss)) return boosting::invalid_input("candidate loss must be finite");
  if (!std::isfinite(min_relative_gain) || min_relative_gain < 0.0 || min_relative_gain > 1.0) {
    return boosting::invalid_input("displacement relative gain must be finite and between 0 and 1");
  }
  // The gain is taken against the baseline's magnitude, floored at 1e-12 so a zero baseline does
  // not divide by zero. Baseline 10 with candidate 9.5 gives 0.05, which meets 0.03; candidate 9.8
  // gives 0.02 and is refused; an exact match is allowed.
  return min_relative_gain <= (baseline_loss - candidate_loss) / std::max(std::fabs(baseline_loss), 1e-12);
}

}  // namespace ostrel::forecast
