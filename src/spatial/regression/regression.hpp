// The spatial regressions: fit (lag, error, Durbin, two-stage least
// squares), diagnostics and effects, and prediction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "spatial/regression/model.hpp"
#include "spatial/regression/numerics.hpp"
#include "spatial/regression/weights.hpp"

namespace ostrel::spatial {

// Three parallel vectors; when stored in a model's diagnostics, validation requires each to hold
// one finite value per coefficient.
struct SpatialEffects {
  std::vector<double> direct;
  std::vector<double> indirect;
  std::vector<double> total;
};

SpatialResult<SpatialEffects> spatial_effects(const SpatialWeights& w, double rho, std::span<const double> beta,
                                              std::span<const double> theta, const BackendSelection& selection);
SpatialResult<double> residual_morans_i_of(std::span<const double> residuals, const SpatialWeights& w,
                                           const BackendSelection& selection);

// The raw result of a fit, passed to assemble_spatial_model, which builds the residuals, criteria,
// effects and the record.
struct SpatialEstimates {
  SpatialModelKind kind = SpatialModelKind::SpatialLag;
  std::vector<double> coefficients;
  // Empty except for a Durbin fit; a saved model requires length k when nonempty.
  std::vector<double> durbin_coefficients;
  // Set for the lag, Durbin and two-stage kinds; lambda for the error kind only, as the saved
  // model's checks require.
  std::optional<double> rho;
  std::optional<double> lambda;
  double intercept = 0.0;
  // Absent for two-stage least squares, whose saved record carries no likelihood criteria.
  std::optional<double> log_likelihood;
  std::vector<double> fitted_values;
};

// Residuals, criteria, effects, Moran's I and the record (with the CPU selection).
SpatialResult<SpatialRegressionModel> assemble_spatial_model(SpatialEstimates estimates, std::span<const double> y,
                                                             const SpatialWeights& w,
                                                             const BackendSelection& selection);

// Row i: 1.0 then row i of x.
Rows design_with_intercept(const Rows& x);

// Takes x and y by value, so the fit may consume them.
SpatialResult<SpatialRegressionModel> fit_spatial_lag_model(Rows x, std::vector<double> y, const SpatialWeights& w,
                                                            bool durbin, const BackendSelection& selection);
SpatialResult<SpatialRegressionModel> fit_spatial_error_model(Rows x, std::vector<double> y, const SpatialWeights& w,
                                                              const BackendSelection& selection);
SpatialResult<SpatialRegressionModel> fit_spatial_two_stage(Rows x, std::vector<double> y, const SpatialWeights& w,
                                                            const BackendSelection& selection);

// The one entry behind every regressor's fit; an absent backend means "cpu".
SpatialResult<SpatialRegressionModel> fit_spatial_regression(SpatialModelKind kind, Rows x, std::vector<double> y,
                                                             const SpatialWeights& w,
                                                             const std::optional<std::string>& backend);

SpatialResult<std::vector<double>> solve_spatial_lag_system(std::vector<double> mean, const SpatialWeights& w,
                                                            const BackendSelection& selection, double rho);
SpatialResult<std::vector<double>> predict_spatial_regression(const SpatialRegressionModel& model, Rows x,
                                                              const SpatialWeights& w);

}  // namespace ostrel::spatial
