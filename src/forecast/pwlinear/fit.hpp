// The piecewise-linear seasonal fit of one series: time axis, changepoints,
// regressor statistics, the penalised solve (solver.hpp), optional Huber
// reweighting, and the residuals and scales a fitted series keeps.
//
// The fit is a pure function of its rows and configuration; callers run one
// call per series as a task of their own parallel loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boosting/error.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/pwlinear/config.hpp"
#include "forecast/pwlinear/design.hpp"
#include "forecast/pwlinear/fitted.hpp"

namespace ostrel::forecast {

struct PiecewiseSeriesInputs;

// Fits the series (rows in timestamp order, targets finite) and returns it
// with its id, or the first failure's message as InvalidInput.
boosting::CoreResult<std::pair<std::string, FittedPiecewiseLinearSeasonalSeries>>
fit_piecewise_linear_seasonal_series(std::string series_id, std::span<const ForecastRow> rows,
                                     const PiecewiseLinearSeasonalConfig& config);

// Whole seconds from `start` to `t`, truncated toward zero, over 86400.
double piecewise_elapsed_days(const common::DateTime& start, const common::DateTime& t);

// The elapsed days of changepoint `changepoint` when first < it < last, else
// "changepoint timestamp {} must be inside the training range for series {}".
boosting::CoreResult<double> explicit_changepoint_elapsed_days(const common::DateTime& changepoint,
                                                               const common::DateTime& first,
                                                               const common::DateTime& last,
                                                               std::string_view series_id);

// Sorts explicit changepoints ascending. They are finite by construction; a
// value that is not is refused with "explicit changepoint elapsed values are
// finite" rather than ordered arbitrarily.
boosting::CoreResult<void> sort_explicit_changepoints(std::vector<double>& changepoints);

// The span M and count K of automatic changepoints for n rows (both 0 when
// there are none: no changepoints asked for, or fewer than 3 rows).
struct PiecewiseChangepointPlan {
  std::uint64_t span = 0;   // M
  std::uint64_t count = 0;  // K
};
PiecewiseChangepointPlan automatic_changepoint_plan(std::size_t rows, std::uint64_t changepoints, double range);

// Changepoint i (1..K): the elapsed days of row min(max(floor(i M / (K + 1)),
// 1), M), in integer arithmetic.
double automatic_changepoint_at(std::uint64_t i, std::uint64_t count, std::uint64_t span,
                                std::span<const double> elapsed_days);

// Changepoints 1..K, in order.
std::vector<double> automatic_changepoints(std::span<const double> elapsed_days, std::uint64_t span,
                                           std::uint64_t count);

// The standardisation of one extra regressor over the series' rows: none
// for an indicator (every value within 1e-12 of 0 or 1) or when the
// population deviation is not above 1e-12 or not finite, otherwise (mean,
// sd, true); (0, 1, false) throughout when standardisation is off.
boosting::CoreResult<PiecewiseLinearRegressorStats> regressor_statistics_for(
    std::string_view name, std::span<const ForecastRow> rows, const PiecewiseLinearSeasonalConfig& config);

// The statistics of every extra regressor, by name.
boosting::CoreResult<PiecewiseRegressorStatsMap> piecewise_regressor_statistics(
    std::span<const ForecastRow> rows, const PiecewiseLinearSeasonalConfig& config);

// z - x.b of row i (the transformed residual), the multiplier taken from
// `trend_coefficients`; `row` is the caller's design-row buffer.
boosting::CoreResult<double> transformed_residual_for_row(const PiecewiseSeriesInputs& inputs, std::size_t i,
                                                          std::span<const double> trend_coefficients,
                                                          std::span<const double> coefficients,
                                                          std::span<double> row);

// y - y_hat of row i with y_hat = x.b, or floor + (cap - floor) sigma(x.b)
// under logistic growth; the multiplier from the fitted coefficients.
boosting::CoreResult<double> stored_residual_for_row(const PiecewiseSeriesInputs& inputs, std::size_t i,
                                                     std::span<const double> coefficients, std::span<double> row);

// The transformed residuals of every row, in row order.
boosting::CoreResult<std::vector<double>> piecewise_seasonal_transformed_residuals(
    const PiecewiseSeriesInputs& inputs, std::span<const double> trend_coefficients,
    std::span<const double> coefficients);

// The stored residuals of every row, in row order.
boosting::CoreResult<std::vector<double>> piecewise_seasonal_stored_residuals(const PiecewiseSeriesInputs& inputs,
                                                                              std::span<const double> coefficients);

// Root mean square of the finite transformed residuals (coefficients also
// as trend coefficients); 0 without any or when all are 0.
boosting::CoreResult<double> piecewise_seasonal_residual_scale(const PiecewiseSeriesInputs& inputs,
                                                               std::span<const double> coefficients);

// Median absolute finite changepoint coefficient (b_2 .. b_{K+1}); 0 when K
// is 0 or none is finite.
double piecewise_seasonal_trend_delta_scale(std::span<const double> coefficients, std::size_t changepoint_count);

}  // namespace ostrel::forecast
