/*
 * Fits one series end to end: it measures each row's elapsed days from the first timestamp, takes
 * the explicit changepoints (checked and sorted) or spreads automatic ones over the early rows,
 * computes the extra regressors' standardisation and the design layout, then solves the penalised
 * normal equations. The local helpers build one row at a time: bounds first, then a multiplier
 * from the given trend coefficients, then the design row into a buffer the caller reuses, then the
 * linear predictor. A trend prefit runs only when some block is multiplicative, and its
 * coefficients feed the multipliers of the main solve. PiecewiseSeriesInputs holds pointers to the
 * local statistics and layout, so both must be built before it and outlive every call that takes
 * it.
 */
#include "forecast/pwlinear/fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/time/text.hpp"
#include "forecast/pwlinear/solver.hpp"

namespace ostrel::forecast {

namespace {

using boosting::CoreResult;
using boosting::invalid_input;

// A regressor counts as an indicator only if every value lies within this distance of 0 or 1.
constexpr double kIndicatorTolerance = 1e-12;
// A population deviation at or below this leaves the regressor unstandardised.
constexpr double kScaleTolerance = 1e-12;

// True when any of the component, event, custom seasonality or per-regressor modes is
// multiplicative; the fit uses this to decide whether a trend prefit is needed.
bool any_multiplicative_mode(const PiecewiseLinearSeasonalConfig& c) {
  constexpr auto kMul = ComponentMode::Multiplicative;
  if (c.component_mode == kMul || c.event_mode == kMul) return true;
  for (const PiecewiseLinearSeasonality& s : c.custom_seasonalities)
    if (s.mode == kMul) return true;
  for (const auto& [name, mode] : c.regressor_modes)
    if (mode == kMul) return true;
  return false;
}

CoreResult<PiecewiseBounds> row_bounds(const PiecewiseSeriesInputs& in, std::size_t i) {
  return resolve_piecewise_seasonal_bounds(PiecewiseCovariateSource::training_row(in.rows[i].covariates), *in.config);
}

// Multiplier (from `trend`) and design row of row i with its bounds; returns
// the linear predictor x.b.
CoreResult<double> row_linear_predictor(const PiecewiseSeriesInputs& in, std::size_t i,
                                        const PiecewiseBounds& bounds, std::span<const double> trend,
                                        std::span<const double> b, std::span<double> x) {
  // Bounds are passed in rather than resolved again, because the caller has already resolved them
  // for the target check or the logistic mapping.
  const ForecastRow& row = in.rows[i];
  const double t = in.elapsed_days[i];
  PiecewiseDesignContext context{PiecewiseCovariateSource::training_row(row.covariates),
                                 piecewise_calendar_day(row.timestamp),
                                 1.0,
                                 in.changepoints,
                                 in.config,
                                 in.regressor_stats,
                                 in.layout};
  // The context is built with a multiplier of 1 and then overwritten, because the multiplier needs
  // the trend value at t under these bounds.
  context.multiplier =
      piecewise_seasonal_multiplier(piecewise_seasonal_trend_value(trend, t, in.changepoints, bounds, *in.config),
                                    *in.config);
  // `x` must hold layout->feature_count values; a failed covariate lookup returns its message
  // before the predictor is taken.
  OSTREL_TRY_VOID(piecewise_seasonal_design_row(t, context, x));
  return piecewise_linear_predictor(x, b);
}

}  // namespace

double piecewise_elapsed_days(const common::DateTime& start, const common::DateTime& t) {
  const common::Duration d = common::difference(t, start);
  // Duration keeps 0 <= nanos < 1e9; truncating toward zero moves a negative
  // span with a fraction up by one second.
  const std::int64_t seconds = d.seconds < 0 && d.nanos > 0 ? d.seconds + 1 : d.seconds;
  return static_cast<double>(seconds) / 86400.0;
}

CoreResult<double> explicit_changepoint_elapsed_days(const common::DateTime& changepoint,
                                                     const common::DateTime& first, const common::DateTime& last,
                                                     std::string_view series_id) {
  // The bounds are strict, so a changepoint on the first or last training timestamp is refused.
  if (!(first < changepoint && changepoint < last))
    return invalid_input(fmt::format("changepoint timestamp {} must be inside the training range for series {}",
                                     common::display_text(changepoint), series_id));
  return piecewise_elapsed_days(first, changepoint);
}

CoreResult<void> sort_explicit_changepoints(std::vector<double>& changepoints) {
  for (double c : changepoints)
    if (std::isnan(c)) return invalid_input("explicit changepoint elapsed values are finite");
  std::sort(changepoints.begin(), changepoints.end());
  return {};
}

PiecewiseChangepointPlan automatic_changepoint_plan(std::size_t rows, std::uint64_t changepoints, double range) {
  // With fewer than 3 rows there is no interior row to place a changepoint on.
  if (changepoints == 0 || rows < 3) return {};
  // Example: 101 rows with range 0.8 give floor(100 * 0.8) = 80.
  const double scaled = std::max(std::floor(static_cast<double>(rows - 1) * range), 1.0);
  // Saturating conversion (the range is checked to lie in (0, 1], so this
  // never saturates in practice).
  const std::uint64_t m0 = !(scaled < 18446744073709551616.0) ? std::numeric_limits<std::uint64_t>::max()
                                                               : static_cast<std::uint64_t>(scaled);
  // Capping at rows - 2 keeps every chosen index below the last row. With the example, span =
  // min(99, 80) = 80 and, for 25 asked, count = min(79, 25) = 25.
  const std::uint64_t span = std::min<std::uint64_t>(rows - 2, m0);
  // When span is 1, span - 1 is 0 and max lifts it to 1, so one changepoint is still placed.
  const std::uint64_t count = std::min(std::max<std::uint64_t>(span - 1, 1), changepoints);
  return {span, count};
}

double automatic_changepoint_at(std::uint64_t i, std::uint64_t count, std::uint64_t span,
                                std::span<const double> elapsed_days) {
  // The lower clamp of 1 keeps the first row (elapsed 0) out. With span 80 and count 25, i = 1
  // gives 80 / 26 = 3 and i = 25 gives 2000 / 26 = 76.
  const std::uint64_t index = std::min(std::max<std::uint64_t>(i * span / (count + 1), 1), span);
  return elapsed_days[index];
}

std::vector<double> automatic_changepoints(std::span<const double> elapsed_days, std::uint64_t span,
                                           std::uint64_t count) {
  std::vector<double> out;
  out.reserve(count);
  for (std::uint64_t i = 1; i <= count; ++i) out.push_back(automatic_changepoint_at(i, count, span, elapsed_days));
  return out;
}

CoreResult<PiecewiseLinearRegressorStats> regressor_statistics_for(std::string_view name,
                                                                   std::span<const ForecastRow> rows,
                                                                   const PiecewiseLinearSeasonalConfig& config) {
  std::vector<double> values;
  values.reserve(rows.size());
  // Every row's value is looked up even when standardisation is off, so a missing or non-finite
  // regressor fails the fit here.
  for (const ForecastRow& row : rows) {
    OSTREL_TRY(const double v, lookup_piecewise_seasonal_covariate(name, kExtraRegressorKind,
                                                                   PiecewiseCovariateSource::training_row(row.covariates),
                                                                   config));
    values.push_back(v);
  }
  const PiecewiseLinearRegressorStats plain{};
  if (config.regressor_standardization == PiecewiseLinearAutoToggle::None || values.empty()) return plain;
  // Example: values {0, 1, 1} are an indicator and stay unscaled.
  const bool indicator = std::all_of(values.begin(), values.end(), [](double v) {
    return std::fabs(v) < kIndicatorTolerance || std::fabs(v - 1.0) < kIndicatorTolerance;
  });
  if (indicator) return plain;
  const double n = static_cast<double>(values.size());
  double sum = 0.0;
  for (double v : values) sum += v;
  const double mean = sum / n;
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  // Population deviation (divided by n): values {2, 4} give mean 3 and sd 1.
  const double sd = std::sqrt(squares / n);
  if (sd > kScaleTolerance && std::isfinite(sd)) return PiecewiseLinearRegressorStats{mean, sd, true};
  return plain;
}

CoreResult<PiecewiseRegressorStatsMap> piecewise_regressor_statistics(std::span<const ForecastRow> rows,
                                                                      const PiecewiseLinearSeasonalConfig& config) {
  PiecewiseRegressorStatsMap stats;
  for (const std::string& name : config.extra_regressors) {
    OSTREL_TRY(auto s, regressor_statistics_for(name, rows, config));
    // A name listed twice computes the same statistics and overwrites its own entry.
    stats.insert_or_assign(name, s);
  }
  return stats;
}

CoreResult<double> transformed_residual_for_row(const PiecewiseSeriesInputs& in, std::size_t i,
                                                std::span<const double> trend_coefficients,
                                                std::span<const double> coefficients, std::span<double> row) {
  // The target check comes before the design row, so that a target outside
  // the bounds is reported before a missing covariate of the row.
  OSTREL_TRY(const PiecewiseBounds bounds, row_bounds(in, i));
  OSTREL_TRY(const double z, piecewise_transformed_target(in.rows[i].target, bounds, *in.config));
  OSTREL_TRY(const double eta, row_linear_predictor(in, i, bounds, trend_coefficients, coefficients, row));
  // The residual is on the transformed scale, the one the solver fits.
  return z - eta;
}

CoreResult<double> stored_residual_for_row(const PiecewiseSeriesInputs& in, std::size_t i,
                                           std::span<const double> coefficients, std::span<double> row) {
  OSTREL_TRY(const PiecewiseBounds bounds, row_bounds(in, i));
  // The fitted coefficients also serve as trend coefficients, so the multiplier comes from the
  // fitted trend, not a prefit.
  OSTREL_TRY(const double eta, row_linear_predictor(in, i, bounds, coefficients, coefficients, row));
  double fitted = eta;
  // Without a cap the linear predictor is the fitted value even under logistic growth.
  if (in.config->growth == PiecewiseLinearGrowth::Logistic && bounds.cap)
    fitted = bounds.floor + (*bounds.cap - bounds.floor) * piecewise_logistic(eta);
  return in.rows[i].target - fitted;
}

CoreResult<std::vector<double>> piecewise_seasonal_transformed_residuals(const PiecewiseSeriesInputs& in,
                                                                         std::span<const double> trend_coefficients,
                                                                         std::span<const double> coefficients) {
  // One design-row buffer is shared by all rows; the first failing row ends the pass with its
  // message.
  std::vector<double> x(in.layout->feature_count);
  std::vector<double> out;
  out.reserve(in.rows.size());
  for (std::size_t i = 0; i < in.rows.size(); ++i) {
    OSTREL_TRY(const double r, transformed_residual_for_row(in, i, trend_coefficients, coefficients, x));
    out.push_back(r);
  }
  return out;
}

CoreResult<std::vector<double>> piecewise_seasonal_stored_residuals(const PiecewiseSeriesInputs& in,
                                                                    std::span<const double> coefficients) {
  std::vector<double> x(in.layout->feature_count);
  std::vector<double> out;
  out.reserve(in.rows.size());
  for (std::size_t i = 0; i < in.rows.size(); ++i) {
    OSTREL_TRY(const double r, stored_residual_for_row(in, i, coefficients, x));
    out.push_back(r);
  }
  return out;
}

CoreResult<double> piecewise_seasonal_residual_scale(const PiecewiseSeriesInputs& in,
                                                     std::span<const double> coefficients) {
  OSTREL_TRY(const std::vector<double> residuals,
             piecewise_seasonal_transformed_residuals(in, coefficients, coefficients));
  double squares = 0.0;
  std::size_t k = 0;
  // Non-finite residuals are skipped and do not count toward k.
  for (double r : residuals)
    if (std::isfinite(r)) squares += r * r, ++k;
  return k > 0 && squares > 0.0 ? std::sqrt(squares / static_cast<double>(k)) : 0.0;
}

double piecewise_seasonal_trend_delta_scale(std::span<const double> coefficients, std::size_t changepoint_count) {
  std::vector<double> deltas;
  // Only changepoint coefficients, indices 2 to K + 1, are read, and the range stops early if the
  // coefficients are shorter.
  for (std::size_t j = 2; j < 2 + changepoint_count && j < coefficients.size(); ++j)
    if (std::isfinite(coefficients[j])) deltas.push_back(std::fabs(coefficients[j]));
  if (deltas.empty()) return 0.0;
  std::sort(deltas.begin(), deltas.end());
  const std::size_t m = deltas.size();
  // Example: deltas {0.3, -0.1, 0.5, 0.2} sort by magnitude to {0.1, 0.2, 0.3, 0.5}, giving (0.2 +
  // 0.3) / 2 = 0.25.
  return m % 2 == 1 ? deltas[m / 2] : (deltas[m / 2 - 1] + deltas[m / 2]) / 2.0;
}

CoreResult<std::pair<std::string, FittedPiecewiseLinearSeasonalSeries>> fit_piecewise_linear_seasonal_series(
    std::string series_id, std::span<const ForecastRow> rows, const PiecewiseLinearSeasonalConfig& config) {
  const std::size_t n = rows.size();
  if (n < 2)
    return invalid_input(fmt::format(
        "series {} requires at least two rows for piecewise linear seasonal forecasting", series_id));
  FittedPiecewiseLinearSeasonalSeries fitted;
  fitted.start_timestamp = rows.front().timestamp;
  fitted.last_timestamp = rows.back().timestamp;
  std::vector<double> elapsed(n);
  // Row 0 is always at 0 elapsed days; later rows count from the first timestamp.
  for (std::size_t i = 0; i < n; ++i) elapsed[i] = piecewise_elapsed_days(fitted.start_timestamp, rows[i].timestamp);

  std::vector<double> changepoints;
  // An explicit changepoint list replaces the automatic count and range entirely.
  if (!config.changepoint_timestamps.empty()) {
    changepoints.reserve(config.changepoint_timestamps.size());
    for (const common::DateTime& c : config.changepoint_timestamps) {
      OSTREL_TRY(const double t, explicit_changepoint_elapsed_days(c, fitted.start_timestamp,
                                                                   fitted.last_timestamp, series_id));
      changepoints.push_back(t);
    }
    OSTREL_TRY_VOID(sort_explicit_changepoints(changepoints));
  } else {
    const PiecewiseChangepointPlan plan = automatic_changepoint_plan(n, config.changepoints, config.changepoint_range);
    changepoints = automatic_changepoints(elapsed, plan.span, plan.count);
  }
  const std::size_t k_count = changepoints.size();

  OSTREL_TRY(PiecewiseRegressorStatsMap stats, piecewise_regressor_statistics(rows, config));
  OSTREL_TRY(const PiecewiseDesignLayout layout, piecewise_seasonal_design_layout(config, k_count, series_id));
  // `in` points at stats and layout, so they stay in place until its last use below.
  const PiecewiseSeriesInputs in{series_id, rows, elapsed, changepoints, &config, &stats, &layout};

  std::vector<double> trend;
  if (any_multiplicative_mode(config)) {
    // The prefit's coefficients give the multipliers of multiplicative blocks in the main solve;
    // otherwise the trend stays empty.
    OSTREL_TRY(trend, piecewise_seasonal_trend_prefit(in));
  }
  const bool intervals_asked =
      !config.interval_levels.empty() || !config.quantile_levels.empty() || config.uncertainty_samples > 0;
  // Coefficient covariance is only worth computing when a positive uncertainty scale is set and
  // some interval, quantile or sample output was asked for.
  const bool need_cov = config.coefficient_uncertainty_scale > 0.0 && intervals_asked;
  const bool huber = config.fit_loss == PiecewiseLinearFitLoss::Huber;

  // Under Huber loss the first solve skips the covariance, because the refit replaces the solution
  // and computes its own.
  OSTREL_TRY(auto solved, solve_piecewise_seasonal_normal_equations(in, trend, std::nullopt, need_cov && !huber));
  // An empty result means the system could not be solved, which is reported as invalid input.
  if (!solved)
    return invalid_input(
        fmt::format("could not solve piecewise linear seasonal normal equations for series {}", series_id));
  PiecewiseSolution solution = std::move(*solved);
  if (huber) {
    OSTREL_TRY(solution, piecewise_seasonal_huber_refit(in, trend, std::move(solution.coefficients), need_cov));
  }
  // The residual scale is kept whenever intervals are asked for, even without coefficient
  // covariance.
  if (need_cov || intervals_asked) {
    OSTREL_TRY(fitted.transformed_residual_scale, piecewise_seasonal_residual_scale(in, solution.coefficients));
  }
  OSTREL_TRY(fitted.residuals, piecewise_seasonal_stored_residuals(in, solution.coefficients));
  fitted.trend_delta_scale = piecewise_seasonal_trend_delta_scale(solution.coefficients, k_count);
  fitted.last_elapsed_days = elapsed.back();
  fitted.feature_count = layout.feature_count;
  // The statistics are moved only after the last use of `in`, which points at them.
  fitted.regressor_stats = std::move(stats);
  fitted.changepoints = std::move(changepoints);
  fitted.coefficients = std::move(solution.coefficients);
  fitted.coefficient_covariance = std::move(solution.covariance);
  return std::pair{std::move(series_id), std::move(fitted)};
}

}  // namespace ostrel::forecast
