// The numerical ground of the spatial regressions: products with W and the
// routing rule that sends large products to the compute service, the dense
// linear algebra (admissible bound, I - pW, solver, least squares) and the
// concentrated-likelihood search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/row_block.hpp"
#include "common/matrix.hpp"
#include "common/matrix_view.hpp"
#include "common/dense_solve.hpp"
#include "spatial/regression/error.hpp"
#include "spatial/regression/weights.hpp"

namespace ostrel::spatial {

using Rows = std::vector<std::vector<double>>;
using accelerator::BackendSelection;

// ---- products (routing: non-"cpu" selection and enough work) ----

SpatialResult<void> validate_feature_rows(const Rows& x, std::size_t count, std::size_t expected);
// W v.
SpatialResult<std::vector<double>> spatial_lag_vector(const SpatialWeights& w, std::span<const double> v,
                                                      const BackendSelection& selection);
// W X, one row per node.
SpatialResult<Rows> spatial_lag_rows(const SpatialWeights& w, const Rows& x, const BackendSelection& selection);
// W X written into one row-major block (the same values), for a product that
// only feeds a linear predictor.
SpatialResult<common::Matrix<double>> spatial_lag_block(const SpatialWeights& w, const Rows& x,
                                                        const BackendSelection& selection);
// sum_j row_j * b_j per row.
SpatialResult<std::vector<double>> linear_scores(const Rows& rows, std::span<const double> b,
                                                 const BackendSelection& selection);
// c + sum_j x_j * b_j per row.
SpatialResult<std::vector<double>> linear_scores_with_intercept(std::span<const double> b, const Rows& x,
                                                                const BackendSelection& selection, double c);
SpatialResult<std::vector<double>> linear_scores_with_intercept(std::span<const double> b,
                                                                common::MatrixView<const double> x,
                                                                const BackendSelection& selection, double c);

struct ComputeCsrWeights {
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<float> data;
};
SpatialResult<ComputeCsrWeights> compute_csr_weights(const SpatialWeights& w);

// Whether a product of `work` units runs on the compute service.
bool routes_to_compute_service(const BackendSelection& selection, std::uint64_t work);

// ---- dense matrices ----

// A square matrix in one row-major block. Allocated through
// allocate_square_matrix, which refuses a size this machine cannot hold.
using SquareMatrix = common::DenseMatrix;

// n x n zeros (`copies` matrices of that size are about to exist at once),
// or OutOfMemory naming n when that cannot be held.
SpatialResult<SquareMatrix> allocate_square_matrix(std::size_t n, std::size_t copies = 1);
// How many n x n matrices may exist at once within this machine's memory (at least 1).
std::size_t square_matrices_that_fit(std::size_t n);

SpatialResult<double> admissible_bound(const SpatialWeights& w);
SpatialResult<void> check_admissible(const char* name, double value, double bound);
SpatialResult<SquareMatrix> identity_minus_scaled_weights(const SpatialWeights& w, double p);

// Gauss-Jordan with partial pivoting (first row among equal magnitudes).
SpatialResult<std::vector<double>> solve_dense_system(SquareMatrix a, std::vector<double> v);
// The same from rows, with the shape check of the rows.
SpatialResult<std::vector<double>> solve_dense_system(Rows a, std::vector<double> v);

SpatialResult<std::vector<double>> least_squares_normal_equations(const Rows& r, std::span<const double> t);
SpatialResult<std::vector<double>> solve_least_squares(const Rows& r, std::span<const double> t,
                                                       const BackendSelection& selection);

// Solves (I - pW) y = mean by the same elimination as solve_dense_system,
// skipping the exact zeros that W's sparsity leaves.
SpatialResult<std::vector<double>> solve_identity_minus_scaled_weights(const SpatialWeights& w, double p,
                                                                       std::vector<double> mean);

// The inverse of a (Gauss-Jordan on [A | I], last row among equal magnitudes).
SpatialResult<SquareMatrix> invert_dense(SquareMatrix a);

// ---- likelihood search ----

struct SpatialCandidate {
  std::vector<double> coefficients;
  double parameter = 0.0;
  double log_likelihood = 0.0;
};

struct LagContext {
  std::span<const double> y;
  std::span<const double> wy;
  const Rows& design;
  const SpatialWeights& w;
};
struct ErrorContext {
  std::span<const double> y;
  std::span<const double> wy;
  const Rows& design;
  const Rows& lagged_design;  // W D, intercept column included
  const SpatialWeights& w;
};

SpatialResult<double> spatial_log_determinant(const SpatialWeights& w, double p);
SpatialResult<double> gaussian_log_likelihood(std::span<const double> innovations, double log_jacobian);
SpatialResult<SpatialCandidate> evaluate_spatial_candidate(const Rows& rows, std::span<const double> y_star,
                                                           const SpatialWeights& w, double p);
SpatialResult<SpatialCandidate> lag_candidate(const LagContext& ctx, double p);
SpatialResult<SpatialCandidate> error_candidate(const ErrorContext& ctx, double p);

// An evaluator of one trial value: the lag or the error candidate, bound to its context.
using CandidateEvaluator = SpatialResult<SpatialCandidate> (*)(const void* ctx, double p);
SpatialResult<SpatialCandidate> search_spatial_parameter(CandidateEvaluator evaluate, const void* ctx, double bound,
                                                         std::size_t n);

}  // namespace ostrel::spatial
