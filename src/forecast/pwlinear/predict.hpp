// Prediction of the piecewise-linear seasonal forecaster: the step of one
// series at one future timestamp (point forecast, linear predictor and
// coefficient standard errors), its intervals and quantiles, and the outputs
// built on it (predictions with intervals at timestamps, posterior samples,
// quantiles, future components).
//
// Series run as pool tasks; steps of a series run in order inside its task;
// results are gathered in ascending series order, so they never depend on
// the schedule. Of several failing series the first in series order is
// reported.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boosting/error.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/result.hpp"
#include "forecast/pwlinear/config.hpp"
#include "forecast/pwlinear/design.hpp"
#include "forecast/pwlinear/fitted.hpp"
#include "forecast/pwlinear/uncertainty.hpp"

namespace ostrel::forecast {

struct PiecewiseLinearSeasonalForecaster;

inline constexpr std::string_view kPiecewiseModelName = "piecewise_linear_seasonal";

struct PiecewiseStepPrediction {
  double mean = 0.0;
  double linear_predictor = 0.0;
  double coefficient_std_error = 0.0;       // prediction scale
  double link_coefficient_std_error = 0.0;  // scale of the linear predictor
};

// One series as its steps see it.
struct PiecewiseSeriesContext {
  const std::string* series_id = nullptr;
  const FittedPiecewiseLinearSeasonalSeries* series = nullptr;
  const PiecewiseLinearSeasonalConfig* config = nullptr;
  const PiecewiseDesignLayout* layout = nullptr;  // for the series' changepoint count
};

// Everything one step computes; the design row is left in the caller's
// buffer for the component decomposition.
struct PiecewiseStep {
  double t = 0.0;
  PiecewiseBounds bounds;
  double trend_linear = 0.0;  // T(t), or the intercept under flat growth
  double trend = 0.0;         // tau: T(t), or floor + (cap - floor) sigma(T) under logistic growth
  double base = 0.0;          // P: eta, or floor + (cap - floor) sigma(eta) under logistic growth
  double adjustment = 1.0;    // K
  double shock = 0.0;         // S
  PiecewiseStepPrediction prediction;
};

// The step at `timestamp`, horizon `step` (from 1). `row` holds
// layout->feature_count values. mean = ((P + K tau) - tau) + S.
boosting::CoreResult<PiecewiseStep> piecewise_step_prediction(const PiecewiseSeriesContext& context,
                                                              const common::DateTime& timestamp, std::uint64_t step,
                                                              std::span<double> row);

// The design layouts of every changepoint count among the fitted series.
boosting::CoreResult<std::map<std::size_t, PiecewiseDesignLayout>> piecewise_layouts_for(
    const std::map<std::string, FittedPiecewiseLinearSeasonalSeries>& series,
    const PiecewiseLinearSeasonalConfig& config);

// The interval rows of one step, one per configured level in list order,
// from the order statistics of the step's trend draws (`draws` says which).
// Fails when the residual scale or the
// coefficient standard error is negative or not finite.
struct PiecewiseStepSpread {
  double rmse = 0.0;       // series residual root mean square
  double link_scale = 0.0; // transformed_residual_scale when positive, else rmse
};
boosting::CoreResult<void> piecewise_seasonal_intervals(const ForecastPrediction& key, const PiecewiseStep& step,
                                                        const PiecewiseTrendDrawInputs& draws,
                                                        const PiecewiseStepSpread& spread,
                                                        const PiecewiseLinearSeasonalConfig& config,
                                                        std::vector<ForecastIntervalPrediction>& out);

// Writes the quantile records of one step (keys horizon, mean, prediction,
// quantile, series_id, timestamp) as elements of the array `out` has open. Each quantile adds the level's draw
// quantile and z sigma to the center; these parts are independent, so the
// sum over-covers. No checks: a non-finite spread gives non-finite values.
boosting::CoreResult<void> piecewise_seasonal_quantiles(const ForecastPrediction& key, const PiecewiseStep& step,
                                                        const PiecewiseTrendDrawInputs& draws,
                                                        const PiecewiseStepSpread& spread,
                                                        std::span<const double> levels,
                                                        const PiecewiseLinearSeasonalConfig& config,
                                                        common::json::Writer& out);

// Room for the rows of `series` x `horizon` steps and their interval rows:
// an overflowing count, or lists beyond this machine's memory, fail with
// "forecast horizon is too large: ..." before anything is allocated.
boosting::CoreResult<void> check_piecewise_prediction_room(std::size_t series, std::uint64_t horizon,
                                                           std::size_t interval_levels);

// Prediction rows and interval rows for explicit timestamps: the k-th
// timestamp of a series is horizon k. The map must hold every fitted series.
boosting::CoreResult<ForecastResult> run_piecewise_linear_seasonal_prediction(
    const PiecewiseLinearSeasonalForecaster& forecaster,
    const std::map<std::string, std::vector<common::DateTime>>& timestamps);

// Checks the lists (non-empty, strictly after the series' last training
// timestamp and increasing, one per fitted series, no unknown series), then
// predicts at them.
boosting::CoreResult<ForecastResult> predict_piecewise_linear_seasonal_at_timestamps(
    const PiecewiseLinearSeasonalForecaster& forecaster,
    const std::map<std::string, std::vector<common::DateTime>>& timestamps);

// One list for every fitted series; it must hold exactly `horizon` timestamps.
boosting::CoreResult<ForecastResult> predict_piecewise_linear_seasonal_at_shared_timestamps(
    const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon,
    std::span<const common::DateTime> timestamps);

// The JSON outputs (keys "columns", "model", "records" and their own).
// The samples and quantiles are written once, as compact text without a
// value tree; their value forms are that text read back.
//
// The samples text: one this process could not hold twice is refused up
// front ("forecast horizon is too large: ... records do not fit in memory");
// the series stop at the next step on a pending interrupt.
boosting::CoreResult<std::string> piecewise_linear_seasonal_samples_json(
    const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon);
boosting::CoreResult<common::json::Value> piecewise_linear_seasonal_samples(
    const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon);
boosting::CoreResult<std::string> piecewise_linear_seasonal_quantiles_json(
    const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon,
    std::optional<std::span<const double>> quantile_levels);
boosting::CoreResult<common::json::Value> piecewise_linear_seasonal_quantiles(
    const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon,
    std::optional<std::span<const double>> quantile_levels);
boosting::CoreResult<common::json::Value> piecewise_linear_seasonal_components(
    const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon);

}  // namespace ostrel::forecast
