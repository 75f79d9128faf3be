// Ridge-regularised linear model of a leaf (unpenalised intercept), fitted
// from its normal equations by Gaussian elimination with partial pivoting.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boosting/error.hpp"

namespace ostrel::boosting {

struct LinearLeafModel {
  double intercept = 0.0;
  std::vector<double> coefficients;     // one per feature, same order
  std::vector<std::uint64_t> features;  // dense column indices

  bool operator==(const LinearLeafModel&) const = default;
};

// rows[i] is the i-th leaf row's dense values (indexed by column).
CoreResult<LinearLeafModel> fit_linear_leaf(std::span<const std::span<const double>> rows,
                                            std::span<const double> targets, std::span<const double> weights,
                                            double lambda, std::vector<std::uint64_t> features);

// intercept + sum coefficients[k] * row[features[k]] over the shorter list;
// the intercept alone when a feature index is at or beyond the row.
double evaluate_linear_leaf(const LinearLeafModel& model, std::span<const double> row);

}  // namespace ostrel::boosting
