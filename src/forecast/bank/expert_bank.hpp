// The classical expert bank ("classical_expert_bank"): a list of classical
// experts scored on a common holdout at the end of every series, ranked by
// their loss (IEEE total order) then by complexity, and the first one of the
// ranking that fits the complete frame kept for every later forecast. One
// expert is chosen for the whole frame. AutoStatsBank ("autostats_bank")
// wraps one bank built from a fixed list of 13 or 20 experts.
//
// Experts are evaluated one after another on the calling thread; each
// expert's own fit and predict are parallel inside and sum in series order,
// so scores, ranking and metadata do not depend on the thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "forecast/bank/classical_expert.hpp"
#include "forecast/lag/lag_rows.hpp"
#include "forecast/local/candidate_forecaster.hpp"

namespace ostrel::forecast {

// MeanSquaredError ("mean_squared_error") or SmapeMaseAverage
// ("smape_mase_average") with the seasonal lag of its MASE scale.
struct ValidationObjective {
  enum class Kind : std::uint8_t { MeanSquaredError, SmapeMaseAverage };
  Kind kind = Kind::MeanSquaredError;
  std::uint64_t seasonality = 1;  // SmapeMaseAverage only

  static ValidationObjective mean_squared_error() { return {Kind::MeanSquaredError, 1}; }
  static ValidationObjective smape_mase_average(std::uint64_t seasonality) {
    return {Kind::SmapeMaseAverage, seasonality};
  }
  friend bool operator==(const ValidationObjective&, const ValidationObjective&) = default;
};
std::string_view validation_objective_text(const ValidationObjective& objective);

// The score record of one expert.
struct ExpertValidationScore {
  ClassicalExpertSpec expert;
  double mse = 0.0;              // over all held-out rows
  double validation_loss = 0.0;  // the objective's value (mse under MeanSquaredError)
  std::uint64_t validation_rows = 0;
};
// {"expert", "mse", "validation_loss", "validation_rows"}; non-finite as null.
common::json::Value expert_validation_score_json(const ExpertValidationScore& score);

// The training histories of the sMAPE + MASE objective: one target list per
// series of the training rows, in ascending id order (the training frame's
// order), each in time order.
std::vector<std::vector<double>> classical_bank_training_histories(const GroupedSeriesRows& training);

struct FittedExpertSelection {
  ClassicalExpertSpec selected;
  std::vector<ExpertValidationScore> validation_scores;  // ranking order, best first
  CandidateForecasterBox model;                           // fitted on the complete frame
};

class ClassicalExpertBank final : public CandidateForecaster {
 public:
  // Build through new_classical_expert_bank.
  ClassicalExpertBank(std::vector<ClassicalExpertSpec> experts, std::optional<std::uint64_t> validation_window,
                      ValidationObjective objective)
      : experts_(std::move(experts)), validation_window_(validation_window), objective_(objective) {}

  CoreResult<void> fit(const ForecastFrame& frame) override;
  // The selected model's rows as "classical_expert_bank" (no intervals, no details).
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "classical_expert_bank"; }
  common::json::Value metadata_json() const override;
  // Null when the fitted model offers no copy.
  CandidateForecasterBox clone() const override;

  const std::vector<ClassicalExpertSpec>& experts() const { return experts_; }
  std::optional<std::uint64_t> validation_window() const { return validation_window_; }
  const ValidationObjective& validation_objective() const { return objective_; }
  const std::optional<FittedExpertSelection>& fitted() const { return fitted_; }

 private:
  // The builder of every scoring and refit forecaster: build_local_candidate,
  // replaceable so that tests can make an expert fail where no data can.
  friend struct ClassicalExpertBankTestAccess;
  std::function<CoreResult<CandidateForecasterBox>(const ClassicalExpertSpec&)> builder_;
  CoreResult<CandidateForecasterBox> build(const ClassicalExpertSpec& spec) const {
    return builder_ ? builder_(spec) : build_local_candidate(spec);
  }

  std::vector<ClassicalExpertSpec> experts_;
  std::optional<std::uint64_t> validation_window_;
  ValidationObjective objective_;
  std::optional<FittedExpertSelection> fitted_;
};

// "classical expert bank requires at least one expert", "validation_window
// must be positive when provided", "smape_mase_average seasonality must be
// positive", then per expert "classical expert {kind} at index {i} is
// invalid: {display}" and "classical expert bank contains duplicate expert
// {kind} at index {i}".
CoreResult<ClassicalExpertBank> new_classical_expert_bank(std::vector<ClassicalExpertSpec> experts,
                                                          std::optional<std::uint64_t> validation_window,
                                                          ValidationObjective objective);

// The standard list (13 experts, 20 when season_length >= 2) and the bank
// built from it with no window and MeanSquaredError.
std::vector<ClassicalExpertSpec> standard_classical_experts(std::uint64_t season_length);
CoreResult<ClassicalExpertBank> new_standard_classical_expert_bank(std::uint64_t season_length);

// ---- AutoStatsBank ----------------------------------------------------------

// The standard list with the fourth expert theta (2.0, 0.2).
std::vector<ClassicalExpertSpec> auto_stats_bank_experts(std::uint64_t season_length);

class AutoStatsBank final : public CandidateForecaster {
 public:
  // Build through new_auto_stats_bank.
  AutoStatsBank(ClassicalExpertBank bank, std::uint64_t season_length)
      : bank_(std::move(bank)), season_length_(season_length) {}

  // The two frame checks as "autostats_bank", then the bank's fit.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  // The bank's rows as "autostats_bank".
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "autostats_bank"; }
  // {"classical_bank", "model", "season_length", "selected_expert"}.
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override;

  const ClassicalExpertBank& bank() const { return bank_; }
  std::uint64_t season_length() const { return season_length_; }

 private:
  ClassicalExpertBank bank_;
  std::uint64_t season_length_;
};

// Errors of new_classical_expert_bank unchanged (a window of 0, a seasonality of 0).
CoreResult<AutoStatsBank> new_auto_stats_bank(std::uint64_t season_length,
                                              std::optional<std::uint64_t> validation_window,
                                              ValidationObjective objective);
// The automatic forecaster's form: sMAPE + MASE at the given seasonality, else
// mean squared error.
CoreResult<AutoStatsBank> new_auto_stats_bank(std::uint64_t season_length,
                                              std::optional<std::uint64_t> validation_window,
                                              std::optional<std::uint64_t> smape_mase_seasonality);

// The host's objective text: ASCII lower-cased, "-" read as "_";
// "mean_squared_error" / "mse" and "smape_mase_average" / "owa_proxy" (with
// seasonality max(season_length, 1)); anything else fails (InvalidArgument)
// with "unsupported validation_objective {normalised}; expected
// mean_squared_error or smape_mase_average".
CoreResult<ValidationObjective> parse_auto_stats_validation_objective(std::string_view text,
                                                                     std::uint64_t season_length);

}  // namespace ostrel::forecast
