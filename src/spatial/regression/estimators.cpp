// The four estimators, the fit entry that selects one compute backend and
// checks the inputs in their fixed order, and prediction.
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "spatial/regression/regression.hpp"

namespace ostrel::spatial {

namespace {

// Passes only when parameters < n. With 5 rows, a design of width 4 plus the spatial parameter
// makes 5 parameters, and the check fails.
SpatialResult<void> sreg_observation_check(const char* estimator, std::size_t n, std::size_t parameters) {
  if (parameters < n) return {};
  return spatial_invalid(fmt::format("{} requires more observations than mean parameters ({} rows for {} parameters)",
                                     estimator, n, parameters));
}

// These adapters serve the type-erased evaluator. ctx must point to a LagContext here and to an
// ErrorContext below, matching the function passed to search_spatial_parameter.
SpatialResult<SpatialCandidate> sreg_eval_lag(const void* ctx, double p) {
  return lag_candidate(*static_cast<const LagContext*>(ctx), p);
}
SpatialResult<SpatialCandidate> sreg_eval_error(const void* ctx, double p) {
  return error_candidate(*static_cast<const ErrorContext*>(ctx), p);
}

}  // namespace

// Prepends a 1.0 column to every row, so coefficient 0 is the intercept. An empty feature row
// becomes [1.0].
Rows design_with_intercept(const Rows& x) {
  Rows d;
  d.reserve(x.size());
  for (const auto& row : x) {
    std::vector<double> r;
    r.reserve(row.size() + 1);
    r.push_back(1.0);
    r.insert(r.end(), row.begin(), row.end());
    d.push_back(std::move(r));
  }
  return d;
}

// Lag or Durbin maximum likelihood. The design is [1, X] or [1, X, WX], and the search picks rho.
// The coefficients then split into the intercept, k entries for X, and the remaining entries for
// WX.
SpatialResult<SpatialRegressionModel> fit_spatial_lag_model(Rows x, std::vector<double> y, const SpatialWeights& w,
                                                            bool durbin, const BackendSelection& selection) {
  const std::size_t n = y.size();
  OSTREL_TRY(auto wy, spatial_lag_vector(w, y, selection));
  Rows wx;
  if (durbin) {
    OSTREL_TRY(wx, spatial_lag_rows(w, x, selection));
  }
  Rows design = design_with_intercept(x);
  if (durbin)
    for (std::size_t i = 0; i < design.size() && i < wx.size(); ++i)
      design[i].insert(design[i].end(), wx[i].begin(), wx[i].end());
  const std::size_t width = design.empty() ? 0 : design.front().size();
  // width + 1 counts rho as a parameter alongside the design columns.
  OSTREL_TRY_VOID(sreg_observation_check(
      durbin ? "spatial Durbin maximum likelihood" : "spatial lag maximum likelihood", n, width + 1));
  OSTREL_TRY(const double bound, admissible_bound(w));
  const LagContext ctx{y, wy, design, w};
  OSTREL_TRY(auto best, search_spatial_parameter(&sreg_eval_lag, &ctx, bound, n));
  const std::size_t k = x.empty() ? 0 : x.front().size();
  SpatialEstimates est;
  est.kind = durbin ? SpatialModelKind::SpatialDurbin : SpatialModelKind::SpatialLag;
  est.intercept = best.coefficients[0];
  est.coefficients.assign(best.coefficients.begin() + 1, best.coefficients.begin() + 1 + static_cast<std::ptrdiff_t>(k));
  if (durbin) est.durbin_coefficients.assign(best.coefficients.begin() + 1 + static_cast<std::ptrdiff_t>(k), best.coefficients.end());
  est.rho = best.parameter;
  est.log_likelihood = best.log_likelihood;
  OSTREL_TRY(auto m, linear_scores(design, best.coefficients, selection));
  est.fitted_values.resize(n);
  // Fitted values add rho times the observed Wy to the design's scores, not the reduced-form
  // solution that prediction uses.
  for (std::size_t i = 0; i < n; ++i) est.fitted_values[i] = m[i] + best.parameter * wy[i];
  return assemble_spatial_model(std::move(est), y, w, selection);
}

// Spatial error maximum likelihood. Each trial lambda filters y into y - lambda Wy and the design
// into D - lambda WD, so WD is lagged once here, intercept column included.
SpatialResult<SpatialRegressionModel> fit_spatial_error_model(Rows x, std::vector<double> y, const SpatialWeights& w,
                                                              const BackendSelection& selection) {
  const std::size_t n = y.size();
  Rows design = design_with_intercept(x);
  const std::size_t width = design.empty() ? 0 : design.front().size();
  // Only the design width plus lambda is checked, and the check runs before any lagging.
  OSTREL_TRY_VOID(sreg_observation_check("spatial error maximum likelihood", n, width + 1));
  OSTREL_TRY(auto wy, spatial_lag_vector(w, y, selection));
  OSTREL_TRY(auto wd, spatial_lag_rows(w, design, selection));
  OSTREL_TRY(const double bound, admissible_bound(w));
  const ErrorContext ctx{y, wy, design, wd, w};
  OSTREL_TRY(auto best, search_spatial_parameter(&sreg_eval_error, &ctx, bound, n));
  SpatialEstimates est;
  est.kind = SpatialModelKind::SpatialError;
  est.intercept = best.coefficients[0];
  est.coefficients.assign(best.coefficients.begin() + 1, best.coefficients.end());
  est.lambda = best.parameter;
  est.log_likelihood = best.log_likelihood;
  OSTREL_TRY(auto m, linear_scores(design, best.coefficients, selection));
  std::vector<double> u(n);
  for (std::size_t i = 0; i < n; ++i) u[i] = y[i] - m[i];
  OSTREL_TRY(auto wu, spatial_lag_vector(w, u, selection));
  est.fitted_values.resize(n);
  // With u = y - Xb, fitted = y - (u - lambda Wu) = Xb + lambda Wu, so the residuals are the
  // filtered innovations.
  for (std::size_t i = 0; i < n; ++i) {
    const double e = u[i] - best.parameter * wu[i];
    est.fitted_values[i] = y[i] - e;
  }
  return assemble_spatial_model(std::move(est), y, w, selection);
}

// Two-stage least squares. The first stage regresses Wy on the instruments H = [1, X, WX]. The
// second regresses y on [1, X, fitted Wy], and its last coefficient is rho. For k = 2, the 2k + 1
// = 5 first-stage parameters need at least 6 rows.
SpatialResult<SpatialRegressionModel> fit_spatial_two_stage(Rows x, std::vector<double> y, const SpatialWeights& w,
                                                            const BackendSelection& selection) {
  const std::size_t n = y.size();
  const std::size_t k = x.empty() ? 0 : x.front().size();
  OSTREL_TRY(auto wy, spatial_lag_vector(w, y, selection));
  OSTREL_TRY(auto wx, spatial_lag_rows(w, x, selection));
  Rows h = design_with_intercept(x);
  for (std::size_t i = 0; i < h.size() && i < wx.size(); ++i) h[i].insert(h[i].end(), wx[i].begin(), wx[i].end());
  OSTREL_TRY_VOID(sreg_observation_check("spatial two-stage least-squares first stage", n, 2 * k + 1));
  OSTREL_TRY(auto pi, solve_least_squares(h, wy, selection));
  OSTREL_TRY(auto v, linear_scores(h, pi, selection));
  Rows z = design_with_intercept(x);
  for (std::size_t i = 0; i < z.size(); ++i) z[i].push_back(v[i]);
  OSTREL_TRY(auto d, solve_least_squares(z, y, selection));
  SpatialEstimates est;
  est.kind = SpatialModelKind::SpatialTwoStageLeastSquares;
  est.intercept = d[0];
  est.coefficients.assign(d.begin() + 1, d.begin() + 1 + static_cast<std::ptrdiff_t>(k));
  // d has k + 2 entries: the intercept, k slopes, then rho.
  const double rho = d[k + 1];
  OSTREL_TRY(const double bound, admissible_bound(w));
  // Rho is not searched inside the interval here, as it is in the likelihood fits, so it is
  // checked afterwards, and an estimate outside the interval fails the fit.
  OSTREL_TRY_VOID(check_admissible("rho", rho, bound));
  est.rho = rho;
  OSTREL_TRY(auto m, linear_scores_with_intercept(est.coefficients, x, selection, est.intercept));
  est.fitted_values.resize(n);
  // As in the lag fit, fitted values use the observed Wy.
  for (std::size_t i = 0; i < n; ++i) est.fitted_values[i] = m[i] + rho * wy[i];
  return assemble_spatial_model(std::move(est), y, w, selection);
}

// Resolves the backend once for CSR diffusion, affine and dense operations, using "cpu" when none
// is named. Inputs are then checked in this order: non-empty y, matching X rows, matching weight
// rows, weight validity, feature rows, finite y. Backend errors therefore come before input
// errors.
SpatialResult<SpatialRegressionModel> fit_spatial_regression(SpatialModelKind kind, Rows x, std::vector<double> y,
                                                             const SpatialWeights& w,
                                                             const std::optional<std::string>& backend) {
  using accelerator::AcceleratorOperation;
  static constexpr std::array kOperations{AcceleratorOperation::CsrDiffusion, AcceleratorOperation::Affine,
                                          AcceleratorOperation::Dense};
  auto selected = accelerator::select_backend_for_operations(backend ? std::string_view(*backend) : "cpu", kOperations);
  if (!selected) return std::unexpected(SpatialError::accelerator(selected.error().display()));
  const BackendSelection& selection = *selected;

  if (y.empty()) return spatial_invalid("y must contain at least one row");
  if (x.size() != y.size()) return spatial_invalid("X and y must contain the same number of rows");
  if (y.size() != w.n_rows()) return spatial_invalid("spatial weights row count must match X and y");
  OSTREL_TRY_VOID(validate_spatial_weights(w));
  OSTREL_TRY_VOID(validate_feature_rows(x, x.size(), y.size()));
  for (double v : y)
    if (!std::isfinite(v)) return spatial_invalid("y must contain only finite values");

  // No case replaces this initial error for Ols, so Ols returns it.
  SpatialResult<SpatialRegressionModel> model = spatial_invalid("an ordinary least-squares model is never fitted");
  switch (kind) {
    case SpatialModelKind::SpatialLag: model = fit_spatial_lag_model(std::move(x), std::move(y), w, false, selection); break;
    case SpatialModelKind::SpatialDurbin: model = fit_spatial_lag_model(std::move(x), std::move(y), w, true, selection); break;
    case SpatialModelKind::SpatialError: model = fit_spatial_error_model(std::move(x), std::move(y), w, selection); break;
    case SpatialModelKind::SpatialTwoStageLeastSquares: model = fit_spatial_two_stage(std::move(x), std::move(y), w, selection); break;
    case SpatialModelKind::Ols: break;
  }
  // Only a successful model is stamped with the selection, replacing the CPU default set in
  // assemble_spatial_model.
  if (model) model->backend = selection;
  return model;
}

// Solves (I - rho W) y = mean. Off the compute service this is a direct solve. On the service it
// is a fixed-point iteration y = mean + rho W y, using the service's CSR diffusion.
SpatialResult<std::vector<double>> solve_spatial_lag_system(std::vector<double> mean, const SpatialWeights& w,
                                                            const BackendSelection& selection, double rho) {
  const std::size_t n = w.n_rows();
  // Routing depends on the stored-weight count. The CPU branch checks only the length and leaves
  // rho to the solver.
  if (!routes_to_compute_service(selection, w.csr.indices.size())) {
    if (mean.size() != n) return spatial_invalid("spatial lag mean length must match spatial weights");
    return solve_identity_minus_scaled_weights(w, rho, std::move(mean));
  }
  OSTREL_TRY(const double b, admissible_bound(w));
  // The service path refuses rho outside (-b, b) before iterating; for b = 1, rho = 1 is refused.
  if (!std::isfinite(rho) || std::fabs(rho) >= b)
    return spatial_invalid(fmt::format("rho={} is outside the admissible interval (-{}, {})", plain_number(rho),
                                       plain_number(b), plain_number(b)));
  if (mean.size() != n) return spatial_invalid("spatial lag mean length must match spatial weights");
  OSTREL_TRY(auto csr, compute_csr_weights(w));
  std::vector<double> y = mean;
  std::vector<float> narrow(n);
  for (int r = 1; r <= 512; ++r) {
    // Each step narrows y to float for one diffusion step and widens the result back, so the
    // iterate is only as accurate as single precision allows.
    for (std::size_t i = 0; i < n; ++i) narrow[i] = static_cast<float>(y[i]);
    auto z = accelerator::csr_diffusion(selection, csr.indptr, csr.indices, csr.data, 1, narrow);
    if (!z) return std::unexpected(SpatialError::accelerator(z.error().display()));
    double change = 0.0, scale = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double next = mean[i] + rho * static_cast<double>((*z)[i]);
      const double d = std::fabs(next - y[i]);
      if (d > change) change = d;
      if (std::fabs(next) > scale) scale = std::fabs(next);
      y[i] = next;
    }
    // Stops when the largest change is at most 2e-6 times max(1, largest |y|). For values near
    // 1000 the tolerance is 0.002, and for values near 0.5 it is 2e-6.
    if (2e-6 * scale >= change) return y;
  }
  // After 512 steps without meeting the tolerance, the call fails instead of returning the last
  // iterate.
  return std::unexpected(
      SpatialError::accelerator(selection.selected + " spatial-lag fixed-point solve did not converge"));
}

// For prediction, the mean is intercept + X beta, plus WX theta for Durbin models. Models with rho
// then solve (I - rho W) y = mean. Models without rho, error and OLS alike, return the mean, so
// lambda plays no part.
SpatialResult<std::vector<double>> predict_spatial_regression(const SpatialRegressionModel& model, Rows x,
                                                              const SpatialWeights& w) {
  OSTREL_TRY_VOID(validate_spatial_weights(w));
  OSTREL_TRY_VOID(validate_feature_rows(x, x.size(), w.n_rows()));
  const std::size_t k = x.front().size();
  if (k != model.coefficients.size())
    return spatial_invalid(
        fmt::format("X has {} features, but model was fitted with {}", k, model.coefficients.size()));
  const BackendSelection& selection = model.backend;
  OSTREL_TRY(auto mean, linear_scores_with_intercept(model.coefficients, x, selection, model.intercept));
  if (!model.durbin_coefficients.empty()) {
    // The Durbin coefficients must match X's width one to one, and a mismatch marks the model as
    // inconsistent.
    if (model.durbin_coefficients.size() != k)
      return spatial_invalid("serialized spatial regression model has inconsistent dimensions");
    OSTREL_TRY(const auto wx, spatial_lag_block(w, x, selection));
    OSTREL_TRY(auto extra, linear_scores_with_intercept(model.durbin_coefficients, wx.view(), selection, 0.0));
    for (std::size_t i = 0; i < mean.size() && i < extra.size(); ++i) mean[i] += extra[i];
  }
  if (!model.rho) return mean;
  return solve_spatial_lag_system(std::move(mean), w, selection, *model.rho);
}

}  // namespace ostrel::spatial
