/*
 * Chooses one forecast candidate name from a map of scores. Non-finite scores are set aside first.
 * The policy source then selects plain best-score, hierarchical preference rules, or the least
 * complex candidate within a tolerance band of the best. The magnitude variant first drops
 * candidates whose forecasts exceed a bound tied to the training scale, then keeps the earlier
 * selection or reruns the hierarchical rules.
 */
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "boosting/numeric.hpp"
#include "common/text/white_space.hpp"
#include "forecast/policy/candidate_policy.hpp"

namespace ostrel::forecast {

namespace {

using Entry = ScoreMap::value_type;

// Scores under the IEEE total order, then names in byte order.
bool score_before(const Entry& a, const Entry& b) {
  // Equal keys fall back to the name, so the order is total.
  const auto ka = boosting::total_order_key(a.second), kb = boosting::total_order_key(b.second);
  if (ka != kb) return ka < kb;
  return a.first < b.first;
}

// Requires a non-empty map.
const Entry& first_in_score_order(const ScoreMap& scores) {
  const Entry* best = &*scores.begin();
  for (const auto& e : scores) {
    if (score_before(e, *best)) best = &e;
  }
  return *best;
}

// The near-best band factor x best. For a negative best that product lies
// below the best itself, so the band is measured as best + tolerance x |best|
// there (identical for non-negative scores up to the grouping kept below).
double band_limit(double best, double factor, double tolerance) {
  // For example, with tolerance 0.05 a best of 2 gives 2.1 either way, while a best of -2 gives
  // -1.9 rather than -2.1.
  return best >= 0.0 ? factor * best : best + tolerance * std::fabs(best);
}

constexpr std::string_view kTotalReconciledPrefix = "shared_elapsed_phase_total_reconciled_";

// The order of preference is the two named blends within tight bands, then the total-reconciled
// family, then the best score guarded against the lag candidate.
std::string choose_hierarchical(const CandidateSelectionPolicy& policy, const ScoreMap& finite) {
  double best = first_in_score_order(finite).second;
  const auto lag_it = finite.find(std::string(kLagCandidateName));
  const bool has_lag = lag_it != finite.end();
  const double lag = has_lag ? lag_it->second : 0.0;
  const auto beats_lag = [&](double s) {
    // The relative gain over the lag score must reach min_relative_gain; the test passes when
    // there is no lag candidate or its score is not positive. For example, lag 10 and score 9.5
    // give a gain of 0.05.
    return !has_lag || lag <= 0.0 || 1.0 - s / lag >= policy.min_relative_gain;
  };
  // Several inner origins disable only the two named blends; the prefix loop below still runs.
  const bool single_origin = !policy.inner_origin_count || *policy.inner_origin_count <= 1;
  const auto preferred = [&](std::string_view name, double factor, double tolerance) {
    const auto it = finite.find(std::string(name));
    return single_origin && it != finite.end() && it->second <= band_limit(best, factor, tolerance) &&
           beats_lag(it->second);
  };
  if (preferred("shared_reconciled_autostats_blend", 1.001, 0.001)) {
    return "shared_reconciled_autostats_blend";
  }
  if (preferred("shared_point_autostats_elapsed_phase_blend", 1.015, 0.015)) {
    return "shared_point_autostats_elapsed_phase_blend";
  }
  const Entry* pick = nullptr;
  for (const auto& e : finite) {
    if (!std::string_view(e.first).starts_with(kTotalReconciledPrefix)) continue;
    if (!(e.second <= band_limit(best, 1.015, 0.015)) || !beats_lag(e.second)) continue;
    if (pick == nullptr) {
      pick = &e;
      continue;
    }
    const auto rank = candidate_complexity_rank(e.first), pick_rank = candidate_complexity_rank(pick->first);
    const auto key = boosting::total_order_key(e.second), pick_key = boosting::total_order_key(pick->second);
    // Highest rank, then lowest score, then the name last in byte order
    // (the map is visited in ascending names, so a later equal entry wins).
    if (rank > pick_rank || (rank == pick_rank && key <= pick_key)) pick = &e;
  }
  if (pick != nullptr) return pick->first;
  const Entry& first = first_in_score_order(finite);
  // For example, lag 10, best 9.8 and min gain 0.03 give a gain of 0.02, so the lag candidate is
  // returned.
  if (has_lag && lag > 0.0 && first.first != kLagCandidateName &&
      1.0 - first.second / lag < policy.min_relative_gain) {
    return std::string(kLagCandidateName);
  }
  return first.first;
}

}  // namespace

boosting::CoreResult<void> check_gating_fraction(std::string_view name, double value) {
  if (!std::isfinite(value) || value < 0.0 || value > 1.0) {
    return boosting::invalid_input(fmt::format("gating {} must be finite and between 0 and 1", name));
  }
  return {};
}

boosting::CoreResult<CandidateSelectionPolicy> new_candidate_selection_policy(
    std::string source, std::optional<std::uint64_t> inner_origin_count, double robust_relative_tolerance,
    double min_relative_gain) {
  if (common::is_blank(source)) return boosting::invalid_input("candidate selection source must be non-empty");
  OSTREL_TRY_VOID(check_gating_fraction("robust_relative_tolerance", robust_relative_tolerance));
  OSTREL_TRY_VOID(check_gating_fraction("min_relative_gain", min_relative_gain));
  return CandidateSelectionPolicy{inner_origin_count, std::move(source), robust_relative_tolerance,
                                  min_relative_gain};
}

boosting::CoreResult<std::string> choose_candidate(const CandidateSelectionPolicy& policy,
                                                   const ScoreMap& scores) {
  if (scores.empty()) return boosting::invalid_input("candidate selection requires at least one score");
  ScoreMap finite;
  for (const auto& e : scores) {
    // Names arrive in ascending order, so hinting at the end keeps each insert cheap.
    if (std::isfinite(e.second)) finite.emplace_hint(finite.end(), e);
  }
  // When every score is non-finite, the choice falls back to all scores under the total order.
  if (finite.empty()) return first_in_score_order(scores).first;
  const std::string& source = policy.source;
  if (source == "rank_portfolio" || source == "classical_competition" ||
      source == "classical_competition_full") {
    return first_in_score_order(finite).first;
  }
  if (source == "hierarchical_reconciliation") return choose_hierarchical(policy, finite);
  const double best = first_in_score_order(finite).second;
  // For example, best 1.0 and tolerance 0.1 give a limit of 1.1.
  const double limit = band_limit(best, 1.0 + policy.robust_relative_tolerance, policy.robust_relative_tolerance);
  const Entry* pick = nullptr;
  for (const auto& e : finite) {
    if (!(e.second <= limit)) continue;
    if (pick == nullptr) {
      pick = &e;
      continue;
    }
    const auto rank = candidate_complexity_rank(e.first), pick_rank = candidate_complexity_rank(pick->first);
    // The lowest complexity rank wins here, then the better score, which is the reverse of the
    // rank rule in choose_hierarchical.
    if (rank < pick_rank || (rank == pick_rank && score_before(e, *pick))) pick = &e;
  }
  // With a non-negative tolerance the best entry lies within the limit, so pick is set.
  return pick->first;
}

boosting::CoreResult<bool> magnitude_guard_allows(double forecast_max_abs, double training_max_abs) {
  if (!boosting::finite_non_negative(forecast_max_abs)) {
    return boosting::invalid_input("forecast magnitude must be finite and non-negative");
  }
  if (!boosting::finite_non_negative(training_max_abs)) {
    return boosting::invalid_input("training magnitude must be finite and non-negative");
  }
  // For example, a training max of 5 gives max(500, 1000) = 1000, and 50 gives 5000.
  return forecast_max_abs <= std::max(100.0 * std::max(training_max_abs, 1.0), 1000.0);
}

boosting::CoreResult<std::string> stable_magnitude_candidate_choice(
    std::string_view selected_candidate, const ScoreMap& candidate_scores,
    const std::map<std::string, double>& candidate_forecast_max_abs, double training_max_abs,
    std::optional<std::uint64_t> inner_origin_count) {
  ScoreMap stable;
  for (const auto& [name, score] : candidate_scores) {
    if (!std::isfinite(score)) continue;
    const auto it = candidate_forecast_max_abs.find(name);
    if (it == candidate_forecast_max_abs.end()) continue;
    // A guard error ends the whole choice.
    OSTREL_TRY(const bool allowed, magnitude_guard_allows(it->second, training_max_abs));
    if (allowed) stable.emplace_hint(stable.end(), name, score);
  }
  if (stable.contains(std::string(selected_candidate))) return std::string(selected_candidate);
  if (!stable.empty()) {
    // Fixed settings: hierarchical rules, tolerance 0.05, minimum gain 0.03.
    const CandidateSelectionPolicy policy{inner_origin_count, "hierarchical_reconciliation", 0.05, 0.03};
    return choose_candidate(policy, stable);
  }
  // The lag name is returned even if it has no score.
  return std::string(kLagCandidateName);
}

}  // namespace ostrel::forecast
