// Parameter checks of the local forecasters, shared by their constructors,
// the grid searches and the candidate builder. Each runs its tests in a
// fixed order and returns the first failure.
#pragma once

#include <cstdint>
#include <optional>

#include "boosting/error.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// alpha in (0, 1], beta in [0, 1], damping_phi in (0, 1] ("{} must be finite
// and in {}"); with gamma: gamma in [0, 1], then "ETS gamma requires
// season_length", then "ETS season_length must be greater than 1"; without
// gamma a season fails with "ETS season_length requires gamma".
CoreResult<void> validate_ets_parameters(std::optional<double> gamma, std::optional<std::uint64_t> season_length,
                                         double alpha, double beta, double damping_phi);

// "theta must be a positive finite value with a finite reciprocal", then
// "alpha must be finite and in (0, 1]".
CoreResult<void> validate_theta_parameters(double theta, double alpha);

// "ARIMA p must be <= 8", "ARIMA d must be <= 2", "ARIMA q must be <= 8".
CoreResult<void> validate_arima_orders(std::uint64_t p, std::uint64_t d, std::uint64_t q);

// "{name} must be finite and in (0, 1]" / "[0, 1]", the range tests above.
CoreResult<void> require_open_unit_rate(double value, const char* name);
CoreResult<void> require_closed_unit_rate(double value, const char* name);

}  // namespace ostrel::forecast
