// The menu of the automatic forecaster: one candidate name and the effective
// configuration become a ready-to-fit forecaster; the direct strategies get
// their lag settings limited to the history they can see.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "forecast/auto/auto_config.hpp"
#include "forecast/local/candidate_forecaster.hpp"

namespace ostrel::forecast {

// Fewest rows of one series among `rows`; 0 without rows.
std::uint64_t shortest_series_length(std::span<const ForecastRow> rows);
// Most rows of one series among `rows`; 1 without rows.
std::uint64_t longest_series_length(std::span<const ForecastRow> rows);

// Keeps only the lags and windows that `lookback` earlier observations can
// feed; lists come out sorted without repeats. A configuration left with no
// feature at all gets lag 1 (when the lookback allows one).
LagFeatureConfig limit_lag_config_to_lookback(const LagFeatureConfig& config, std::uint64_t lookback);

// A copy of the configuration; for "ostrel_direct" and
// "ostrel_rectified_recursive" its lag settings are limited to what the
// shortest series of `rows` leaves after the validation origins.
AutoForecastConfig prepare_candidate_config(std::string_view name, std::span<const ForecastRow> rows,
                                            const AutoForecastConfig& config);

// An unfitted candidate by exact name (the thirteen of the default list and
// "classical_expert_bank"). The fit horizon serves the direct strategies only.
CoreResult<CandidateForecasterBox> build_auto_forecast_candidate(std::string_view name,
                                                                 const AutoForecastConfig& config,
                                                                 std::uint64_t fit_horizon);

struct FittedAutoMember {
  std::string name;
  CandidateForecasterBox model;
  common::json::Value metadata;
};

// Prepared, built with fit horizon max_direct_horizon, fitted on the whole
// frame; the metadata is taken right after the fit.
CoreResult<FittedAutoMember> refit_auto_forecast_member(std::string_view name, const AutoForecastConfig& config,
                                                        const ForecastFrame& frame);

}  // namespace ostrel::forecast
