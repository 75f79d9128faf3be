/*
 * Creates an unfitted forecaster, with no fitted state, only after the configuration check passes,
 * and moves the configuration into it.
 */
#include "forecast/piecewise/forecaster.hpp"

#include <utility>

#include "forecast/piecewise/check.hpp"

namespace ostrel::forecast {

boosting::CoreResult<PiecewiseLinearSeasonalForecaster> new_piecewise_linear_seasonal_forecaster(
    PiecewiseLinearSeasonalConfig config) {
  OSTREL_TRY_VOID(check_piecewise_linear_seasonal_config(config));
  return PiecewiseLinearSeasonalForecaster{std::move(config), std::nullopt};
}

}  // namespace ostrel::forecast
