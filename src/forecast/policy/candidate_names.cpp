/*
 * Builds the candidate name lists a forecasting model may choose from, ranks candidates by
 * complexity, and decides the per-source switches plus the fallback choice used when validation
 * cannot run. selectable_candidate_names starts from the shared list and adds extras only for the
 * auto-forecast model, chosen by source. validation_unavailable_candidate_choice falls back on
 * candidate_complexity_rank, so the rank table picks the winner when neither the lag rule nor the
 * model name applies. Every function reads only the two constant tables and keeps no state.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "common/text/white_space.hpp"
#include "forecast/policy/candidate_policy.hpp"

namespace ostrel::forecast {

namespace {

// The eight shared candidates, in the order both name lists emit them; selectable_candidate_names
// puts this block directly after the lag candidate.
constexpr std::array<std::string_view, 8> kSharedCandidates = {
    "shared_seasonal_base",          "shared_calendar_dom",
    "shared_calendar_elapsed_phase", "shared_drift",
    "shared_half_drift",             "shared_seasonal_drift",
    "shared_seasonal_cycle_drift_050", "shared_seasonal_cycle_drift_075"};

// Rank 18 belongs to no name; "ostrel_point_auto" ranks above the default.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 22> kComplexityRanks = {{
    {"ostrel_lag", 0},
    {"ostrel_autostats_bank", 1},
    {"shared_seasonal_base", 2},
    {"shared_half_drift", 3},
    {"shared_drift", 4},
    {"shared_seasonal_drift", 5},
    {"shared_seasonal_cycle_drift_050", 6},
    {"shared_seasonal_cycle_drift_075", 7},
    {"ostrel_auto_forecast", 8},
    {"ostrel_validation_weighted_ensemble", 9},
    {"shared_calendar_dom", 10},
    {"shared_calendar_elapsed_phase", 11},
    {"shared_market_neutral_zero", 12},
    {"shared_elapsed_phase_rank_blend", 13},
    {"shared_calendar_autostats_blend", 14},
    {"shared_elapsed_phase_total_reconciled_020", 15},
    {"shared_elapsed_phase_total_reconciled_035", 16},
    {"shared_elapsed_phase_total_reconciled_050", 17},
    {"shared_reconciled_autostats_blend", 19},
    {"shared_total_reconciled_auto", 20},
    {"shared_point_autostats_elapsed_phase_blend", 20},
    {"ostrel_point_auto", 24},
}};

// Both competition profiles share the lag-first fallback and the autostats bank extra, so every
// caller tests them together through this one check.
bool is_competition_source(std::string_view s) {
  return s == "classical_competition" || s == "classical_competition_full";
}

}  // namespace

std::vector<std::string> shared_candidate_names() {
  // Each call returns a new vector in table order.
  return {kSharedCandidates.begin(), kSharedCandidates.end()};
}

std::vector<std::string> selectable_candidate_names(std::string_view model, std::string_view source) {
  std::vector<std::string> names;
  // Any model other than the auto-forecast model gets only the eight shared names, whatever the
  // source.
  if (model != kAutoForecastModelName) return shared_candidate_names();
  // For the auto model the lag candidate comes first, then the shared eight, then the source
  // extras: "rank_portfolio" yields 12 names, "hierarchical_reconciliation" 17, and an unlisted
  // source stays at 9.
  names.emplace_back(kLagCandidateName);
  names.insert(names.end(), kSharedCandidates.begin(), kSharedCandidates.end());
  auto append = [&](std::initializer_list<std::string_view> more) {
    names.insert(names.end(), more.begin(), more.end());
  };
  if (source == "rank_portfolio") {
    append({"shared_market_neutral_zero", "shared_elapsed_phase_rank_blend", "ostrel_point_auto"});
  } else if (is_competition_source(source)) {
    append({"ostrel_autostats_bank"});
  } else if (source == "hierarchical_reconciliation") {
    append({"ostrel_autostats_bank", "shared_calendar_autostats_blend",
            "shared_elapsed_phase_total_reconciled_020", "shared_elapsed_phase_total_reconciled_035",
            "shared_elapsed_phase_total_reconciled_050", "shared_reconciled_autostats_blend",
            "shared_point_autostats_elapsed_phase_blend", "shared_total_reconciled_auto"});
  }
  return names;
}

std::uint32_t candidate_complexity_rank(std::string_view name) {
  for (const auto& [candidate, rank] : kComplexityRanks) {
    if (candidate == name) return rank;
  }
  // A name missing from the 22 entries ranks 20, the same as shared_total_reconciled_auto and
  // shared_point_autostats_elapsed_phase_blend, so an unknown name ties with those two.
  return 20;
}

bool requires_lag_spine(std::string_view source, std::uint64_t season_length, std::uint64_t horizon) {
  // Season 12 qualifies at any horizon, and season 1 qualifies only from horizon 7: horizon 7
  // gives true, horizon 6 gives false; any other source gives false.
  return source == "low_frequency_competition" && (season_length == 12 || (season_length == 1 && horizon >= 7));
}

bool include_autostats_candidate(std::string_view source, std::uint64_t season_length, std::uint64_t horizon) {
  if (source == "classical_competition") {
    // Plain classical competitions need season 1, 4 or 12 and a horizon of at most 24: season 7
    // with horizon 10 fails, and season 4 with horizon 25 fails.
    return (season_length == 1 || season_length == 4 || season_length == 12) && horizon <= 24;
  }
  // The full competition and hierarchical reconciliation ignore season and horizon; every other
  // source gets false.
  return source == "classical_competition_full" || source == "hierarchical_reconciliation";
}

bool native_auto_raw_candidate_is_confident(std::optional<std::string_view> selected_candidate,
                                            std::optional<double> inner_raw_relative_rmse_gain) {
  // A NaN or infinite gain measured nothing, so it never makes the raw candidate confident.
  return selected_candidate && *selected_candidate == "ostrel_raw" && inner_raw_relative_rmse_gain &&
         std::isfinite(*inner_raw_relative_rmse_gain) && *inner_raw_relative_rmse_gain >= 0.5;
}

boosting::CoreResult<std::string> validation_unavailable_candidate_choice(
    std::string_view model, std::string_view validation_profile, std::span<const std::string> available) {
  // The blank checks run before the emptiness check, so errors come in the order model, profile,
  // list.
  if (common::is_blank(model)) return boosting::invalid_input("model name must not be empty");
  if (common::is_blank(validation_profile)) return boosting::invalid_input("validation profile must not be empty");
  if (available.empty()) {
    return boosting::invalid_input("validation fallback requires at least one available candidate");
  }
  const auto has = [&](std::string_view name) {
    return std::find(available.begin(), available.end(), name) != available.end();
  };
  // For a competition profile and the auto model, the lag candidate wins whenever it is available,
  // even if the model name is available too.
  if (is_competition_source(validation_profile) && model == kAutoForecastModelName && has(kLagCandidateName)) {
    return std::string(kLagCandidateName);
  }
  // Otherwise the model itself is kept whenever it appears among the available names.
  if (has(model)) return std::string(model);
  // The first of the lowest rank wins: a strict comparison keeps it.
  const std::string* best = &available.front();
  // With {"foo", "shared_drift", "bar"} the ranks are 20, 4 and 20, so shared_drift wins; with
  // {"foo", "bar"} both rank 20 and foo, the first, is kept.
  for (const auto& name : available) {
    if (candidate_complexity_rank(name) < candidate_complexity_rank(*best)) best = &name;
  }
  return *best;
}

}  // namespace ostrel::forecast
