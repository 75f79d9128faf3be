// The configuration check every piecewise-linear seasonal configuration
// passes before a forecaster holds it (construction, loading, the spatial
// kriging forecaster's base model). It looks at the configuration alone,
// tests its rules in a fixed order and returns the first failure as
// InvalidInput; it never corrects a value.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "forecast/pwlinear/config.hpp"

namespace ostrel::forecast {

// The fixed keys of a component decomposition; no custom seasonality may
// take one of these names.
inline constexpr std::array<std::string_view, 12> kPiecewiseFixedComponentKeys = {
    "changepoint_delta", "daily",       "event_total", "event_window_offsets", "events",  "non_trend_total",
    "regressor_total",   "regressors", "seasonal_total", "trend_linear",       "weekly", "yearly"};

boosting::CoreResult<void> check_piecewise_linear_seasonal_config(const PiecewiseLinearSeasonalConfig& config);

// Each level finite and in (0, 1), then no two closer than 1e-12. Also the
// check of the levels handed to the quantile output.
boosting::CoreResult<void> check_quantile_levels(std::span<const double> levels);

// In ascending step order: step at least 1, multiplier finite and positive;
// `name` is the member named in the messages.
boosting::CoreResult<void> check_trend_adjustment_map(const PiecewiseStepMap& adjustments, std::string_view name);

// The distinct event names in ascending byte order.
std::vector<std::string> sorted_event_names(std::span<const PiecewiseLinearEvent> events);

}  // namespace ostrel::forecast
