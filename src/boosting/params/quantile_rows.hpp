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

// One row of a quantile-set prediction: strictly increasing levels in (0, 1)
// and one finite value per level. Built only by new_quantile_prediction.
struct QuantilePrediction {
  std::vector<double> levels;
  std::vector<double> values;
};

CoreResult<void> validate_quantile_level_list(std::span<const double> levels);
// The running maximum of `values` (all finite, at least one).
CoreResult<std::vector<double>> monotone_quantile_values(std::span<const double> values);
// Checks the levels, then the values, then that their lengths agree.
CoreResult<QuantilePrediction> new_quantile_prediction(std::vector<double> levels, std::vector<double> values);
// Row h of the set: element h of each model's predictions (in level order),
// raised to their running maximum so that quantiles never cross, with a copy
// of the levels. Every predictions[j] must hold row h.
CoreResult<QuantilePrediction> quantile_prediction_row(std::size_t h, const std::vector<std::vector<double>>& predictions,
                                                       std::span<const double> levels);
// per_level[j][r] is level j's prediction of row r; the result is rows x
// levels, row-major: quantile_prediction_row for rows 0, 1, ... in order, the
// first failure ending the collection.
CoreResult<std::vector<double>> quantile_rows(std::span<const double> levels,
                                              const std::vector<std::vector<double>>& per_level, std::size_t rows);

}  // namespace ostrel::boosting
