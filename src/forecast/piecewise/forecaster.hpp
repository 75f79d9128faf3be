// The piecewise-linear seasonal forecaster as a value: its configuration and,
// once fitted, its fitted state. A forecaster owns both; writing and reading
// the artifact (artifact.hpp) work on them whole.
#pragma once

#include <optional>

#include "boosting/error.hpp"
#include "forecast/piecewise/config.hpp"
#include "forecast/piecewise/fitted.hpp"

namespace ostrel::forecast {

struct PiecewiseLinearSeasonalForecaster {
  PiecewiseLinearSeasonalConfig config;
  std::optional<FittedPiecewiseLinearSeasonalState> fitted;  // absent until a fit succeeds
};

// An unfitted forecaster holding `config`, once the configuration check
// passes; otherwise the check's error unchanged.
boosting::CoreResult<PiecewiseLinearSeasonalForecaster> new_piecewise_linear_seasonal_forecaster(
    PiecewiseLinearSeasonalConfig config);

}  // namespace ostrel::forecast
