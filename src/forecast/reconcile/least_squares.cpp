// Generalised least-squares reconciliation (ols, wls, mint) and its
// Gauss-Jordan solver. One elimination serves all right-hand sides of a
// reconciliation: the pivots depend only on the matrix, so each column is bit
// for bit what a separate solve on a fresh copy would give, and the MinT
// precision matrix costs one elimination instead of K.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "common/pool.hpp"
#include "forecast/reconcile/aggregate_dense.hpp"
#include "forecast/reconcile/hierarchy.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;
using boosting::invalid_input;

CoreResult<std::vector<double>> solve_normal_equations_many(SquareMatrix matrix, std::vector<double> rhs,
                                                           std::size_t rhs_count) {
  const std::size_t n = matrix.n, r = rhs_count;
  for (std::size_t j = 0; j < n; ++j) {
    // Large systems take seconds per few columns: Ctrl-C stops between them.
    OSTREL_TRY_VOID(boosting::check_interrupt());
    std::size_t pivot_row = j;
    double largest = std::fabs(matrix.at(j, j));
    for (std::size_t row = j + 1; row < n; ++row) {
      const double magnitude = std::fabs(matrix.at(row, j));
      if (magnitude > largest) {
        largest = magnitude;
        pivot_row = row;
      }
    }
    if (largest <= 1e-12) return invalid_input("reconciliation normal equations are singular");
    if (pivot_row != j) {
      std::swap_ranges(matrix.values.begin() + j * n, matrix.values.begin() + (j + 1) * n,
                       matrix.values.begin() + pivot_row * n);
      std::swap_ranges(rhs.begin() + j * r, rhs.begin() + (j + 1) * r, rhs.begin() + pivot_row * r);
    }
    const double pivot = matrix.at(j, j);
    double* pivot_values = &matrix.values[j * n];
    double* pivot_rhs = rhs.data() + j * r;
    for (std::size_t c = j; c < n; ++c) pivot_values[c] /= pivot;
    for (std::size_t c = 0; c < r; ++c) pivot_rhs[c] /= pivot;
    // Every other row subtracts its multiple of the pivot row; the rows are
    // independent, so large systems spread them over the pool.
    const auto eliminate = [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        if (k == j) continue;
        double* row = &matrix.values[k * n];
        const double f = row[j];
        if (f == 0.0) continue;  // a NaN factor is applied
        for (std::size_t c = j; c < n; ++c) row[c] -= f * pivot_values[c];
        double* row_rhs = rhs.data() + k * r;
        for (std::size_t c = 0; c < r; ++c) row_rhs[c] -= f * pivot_rhs[c];
      }
    };
    const std::size_t work = n * (n - j + r);
    if (work >= (std::size_t{1} << 16)) {
      common::for_blocks(n, 32, eliminate);
    } else {
      eliminate(0, n);
    }
  }
  return rhs;
}

CoreResult<std::vector<double>> solve_normal_equations(SquareMatrix matrix, std::vector<double> rhs) {
  return solve_normal_equations_many(std::move(matrix), std::move(rhs), 1);
}

namespace {

// rhs laid out as m rows of H values, one column per horizon step; the
// solution comes back as H bottom vectors.
CoreResult<NodeRows> solve_steps_and_aggregate(const HierarchyReconciler& reconciler, const SquareMatrix& normal,
                                               std::vector<double> rhs, std::size_t horizon) {
  OSTREL_TRY(auto solution, solve_normal_equations_many(normal, std::move(rhs), horizon));
  const std::size_t m = normal.n;
  std::vector<std::vector<double>> bottom(horizon, std::vector<double>(m));
  for (std::size_t c = 0; c < m; ++c) {
    for (std::size_t h = 0; h < horizon; ++h) bottom[h][c] = solution[c * horizon + h];
  }
  return aggregate_bottom_values(reconciler, bottom);
}

}  // namespace

CoreResult<NodeRows> reconcile_weighted_least_squares(const HierarchyReconciler& reconciler, const NodeRows& base,
                                                      std::span<const double> variances) {
  const Hierarchy& hierarchy = reconciler.hierarchy;
  const std::size_t k = hierarchy.nodes.size(), m = hierarchy.leaves.size(), horizon = base.front().size();
  if (variances.size() != k) {
    return invalid_input(fmt::format("expected {} reconciliation variances, got {}", k, variances.size()));
  }
  for (double v : variances) {
    if (!std::isfinite(v) || !(v > 0.0)) return invalid_input("reconciliation variances must be finite and positive");
  }
  SquareMatrix normal{m, std::vector<double>(m * m, 0.0)};
  std::vector<double> rhs(m * horizon, 0.0);
  for (const SummingRow& row : hierarchy.summing_rows) {
    const double precision = 1.0 / variances[row.node];
    for (const auto& [c1, w1] : row.entries) {
      for (const auto& [c2, w2] : row.entries) normal.at(c1, c2) += (w1 * w2) * precision;
    }
  }
  for (const SummingRow& row : hierarchy.summing_rows) {
    const double precision = 1.0 / variances[row.node];
    for (const auto& [c, w] : row.entries) {
      for (std::size_t h = 0; h < horizon; ++h) rhs[c * horizon + h] += (w * base[row.node][h]) * precision;
    }
  }
  return solve_steps_and_aggregate(reconciler, normal, std::move(rhs), horizon);
}

CoreResult<NodeRows> reconcile_min_trace(const HierarchyReconciler& reconciler, const NodeRows& base,
                                         const NodeRows& residuals, double shrinkage) {
  if (!std::isfinite(shrinkage) || shrinkage < 0.0 || shrinkage > 1.0) {
    return invalid_input("MinT shrinkage must be finite and between 0 and 1");
  }
  const Hierarchy& hierarchy = reconciler.hierarchy;
  const std::size_t k = hierarchy.nodes.size(), m = hierarchy.leaves.size(), horizon = base.front().size();
  OSTREL_TRY_VOID(check_forecast_rows(k, residuals));
  const std::size_t t = residuals.front().size();
  if (t < 2) return invalid_input("MinT residuals require at least two observations");

  std::vector<double> means(k);
  for (std::size_t i = 0; i < k; ++i) {
    double sum = 0.0;
    for (double e : residuals[i]) sum += e;
    means[i] = sum / static_cast<double>(t);
  }
  // Shrunk sample covariance W, then its inverse P by one elimination with
  // the K unit columns as right-hand sides.
  SquareMatrix w{k, std::vector<double>(k * k, 0.0)};
  const double denominator = static_cast<double>(t - 1);
  const bool complete = common::for_blocks_unless_interrupted(k, 8, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t j = i; j < k; ++j) {
        double sum = 0.0;
        for (std::size_t s = 0; s < t; ++s) sum += (residuals[j][s] - means[j]) * (residuals[i][s] - means[i]);
        w.at(i, j) = sum / denominator;
      }
    }
  });
  if (!complete) return std::unexpected(boosting::CoreError::interrupted());
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i; j < k; ++j) {
      const double c = w.at(i, j);
      const double d = i == j ? c : 0.0;
      const double shrunk = c * (1.0 - shrinkage) + d * shrinkage;
      w.at(i, j) = shrunk;
      w.at(j, i) = shrunk;
    }
  }
  std::vector<double> identity(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) identity[i * k + i] = 1.0;
  // Row i of the solution holds x_c[i] for every unit column c: P[i][c].
  OSTREL_TRY(const auto precision, solve_normal_equations_many(std::move(w), std::move(identity), k));
  const auto p = [&](std::size_t row, std::size_t column) { return precision[row * k + column]; };

  SquareMatrix normal{m, std::vector<double>(m * m, 0.0)};
  for (const SummingRow& row_a : hierarchy.summing_rows) {
    OSTREL_TRY_VOID(boosting::check_interrupt());
    for (const SummingRow& row_b : hierarchy.summing_rows) {
      const double pab = p(row_a.node, row_b.node);
      if (pab == 0.0) continue;  // a NaN counts as non-zero
      for (const auto& [c1, w1] : row_a.entries) {
        for (const auto& [c2, w2] : row_b.entries) normal.at(c1, c2) += (w1 * pab) * w2;
      }
    }
  }

  // Precision-weighted forecasts z_h = P y_h, laid out as K rows of H.
  std::vector<double> z(k * horizon, 0.0);
  if (reconciler.backend.selected != "cpu" && reaches_dense_threshold(k, horizon, k)) {
    std::vector<std::vector<float>> inputs(horizon, std::vector<float>(k));
    for (std::size_t h = 0; h < horizon; ++h) {
      for (std::size_t n = 0; n < k; ++n) inputs[h][n] = static_cast<float>(base[n][h]);
    }
    std::vector<float> weights(k * k);
    for (std::size_t e = 0; e < k; ++e) {
      for (std::size_t c = 0; c < k; ++c) weights[e * k + c] = static_cast<float>(p(c, e));
    }
    const std::vector<float> biases(k, 0.0f);
    auto out = accelerator::dense_layer(reconciler.backend, inputs, weights, biases);
    if (!out) return invalid_input(out.error().display());
    for (std::size_t h = 0; h < horizon; ++h) {
      for (std::size_t n = 0; n < k; ++n) z[n * horizon + h] = static_cast<double>((*out)[h][n]);
    }
  } else {
    common::for_blocks(k, 16, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        for (std::size_t h = 0; h < horizon; ++h) {
          double sum = 0.0;
          for (std::size_t n = 0; n < k; ++n) sum += p(i, n) * base[n][h];
          z[i * horizon + h] = sum;
        }
      }
    });
  }
  std::vector<double> rhs(m * horizon, 0.0);
  for (const SummingRow& row : hierarchy.summing_rows) {
    for (const auto& [c, weight] : row.entries) {
      for (std::size_t h = 0; h < horizon; ++h) rhs[c * horizon + h] += weight * z[row.node * horizon + h];
    }
  }
  return solve_steps_and_aggregate(reconciler, normal, std::move(rhs), horizon);
}

}  // namespace ostrel::forecast
