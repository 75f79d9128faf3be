/*
 * Fits and evaluates a leaf's linear model. The fit builds the weighted normal equations with a
 * leading 1 column for the intercept and adds lambda to every diagonal entry except the
 * intercept's. It then solves them by forward elimination with partial pivoting and back
 * substitution. For example, rows x = {1, 2}, y = {1, 3}, unit weights and lambda 0 give A =
 * [[2,3],[3,5]] and b = [4,7]. That solves to intercept -1 and slope 2.
 */
#include "boosting/linear/linear_leaf.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "boosting/numeric.hpp"

namespace ostrel::boosting {

namespace {
// Negative zero counts as zero.
}  // namespace

// Input errors (mismatched lengths, bad weights or targets, out-of-range or non-finite features)
// return invalid_input before any solve. The features vector is moved into the result.
CoreResult<LinearLeafModel> fit_linear_leaf(std::span<const std::span<const double>> rows,
                                            std::span<const double> targets, std::span<const double> weights,
                                            double lambda, std::vector<std::uint64_t> features) {
  if (rows.size() != targets.size() || rows.size() != weights.size()) {
    return invalid_input("X, y, and weights must have the same row count");
  }
  if (rows.empty()) return invalid_input("linear leaf fit requires at least one row");
  if (!finite_non_negative(lambda)) return invalid_input("lambda_l2 must be finite and non-negative");

  const std::size_t u = features.size();
  // One extra unknown for the intercept. With no features, d = 1 and the solve gives the weighted
  // mean of y.
  const std::size_t d = u + 1;
  std::vector<double> a(d * d, 0.0);
  std::vector<double> b(d, 0.0);
  std::vector<double> x(d, 0.0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const double y = targets[r];
    const double w = weights[r];
    if (!std::isfinite(y) || !finite_non_negative(w)) {
      return invalid_input("targets and weights must be finite, with non-negative weights");
    }
    const auto row = rows[r];
    x[0] = 1.0;
    for (std::size_t k = 0; k < u; ++k) {
      if (features[k] >= row.size()) return invalid_input(fmt::format("feature index {} is out of bounds", features[k]));
      const double v = row[features[k]];
      if (!std::isfinite(v)) return invalid_input("linear leaf features must be finite");
      x[k + 1] = v;
    }
    for (std::size_t i = 0; i < d; ++i) {
      const double xw = x[i] * w;
      b[i] += xw * y;
      double* ai = &a[i * d];
      for (std::size_t j = 0; j < d; ++j) ai[j] += xw * x[j];
    }
  }
  // The loop starts at 1, so the intercept is never penalised.
  for (std::size_t i = 1; i <= u; ++i) a[i * d + i] += lambda;

  for (std::size_t q = 0; q < d; ++q) {
    std::size_t p = q;
    double best = std::fabs(a[q * d + q]);
    for (std::size_t row = q + 1; row < d; ++row) {
      const double m = std::fabs(a[row * d + q]);
      if (m >= best) {  // the later row wins ties
        best = m;
        p = row;
      }
    }
    // If even the largest candidate pivot is below 1e-12, the current diagonal entry gets 1e-9
    // added before the swap. With no features and all weights zero, this yields pivot 1e-9 and
    // intercept 0 instead of an error.
    if (std::fabs(a[p * d + q]) < 1e-12) a[q * d + q] += 1e-9;
    if (p != q) {
      for (std::size_t k = 0; k < d; ++k) std::swap(a[q * d + k], a[p * d + k]);
      std::swap(b[q], b[p]);
    }
    const double pivot = a[q * d + q];
    // Only a pivot still below 1e-15 after the nudge is reported as singular.
    if (std::fabs(pivot) < 1e-15) return invalid_input("linear system is singular");
    for (std::size_t j = q + 1; j < d; ++j) {
      const double f = a[j * d + q] / pivot;
      // Entries left of column q in row j are already zero, so the update starts at k = q.
      for (std::size_t k = q; k < d; ++k) a[j * d + k] -= f * a[q * d + k];
      b[j] -= f * b[q];
    }
  }
  std::vector<double> sol(d, 0.0);
  // Back substitution from the last unknown. `r-- > 0` runs r from d-1 down to 0 without unsigned
  // wraparound.
  for (std::size_t r = d; r-- > 0;) {
    double s = 0.0;
    for (std::size_t k = r + 1; k < d; ++k) s += a[r * d + k] * sol[k];
    sol[r] = (b[r] - s) / a[r * d + r];
  }
  LinearLeafModel model;
  model.intercept = sol[0];
  model.coefficients.assign(sol.begin() + 1, sol.end());
  model.features = std::move(features);
  return model;
}

double evaluate_linear_leaf(const LinearLeafModel& model, std::span<const double> row) {
  double out = model.intercept;
  const std::size_t n = std::min(model.coefficients.size(), model.features.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t f = model.features[k];
    // Any out-of-range index discards the partial sum built so far.
    if (f >= row.size()) return model.intercept;
    out += model.coefficients[k] * row[f];
  }
  return out;
}

}  // namespace ostrel::boosting
