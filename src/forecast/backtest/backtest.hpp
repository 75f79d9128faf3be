// Backtests: per rolling-origin fold, fit on the training rows, forecast the
// fold's horizon and score the forecast against the validation rows; then
// the fold results and their average metrics.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boosting/error.hpp"
#include "common/function_ref.hpp"
#include "forecast/backtest/rolling_origin.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"
#include "forecast/metrics/point_metrics.hpp"

namespace ostrel::forecast {

struct BacktestFoldResult {
  ForecastFold fold;
  ForecastMetricSet metrics;
  // The forecast's predictions in canonical order; intervals and details are
  // not kept.
  std::vector<ForecastPrediction> predictions;

  bool operator==(const BacktestFoldResult&) const = default;
};

struct BacktestResult {
  std::vector<BacktestFoldResult> folds;    // in fold order
  std::optional<ForecastMetricSet> metrics;  // the average; absent without folds

  bool operator==(const BacktestResult&) const = default;
};

// What the backtester adds to the splitter.
struct BacktestSettings {
  std::optional<std::uint64_t> mase_seasonality;
};
// Fails with "MASE seasonality must be positive" for 0.
CoreResult<BacktestSettings> with_mase_seasonality(BacktestSettings settings, std::uint64_t seasonality);

// One actual per validation position; the horizon is the rank (from 1) of
// the row's timestamp among the fold's distinct validation timestamps.
std::vector<ForecastActual> validation_actuals(const ForecastFrame& frame, std::span<const std::uint64_t> positions);
// One actual per training position, horizon 1 (MASE ignores it).
std::vector<ForecastActual> training_actuals(const ForecastFrame& frame, std::span<const std::uint64_t> positions);

// The mase values of the folds that have one, in fold order.
std::vector<double> present_mase_values(std::span<const BacktestFoldResult> folds);
// Each field the mean over all folds (summed in fold order); mase the mean
// of present_mase_values, absent when there is none. No folds: no set.
std::optional<ForecastMetricSet> average_fold_metrics(std::span<const BacktestFoldResult> folds);

// Fits a fresh model on a fold's training frame and forecasts `horizon`
// steps. Called from worker threads, one fold per call, possibly at once.
// The training frame is the fold's own: a fit may keep it instead of a copy.
using FitPredict = common::FunctionRef<CoreResult<ForecastResult>(ForecastFrame&& train, std::uint64_t horizon)>;

// A fold's training rows, borrowed from the run's frame: the rows at
// `positions` (ascending). A time window of a validated frame is itself a
// valid frame, so a fit that can read these rows in place needs no copy;
// copy() makes the fold's own frame for every other fit.
struct FoldTraining {
  const ForecastFrame& frame;
  std::span<const std::uint64_t> positions;

  CoreResult<ForecastFrame> copy() const { return frame_subset(frame, positions); }
};

// FitPredict on borrowed training rows; the same threading contract.
using BorrowedFitPredict =
    common::FunctionRef<CoreResult<ForecastResult>(const FoldTraining& train, std::uint64_t horizon)>;

// Splits `frame`, runs the folds in parallel (in the caller's pool; the
// process-wide one from a thread outside every pool) and gathers
// them in fold order. The error is the split's, else the first failing
// fold's in fold order (an exception escaping a fold, such as running out of
// memory, is rethrown here in the same order).
CoreResult<BacktestResult> run_backtest(const ForecastFrame& frame, const RollingOriginSplitter& splitter,
                                        const BacktestSettings& settings, FitPredict fit_predict);
// The same run with each fold's training rows lent to the fit rather than
// copied into a frame of their own.
CoreResult<BacktestResult> run_borrowed_backtest(const ForecastFrame& frame, const RollingOriginSplitter& splitter,
                                                 const BacktestSettings& settings, BorrowedFitPredict fit_predict);

// Compact JSON.
std::string serialize_backtest_fold_result(const BacktestFoldResult& r);
std::string serialize_backtest_result(const BacktestResult& r);

}  // namespace ostrel::forecast
