// Reductions of a list of vectors to one number per vector, and the small
// index lists the dense solvers start from.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ostrel::common {

// Largest |v| of each vector, NaN entries ignored; 0 for an empty vector or
// one of NaN only. Row scales of pivoting solvers.
std::vector<double> max_abs_per_vector(std::span<const std::vector<double>> vectors);

// Mean of each vector, summed in order from -0.0; NaN for an empty vector.
std::vector<double> mean_per_vector(std::span<const std::vector<double>> vectors);

// The same reduction over one vector.
double max_abs_of(std::span<const double> values);

// a, a + 1, ..., b - 1 (empty when b <= a).
std::vector<std::size_t> index_range(std::size_t a, std::size_t b);

// 0, ..., n - 1 without i, ascending (all of them when i >= n).
std::vector<std::size_t> indices_except(std::size_t n, std::size_t i);

}  // namespace ostrel::common
