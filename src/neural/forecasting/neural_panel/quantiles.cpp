/*
 * Gives each quantile level its place among the outputs (median first), turns sorted in-sample
 * residuals into one signed offset per level, and at prediction maps requested levels to values
 * around a point forecast. The offsets handed to quantile_values are expected in the same order as
 * its `fitted` levels, which is how a level finds its offset.
 */
#include "neural/forecasting/neural_panel/quantiles.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::neural {

// For example, levels {0.1, 0.5, 0.9} give {0.5, 0.1, 0.9}, and empty levels give {0.5}; levels
// other than 0.5 that repeat are kept twice.
std::vector<double> build_quantile_output_order(std::span<const double> levels) {
  std::vector<double> out{0.5};
  for (double q : levels)
    if (std::abs(q - 0.5) >= kMachineEpsilon) out.push_back(q);
  return out;
}

double interpolated_quantile(std::span<const double> sorted, double q) {
  const std::size_t n = sorted.size();
  if (n == 1) return sorted[0];
  // For example, n = 5 and q = 0.3 give pos 1.2, so the result is 0.2 * sorted[2] + 0.8 *
  // sorted[1]; q outside [0, 1] is clamped to the end values.
  const double pos = static_cast<double>(n - 1) * std::min(1.0, std::max(0.0, q));
  const double lo = std::floor(pos), hi = std::ceil(pos);
  const auto l = static_cast<std::size_t>(lo), h = static_cast<std::size_t>(hi);
  if (l == h) return sorted[l];
  const double f = pos - lo;
  return f * sorted[h] + (1.0 - f) * sorted[l];
}

std::vector<double> quantile_residual_offsets(std::span<const double> levels, std::span<const double> sorted,
                                              double median) {
  std::vector<double> out;
  out.reserve(levels.size());
  for (double q : levels) {
    if (std::abs(q - 0.5) < kMachineEpsilon) {
      out.push_back(0.0);
      continue;
    }
    const double d = interpolated_quantile(sorted, q) - median;
    // A residual quantile on the wrong side of the median becomes 0, so a lower level's offset
    // never lifts it above the point.
    out.push_back(q < 0.5 ? std::min(d, 0.0) : std::max(d, 0.0));
  }
  return out;
}

std::vector<double> quantile_values(std::span<const double> levels, double point, std::span<const double> fitted,
                                    std::span<const double> offsets, double scale) {
  std::vector<double> out;
  out.reserve(levels.size());
  for (double q : levels) {
    if (std::abs(q - 0.5) < kMachineEpsilon) {
      out.push_back(point);
      continue;
    }
    const auto it = std::find_if(fitted.begin(), fitted.end(), [&](double l) { return std::abs(l - q) < 1e-12; });
    if (it != fitted.end()) {
      const auto k = static_cast<std::size_t>(it - fitted.begin());
      if (k < offsets.size() && std::isfinite(offsets[k])) {
        out.push_back(offsets[k] * scale + point);
        continue;
      }
    }
    // For example, point 20 and q = 0.1 give m = 20 and 20 - 0.8 = 19.2; q = 0.9 gives 20.8; for a
    // point near 0, m = 1 keeps the spread from vanishing.
    const double m = std::max(std::abs(point), 1.0);
    out.push_back(q < 0.5 ? ((m * (0.5 - q)) * (-0.1)) + point : (((q - 0.5) * m) * 0.1) + point);
  }
  // The pass follows the order of `levels`, so levels given as {0.9, 0.1} have the second value
  // raised to the first.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] < out[i - 1]) out[i] = out[i - 1];
  return out;
}

}  // namespace ostrel::neural
