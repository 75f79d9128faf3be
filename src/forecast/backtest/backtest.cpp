// Fold evaluation and the fold loop of backtests.
#include "forecast/backtest/backtest.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/pool.hpp"

namespace ostrel::forecast {

using boosting::invalid_input;

CoreResult<BacktestSettings> with_mase_seasonality(BacktestSettings settings, std::uint64_t seasonality) {
  if (seasonality == 0) return invalid_input("MASE seasonality must be positive");
  settings.mase_seasonality = seasonality;
  return settings;
}

std::vector<ForecastActual> validation_actuals(const ForecastFrame& frame, std::span<const std::uint64_t> positions) {
  // Kept as designed: the horizon is the timestamp's rank among the fold's
  // timestamps, the same for every series, so a series whose validation rows
  // start later than the others' is scored at later horizons (and a ragged
  // panel fails with "missing forecast").
  const std::vector<common::DateTime> ts = timestamps_at_indices(frame, positions);
  std::vector<ForecastActual> out;
  out.reserve(positions.size());
  for (std::uint64_t p : positions) {
    const ForecastRow& r = frame.rows[p];
    const auto rank = static_cast<std::uint64_t>(std::lower_bound(ts.begin(), ts.end(), r.timestamp) - ts.begin()) + 1;
    out.push_back(ForecastActual{r.series_id, r.timestamp, rank, r.target});
  }
  return out;
}

std::vector<ForecastActual> training_actuals(const ForecastFrame& frame, std::span<const std::uint64_t> positions) {
  return training_actual_rows(frame, positions);
}

std::vector<double> present_mase_values(std::span<const BacktestFoldResult> folds) {
  std::vector<double> out;
  for (const BacktestFoldResult& f : folds)
    if (f.metrics.mase) out.push_back(*f.metrics.mase);
  return out;
}

std::optional<ForecastMetricSet> average_fold_metrics(std::span<const BacktestFoldResult> folds) {
  if (folds.empty()) return std::nullopt;
  ForecastMetricSet sum;
  for (const BacktestFoldResult& f : folds) {
    sum.mae += f.metrics.mae;
    sum.rmse += f.metrics.rmse;
    sum.normalized_rmse += f.metrics.normalized_rmse;
    sum.wape += f.metrics.wape;
    sum.smape += f.metrics.smape;
    sum.bias += f.metrics.bias;
  }
  const double n = static_cast<double>(folds.size());
  ForecastMetricSet avg{sum.mae / n, sum.rmse / n, sum.normalized_rmse / n, sum.wape / n, sum.smape / n, sum.bias / n,
                        std::nullopt};
  const std::vector<double> mase = present_mase_values(folds);
  if (!mase.empty()) {
    double s = 0.0;
    for (double v : mase) s += v;
    avg.mase = s / static_cast<double>(mase.size());
  }
  return avg;
}

namespace {

CoreResult<BacktestFoldResult> run_fold(const ForecastFrame& frame, ForecastFold fold,
                                        const BacktestSettings& settings, BorrowedFitPredict fit_predict) {
  OSTREL_TRY_VOID(boosting::check_interrupt());
  OSTREL_TRY(ForecastResult forecast, fit_predict(FoldTraining{frame, fold.train_indices}, fold.horizon));
  const std::vector<ForecastActual> actual = validation_actuals(frame, fold.validation_indices);
  if (forecast.predictions.size() != actual.size())
    return invalid_input(fmt::format("fold {} produced {} predictions for {} validation rows", fold.fold_id,
                                     forecast.predictions.size(), actual.size()));
  // Training actuals only feed the MASE scale: without a seasonality they
  // would be built and ignored.
  std::vector<ForecastActual> history;
  if (settings.mase_seasonality) history = training_actuals(frame, fold.train_indices);
  OSTREL_TRY(ForecastMetricSet metrics,
             evaluate_forecast_metrics(forecast, actual, history, settings.mase_seasonality));
  return BacktestFoldResult{std::move(fold), metrics, std::move(forecast.predictions)};
}

}  // namespace

CoreResult<BacktestResult> run_backtest(const ForecastFrame& frame, const RollingOriginSplitter& splitter,
                                        const BacktestSettings& settings, FitPredict fit_predict) {
  auto copied = [&](const FoldTraining& train, std::uint64_t horizon) -> CoreResult<ForecastResult> {
    OSTREL_TRY(ForecastFrame own, train.copy());
    return fit_predict(std::move(own), horizon);
  };
  return run_borrowed_backtest(frame, splitter, settings, copied);
}

CoreResult<BacktestResult> run_borrowed_backtest(const ForecastFrame& frame, const RollingOriginSplitter& splitter,
                                                 const BacktestSettings& settings, BorrowedFitPredict fit_predict) {
  OSTREL_TRY(std::vector<ForecastFold> folds, split_rolling_origin(splitter, frame));
  const std::size_t n = folds.size();
  std::vector<std::optional<CoreResult<BacktestFoldResult>>> outcomes(n);
  std::vector<std::exception_ptr> faults(n);
  // The lowest failed fold so far: folds after it are not started, and a
  // fold after it that finishes anyway is discarded below, so the error is
  // always the first failing fold in fold order, whatever the thread count.
  common::LowestFailure first_failed(n);
  // In the caller's pool: from a thread of none, the process-wide one.
  common::parallel_for(n, [&](std::size_t i) {
    if (first_failed.after_failure(i)) return;
    try {
      outcomes[i].emplace(run_fold(frame, std::move(folds[i]), settings, fit_predict));
      if (!*outcomes[i]) first_failed.note(i);
    } catch (...) {
      faults[i] = std::current_exception();
      first_failed.note(i);
    }
  });
  BacktestResult result;
  result.folds.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (faults[i]) std::rethrow_exception(faults[i]);
    // Only folds after a failed one are skipped, and that one comes first.
    if (!outcomes[i]) throw std::logic_error("backtest fold skipped before any failure");
    CoreResult<BacktestFoldResult>& r = *outcomes[i];
    if (!r) return std::unexpected(std::move(r).error());
    result.folds.push_back(std::move(*r));
  }
  result.metrics = average_fold_metrics(result.folds);
  return result;
}

}  // namespace ostrel::forecast
