// The concentrated-likelihood search over the spatial parameter: a parallel
// grid of 201 points over 0.999 times the admissible interval, a refusal of
// an optimum on the edge, then 80 golden-section steps around the best grid
// point. Each trial factors the dense matrix I - pW for its log-determinant.
#include <atomic>
#include <cmath>
#include <optional>

#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "spatial/regression/numerics.hpp"

namespace ostrel::spatial {

SpatialResult<double> gaussian_log_likelihood(std::span<const double> e, double log_jacobian) {
  const double n = static_cast<double>(e.size());
  double s = 0.0;
  for (double x : e) s += x * x;
  const double s2 = s / n;
  if (!std::isfinite(log_jacobian) || !(s2 > 0.0) || !std::isfinite(s2))
    return spatial_invalid("Gaussian likelihood requires positive finite innovation variance");
  const double ll = log_jacobian + (n * -0.5) * (std::log(s2 * 6.283185307179586) + 1.0);
  if (!std::isfinite(ll)) return spatial_invalid("Gaussian log likelihood is not finite");
  return ll;
}

SpatialResult<SpatialCandidate> evaluate_spatial_candidate(const Rows& rows, std::span<const double> y_star,
                                                           const SpatialWeights& w, double p) {
  OSTREL_TRY(auto b, least_squares_normal_equations(rows, y_star));
  const std::size_t n = std::min(rows.size(), y_star.size());
  std::vector<double> e(n);
  common::for_blocks(n, 2048, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double fitted = 0.0;
      const auto& row = rows[i];
      for (std::size_t j = 0; j < b.size() && j < row.size(); ++j) fitted += row[j] * b[j];
      e[i] = y_star[i] - fitted;
    }
  });
  OSTREL_TRY(const double l, spatial_log_determinant(w, p));
  OSTREL_TRY(const double ll, gaussian_log_likelihood(e, l));
  return SpatialCandidate{std::move(b), p, ll};
}

SpatialResult<SpatialCandidate> lag_candidate(const LagContext& ctx, double p) {
  const std::size_t n = std::min(ctx.y.size(), ctx.wy.size());
  std::vector<double> y_star(n);
  for (std::size_t i = 0; i < n; ++i) y_star[i] = ctx.y[i] - p * ctx.wy[i];
  return evaluate_spatial_candidate(ctx.design, y_star, ctx.w, p);
}

SpatialResult<SpatialCandidate> error_candidate(const ErrorContext& ctx, double p) {
  const std::size_t n = std::min(ctx.y.size(), ctx.wy.size());
  std::vector<double> y_star(n);
  for (std::size_t i = 0; i < n; ++i) y_star[i] = ctx.y[i] - p * ctx.wy[i];
  const std::size_t m = std::min(ctx.design.size(), ctx.lagged_design.size());
  Rows rows(m);
  for (std::size_t i = 0; i < m; ++i) {
    const auto& d = ctx.design[i];
    const auto& wd = ctx.lagged_design[i];
    const std::size_t k = std::min(d.size(), wd.size());
    rows[i].resize(k);
    for (std::size_t j = 0; j < k; ++j) rows[i][j] = d[j] - p * wd[j];
  }
  return evaluate_spatial_candidate(rows, y_star, ctx.w, p);
}

SpatialResult<SpatialCandidate> search_spatial_parameter(CandidateEvaluator evaluate_candidate, const void* ctx,
                                                         double bound, std::size_t n) {
  // Each candidate eliminates an n x n system, which looks for a pending
  // Ctrl-C at every column; candidates look too before they start.
  auto evaluate = [&](const void* c, double p) -> SpatialResult<SpatialCandidate> {
    if (common::interrupt_requested()) return std::unexpected(SpatialError::interrupted());
    return evaluate_candidate(c, p);
  };
  constexpr std::size_t kGrid = 201;
  const double b = 0.999 * bound;
  std::vector<double> grid(kGrid);
  for (std::size_t k = 0; k < kGrid; ++k) grid[k] = static_cast<double>(k) * (2.0 * b) / 200.0 - b;

  // Grid points run as pool tasks, at most as many at once as this
  // machine's memory holds n x n work matrices for; results stay in grid order.
  std::vector<std::optional<SpatialResult<SpatialCandidate>>> results(kGrid);
  // After a failure, later grid points are skipped and earlier ones still
  // run, so the error reported is the first in grid order.
  common::LowestFailure failed(kGrid);
  const std::size_t wave = std::min(kGrid, square_matrices_that_fit(n));
  for (std::size_t start = 0; start < kGrid && !failed.after_failure(start); start += wave) {
    const std::size_t count = std::min(wave, kGrid - start);
    common::parallel_for(count, [&](std::size_t i) {
      if (failed.after_failure(start + i)) return;
      auto r = evaluate(ctx, grid[start + i]);
      if (!r) failed.note(start + i);
      results[start + i].emplace(std::move(r));
    });
  }
  for (auto& r : results)
    if (r && !*r) return std::unexpected(std::move(*r).error());

  std::size_t d = 0;
  for (std::size_t k = 1; k < kGrid; ++k)
    if ((*results[k])->log_likelihood >= (*results[d])->log_likelihood) d = k;  // later index wins ties
  if (d == 0 || d == kGrid - 1)
    return spatial_invalid("spatial likelihood optimum reached the admissible stability boundary");

  constexpr double g = 0.6180339887498949;
  double lo = grid[d - 1], hi = grid[d + 1];
  const double m = (hi - lo) * g;
  double x1 = hi - m;
  OSTREL_TRY(auto c1, evaluate(ctx, x1));
  double x2 = m + lo;
  OSTREL_TRY(auto c2, evaluate(ctx, x2));
  for (int step = 0; step < 80; ++step) {
    if (c1.log_likelihood > c2.log_likelihood) {
      hi = x2;
      x2 = x1;
      c2 = std::move(c1);
      x1 = hi + (hi - lo) * (-g);
      OSTREL_TRY(c1, evaluate(ctx, x1));
    } else {
      lo = x1;
      x1 = x2;
      c1 = std::move(c2);
      x2 = (hi - lo) * g + lo;
      OSTREL_TRY(c2, evaluate(ctx, x2));
    }
  }
  SpatialCandidate best = std::move(**results[d]);
  if (c1.log_likelihood > best.log_likelihood) best = std::move(c1);
  if (c2.log_likelihood > best.log_likelihood) best = std::move(c2);
  return best;
}

}  // namespace ostrel::spatial
