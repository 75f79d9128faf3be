// The linear pieces of the representation report: a least-squares fit with
// an intercept and a 1e-6 ridge on the coefficients, its Gauss-Jordan solve,
// and the mean squared prediction error of a coefficient vector. Feature
// rows are checked by the caller (non-empty, one width m >= 1, finite);
// coefficient vectors hold the intercept first, then one value per column.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "causal/error.hpp"

namespace ostrel::causal {

using FeatureRows = std::vector<std::vector<double>>;

// Normal equations on the CPU in f64, or through two dense-layer calls in f32
// when a non-CPU backend is selected and n * k * k reaches the device gate.
GeoCausalResult<std::vector<double>> ridge_fit(const FeatureRows& rows, std::span<const double> outcomes,
                                               std::span<const std::size_t> training,
                                               const accelerator::BackendSelection& selection);

// The normal equations A = U'U (k x k, row-major, k = m + 1) and b = U'y of
// the design rows U = (1, x) through the dense layer (f32 products, widened
// to f64), on `selection` as given. The accelerated half of ridge_fit,
// callable on any backend.
GeoCausalResult<std::pair<std::vector<double>, std::vector<double>>> dense_normal_equations(
    const FeatureRows& rows, std::span<const double> outcomes, std::span<const std::size_t> training,
    const accelerator::BackendSelection& selection);

// Solves the k x k system `a` (row-major, k = b.size()). Partial pivoting on
// the largest |A[r][c]| (first of equals); a pivot below 1e-12 skips its
// column. Never fails.
std::vector<double> causal_gauss_jordan_solve(std::vector<double> a, std::vector<double> b);

GeoCausalResult<double> prediction_mse(const FeatureRows& rows, std::span<const double> outcomes,
                                       std::span<const std::size_t> indices, std::span<const double> coefficients,
                                       const accelerator::BackendSelection& selection);

}  // namespace ostrel::causal
