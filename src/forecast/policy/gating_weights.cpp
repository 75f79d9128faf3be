/*
 * Scales a gating weight map to sum 1, rejecting empty maps, blank names, negative or non-finite
 * weights, and maps whose weights are all zero.
 */
#include "forecast/policy/gating_weights.hpp"

#include <cmath>

#include "common/text/white_space.hpp"

namespace ostrel::forecast {

boosting::CoreResult<WeightMap> normalize_gating_weights(const WeightMap& weights) {
  if (weights.empty()) return boosting::invalid_input("gating produced no positive expert weights");
  for (const auto& [name, w] : weights) {
    if (common::is_blank(name) || !std::isfinite(w) || w < 0.0) {
      return boosting::invalid_input(
          "gating weights must have non-empty expert names and finite non-negative values");
    }
  }
  double m = 0.0;
  for (const auto& [name, w] : weights) m = std::max(m, w);
  if (m <= 0.0) return boosting::invalid_input("gating produced no positive expert weights");
  double s = 0.0;
  // For {a: 2, b: 6}, m is 6 and the scaled weights 1/3 and 1 sum to 4/3, giving a = 0.25 and b =
  // 0.75.
  for (const auto& [name, w] : weights) s += w / m;
  if (!std::isfinite(s) || s <= 0.0) return boosting::invalid_input("gating weights could not be normalized");
  WeightMap out;
  // The input keys arrive in map order, so hinting at the end inserts each one in constant time.
  for (const auto& [name, w] : weights) out.emplace_hint(out.end(), name, (w / m) / s);
  return out;
}

}  // namespace ostrel::forecast
