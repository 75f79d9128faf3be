// The candidate policy of the forecasting functions: candidate names and
// their complexity ranks, the choice of a candidate from validation scores,
// validation cutoffs and guards, and the one-step baseline candidates. All
// are pure functions; failures are InvalidInput errors with fixed messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "common/json/value.hpp"
#include "forecast/policy/gating_weights.hpp"

namespace ostrel::forecast {

// Candidate name -> lower-is-better score, names in ascending byte order.
using ScoreMap = std::map<std::string, double>;

inline constexpr std::string_view kAutoForecastModelName = "ostrel_auto_forecast";
inline constexpr std::string_view kLagCandidateName = "ostrel_lag";

// --- names, sources and ranks ---------------------------------------------

std::vector<std::string> shared_candidate_names();
std::vector<std::string> selectable_candidate_names(std::string_view model, std::string_view source);
// Lower is simpler; names outside the table rank 20.
std::uint32_t candidate_complexity_rank(std::string_view name);
// The lag forecaster joins as a spine for low-frequency competitions with a
// yearly season, or no season and a horizon of a week or more.
bool requires_lag_spine(std::string_view source, std::uint64_t season_length, std::uint64_t horizon);
// Whether the statistical bank is one of the candidates for a source.
bool include_autostats_candidate(std::string_view source, std::uint64_t season_length, std::uint64_t horizon);
// A raw candidate is trusted only when it won its inner validation by half.
bool native_auto_raw_candidate_is_confident(std::optional<std::string_view> selected_candidate,
                                            std::optional<double> inner_raw_relative_rmse_gain);
boosting::CoreResult<std::string> validation_unavailable_candidate_choice(
    std::string_view model, std::string_view validation_profile,
    std::span<const std::string> available);

// --- candidate choice -------------------------------------------------------

struct CandidateSelectionPolicy {
  std::optional<std::uint64_t> inner_origin_count;
  std::string source;
  double robust_relative_tolerance = 0.05;
  double min_relative_gain = 0.03;
};

boosting::CoreResult<void> check_gating_fraction(std::string_view name, double value);
boosting::CoreResult<CandidateSelectionPolicy> new_candidate_selection_policy(
    std::string source, std::optional<std::uint64_t> inner_origin_count,
    double robust_relative_tolerance, double min_relative_gain);
boosting::CoreResult<std::string> choose_candidate(const CandidateSelectionPolicy& policy,
                                                   const ScoreMap& scores);
boosting::CoreResult<bool> magnitude_guard_allows(double forecast_max_abs, double training_max_abs);
boosting::CoreResult<std::string> stable_magnitude_candidate_choice(
    std::string_view selected_candidate, const ScoreMap& candidate_scores,
    const std::map<std::string, double>& candidate_forecast_max_abs, double training_max_abs,
    std::optional<std::uint64_t> inner_origin_count);

// --- validation guards and ensemble weights --------------------------------

boosting::CoreResult<std::vector<std::uint64_t>> candidate_validation_cutoff_indices(
    std::uint64_t timestamp_count, std::uint64_t horizon, std::optional<std::string_view> profile);
boosting::CoreResult<WeightMap> validation_ensemble_weights(const ScoreMap& scores);
// The report object (keys ascending), or nothing when the guard does not
// fire. An infinite gain is written as null.
std::optional<common::json::Value> lag_origin_consistency_guard(std::string_view candidate,
                                                                std::string_view source,
                                                                std::span<const double> lag_scores,
                                                                std::span<const double> candidate_scores);
boosting::CoreResult<bool> relative_loss_displacement_allowed(double baseline_loss, double candidate_loss,
                                                              double min_relative_gain);

// --- baseline candidates ----------------------------------------------------

boosting::CoreResult<double> seasonal_naive_candidate(std::span<const double> history,
                                                      std::uint64_t season_length);
boosting::CoreResult<double> trend_candidate(std::span<const double> history, std::uint64_t step,
                                             std::uint64_t season_length, std::string_view mode);
boosting::CoreResult<double> calendar_profile_candidate(std::span<const double> history,
                                                        std::span<const std::uint32_t> day_of_months,
                                                        std::uint32_t target_day_of_month,
                                                        std::string_view mode,
                                                        std::optional<std::uint64_t> elapsed_phase_period);
boosting::CoreResult<std::vector<double>> weighted_blend_candidate(std::span<const double> primary,
                                                                   std::span<const double> secondary,
                                                                   double primary_weight);

}  // namespace ostrel::forecast
