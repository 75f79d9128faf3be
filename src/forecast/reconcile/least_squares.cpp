// Generalised least-squares reconciliation (ols, wls, mint) and its
// Gauss-Jordan solver. One elimination serves all right-hand sides of a
// reconciliation: the pivots depend only on the matrix, so each column is bit
// for bit what a separate solve on a fresh copy would give, and the MinT
// precision matrix costs one elimination instead of K.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "common/dense_solve.hpp"
#include "common/pool.hpp"
#include "forecast/reconcile/aggregate_dense.hpp"
#include "forecast/reconcile/hierarchy.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;
using boosting::invalid_input;

// gauss_jordan works in place: it consumes the matrix and turns rhs, which holds n rows of
// rhs_count values, into the solutions returned here. A pivot that is too small gives
// InvalidInput, and an interrupt gives the interrupted error.
CoreResult<std::vector<double>> solve_normal_equations_many(SquareMatrix matrix, std::vector<double> rhs,
                                                           std::size_t rhs_count) {
  // Large systems take seconds per few columns: Ctrl-C stops between them.
  constexpr common::PivotPolicy kReconciliationPivots{.tie = common::PivotTie::first,
                                                      .threshold = 1e-12,
                                                      .floor = common::PivotFloor::at_or_below,
                                                      .on_singular = common::OnSingular::fail,
                                                      .skip_zero_multipliers = true,
                                                      .interruptible = true};
  switch (common::gauss_jordan(matrix, rhs, rhs_count, kReconciliationPivots)) {
    case common::SolveStatus::solved:
      return rhs;
    case common::SolveStatus::singular:
      return invalid_input("reconciliation normal equations are singular");
    case common::SolveStatus::interrupted:
      break;
  }
  return std::unexpected(boosting::CoreError::interrupted());
}

// This solves a single column through the same elimination, so its bits match that column of a
// many-column solve.
CoreResult<std::vector<double>> solve_normal_equations(SquareMatrix matrix, std::vector<double> rhs) {
  return solve_normal_equations_many(std::move(matrix), std::move(rhs), 1);
}

namespace {

// rhs laid out as m rows of H values, one column per horizon step; the
// solution comes back as H bottom vectors.
CoreResult<NodeRows> solve_steps_and_aggregate(const HierarchyReconciler& reconciler, const SquareMatrix& normal,
                                               std::vector<double> rhs, std::size_t horizon) {
  // normal is copied into the solve, since solving consumes its matrix. Solution entry c * horizon
  // + h is leaf column c at step h, so with horizon 3, entry 5 is column 1 at step index 2.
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
  // These are the equations S' W^-1 S x = S' W^-1 y with W diagonal, where each node's row adds
  // 1/variance to every pair of its leaf columns. In the OLS case, a root over leaves a and b
  // gives [[2, 1], [1, 2]]; base forecasts of 10, 3 and 5 give rhs [13, 15], so a becomes 11/3, b
  // becomes 17/3 and the root becomes 28/3.
  SquareMatrix normal{m, std::vector<double>(m * m, 0.0)};
  std::vector<double> rhs(m * horizon, 0.0);
  for (const SummingRow& row : hierarchy.summing_rows) {
    const double precision = 1.0 / variances[row.node];
    for (const auto& [c1, w1] : row.entries) {
      for (const auto& [c2, w2] : row.entries) normal.at(c1, c2) += (w1 * w2) * precision;
    }
  }
  // Each node's base forecast, divided by its variance, is added to every leaf column under it at
  // every step.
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
  // Shrinkage 0 keeps the sample covariance, and 1 keeps only its diagonal.
  if (!std::isfinite(shrinkage) || shrinkage < 0.0 || shrinkage > 1.0) {
    return invalid_input("MinT shrinkage must be finite and between 0 and 1");
  }
  const Hierarchy& hierarchy = reconciler.hierarchy;
  const std::size_t k = hierarchy.nodes.size(), m = hierarchy.leaves.size(), horizon = base.front().size();
  // Residual rows pass the same checks as forecasts: one row per node, equal non-zero lengths, and
  // all values finite. The t - 1 denominator needs at least two observations.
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
  // Blocks of 8 rows each fill only the upper triangle of their own rows, so no two blocks write
  // the same cell. A false return means the run was interrupted.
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
  // Off-diagonal entries shrink by a factor of (1 - shrinkage) while diagonal entries stay, since
  // c(1 - s) + cs = c up to rounding: at 0.5, a covariance of 4 becomes 2 and a variance of 9
  // stays 9. Each result is mirrored into the lower triangle.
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

  // This forms S' P S: every pair of node rows a and b adds P[a][b] to each pair of their leaf
  // columns. The interrupt check runs once per row a.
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
  // On the dense path, inputs holds one row of k base values per step and weights[e * k + c] is
  // P[c][e], so output row h, column c is read back as (P y_h)[c] in float. Otherwise, blocks of
  // 16 rows of z compute the same products in double, with each block writing only its own rows.
  if (reaches_dense_threshold(reconciler.backend.selected, k, horizon, k)) {
    std::vector<float> inputs(horizon * k);
    for (std::size_t h = 0; h < horizon; ++h) {
      for (std::size_t n = 0; n < k; ++n) inputs[h * k + n] = static_cast<float>(base[n][h]);
    }
    std::vector<float> weights(k * k);
    for (std::size_t e = 0; e < k; ++e) {
      for (std::size_t c = 0; c < k; ++c) weights[e * k + c] = static_cast<float>(p(c, e));
    }
    const std::vector<float> biases(k, 0.0f);
    auto out = accelerator::dense_layer(
        reconciler.backend, accelerator::MatrixView<const float>(inputs.data(), horizon, k), weights, biases);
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
  // This forms S' z: each node's z at step h is added to every leaf column beneath it, and the
  // shared solve then turns the m x m system into bottom vectors and aggregates them.
  std::vector<double> rhs(m * horizon, 0.0);
  for (const SummingRow& row : hierarchy.summing_rows) {
    for (const auto& [c, weight] : row.entries) {
      for (std::size_t h = 0; h < horizon; ++h) rhs[c * horizon + h] += weight * z[row.node * horizon + h];
    }
  }
  return solve_steps_and_aggregate(reconciler, normal, std::move(rhs), horizon);
}

}  // namespace ostrel::forecast
