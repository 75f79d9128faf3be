/*
 * Range and order checks for the ETS, Theta and ARIMA parameters of the local forecasters. Each
 * check returns an invalid-input error for its first failing test and an empty success otherwise.
 */
#include "forecast/local/parameters.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ostrel::forecast {

CoreResult<void> require_open_unit_rate(double value, const char* name) {
  // The condition is negated as a whole so that NaN fails too, because every comparison with NaN
  // is false. For example, 0.0 fails and 1.0 passes.
  if (!(std::isfinite(value) && value > 0.0 && value <= 1.0))
    return boosting::invalid_input(fmt::format("{} must be finite and in {}", name, "(0, 1]"));
  return {};
}

CoreResult<void> require_closed_unit_rate(double value, const char* name) {
  if (!(std::isfinite(value) && value >= 0.0 && value <= 1.0))
    return boosting::invalid_input(fmt::format("{} must be finite and in {}", name, "[0, 1]"));
  return {};
}

CoreResult<void> validate_ets_parameters(std::optional<double> gamma, std::optional<std::uint64_t> season_length,
                                         double alpha, double beta, double damping_phi) {
  // The three rates are checked before the gamma and season pairing, so a bad alpha is reported
  // even when the season setup is also inconsistent.
  OSTREL_TRY_VOID(require_open_unit_rate(alpha, "alpha"));
  OSTREL_TRY_VOID(require_closed_unit_rate(beta, "beta"));
  OSTREL_TRY_VOID(require_open_unit_rate(damping_phi, "damping_phi"));
  if (gamma) {
    OSTREL_TRY_VOID(require_closed_unit_rate(*gamma, "gamma"));
    if (!season_length) return boosting::invalid_input("ETS gamma requires season_length");
    // A season_length of 0 or 1 is refused; 2 is the smallest accepted.
    if (*season_length <= 1) return boosting::invalid_input("ETS season_length must be greater than 1");
  } else if (season_length) {
    return boosting::invalid_input("ETS season_length requires gamma");
  }
  return {};
}

CoreResult<void> validate_theta_parameters(double theta, double alpha) {
  // A tiny positive theta such as 1e-320 passes the test theta > 0, but 1/theta overflows to
  // infinity, so the reciprocal test rejects it.
  if (!(std::isfinite(theta) && theta > 0.0 && std::isfinite(1.0 / theta)))
    return boosting::invalid_input("theta must be a positive finite value with a finite reciprocal");
  return require_open_unit_rate(alpha, "alpha");
}

CoreResult<void> validate_arima_orders(std::uint64_t p, std::uint64_t d, std::uint64_t q) {
  if (p > 8) return boosting::invalid_input("ARIMA p must be <= 8");
  if (d > 2) return boosting::invalid_input("ARIMA d must be <= 2");
  if (q > 8) return boosting::invalid_input("ARIMA q must be <= 8");
  return {};
}

}  // namespace ostrel::forecast
