// The piecewise-linear seasonal forecaster: its configuration and, once
// fitted, its fitted state, as a CandidateForecaster "piecewise_linear_seasonal".
// Writing and reading the artifact (artifact.hpp) work on both members whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boosting/error.hpp"
#include "forecast/local/candidate_forecaster.hpp"
#include "forecast/pwlinear/config.hpp"
#include "forecast/pwlinear/fitted.hpp"

namespace ostrel::forecast {

struct PiecewiseLinearSeasonalForecaster final : CandidateForecaster {
  PiecewiseLinearSeasonalConfig config;
  std::optional<FittedPiecewiseLinearSeasonalState> fitted;  // absent until a fit succeeds

  PiecewiseLinearSeasonalForecaster() = default;
  PiecewiseLinearSeasonalForecaster(PiecewiseLinearSeasonalConfig c,
                                    std::optional<FittedPiecewiseLinearSeasonalState> f)
      : config(std::move(c)), fitted(std::move(f)) {}

  // Fits every series of the observed rows (missing targets dropped) with
  // the working configuration, whose zero Fourier orders the span of the
  // whole frame may raise (yearly 10 from 730 days, weekly 3 from 14 days
  // unless weekly data, daily 4 from 2 days of hourly data). Anchors are the
  // last rows of the frame given, missing targets included. On failure
  // nothing changes.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  // Steps 1..horizon after each series' anchor, with one interval row per
  // configured level. Interval bounds add the quantiles of the trend draws
  // to a normal band of the residual and coefficient spread, treating the
  // parts as independent and adding their quantiles, so the intervals
  // over-cover.
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "piecewise_linear_seasonal"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<PiecewiseLinearSeasonalForecaster>(*this); }

  // The artifact text and its reader (artifact.hpp).
  CoreResult<std::string> to_json() const;
  static CoreResult<PiecewiseLinearSeasonalForecaster> from_json(std::string_view text);
};

// An unfitted forecaster holding `config`, once the configuration check
// passes; otherwise the check's error unchanged.
boosting::CoreResult<PiecewiseLinearSeasonalForecaster> new_piecewise_linear_seasonal_forecaster(
    PiecewiseLinearSeasonalConfig config);

// The working configuration of a fit over `frame`: zero Fourier orders
// raised by the automatic rule (thresholds inclusive, span over all rows).
PiecewiseLinearSeasonalConfig piecewise_fit_config(const PiecewiseLinearSeasonalConfig& config,
                                                   const ForecastFrame& frame);

}  // namespace ostrel::forecast
