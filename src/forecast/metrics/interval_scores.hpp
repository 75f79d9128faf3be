// Unweighted scores of quantile and interval forecasts against actuals, with
// the paired-series check they share. Each failure is an InvalidInput error
// carrying the bare message.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "boosting/error.hpp"

namespace ostrel::forecast {

// Finite values in both series (first, then second), then equal nonzero
// lengths: "{} must contain only finite values", "{} and {} must contain at
// least one value" (both empty), "{} and {} must have the same length".
boosting::CoreResult<void> check_paired_values(std::span<const double> first, std::span<const double> second,
                                               std::string_view first_name, std::string_view second_name);

// The pinball loss of one error e = actual - prediction at level q.
inline double pinball_term(double e, double q) {
  const double over = q * e;
  const double under = (q - 1.0) * e;
  return over > under ? over : under;
}

// Mean of pinball_term over the rows, summed in index order. The level is
// checked first: "quantile must be finite and in (0, 1)".
boosting::CoreResult<double> mean_pinball_loss(std::span<const double> actual, std::span<const double> prediction,
                                               double quantile);

// Share of rows with lower <= actual <= upper (bounds inclusive).
boosting::CoreResult<double> forecast_interval_coverage(std::span<const double> actual, std::span<const double> lower,
                                                        std::span<const double> upper);

// Mean of upper - lower, summed in index order.
boosting::CoreResult<double> forecast_mean_interval_width(std::span<const double> lower, std::span<const double> upper);

}  // namespace ostrel::forecast
