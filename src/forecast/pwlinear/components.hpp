// The JSON products of a piecewise-linear seasonal forecaster besides its
// predictions: the component decomposition of one design row, the history
// components of the training rows, and the metadata object. All are value
// trees: keys in ascending byte order, non-finite numbers as null.
#pragma once

#include <cstddef>
#include <span>

#include "boosting/error.hpp"
#include "common/json/value.hpp"
#include "forecast/pwlinear/config.hpp"

namespace ostrel::forecast {

struct PiecewiseLinearSeasonalForecaster;

// Splits x . b by the design layout: trend_linear, changepoint_delta, the
// yearly/weekly/daily and custom Fourier blocks, events with their window
// offsets ("name[+k]"), regressors, and the four totals. Every sum starts
// from -0.0, so an empty one is written -0.0. Fails when x or b does not
// hold exactly the configuration's feature count.
boosting::CoreResult<common::json::Value> decompose_piecewise_seasonal_components(
    std::span<const double> x, std::span<const double> coefficients, std::size_t changepoint_count,
    const PiecewiseLinearSeasonalConfig& config);

// {"columns", "model", "records"}: one record per row of the history frame
// (the observed frame when no history was kept), series in ascending order,
// rows in frame order.
boosting::CoreResult<common::json::Value> piecewise_linear_seasonal_history_components(
    const PiecewiseLinearSeasonalForecaster& forecaster);

// The 51-key metadata object; residual_rmse is null until fitted and is
// summed over the series in ascending id order, so it does not depend on the
// thread count.
common::json::Value piecewise_linear_seasonal_metadata(const PiecewiseLinearSeasonalForecaster& forecaster);

}  // namespace ostrel::forecast
