/*
 * Fits and evaluates a linear model made of an intercept and one coefficient per feature. A fit
 * builds the normal equations A w = c over the augmented rows (1, x). It does this either on the
 * host in doubles or as one dense-layer call on the compute service, chosen by is_accelerated on
 * the work n (d + 1)^2. It then adds the ridge to the coefficient diagonal and solves by
 * Gauss-Jordan. Prediction checks row widths and passes the rows to affine_scores with zero means
 * and the intercept repeated per row. It runs on the caller's backend, or on a freshly resolved
 * CPU selection below the gate.
 */
#include "prob/least_squares.hpp"

#include <algorithm>
#include <cmath>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator/workload.hpp"
#include "common/dense_solve.hpp"
#include "common/size_math.hpp"

namespace ostrel::prob {

namespace {

// Added to diagonal entries 1..m-1 only. A feature that repeats another, or repeats the constant
// column, then still yields a nonzero pivot, and the intercept stays unpenalised.
constexpr double kRidge = 1e-6;
// Pivots smaller than this in magnitude count as zero under the solve policy below.
constexpr double kPivotFloor = 1e-12;

// A and c accumulated row by row in 64-bit floats. Only the upper triangle
// is summed: x_j x_k and x_k x_j are the same product, so mirroring gives
// the same matrix as the full double loop.
std::pair<std::vector<double>, std::vector<double>> host_normal_equations(std::span<const std::vector<double>> rows,
                                                                         std::span<const double> targets,
                                                                         std::size_t samples, std::size_t m) {
  // x holds the augmented row. x[0] is set to 1 once and never overwritten, because each sample's
  // features are copied into x[1..m-1] only. Every used row must hold at least m - 1 values.
  std::vector<double> a(m * m, 0.0), c(m, 0.0), x(m, 1.0);
  for (std::size_t i = 0; i < samples; ++i) {
    std::copy_n(rows[i].begin(), m - 1, x.begin() + 1);
    const double y = targets[i];
    for (std::size_t j = 0; j < m; ++j) {
      const double xj = x[j];
      c[j] += xj * y;
      double* aj = a.data() + j * m;
      // Only k >= j is accumulated; for m = 3 that is 6 of the 9 products per sample.
      for (std::size_t k = j; k < m; ++k) aj[k] += xj * x[k];
    }
  }
  // Mirrors the upper triangle into the lower so the solver sees the full symmetric matrix.
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t k = 0; k < j; ++k) a[j * m + k] = a[k * m + j];
  return {std::move(a), std::move(c)};
}

}  // namespace

namespace detail {

ProbResult<std::pair<std::vector<double>, std::vector<double>>> service_normal_equations(
    std::span<const std::vector<double>> rows, std::span<const double> targets, std::size_t width,
    const accelerator::BackendSelection& selection) {
  // Samples beyond the shorter of rows and targets are ignored, as on the host path.
  const std::size_t samples = std::min(rows.size(), targets.size());
  const std::size_t m = width + 1;
  // Input row j holds augmented column j of every sample (the transpose);
  // the weights hold each sample's augmented row and its target, so the
  // single output row j is (sum_i x_ij x_i0, ..., sum_i x_ij x_i(m-1), sum_i x_ij y_i).
  std::vector<float> inputs(m * samples);  // m x samples
  // One weights row per sample: [1, x_i1, ..., x_i(m-1), y_i]. Example with width 1 and samples (x
  // 2, y 5) and (x 3, y 7): the weights rows are [1, 2, 5] and [1, 3, 7], and the input rows are
  // [1, 1] and [2, 3]. The output rows are then [2, 5, 12] and [5, 13, 31], so A = [[2, 5], [5,
  // 13]] and c = [12, 31].
  std::vector<float> weights(samples * (m + 1));
  for (std::size_t i = 0; i < samples; ++i) {
    float* w = weights.data() + i * (m + 1);
    w[0] = 1.0f;
    // inputs[i] is column i of input row 0, which is the constant column of the transpose.
    inputs[i] = 1.0f;
    for (std::size_t j = 1; j < m; ++j) {
      const float v = static_cast<float>(rows[i][j - 1]);
      w[j] = v;
      inputs[j * samples + i] = v;
    }
    w[m] = static_cast<float>(targets[i]);
  }
  // Zero biases keep the output equal to the plain product.
  const std::vector<float> biases(m + 1, 0.0f);
  auto out = accelerator::dense_layer(selection, accelerator::MatrixView<const float>(inputs.data(), m, samples),
                                      weights, biases);
  // A service failure becomes an invalid-input error carrying the service's own message.
  if (!out) return boosting::invalid_input(out.error().display());
  std::vector<double> a(m * m), c(m);
  for (std::size_t j = 0; j < m; ++j) {
    // The float results are widened back to doubles; the float rounding stays in them.
    for (std::size_t k = 0; k < m; ++k) a[j * m + k] = static_cast<double>((*out)[j][k]);
    c[j] = static_cast<double>((*out)[j][m]);
  }
  return std::pair{std::move(a), std::move(c)};
}

}  // namespace detail

std::vector<double> gauss_jordan_solve(std::vector<double> a, std::vector<double> c) {
  // A pivot below the floor leaves its column uneliminated and the solve
  // goes on (a NaN pivot is used, so a non-finite system propagates into
  // the result); every row is updated, zero multipliers included.
  constexpr common::PivotPolicy kFlowPivots{.tie = common::PivotTie::first,
                                            .threshold = kPivotFloor,
                                            .floor = common::PivotFloor::below,
                                            .on_singular = common::OnSingular::skip_column,
                                            .skip_zero_multipliers = false};
  // The size comes from c, so a must hold m * m row-major entries.
  const std::size_t m = c.size();
  // Under this policy a column whose pivot is under 1e-12 is skipped instead of failing the solve.
  // An empty fit (m = 1, A = [0], c = [0]) therefore returns [0].
  common::gauss_jordan(a, m, m, c, 1, kFlowPivots);
  return c;
}

ProbResult<std::vector<double>> flow_least_squares_weights(std::span<const std::vector<double>> rows,
                                                           std::span<const double> targets,
                                                           const accelerator::BackendSelection& selection) {
  // The feature width comes from the first row; with no rows d is 0 and only the intercept is
  // fitted.
  const std::size_t d = rows.empty() ? 0 : rows[0].size();
  const std::size_t m = d + 1;
  const std::size_t samples = std::min(rows.size(), targets.size());
  // The gate counts all rows, not only those with targets. Example: 1000 rows of 3 features give
  // 1000 * 4 * 4 = 16000 units and stay on the host. 1024 rows give 16384 units and go to a
  // non-CPU backend.
  const std::uint64_t work = common::saturating_mul(common::saturating_mul(rows.size(), m), m);
  std::pair<std::vector<double>, std::vector<double>> system;
  if (accelerator::is_accelerated(selection.selected, work)) {
    // A service error is returned at once; the host path is not tried instead.
    OSTREL_TRY(system, detail::service_normal_equations(rows, targets, d, selection));
  } else {
    system = host_normal_equations(rows, targets, samples, m);
  }
  auto& [a, c] = system;
  // Index 0 is the intercept and gets no ridge.
  for (std::size_t k = 1; k < m; ++k) a[k * m + k] += kRidge;
  return gauss_jordan_solve(std::move(a), std::move(c));
}

ProbResult<std::vector<double>> flow_linear_predict(std::span<const std::vector<double>> rows,
                                                    std::span<const double> weights,
                                                    const accelerator::BackendSelection& selection) {
  // Without an intercept, weights.size() - 1 would wrap, so an empty span is refused before d is
  // formed.
  if (weights.empty()) return boosting::invalid_input("linear weights must be non-empty");
  const std::size_t d = weights.size() - 1;
  // Every row is checked, so a ragged input fails before anything is copied into a block.
  for (const auto& row : rows)
    if (row.size() != d) return boosting::invalid_input("feature width must match fitted flow artifact");
  // The rows are copied into one contiguous block and handed to the matrix overload.
  return flow_linear_predict(accelerator::row_block<double>(rows).view(), weights, selection);
}

ProbResult<std::vector<double>> flow_linear_predict(common::MatrixView<const double> rows,
                                                    std::span<const double> weights,
                                                    const accelerator::BackendSelection& selection) {
  if (weights.empty()) return boosting::invalid_input("linear weights must be non-empty");
  const std::size_t d = weights.size() - 1;
  // A block with no rows skips the width check.
  if (rows.rows() > 0 && rows.columns() != d)
    return boosting::invalid_input("feature width must match fitted flow artifact");
  // The work here is n d; for example, 8192 rows of 2 features reach 16384 units.
  const std::uint64_t work = common::saturating_mul(rows.rows(), d);
  // host lives at function scope so that use can still point at it during the affine_scores call.
  accelerator::BackendSelection host;
  const accelerator::BackendSelection* use = &selection;
  if (!accelerator::is_accelerated(selection.selected, work)) {
    // Below the gate the CPU backend replaces the caller's selection; a failure to resolve it is
    // reported as invalid input.
    auto cpu = accelerator::resolve_backend_selection("cpu");
    if (!cpu) return boosting::invalid_input(cpu.error().display());
    host = std::move(*cpu);
    use = &host;
  }
  // With zero means and the intercept repeated per row, the affine scores give the plain linear
  // predictor w[0] + x . w[1..] described in the header.
  const std::vector<double> means(d, 0.0);
  const std::vector<double> intercepts(rows.rows(), weights[0]);
  auto scores = accelerator::affine_scores(*use, rows, means, weights.subspan(1), intercepts);
  if (!scores) return boosting::invalid_input(scores.error().display());
  return std::move(*scores);
}

}  // namespace ostrel::prob
