// Rows of a quantile-set prediction: per-level prediction vectors turned
// into one non-decreasing row of values per input row, with the level
// rules checked for every row (so a loaded record whose levels and models
// disagree is refused here).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "boosting/error.hpp"

namespace ostrel::boosting {

CoreResult<void> validate_quantile_level_list(std::span<const double> levels);
// The running maximum of `values` (all finite, at least one).
CoreResult<std::vector<double>> monotone_quantile_values(std::span<const double> values);
// per_level[j][r] is level j's prediction of row r; the result is rows x levels, row-major.
CoreResult<std::vector<double>> quantile_rows(std::span<const double> levels,
                                                             const std::vector<std::vector<double>>& per_level,
                                                             std::size_t rows);

}  // namespace ostrel::boosting
