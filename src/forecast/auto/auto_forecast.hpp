// The automatic forecaster ("ostrel_auto_forecast"). A fit cuts rolling
// validation origins from the end of every series, scores the candidate
// menu on them (one pool task per candidate), gates the scores into overall,
// per-horizon and per-series weights, and refits every gated member on the
// whole frame. Prediction blends the members' means with the weights of each
// row's series, else its horizon, else the overall weights.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "forecast/auto/auto_config.hpp"
#include "forecast/auto/candidate_runs.hpp"
#include "forecast/auto/gating.hpp"
#include "forecast/auto/score_rows.hpp"
#include "forecast/local/candidate_forecaster.hpp"

namespace ostrel::forecast {

struct AutoForecastMember {
  std::string name;  // the candidate name
  CandidateForecasterBox model;
};

struct FittedAutoForecastState {
  std::vector<AutoForecastMember> members;  // ascending name
  LagFeatureConfig effective_lag_config;
  std::vector<ExpertScoreRow> validation_scores;
  WeightMap weights;
  HorizonWeights horizon_weights;
  SeriesWeights series_weights;
  std::uint64_t validation_window = 0;
  std::uint64_t validation_origin_count = 0;
  std::map<std::string, common::json::Value> member_metadata;
  bool nonnegative_output = false;
};

class AutoForecastModel final : public CandidateForecaster {
 public:
  // A failed fit leaves the model as it was (fitted or not).
  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return kAutoForecastModel; }
  common::json::Value metadata_json() const override;

  const AutoForecastConfig& config() const { return config_; }
  const std::optional<FittedAutoForecastState>& fitted() const { return fitted_; }

 private:
  explicit AutoForecastModel(AutoForecastConfig config) : config_(std::move(config)) {}
  friend CoreResult<AutoForecastModel> validate_auto_forecast_config(AutoForecastConfig config);
  friend AutoForecastModel unfitted_auto_forecast_copy(const AutoForecastModel& model);
  // Installs states and replaces the member refit, so that tests can reach
  // prediction cases and refit failures directly.
  friend struct AutoForecastTestAccess;

  AutoForecastConfig config_;
  std::optional<FittedAutoForecastState> fitted_;
  CoreResult<RefittedAutoMembers> (*refit_)(std::span<const std::string>, const AutoForecastConfig&,
                                            const ForecastFrame&) = &refit_auto_forecast_members;
};

// The checks of check_auto_forecast_config, then the unfitted model.
CoreResult<AutoForecastModel> validate_auto_forecast_config(AutoForecastConfig config);

// The origins of a frame (series ascending; origin 0 is the earliest) for
// window w and count k; the guards of the fit's history checks.
CoreResult<std::vector<ValidationOrigin>> build_validation_origins(const ForecastFrame& frame, std::uint64_t w,
                                                                   std::uint64_t k);

CoreResult<void> fit_auto_forecast(AutoForecastModel& model, const ForecastFrame& frame);
CoreResult<ForecastResult> predict_auto_forecast(const AutoForecastModel& model, std::uint64_t horizon);
common::json::Value auto_forecast_metadata_json(const AutoForecastModel& model);
// The configuration without any fitted state (one per backtest fold).
AutoForecastModel unfitted_auto_forecast_copy(const AutoForecastModel& model);

}  // namespace ostrel::forecast
