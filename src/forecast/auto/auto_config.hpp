// The configuration of the automatic forecaster ("ostrel_auto_forecast"),
// checked once when the model is built and never changed afterwards; each
// fit works on a private effective copy (validation window filled in, lag
// settings fitted to the history at hand).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "boosting/error.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/lag/lag_features.hpp"
#include "forecast/lag/lag_forecaster.hpp"
#include "forecast/transform/target_transform.hpp"

namespace ostrel::forecast {

inline constexpr std::string_view kAutoForecastModel = "ostrel_auto_forecast";

// Every series keeps at least this many training rows in every origin.
inline constexpr std::uint64_t kAutoMinTrainingRows = 4;

struct AutoForecastConfig {
  std::uint64_t season_length = 7;
  std::optional<std::uint64_t> validation_window;  // absent: derived at fit time
  std::uint64_t validation_origin_count = 2;
  ForecastObjective objective = ForecastObjective::RmseWape;
  double baseline_displacement_gain = 0.03;
  double hard_winner_relative_gain = 0.05;
  double min_blend_weight = 0.15;
  double max_blend_weight = 0.85;
  std::uint64_t max_direct_horizon = 28;
  std::optional<std::uint64_t> max_candidate_count;  // absent: all 13
  LagTargetMode target_mode = LagTargetMode::level();
  boosting::TrainingConfig training = boosting::default_training_config();
  LagFeatureConfig lag_config;
  std::string backend = "cpu";
};

// One rolling validation origin: the training part of every series as a
// frame, and the rows that follow it (series ascending, time order inside).
struct ValidationOrigin {
  ForecastFrame train;
  std::vector<ForecastRow> validation_rows;
};

// The checks of construction, in their order; the first failure is the error.
CoreResult<void> check_auto_forecast_config(const AutoForecastConfig& config);

// The default candidate list, in the order of evaluation.
inline constexpr std::array<std::string_view, 13> kAutoForecastCandidates = {
    "ostrel_lag",         "recency_weighted_lag",       "scaled_lag",
    "delta_lag",          "scaled_delta_lag",           "seasonal_delta_lag",
    "scaled_seasonal_delta_lag", "ewm_lag",             "ostrel_direct",
    "ostrel_rectified_recursive", "log1p_scaled_lag",   "lag_plus",
    "intermittent_demand",
};

// c = min(max_candidate_count, 13), all 13 when absent.
std::size_t auto_candidate_count(const AutoForecastConfig& config);

}  // namespace ostrel::forecast
