/*
 * The forecaster's lifecycle. fit drops rows with missing targets and derives a working
 * configuration whose zero Fourier orders may be raised by the data span. It then fits every
 * series in a pool task and keeps the error with the lowest index. Only when all series succeed
 * does it install the fitted state, the anchors and the working configuration together. predict
 * checks the fitted state, the horizon and the memory room, builds per-series future timestamps
 * from the anchors, and passes them to the shared prediction runner. Metadata and artifact methods
 * delegate to their own modules.
 */
#include "forecast/pwlinear/forecaster.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/pool.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/pwlinear/artifact.hpp"
#include "forecast/pwlinear/check.hpp"
#include "forecast/pwlinear/components.hpp"
#include "forecast/pwlinear/fit.hpp"
#include "forecast/pwlinear/fit_support.hpp"
#include "forecast/pwlinear/predict.hpp"

namespace ostrel::forecast {

boosting::CoreResult<PiecewiseLinearSeasonalForecaster> new_piecewise_linear_seasonal_forecaster(
    PiecewiseLinearSeasonalConfig config) {
  OSTREL_TRY_VOID(check_piecewise_linear_seasonal_config(config));
  return PiecewiseLinearSeasonalForecaster{std::move(config), std::nullopt};
}

// The span runs from the earliest to the latest timestamp over all rows, whatever the row order.
// Example: a daily frame spanning 800 days, with auto yearly and auto weekly on and both orders
// zero, gets yearly 10 and weekly 3. Daily stays 0 because the frequency is not hourly. A nonzero
// configured order is never changed.
PiecewiseLinearSeasonalConfig piecewise_fit_config(const PiecewiseLinearSeasonalConfig& config,
                                                   const ForecastFrame& frame) {
  PiecewiseLinearSeasonalConfig c = config;
  // An empty frame returns the configuration unchanged, because there is no span to measure.
  if (frame.rows.empty()) return c;
  const auto [lo, hi] = std::minmax_element(frame.rows.begin(), frame.rows.end(),
                                            [](const ForecastRow& a, const ForecastRow& b) {
                                              return a.timestamp < b.timestamp;
                                            });
  const double span = piecewise_elapsed_days(lo->timestamp, hi->timestamp);
  if (span >= 730.0 && c.auto_yearly_seasonality && c.yearly_fourier_order == 0) c.yearly_fourier_order = 10;
  if (span >= 14.0 && c.auto_weekly_seasonality && c.weekly_fourier_order == 0 && frame.frequency != Frequency::Weekly)
    c.weekly_fourier_order = 3;
  if (span >= 2.0 && c.auto_daily_seasonality && c.daily_fourier_order == 0 && frame.frequency == Frequency::Hourly)
    c.daily_fourier_order = 4;
  return c;
}

CoreResult<void> PiecewiseLinearSeasonalForecaster::fit(const ForecastFrame& frame) {
  // Rows with missing targets are removed before the span and the fits are computed. The anchors
  // below still use the original frame.
  OSTREL_TRY(ForecastFrame observed, observed_target_frame(frame, name()));
  PiecewiseLinearSeasonalConfig working = piecewise_fit_config(config, observed);
  FittedLocalState local = build_fitted_local_state(std::move(observed));

  std::vector<const std::pair<const std::string, std::vector<ForecastRow>>*> groups;
  groups.reserve(local.history_by_series.size());
  for (const auto& entry : local.history_by_series) groups.push_back(&entry);
  std::vector<std::optional<FittedPiecewiseLinearSeasonalSeries>> fits(groups.size());
  std::vector<std::optional<boosting::CoreError>> failures(groups.size());
  common::LowestFailure failed(groups.size());
  common::for_each_index(
      groups.size(),
      [&](std::size_t k) {
        if (failed.after_failure(k)) return;
        // The series fit returns a pair, and only its second member, the fitted series, is kept.
        auto r = fit_piecewise_linear_seasonal_series(groups[k]->first, groups[k]->second, working);
        if (!r) {
          failures[k] = std::move(r).error();
          failed.note(k);
          return;
        }
        fits[k] = std::move(r->second);
      },
      local_work_block(groups.size()));
  // The first failing series by id, whatever the schedule.
  for (auto& failure : failures)
    if (failure) return std::unexpected(std::move(*failure));

  FittedPiecewiseLinearSeasonalState state;
  // Reached only when no error slot is set, so every fits[k] holds a value here. Emplacing in
  // index order follows the map order of local.history_by_series.
  for (std::size_t k = 0; k < groups.size(); ++k) state.series.emplace(groups[k]->first, std::move(*fits[k]));
  // Anchors from the frame as given: a trailing row with a missing target
  // still moves the forecast origin.
  for (const ForecastRow& row : frame.rows) state.anchor_timestamp_by_series[row.series_id] = row.timestamp;
  state.frame = std::move(local.frame);
  state.history_frame = frame;
  // These assignments come last, so any earlier return leaves config and fitted untouched. config
  // becomes the working configuration, so prediction builds the same feature layout the fit used.
  fitted = std::move(state);
  config = std::move(working);
  return {};
}

CoreResult<ForecastResult> PiecewiseLinearSeasonalForecaster::predict(std::uint64_t horizon) const {
  OSTREL_TRY_VOID(require_fitted(fitted.has_value()));
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  // Sizes are refused before any list is built.
  if (horizon > 2147483647u) return boosting::invalid_input("forecast horizon is too large");
  // Room for series × horizon × max(levels, 1) rows is checked before any timestamp list is
  // allocated.
  OSTREL_TRY_VOID(check_piecewise_prediction_room(fitted->series.size(), horizon, config.interval_levels.size()));
  OSTREL_TRY(auto timestamps, future_timestamps_for_series(horizon, *fitted));
  return run_piecewise_linear_seasonal_prediction(*this, timestamps);
}

common::json::Value PiecewiseLinearSeasonalForecaster::metadata_json() const {
  return piecewise_linear_seasonal_metadata(*this);
}

CoreResult<std::string> PiecewiseLinearSeasonalForecaster::to_json() const {
  return piecewise_linear_seasonal_artifact_to_json(*this);
}

CoreResult<PiecewiseLinearSeasonalForecaster> PiecewiseLinearSeasonalForecaster::from_json(std::string_view text) {
  return load_piecewise_linear_seasonal_artifact(text);
}

}  // namespace ostrel::forecast
