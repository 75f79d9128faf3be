// The last step of every fit: residuals, information criteria, the effects
// of the regressors through the dense inverse of I - rho W, the residuals'
// Moran's I and the record.
#include <cmath>
#include <limits>
#include <utility>

#include "accelerator/operations.hpp"
#include "common/size_math.hpp"
#include "spatial/regression/regression.hpp"

namespace ostrel::spatial {

// Averages the effect matrices beta_j S + theta_j S W, where S is the inverse of I - rho W. Direct
// is their trace over n, total is the sum of all their entries over n, and indirect is the
// difference. Regressors past the end of theta get theta 0, so a plain lag model uses only S.
SpatialResult<SpatialEffects> spatial_effects(const SpatialWeights& w, double rho, std::span<const double> beta,
                                              std::span<const double> theta, const BackendSelection& selection) {
  OSTREL_TRY(auto a, identity_minus_scaled_weights(w, rho));
  // The inverse works in I - rho W's own storage: two n x n matrices at once.
  OSTREL_TRY(auto s, invert_dense(std::move(a)));
  const std::size_t n = s.n;
  const auto& g = w.csr;
  double tr_s = 0.0, sum_s = 0.0;
  for (std::size_t i = 0; i < n; ++i) tr_s += s.row(i)[i];
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = s.row(i);
    for (std::size_t j = 0; j < n; ++j) sum_s += row[j];
  }
  double tr_sw = 0.0, sum_sw = 0.0;
  // n^2 and n^3 both read as the maximum once n^3 overflows.
  const std::optional<std::uint64_t> cube = common::checked_product({n, n, n});
  const std::uint64_t n2 = cube ? std::uint64_t{n} * n : std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t n3 = cube.value_or(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t four_nnz = common::saturating_mul(g.indices.size(), 4);
  // The compute-service path needs 4 * nnz >= n^2, so W must store at least a quarter of the n x n
  // entries (n = 100 needs 2,500 weights). routes_to_compute_service is then asked with n^3 as the
  // work size.
  if (four_nnz >= n2 && routes_to_compute_service(selection, n3)) {
    std::vector<float> inputs(n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) inputs[i * n + j] = static_cast<float>(s.row(i)[j]);
    // Stored weights are scattered into a dense float W, and duplicate column indices in a row add
    // up.
    std::vector<float> dense_w(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
      for (std::uint64_t k = g.indptr[i]; k < g.indptr[i + 1]; ++k) dense_w[i * n + g.indices[k]] += static_cast<float>(g.data[k]);
    const std::vector<float> zeros(n, 0.0f);
    auto sw =
        accelerator::dense_layer(selection, accelerator::MatrixView<const float>(inputs.data(), n, n), dense_w, zeros);
    if (!sw) return std::unexpected(SpatialError::accelerator(sw.error().display()));
    // tr(SW) and the sum of SW are read from the float result, so this path carries single
    // precision only.
    for (std::size_t i = 0; i < n; ++i) tr_sw += (*sw)[i][i];
    for (const float v : sw->flat()) sum_sw += v;
  } else {
    // Without the service, sum(SW) is the sum over l of (column l sum of S) times (row l sum of
    // W), which needs only O(n^2 + nnz) work.
    std::vector<double> col_sum(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = s.row(i);
      for (std::size_t j = 0; j < n; ++j) col_sum[j] += row[j];
    }
    for (std::size_t l = 0; l < n; ++l) {
      double row_sum = 0.0;
      for (std::uint64_t k = g.indptr[l]; k < g.indptr[l + 1]; ++k) row_sum += g.data[k];
      sum_sw += col_sum[l] * row_sum;
    }
    // tr(SW) is the sum, over each stored W[l][c], of S[c][l] * W[l][c], so every stored weight
    // adds one product.
    for (std::size_t l = 0; l < n; ++l)
      for (std::uint64_t k = g.indptr[l]; k < g.indptr[l + 1]; ++k) tr_sw += s.row(g.indices[k])[l] * g.data[k];
  }
  const double nn = static_cast<double>(n);
  SpatialEffects e;
  for (std::size_t j = 0; j < beta.size(); ++j) {
    const double th = j < theta.size() ? theta[j] : 0.0;
    const double direct = (th * tr_sw + beta[j] * tr_s) / nn;
    const double total = (th * sum_sw + beta[j] * sum_s) / nn;
    const double indirect = total - direct;
    // One non-finite effect fails the whole call, so the three vectors are either all filled or
    // not returned.
    if (!std::isfinite(direct) || !std::isfinite(indirect) || !std::isfinite(total))
      return spatial_invalid("spatial effects are not finite");
    e.direct.push_back(direct);
    e.indirect.push_back(indirect);
    e.total.push_back(total);
  }
  return e;
}

SpatialResult<double> residual_morans_i_of(std::span<const double> r, const SpatialWeights& w,
                                           const BackendSelection& selection) {
  constexpr const char* kZeroVariance = "residual Moran's I is undefined because residual variance is zero";
  const std::size_t n = r.size();
  if (n == 0) return spatial_invalid(kZeroVariance);
  double sum = 0.0;
  for (double x : r) sum += x;
  const double mean = sum / static_cast<double>(n);
  std::vector<double> z(n);
  double zz = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = r[i] - mean;
    zz += z[i] * z[i];
  }
  if (zz == 0.0) return spatial_invalid(kZeroVariance);
  OSTREL_TRY(auto wz, spatial_lag_vector(w, z, selection));
  double num = 0.0;
  for (std::size_t i = 0; i < n; ++i) num += wz[i] * z[i];
  double s0 = 0.0;
  for (double x : w.csr.data) s0 += x;
  // Weights with no stored entries, or whose total is zero or negative, leave the normalization
  // undefined.
  if (w.csr.data.empty() || s0 <= 0.0)
    return spatial_invalid("residual Moran's I is undefined because spatial weights have zero total weight");
  const double moran = num * (static_cast<double>(n) / s0) / zz;
  if (!std::isfinite(moran)) return spatial_invalid("residual Moran's I is not finite");
  return moran;
}

// Completes a fit: residuals are y minus fitted over the shorter of the two, followed by the
// criteria, the effects when rho exists, Moran's I, and the model record.
SpatialResult<SpatialRegressionModel> assemble_spatial_model(SpatialEstimates est, std::span<const double> y,
                                                             const SpatialWeights& w,
                                                             const BackendSelection& selection) {
  const std::size_t n = y.size();
  std::vector<double> residuals(std::min(n, est.fitted_values.size()));
  double ss = 0.0;
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    residuals[i] = y[i] - est.fitted_values[i];
    ss += residuals[i] * residuals[i];
  }
  SpatialDiagnostics d;
  if (est.log_likelihood) {
    const double ll = *est.log_likelihood;
    // p counts the intercept, the variance, each coefficient, each Durbin coefficient, and rho or
    // lambda when present. A lag model with 3 regressors has p = 6, so AIC = 12 - 2 ll.
    const double p = 2.0 + static_cast<double>(est.coefficients.size()) +
                     static_cast<double>(est.durbin_coefficients.size()) + (est.rho ? 1.0 : 0.0) +
                     (est.lambda ? 1.0 : 0.0);
    d.log_likelihood = ll;
    d.aic = 2.0 * p - 2.0 * ll;
    d.bic = std::log(static_cast<double>(n)) * p - 2.0 * ll;
  }
  // Effects exist only for models with rho (lag, Durbin and two-stage). The error model's lambda
  // gives none.
  if (est.rho) {
    OSTREL_TRY(auto e, spatial_effects(w, *est.rho, est.coefficients, est.durbin_coefficients, selection));
    d.direct_effects = std::move(e.direct);
    d.indirect_effects = std::move(e.indirect);
    d.total_effects = std::move(e.total);
  }
  // A failed residual Moran's I, such as for constant residuals, fails the whole fit.
  OSTREL_TRY(d.residual_morans_i, residual_morans_i_of(residuals, w, selection));
  d.rho = est.rho;
  d.lambda = est.lambda;
  d.isolated_rows = w.isolated_rows();
  // sigma2 is the sum of squared residuals over n, with no degrees-of-freedom correction.
  d.sigma2 = ss / static_cast<double>(n);
  d.n_samples = n;
  d.n_features = est.coefficients.size();

  SpatialRegressionModel m;
  m.kind = est.kind;
  m.intercept = est.intercept;
  m.coefficients = std::move(est.coefficients);
  m.durbin_coefficients = std::move(est.durbin_coefficients);
  m.rho = est.rho;
  m.lambda = est.lambda;
  m.fitted_values = std::move(est.fitted_values);
  m.residuals = std::move(residuals);
  m.diagnostics = std::move(d);
  // The record starts with the CPU selection. When the fit runs through fit_spatial_regression and
  // succeeds, that function replaces it with the selection actually used.
  m.backend = cpu_backend_selection();
  return m;
}

}  // namespace ostrel::spatial
