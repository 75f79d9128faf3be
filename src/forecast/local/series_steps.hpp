// Small per-series steps the local fits share: classical seasonal indices,
// the simple exponential smoothing path, the holdout length of the grid
// searches, and the AR stationarity test with its step-down.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "forecast/data/frame.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

enum class SeasonalMode : std::uint8_t { None, Additive, Multiplicative };

struct SeasonalDecomposition {
  std::vector<double> adjusted;
  std::optional<std::vector<double>> indices;  // m of them, absent in mode None
};

// Classical seasonal indices over all values, positions counted from the
// first: the mean per position i mod m, then divided by the overall mean and
// by the mean of the ratios (multiplicative, indices average 1) or less the
// mean of the position means (additive, indices sum to 0); the adjusted
// values are seasonally_adjust of the input. Fails with "series {} requires
// at least two full seasonal cycles for theta seasonality" below 2m values
// and "series {} uses multiplicative seasonality but contains non-positive
// values". Mode None returns a copy. Means are plain sums over counts.
CoreResult<SeasonalDecomposition> compute_seasonal_indices(std::string_view series_id, std::span<const double> values,
                                                           std::uint64_t season_length, SeasonalMode mode);

// x[i] / s[i mod m] (multiplicative) or x[i] - s[i mod m] (additive); m >= 1.
std::vector<double> seasonally_adjust(std::span<const double> values, std::span<const double> indices,
                                      SeasonalMode mode);

// l[0] = x[0], l[i] = alpha x[i-1] + (1 - alpha) l[i-1]: the level before x[i]
// is seen. Needs at least one value.
std::vector<double> simple_exponential_smoothing_levels(std::span<const double> values, double alpha);

// The holdout of the grid searches: "{name} requires at least one series for
// validation" without series; the shortest series g below min_rows fails with
// "{name} requires more than {min_rows} rows per series for a real holdout;
// minimum history is {g}"; g == min_rows scores in-sample (0); otherwise
// min(g - min_rows, g < 5 ? 1 : min(g / 5, 8)).
CoreResult<std::uint64_t> select_validation_window(const std::map<std::string, std::vector<ForecastRow>>& histories,
                                                   std::uint64_t min_rows, std::string_view name);

// One Levinson step down of an AR polynomial: a'_i = (a_i + k a_(n-2-i)) /
// (1 - k^2) with k the last coefficient (the caller has checked |k| < 1 -
// 2^-46).
std::vector<double> ar_step_down(std::span<const double> coefficients);

// Steps the polynomial down to nothing: false at a non-finite value or a last
// coefficient with |k| >= 1 - 2^-46; true for no coefficients.
bool ar_polynomial_is_stationary(std::span<const double> coefficients);

}  // namespace ostrel::forecast
