// Weighted ridge least squares for the panel trend: the normal equations
// (X^T W X + lambda I) c = X^T W y, with the Gram products on the CPU in
// 64-bit floats or, for any other selected backend, on the compute
// service's dense operation in 32-bit floats; the solve is always 64-bit.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

// Rows of X are given flat: `rows` x p values, row-major. Weights below 0
// count as 0. An empty X gives the empty list; a singular system gives p
// zeros; only a refusal of the compute service or Ctrl-C fails.
NeuralResult<std::vector<double>> solve_weighted_ridge(double lambda, std::span<const double> x, std::size_t p,
                                                       std::span<const double> y, std::span<const double> w,
                                                       const accelerator::BackendSelection& selection);

// Gauss-Jordan elimination with partial pivoting (on equal magnitudes the
// later row wins); nothing when a pivot is below 1e-12 in magnitude.
// Interrupted on Ctrl-C between pivots.
NeuralResult<std::optional<std::vector<double>>> solve_linear_system(std::vector<std::vector<double>> a,
                                                                    std::vector<double> b);

// Rows [first, end) of the flat X (p per row), each value converted to f32
// and multiplied in f32 by the f32 sqrt(max(w, 0)) of its row.
std::vector<std::vector<float>> weighted_rows_f32(std::span<const double> x, std::size_t p,
                                                  std::span<const double> w, std::size_t first, std::size_t end);

}  // namespace ostrel::neural
