/*
 * Holds the numeric steps the per-series local fits reuse: classical seasonal indices and
 * adjustment, one-step exponential smoothing levels, the holdout length of the grid searches, and
 * the AR stationarity test built on repeated Levinson step-downs.
 */
#include "forecast/local/series_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ostrel::forecast {

CoreResult<SeasonalDecomposition> compute_seasonal_indices(std::string_view series_id, std::span<const double> values,
                                                           std::uint64_t season_length, SeasonalMode mode) {
  // Mode None skips every check, including the length rule, and returns the values unchanged.
  if (mode == SeasonalMode::None) return SeasonalDecomposition{{values.begin(), values.end()}, std::nullopt};
  const std::size_t n = values.size();
  const std::uint64_t m = season_length;
  // n / 2 < m refuses fewer than 2m values: for m = 4, n = 7 gives 3 < 4 and fails, while n = 8
  // passes. m = 0 is refused first.
  if (m == 0 || n / 2 < m)
    return boosting::invalid_input(
        fmt::format("series {} requires at least two full seasonal cycles for theta seasonality", series_id));
  // !(v > 0) also catches NaN, which a v <= 0 test would let through.
  if (mode == SeasonalMode::Multiplicative &&
      std::any_of(values.begin(), values.end(), [](double v) { return !(v > 0.0); }))
    return boosting::invalid_input(
        fmt::format("series {} uses multiplicative seasonality but contains non-positive values", series_id));

  std::vector<double> indices(m);
  for (std::size_t k = 0; k < m; ++k) {
    double sum = 0.0;
    std::size_t count = 0;
    // Since n >= 2m and k < m, every position has at least two values, so count is never zero.
    for (std::size_t i = k; i < n; i += m, ++count) sum += values[i];
    indices[k] = sum / static_cast<double>(count);
  }
  if (mode == SeasonalMode::Multiplicative) {
    double total = 0.0;
    for (double v : values) total += v;
    const double overall = total / static_cast<double>(n);
    // Dividing by the overall mean turns position means into ratios, e.g. a position mean of 12
    // over an overall mean of 10 gives 1.2.
    for (double& s : indices) s /= overall;
  }
  double index_sum = 0.0;
  for (double s : indices) index_sum += s;
  const double index_mean = index_sum / static_cast<double>(m);
  // After recentring, multiplicative indices average exactly 1 and additive ones sum to 0, so
  // adjustment does not shift the series level.
  for (double& s : indices) s = mode == SeasonalMode::Multiplicative ? s / index_mean : s - index_mean;
  std::vector<double> adjusted = seasonally_adjust(values, indices, mode);
  return SeasonalDecomposition{std::move(adjusted), std::move(indices)};
}

std::vector<double> seasonally_adjust(std::span<const double> values, std::span<const double> indices,
                                      SeasonalMode mode) {
  std::vector<double> out(values.size());
  const std::size_t m = indices.size();
  for (std::size_t i = 0; i < values.size(); ++i)
    out[i] = mode == SeasonalMode::Multiplicative ? values[i] / indices[i % m] : values[i] - indices[i % m];
  return out;
}

std::vector<double> simple_exponential_smoothing_levels(std::span<const double> values, double alpha) {
  std::vector<double> levels(values.size());
  if (values.empty()) return levels;
  levels[0] = values[0];
  // Each level uses the previous value, not the current one. For example, alpha 0.5 with x = 2, 4
  // gives levels 2, 2.
  for (std::size_t i = 1; i < values.size(); ++i) levels[i] = alpha * values[i - 1] + (1.0 - alpha) * levels[i - 1];
  return levels;
}

CoreResult<std::uint64_t> select_validation_window(const std::map<std::string, std::vector<ForecastRow>>& histories,
                                                   std::uint64_t min_rows, std::string_view name) {
  if (histories.empty())
    return boosting::invalid_input(fmt::format("{} requires at least one series for validation", name));
  // Starts from the first series' length so that the loop takes the minimum over all series.
  std::uint64_t g = histories.begin()->second.size();
  for (const auto& [id, rows] : histories) g = std::min<std::uint64_t>(g, rows.size());
  if (g < min_rows)
    return boosting::invalid_input(fmt::format(
        "{} requires more than {} rows per series for a real holdout; minimum history is {}", name, min_rows, g));
  // With exactly min_rows there is nothing to hold out, so 0 asks for in-sample scoring.
  if (g == min_rows) return std::uint64_t{0};
  // For example, g = 50 with min_rows 2 gives cap min(10, 8) = 8 and window min(48, 8) = 8; g = 4
  // gives a cap of 1 and window min(2, 1) = 1.
  const std::uint64_t cap = g < 5 ? 1 : std::min<std::uint64_t>(g / 5, 8);
  return std::min(g - min_rows, cap);
}

std::vector<double> ar_step_down(std::span<const double> a) {
  const std::size_t n = a.size();
  if (n == 0) return {};
  // r is 0 at |k| = 1; the stationarity loop refuses such a k before calling.
  const double k = a[n - 1];
  const double r = 1.0 - k * k;
  std::vector<double> out(n - 1);
  // Each a_i is paired with its mirror a_(n-2-i) among the first n - 1 coefficients.
  for (std::size_t i = 0; i + 1 < n; ++i) out[i] = (a[i] + k * a[n - 2 - i]) / r;
  return out;
}

bool ar_polynomial_is_stationary(std::span<const double> coefficients) {
  constexpr double kBound = 0.9999999999999858;  // 1 - 2^-46
  std::vector<double> a(coefficients.begin(), coefficients.end());
  if (!std::all_of(a.begin(), a.end(), [](double x) { return std::isfinite(x); })) return false;
  while (!a.empty()) {
    // Each pass tests the current last coefficient and then removes it, so p coefficients take p
    // passes.
    if (std::abs(a.back()) >= kBound) return false;
    a = ar_step_down(a);
    // Division by a small r can overflow; the result is then reported as not stationary.
    if (!std::all_of(a.begin(), a.end(), [](double x) { return std::isfinite(x); })) return false;
  }
  return true;
}

}  // namespace ostrel::forecast
