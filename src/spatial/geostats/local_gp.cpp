// The local solve of one query: covariances of the query and its neighbours,
// a Cholesky factorisation retried with a growing diagonal jitter, then the
// mean and a variance whose tiny negative rounding is clamped away while a
// materially negative one fails.
#include <algorithm>
#include <cmath>
#include <string>

#include "spatial/geostats/regressor.hpp"

namespace ostrel::spatial::geostats {

namespace {

// The smallest positive normal double. It floors both tolerances below so they stay positive when
// prior and kept are zero.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// One factorisation attempt: L (lower, row-major) or false at the first
// pivot that is not finite and positive.
bool cholesky_factor(const std::vector<double>& k, std::vector<double>& l, std::size_t m) {
  // Row-by-row Cholesky: for q < r, L[r][q] = (K[r][q] - sum over j<q of L[r][j]L[q][j]) /
  // L[q][q], and for q = r the pivot is K[r][r] minus the squares already in the row. Only the
  // lower triangle is read or written.
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t q = 0; q <= r; ++q) {
      double t = 0.0;
      for (std::size_t j = 0; j < q; ++j) t += l[r * m + j] * l[q * m + j];
      if (q < r) {
        l[r * m + q] = (k[r * m + q] - t) / l[q * m + q];
      } else {
        const double p = k[r * m + r] - t;
        // A NaN or non-positive pivot means K is not positive definite at this jitter. The caller
        // adds more jitter and retries, reusing l.
        if (!std::isfinite(p) || p <= 0.0) return false;
        l[r * m + r] = std::sqrt(p);
      }
    }
  }
  return true;
}

// The covariance system of the neighbours: d_query(a) is the distance of the
// query to training point a, d_pair(a, b) the distance between two of them.
template <class QueryDistance, class PairDistance>
SpatialResult<GpPrediction> solve_neighbourhood(const NearestNeighborGp& model, std::vector<std::size_t> nb,
                                                QueryDistance d_query, PairDistance d_pair) {
  const GpConfig& cfg = model.config;
  const std::size_t m = nb.size();
  std::vector<double> r(m), c(m), k(m * m);
  // Covariance is the sill times the correlation at distance over range. For example, sill 2,
  // range 10, Exponential and d = 10 give 2·e^-1 ≈ 0.736.
  const auto cov = [&](double d) { return cfg.sill * kernel_correlation(cfg.kernel, d / cfg.range); };
  for (std::size_t i = 0; i < m; ++i) {
    // The solve works on residuals from target_mean, and the mean is added back after the weights
    // are applied.
    r[i] = model.targets[nb[i]] - model.target_mean;
    c[i] = cov(d_query(nb[i]));
    for (std::size_t j = 0; j < m; ++j) {
      k[i * m + j] = cov(d_pair(nb[i], nb[j]));
      // The nugget goes only on the diagonal of K. The query covariances c get none, while the
      // prior below includes it.
      if (i == j) k[i * m + j] += cfg.nugget;
    }
  }
  // Solves K w = c. K is taken by reference and comes back with any jitter added to its diagonal.
  // The mean is target_mean plus w·r.
  OSTREL_TRY(const std::vector<double> w, cholesky_solve_with_jitter(k, c));
  double fit = 0.0;
  for (std::size_t i = 0; i < m; ++i) fit += w[i] * r[i];
  const double mean = model.target_mean + fit;
  // Positive pivots do not guarantee finite weights when K is nearly singular, so non-finite
  // weights or a non-finite mean are refused before the variance is computed.
  bool finite = std::isfinite(mean);
  for (double wi : w) finite = finite && std::isfinite(wi);
  if (!finite) return std::unexpected(SpatialError::linear_solve("GP prediction produced non-finite weights or mean"));

  // reduction = c·w = cᵀK⁻¹c, the variance explained by the neighbours. It is nonnegative in exact
  // arithmetic because K is positive definite, so only rounding can make it negative.
  double reduction = 0.0;
  for (std::size_t i = 0; i < m; ++i) reduction += c[i] * w[i];
  const double prior = cfg.sill + cfg.nugget;
  if (!std::isfinite(reduction))
    return std::unexpected(SpatialError::linear_solve("GP variance reduction is not finite"));
  // The tolerance is relative to the prior. With sill 1 and nugget 1e-6 it is about 1.000001e-10,
  // so a reduction of -1e-12 is clamped to 0 while -1e-9 fails.
  const double tolerance1 = std::max(std::fabs(prior), kSmallestNormal) * 1e-10;
  if (reduction < -tolerance1)
    return std::unexpected(SpatialError::linear_solve("GP variance reduction is materially negative (" +
                                                      plain_number(reduction) + ", tolerance " +
                                                      plain_number(tolerance1) + ")"));
  const double kept = std::max(reduction, 0.0);
  const double v = prior - kept;
  if (!std::isfinite(v)) return std::unexpected(SpatialError::linear_solve("GP prediction variance is not finite"));
  // This tolerance scales with the larger of prior and kept, because v is their difference.
  // Example: prior 1 and kept 1 + 1e-11 give v = -1e-11, which is within 1e-10 and is reported as
  // variance 0.
  const double tolerance2 = std::max(std::max(prior, kept), kSmallestNormal) * 1e-10;
  if (v < -tolerance2)
    return std::unexpected(SpatialError::linear_solve("GP prediction variance is materially negative (" +
                                                      plain_number(v) + ", tolerance " + plain_number(tolerance2) +
                                                      ")"));
  // The neighbour indices are returned in the order given, with the mean and the clamped variance.
  return GpPrediction{std::move(nb), mean, std::max(v, 0.0)};
}

}  // namespace

SpatialResult<std::vector<double>> cholesky_solve_with_jitter(std::vector<double>& k, std::span<const double> c) {
  const std::size_t m = c.size();
  // Attempt 0 uses K as given; the four retries add 1e-11, 1e-10, 1e-9 and 1e-8 in turn. The
  // additions accumulate in k, so the last attempt carries 1.111e-8 in total, while the message
  // reports only the last step, 1e-8.
  static constexpr double kPowers[] = {1e11, 1e10, 1e9, 1e8};
  std::vector<double> l(m * m, 0.0);
  double jitter = 0.0;
  for (int attempt = 0; attempt <= 4; ++attempt) {
    if (attempt >= 1) {
      jitter = 1.0 / kPowers[attempt - 1];
      for (std::size_t i = 0; i < m; ++i) k[i * m + i] += jitter;
    }
    // A failed attempt leaves partial values in l. The next attempt rewrites each lower-triangle
    // entry before it is read.
    if (!cholesky_factor(k, l, m)) continue;
    std::vector<double> s(m), w(m);
    // Forward substitution solves L s = c.
    for (std::size_t j = 0; j < m; ++j) {
      double t = 0.0;
      for (std::size_t q = 0; q < j; ++q) t += l[j * m + q] * s[q];
      s[j] = (c[j] - t) / l[j * m + j];
    }
    // Back substitution solves Lᵀ w = s, reading Lᵀ[i][q] as l[q*m+i]. The unsigned countdown runs
    // i from m-1 to 0 and does nothing when m is 0; then the empty w gives the target mean and the
    // prior variance.
    for (std::size_t i = m; i-- > 0;) {
      double t = 0.0;
      for (std::size_t q = i + 1; q < m; ++q) t += l[q * m + i] * w[q];
      w[i] = (s[i] - t) / l[i * m + i];
    }
    return w;
  }
  return std::unexpected(
      SpatialError::linear_solve("covariance matrix is not positive definite after jitter " + plain_number(jitter)));
}

SpatialResult<GpPrediction> solve_local_gp(const NearestNeighborGp& model, Point query,
                                           std::vector<std::size_t> neighbors) {
  // The query is moved into the anisotropic frame so it can be measured against
  // transformed_coordinates.
  const Point q = anisotropic_transform(query, model.config.anisotropy_angle_degrees, model.config.anisotropy_scaling);
  const auto& pts = model.transformed_coordinates;
  const auto dist = [](const Point& a, const Point& b) {
    const double du = a[0] - b[0], dv = a[1] - b[1];
    return std::sqrt(du * du + dv * dv);
  };
  return solve_neighbourhood(
      model, std::move(neighbors), [&](std::size_t a) { return dist(q, pts[a]); },
      [&](std::size_t a, std::size_t b) { return dist(pts[a], pts[b]); });
}

SpatialResult<GpPrediction> predict_gp_query_from_distance_row(const NearestNeighborGp& model,
                                                               std::span<const double> row) {
  const std::size_t n = model.targets.size();
  // k is capped at the number of training points, so a 5-point model with n_neighbors 16 uses all
  // 5.
  std::vector<std::size_t> nb = nearest_from_distance_row(row, std::min(model.config.n_neighbors, n));
  // The query distances come straight from row and the pair distances from the n x n row-major
  // distance_matrix, which is dereferenced without a check. No anisotropic transform is applied on
  // this path.
  const std::vector<double>& d = *model.distance_matrix;
  return solve_neighbourhood(
      model, std::move(nb), [&](std::size_t a) { return row[a]; },
      [&](std::size_t a, std::size_t b) { return d[a * n + b]; });
}

}  // namespace ostrel::spatial::geostats
