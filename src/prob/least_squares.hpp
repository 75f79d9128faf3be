// The two linear models of the conditional flow head share these: a linear
// model with an intercept fitted by ridge-stabilised normal equations, and
// its evaluation on rows. Weights are (intercept, one coefficient per
// column). Both hand their bulk arithmetic to the compute service when the
// selection names a backend other than "cpu" and the work reaches 16384
// units (n (d + 1)^2 for the fit, n d for the predictor); the service works
// in 32-bit floats, so the two paths differ in rounding.
#pragma once

#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/matrix_view.hpp"
#include "prob/checks.hpp"

namespace ostrel::prob {

// Ridge 1e-6 on every coefficient's diagonal entry, none on the intercept's.
// Uses the rows below min(rows, targets); the width is the first row's.
ProbResult<std::vector<double>> flow_least_squares_weights(std::span<const std::vector<double>> rows,
                                                           std::span<const double> targets,
                                                           const accelerator::BackendSelection& selection);

// w[0] + sum_j x[j] w[j + 1] per row, through the compute service's affine
// scores (its CPU backend below the gate).
ProbResult<std::vector<double>> flow_linear_predict(std::span<const std::vector<double>> rows,
                                                    std::span<const double> weights,
                                                    const accelerator::BackendSelection& selection);
// The same over rows already in one block: every row is the block's width,
// so only that width is checked against the weights.
ProbResult<std::vector<double>> flow_linear_predict(common::MatrixView<const double> rows,
                                                    std::span<const double> weights,
                                                    const accelerator::BackendSelection& selection);

// Solves the m x m system `a` (row-major) with right-hand side `c` in place
// and returns c as the solution. Never fails: a column whose pivot is below
// 1e-12 in magnitude is skipped (neither normalised nor eliminated), so a
// singular system leaves that unknown at whatever c holds then.
std::vector<double> gauss_jordan_solve(std::vector<double> a, std::vector<double> c);

namespace detail {
// The augmented normal equations (A | c) as one dense call on `selection`,
// in 32-bit floats, widened: A row-major m x m, then c. Exposed so that the
// device arithmetic can be checked on the CPU backend.
ProbResult<std::pair<std::vector<double>, std::vector<double>>> service_normal_equations(
    std::span<const std::vector<double>> rows, std::span<const double> targets, std::size_t width,
    const accelerator::BackendSelection& selection);
}  // namespace detail

}  // namespace ostrel::prob
