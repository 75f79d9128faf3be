// ARIMA and automatic ARIMA forecasters: their settings and constructors.
// The fits, predictions and metadata come with the ARIMA family.
#pragma once

#include <cstdint>

#include "boosting/error.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

struct ArimaForecaster {
  std::uint64_t p = 1;
  std::uint64_t d = 0;
  std::uint64_t q = 0;
};

struct AutoARIMAForecaster {
  std::uint64_t max_p = 3;
  std::uint64_t max_d = 1;
  std::uint64_t max_q = 2;
};

// Checked by validate_arima_orders.
CoreResult<ArimaForecaster> new_arima_forecaster(std::uint64_t p, std::uint64_t d, std::uint64_t q);
// "max_p must be <= 8 for auto_arima", then max_d (<= 2), then max_q (<= 8).
CoreResult<AutoARIMAForecaster> new_auto_arima_forecaster(std::uint64_t max_p, std::uint64_t max_d,
                                                          std::uint64_t max_q);

}  // namespace ostrel::forecast
