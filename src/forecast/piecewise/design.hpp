// The layout of the piecewise-linear seasonal design row: intercept, slope,
// one column per changepoint, two per Fourier harmonic (yearly, weekly,
// daily, custom in list order), one per distinct (event name, day offset)
// pair in ascending name then offset order, one per extra regressor.
#pragma once

#include <cstdint>
#include <span>

#include "forecast/piecewise/config.hpp"

namespace ostrel::forecast {

// The number of distinct (event name, day offset) pairs over all event
// windows, counted by merging each name's windows (a window may span
// billions of days). Events whose window is reversed add nothing.
std::uint64_t piecewise_seasonal_event_column_count(std::span<const PiecewiseLinearEvent> events);

// p = 2 + K + 2 * (all Fourier orders) + event columns + extra regressors,
// saturating at the largest 64-bit value (no design that large can exist,
// so a saturated count never matches a stored one).
std::uint64_t piecewise_seasonal_feature_count(const PiecewiseLinearSeasonalConfig& config,
                                               std::uint64_t changepoint_count);

}  // namespace ostrel::forecast
