#include "boosting/params/quantile_rows.hpp"

#include <cmath>
#include <limits>

namespace ostrel::boosting {

CoreResult<void> validate_quantile_level_list(std::span<const double> levels) {
  if (levels.empty()) return invalid_input("quantiles must contain at least one level");
  double previous = -std::numeric_limits<double>::infinity();
  for (double q : levels) {
    if (!std::isfinite(q) || !(q > 0.0) || !(q < 1.0))
      return invalid_input("quantile must be finite and in (0, 1)");
    if (!(q > previous)) return invalid_input("quantiles must be strictly increasing");
    previous = q;
  }
  return {};
}

CoreResult<std::vector<double>> monotone_quantile_values(std::span<const double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return invalid_input("values must contain only finite values");
  if (values.empty()) return invalid_input("values must contain at least one quantile prediction");
  std::vector<double> out(values.begin(), values.end());
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i - 1] > out[i]) out[i] = out[i - 1];
  return out;
}

CoreResult<std::vector<double>> quantile_rows(std::span<const double> levels,
                                                             const std::vector<std::vector<double>>& per_level,
                                                             std::size_t rows) {
  std::vector<double> out;
  out.reserve(rows * per_level.size());
  std::vector<double> row(per_level.size());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < per_level.size(); ++j) row[j] = per_level[j][r];
    auto fixed = monotone_quantile_values(row);
    if (!fixed) return std::unexpected(std::move(fixed).error());
    if (auto ok = validate_quantile_level_list(levels); !ok) return std::unexpected(std::move(ok).error());
    if (levels.size() != fixed->size())
      return invalid_input("quantiles and values must have the same length");
    out.insert(out.end(), fixed->begin(), fixed->end());
  }
  return out;
}

}  // namespace ostrel::boosting
