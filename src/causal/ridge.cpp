/*
 * Fits ridge coefficients with an intercept and scores them. ridge_fit forms the normal equations
 * in one of two ways: through two f32 dense_layer calls on the selected backend, or by summing
 * outer products in f64 on the CPU. It then adds 1e-6 to every diagonal entry except the
 * intercept's and solves by Gauss-Jordan elimination. prediction_mse applies a coefficient vector
 * to chosen rows through affine_scores and averages the squared errors.
 */
#include "causal/ridge.hpp"

#include <cmath>
#include <utility>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "causal/gate.hpp"
#include "common/dense_solve.hpp"

namespace ostrel::causal {

GeoCausalResult<std::pair<std::vector<double>, std::vector<double>>> dense_normal_equations(
    const FeatureRows& rows, std::span<const double> outcomes, std::span<const std::size_t> training,
    const accelerator::BackendSelection& selection) {
  const std::size_t m = rows.front().size();
  // The coefficient count: one intercept plus one per feature.
  const std::size_t k = m + 1;
  const std::size_t n = training.size();
  // Design rows D (n x k) as the weights, input-major; its columns as inputs.
  std::vector<float> design(n * k);
  std::vector<float> columns_block(k * n);  // the design transposed, k x n
  std::vector<float> targets(n);
  for (std::size_t r = 0; r < n; ++r) {
    const auto& x = rows[training[r]];
    // The leading column of ones carries the intercept, in both the design and its transpose.
    design[r * k] = 1.0f;
    columns_block[r] = 1.0f;
    for (std::size_t j = 0; j < m; ++j) {
      const float v = static_cast<float>(x[j]);
      design[r * k + j + 1] = v;
      columns_block[(j + 1) * n + r] = v;
    }
    targets[r] = static_cast<float>(outcomes[training[r]]);
  }
  const accelerator::MatrixView<const float> columns(columns_block.data(), k, n);
  const std::vector<float> zero_bias(k, 0.0f);
  // a32 is read below as the k x k normal matrix and b32, with its one output, as the right-hand
  // side. Both are widened to f64 after the f32 products.
  OSTREL_TRY(auto a32, accelerator::dense_layer(selection, columns, design, zero_bias));
  const float one_bias = 0.0f;
  // The single bias is 0, so b32 holds the product alone.
  OSTREL_TRY(auto b32, accelerator::dense_layer(selection, columns, targets, std::span<const float>(&one_bias, 1)));
  std::vector<double> a(k * k);
  std::vector<double> b(k);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) a[i * k + j] = a32[i][j];
    b[i] = b32[i][0];
  }
  return std::pair{std::move(a), std::move(b)};
}

GeoCausalResult<std::vector<double>> ridge_fit(const FeatureRows& rows, std::span<const double> outcomes,
                                               std::span<const std::size_t> training,
                                               const accelerator::BackendSelection& selection) {
  const std::size_t m = rows.front().size();
  const std::size_t k = m + 1;
  // n·k·k, saturating, is the work that is_accelerated weighs; when it refuses, the f64 loop below
  // runs.
  const std::uint64_t work = common::saturating_mul(common::saturating_mul(training.size(), k), k);
  // A is built row-major in one block, the form the solve works in.
  std::vector<double> a;
  std::vector<double> b;
  if (accelerator::is_accelerated(selection.selected, work)) {
    OSTREL_TRY(auto normal, dense_normal_equations(rows, outcomes, training, selection));
    a = std::move(normal.first);
    b = std::move(normal.second);
  } else {
    a.assign(k * k, 0.0);
    b.assign(k, 0.0);
    std::vector<double> u(k);
    for (std::size_t i : training) {
      u[0] = 1.0;
      // u is the design row [1, x]. For one feature with rows x = 1, 2 and y = 3, 5, the sums give
      // a = [[2, 3], [3, 5]] and b = [8, 13].
      for (std::size_t j = 0; j < m; ++j) u[j + 1] = rows[i][j];
      const double y = outcomes[i];
      for (std::size_t j = 0; j < k; ++j) {
        b[j] += u[j] * y;
        double* aj = a.data() + j * k;
        for (std::size_t l = 0; l < k; ++l) aj[l] += u[j] * u[l];
      }
    }
  }
  // Starting at 1 leaves the intercept unpenalised, while every feature coefficient gets the 1e-6
  // ridge.
  for (std::size_t j = 1; j < k; ++j) a[j * k + j] += 1e-6;
  return causal_gauss_jordan_solve(std::move(a), std::move(b));
}

std::vector<double> causal_gauss_jordan_solve(std::vector<double> a, std::vector<double> b) {
  // A pivot below 1e-12 leaves its column uneliminated and the solve goes
  // on; every row is updated, zero multipliers included.
  constexpr common::PivotPolicy kRidgePivots{.tie = common::PivotTie::first,
                                             .threshold = 1e-12,
                                             .floor = common::PivotFloor::below,
                                             .on_singular = common::OnSingular::skip_column,
                                             .skip_zero_multipliers = false};
  const std::size_t k = b.size();
  common::gauss_jordan(a, k, k, b, 1, kRidgePivots);
  // The right-hand side is reduced in place and returned as the coefficients.
  return b;
}

GeoCausalResult<double> prediction_mse(const FeatureRows& rows, std::span<const double> outcomes,
                                       std::span<const std::size_t> indices, std::span<const double> coefficients,
                                       const accelerator::BackendSelection& selection) {
  const std::size_t m = rows.front().size();
  const std::size_t n = indices.size();
  accelerator::BackendSelection use;
  // Small jobs, judged by is_accelerated's test on n·m, go to a CPU backend selected for the
  // affine operation instead.
  if (accelerator::is_accelerated(selection.selected, common::saturating_mul(n, m))) {
    use = selection;
  } else {
    OSTREL_TRY(auto cpu, accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Affine));
    use = std::move(cpu);
  }
  // The means are all 0, each row's intercept is coefficients[0], and the weights are
  // coefficients[1..], so the affine scores serve as the predictions.
  const std::vector<double> means(m, 0.0);
  const std::vector<double> intercepts(n, coefficients[0]);
  const auto selected = accelerator::row_block_of<double>(
      n, [&](std::size_t r) -> const std::vector<double>& { return rows[indices[r]]; });
  OSTREL_TRY(auto predictions,
             accelerator::affine_scores(use, selected.view(), means, coefficients.subspan(1), intercepts));
  double sum = -0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const double e = predictions[r] - outcomes[indices[r]];
    sum += e * e;
  }
  // indices must be non-empty, since an empty list divides 0 by 0. representation_report passes
  // only non-empty training and held-out lists.
  return sum / static_cast<double>(n);
}

}  // namespace ostrel::causal
