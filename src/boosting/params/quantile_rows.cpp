/*
 * Checks quantile levels and turns per-level prediction vectors into rows whose values never
 * cross. new_quantile_prediction combines the level check with a finiteness and length check.
 * quantile_prediction_row gathers one row across the levels and raises it to its running maximum.
 * quantile_rows does that for every row in parallel blocks, writing a rows x levels row-major
 * array. Every refusal is an InvalidInput error.
 */
#include "boosting/params/quantile_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/pool.hpp"

namespace ostrel::boosting {

CoreResult<void> validate_quantile_level_list(std::span<const double> levels) {
  if (levels.empty()) return invalid_input("quantiles must contain at least one level");
  // Starting from negative infinity lets the first level pass the increasing test. For example,
  // {0.1, 0.5, 0.5} fails at the third level because 0.5 > 0.5 is false.
  double previous = -std::numeric_limits<double>::infinity();
  for (double q : levels) {
    // Both endpoints are refused: 0.0 and 1.0 fail the strict comparisons.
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
  // Each value is raised to the largest one before it. For example, {1.0, 0.8, 1.2} becomes {1.0,
  // 1.0, 1.2}.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i - 1] > out[i]) out[i] = out[i - 1];
  return out;
}

CoreResult<QuantilePrediction> new_quantile_prediction(std::vector<double> levels, std::vector<double> values) {
  OSTREL_TRY_VOID(validate_quantile_level_list(levels));
  for (double v : values)
    if (!std::isfinite(v)) return invalid_input("values must contain only finite values");
  // The length check comes last, so when the number of models differs from the number of levels in
  // quantile_prediction_row, this is the error that reports it.
  if (levels.size() != values.size()) return invalid_input("quantiles and values must have the same length");
  return QuantilePrediction{std::move(levels), std::move(values)};
}

CoreResult<QuantilePrediction> quantile_prediction_row(std::size_t h, const std::vector<std::vector<double>>& predictions,
                                                       std::span<const double> levels) {
  std::vector<double> gathered(predictions.size());
  for (std::size_t j = 0; j < predictions.size(); ++j) gathered[j] = predictions[j][h];
  std::vector<double> copied(levels.begin(), levels.end());
  OSTREL_TRY(auto raised, monotone_quantile_values(gathered));
  return new_quantile_prediction(std::move(copied), std::move(raised));
}

CoreResult<std::vector<double>> quantile_rows(std::span<const double> levels,
                                              const std::vector<std::vector<double>>& per_level, std::size_t rows) {
  // Rows in parallel blocks, each row in its own slot; a block stops at its
  // first failure and the earliest failing block reports, so the error is
  // the first failing row whatever the schedule.
  constexpr std::size_t kBlock = 4096;
  const std::size_t width = per_level.size();
  // Each row fills only its own slice starting at r * width, so blocks write disjoint ranges
  // without locking. A successful row always holds exactly width values, because the length check
  // ties them to the levels.
  std::vector<double> out(rows * width);
  auto failures = common::map_blocks<std::optional<CoreError>>(rows, kBlock, [&](std::size_t, std::size_t b,
                                                                                  std::size_t e) {
    std::optional<CoreError> failure;
    for (std::size_t r = b; r < e; ++r) {
      auto row = quantile_prediction_row(r, per_level, levels);
      if (!row) {
        failure = std::move(row).error();
        break;
      }
      std::copy(row->values.begin(), row->values.end(), out.begin() + static_cast<std::ptrdiff_t>(r * width));
    }
    return failure;
  });
  for (auto& f : failures)
    if (f) return std::unexpected(std::move(*f));
  return out;
}

}  // namespace ostrel::boosting
