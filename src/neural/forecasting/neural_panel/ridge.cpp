/*
 * The weighted ridge fit builds the p x p normal matrix and right side, either summed on the CPU
 * in doubles (upper triangle, then mirrored) or as two f32 dense products of the sqrt-weighted
 * rows, adds lambda to the diagonal, and passes both to solve_linear_system. That copies the
 * matrix into a dense one and runs Gauss-Jordan; a singular system comes back as nothing and
 * becomes p zeros, while Ctrl-C becomes an interrupted error.
 */
#include "neural/forecasting/neural_panel/ridge.hpp"

#include <algorithm>
#include <cmath>

#include "accelerator/operations.hpp"
#include "common/dense_solve.hpp"

namespace ostrel::neural {

namespace acc = accelerator;

NeuralResult<std::optional<std::vector<double>>> solve_linear_system(std::vector<std::vector<double>> a,
                                                                    std::vector<double> b) {
  // The later of equal pivots wins; pivots and multipliers under 1e-12 (or
  // NaN) count as zero. Each pivot costs n^2: with thousands of changepoints
  // the solve is long, so it stops on Ctrl-C.
  constexpr common::PivotPolicy kRidgePivots{.tie = common::PivotTie::last,
                                             .threshold = 1e-12,
                                             .floor = common::PivotFloor::not_at_least,
                                             .on_singular = common::OnSingular::fail,
                                             .skip_zero_multipliers = true,
                                             .interruptible = true,
                                             .multiplier_floor = common::PivotFloor::not_at_least,
                                             .multiplier_threshold = 1e-12};
  const std::size_t n = b.size();
  // Only the first n values of each row of `a` are read, so every row needs at least n entries.
  common::DenseMatrix m{.n = n, .values = std::vector<double>(n * n)};
  for (std::size_t i = 0; i < n; ++i) std::copy_n(a[i].begin(), n, m.row(i));
  // Releasing the nested rows before elimination keeps only the dense copy alive during the solve.
  a = {};
  switch (common::gauss_jordan(m, b, 1, kRidgePivots)) {
    case common::SolveStatus::solved:
      // On success the elimination has left the solution in `b`.
      return std::optional<std::vector<double>>(std::move(b));
    case common::SolveStatus::singular:
      return std::optional<std::vector<double>>{};
    case common::SolveStatus::interrupted:
      break;
  }
  return std::unexpected(NeuralError::interrupted());
}

std::vector<std::vector<float>> weighted_rows_f32(std::span<const double> x, std::size_t p,
                                                  std::span<const double> w, std::size_t first, std::size_t end) {
  std::vector<std::vector<float>> out;
  // Guards the reserve against end < first, which yields no rows.
  out.reserve(end > first ? end - first : 0);
  for (std::size_t i = first; i < end; ++i) {
    // Scaling both sides by sqrt(w) makes the product of the scaled rows carry w once, giving X^T
    // W X; a negative weight gives a zero row.
    const float s = static_cast<float>(std::sqrt(std::max(w[i], 0.0)));
    std::vector<float> row(p);
    for (std::size_t k = 0; k < p; ++k) row[k] = static_cast<float>(x[i * p + k]) * s;
    out.push_back(std::move(row));
  }
  return out;
}

NeuralResult<std::vector<double>> solve_weighted_ridge(double lambda, std::span<const double> x, std::size_t p,
                                                       std::span<const double> y, std::span<const double> w,
                                                       const acc::BackendSelection& selection) {
  // Returns before dividing by p; trailing values that do not fill a row are ignored.
  if (x.empty() || p == 0) return std::vector<double>{};
  const std::size_t rows = x.size() / p;
  std::vector<std::vector<double>> a(p, std::vector<double>(p, 0.0));
  std::vector<double> b(p, 0.0);
  if (selection.selected == "cpu") {
    // A shorter y or w drops the trailing rows of X.
    const std::size_t m = std::min({rows, y.size(), w.size()});
    std::size_t work = 0;
    for (std::size_t i = 0; i < m; ++i) {
      // A row costs p^2 / 2: look for Ctrl-C every few million products.
      if ((work += p * p) >= (std::size_t{1} << 24)) {
        work = 0;
        OSTREL_TRY_VOID(check_interrupt());
      }
      const double v = std::max(w[i], 0.0);
      const double* xi = x.data() + i * p;
      for (std::size_t k = 0; k < p; ++k) {
        b[k] += xi[k] * v * y[i];
        // Only l >= k is summed; the loop below copies it to the lower triangle.
        for (std::size_t l = k; l < p; ++l) a[k][l] += xi[k] * v * xi[l];
      }
    }
    for (std::size_t k = 0; k < p; ++k) {
      a[k][k] += lambda;
      for (std::size_t j = 0; j < k; ++j) a[k][j] = a[j][k];
    }
  } else {
    const std::size_t rn = std::min(rows, w.size());
    const auto r = weighted_rows_f32(x, p, w, 0, rn);
    // The transpose (p x rn) is the input of both products.
    std::vector<float> t_block(p * rn);
    for (std::size_t c = 0; c < p; ++c)
      for (std::size_t i = 0; i < rn; ++i) t_block[c * rn + i] = r[i][c];
    const acc::MatrixView<const float> t(t_block.data(), p, rn);
    std::vector<float> flat;
    flat.reserve(rn * p);
    for (const auto& row : r) flat.insert(flat.end(), row.begin(), row.end());
    const std::vector<float> zeros(p, 0.0f);
    // The p x rn transpose times the rn x p rows gives the p x p Gram matrix; the bias is zero.
    OSTREL_TRY(auto gram, acc::dense_layer(selection, t, flat, zeros));
    for (std::size_t k = 0; k < p; ++k)
      for (std::size_t l = 0; l < p; ++l) a[k][l] = gram[k][l];
    const std::size_t vn = std::min(y.size(), w.size());
    std::vector<float> v(vn);
    // With v = sqrt(w) * y, the transpose times v gives X^T W y as a p x 1 column.
    for (std::size_t i = 0; i < vn; ++i) v[i] = static_cast<float>(std::sqrt(std::max(w[i], 0.0)) * y[i]);
    const std::vector<float> zero1(1, 0.0f);
    OSTREL_TRY(auto xty, acc::dense_layer(selection, t, v, zero1));
    for (std::size_t k = 0; k < p; ++k) b[k] = xty[k][0];
    // Here the product already fills the whole matrix, so only the diagonal needs lambda.
    for (std::size_t k = 0; k < p; ++k) a[k][k] += lambda;
  }
  OSTREL_TRY(auto c, solve_linear_system(std::move(a), std::move(b)));
  if (!c) return std::vector<double>(p, 0.0);
  return *std::move(c);
}

}  // namespace ostrel::neural
