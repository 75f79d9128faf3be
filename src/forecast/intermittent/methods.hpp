// The numerical core of intermittent demand (series of non-negative
// quantities, many of them zero): five flat point-forecast methods (zero,
// Croston, SBA, TSB, ADIDA), the holdout loss the per-series selection ranks
// them by, and the standalone series function behind the host's
// utility_intermittent_demand_forecast. Every function is pure.
//
// Two entry points with different rules: the kernel
// forecast_intermittent_method (all five methods; an all-zero history gives a
// zero forecast) and intermittent_series_forecast (Croston, SBA and TSB; an
// all-zero history is an error; its own messages, "intermittent demand ...").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "forecast/transform/target_transform.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// The code order is the selection's tie-break order.
enum class IntermittentMethod : std::uint8_t { Zero = 0, Croston = 1, Sba = 2, Tsb = 3, Adida = 4 };
// "zero", "croston", "sba", "tsb", "adida".
std::string_view intermittent_method_name(IntermittentMethod method);

struct IntermittentDemandConfig {
  std::optional<std::uint64_t> validation_window;  // read only by the selection
  double alpha = 0.1;                              // size and interval (Croston, SBA, ADIDA), size (TSB)
  double beta = 0.1;                               // TSB demand probability
  std::uint64_t adida_bucket_size = 7;
  ForecastObjective objective = ForecastObjective::Wape;  // read only by the selection
};

// The standalone function's method choice (codes 0, 1, 2).
enum class StandaloneIntermittentMethod : std::uint8_t { Croston = 0, Sba = 1, Tsb = 2 };
// "croston", "sba", "tsb" exactly (case-sensitive); anything else fails
// (InvalidArgument: the host's ValueError shows the bare text) with
// "unsupported intermittent demand method {}" (the text unchanged).
CoreResult<StandaloneIntermittentMethod> parse_standalone_intermittent_method(std::string_view text);

// A rate is valid when finite, > 0 and <= 1 (positive subnormals pass);
// otherwise "{name} must be in (0, 1]".
CoreResult<void> check_intermittent_rate(double value, std::string_view name);

// horizon ("intermittent forecast horizon must be positive"), alpha, beta
// (only with uses_beta), no values, then each value by ascending index:
// finite, then non-negative.
CoreResult<void> check_intermittent_history(std::span<const double> values, std::uint64_t horizon, bool uses_beta,
                                            double alpha, double beta);

// Smoothed size over smoothed interval; the first interval counts the leading
// zeros. "intermittent forecast requires at least one non-zero observation",
// "intermittent interval estimate is invalid".
CoreResult<double> croston_demand_rate(std::span<const double> values, double alpha);

// `horizon` copies of the method's value. Zero checks nothing (horizon 0 gives
// an empty list); the others check the history first and forecast 0 for an
// all-zero history. ADIDA: "ADIDA bucket_size must be positive", "ADIDA
// requires at least one complete bucket of {k} observations; got {n}".
CoreResult<std::vector<double>> forecast_intermittent_method(IntermittentMethod method, std::span<const double> values,
                                                             std::uint64_t horizon,
                                                             const IntermittentDemandConfig& config);

// rmse, wape (sum |F - A| / sum |A|, or sum |F| when sum |A| is 0) or their
// average with the RMSE normalised by the mean |A| (1e-12 when that is 0).
// "intermittent validation length mismatch".
CoreResult<double> intermittent_validation_loss(std::span<const double> actual, std::span<const double> forecast,
                                                ForecastObjective objective);

// The standalone series function (the host's utility_intermittent_demand_forecast):
// horizon, alpha, beta (for every method), no values, all values finite, then
// all non-negative; an all-zero history fails.
CoreResult<std::vector<double>> intermittent_series_forecast(std::span<const double> values, std::uint64_t horizon,
                                                             StandaloneIntermittentMethod method, double alpha,
                                                             double beta);

}  // namespace ostrel::forecast
