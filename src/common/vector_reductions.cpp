/*
 * Reduces each vector of a list to one number (largest magnitude or mean) and builds ascending
 * index lists; each function works on its inputs alone.
 */
#include "common/vector_reductions.hpp"

#include <cmath>

namespace ostrel::common {

double max_abs_of(std::span<const double> values) {
  // Starting from 0 makes an empty span return 0 and keeps the result nonnegative.
  double best = 0.0;
  // A NaN never compares greater, so it never replaces the running value.
  for (const double v : values) {
    const double a = std::fabs(v);
    if (a > best) best = a;
  }
  return best;
}

std::vector<double> max_abs_per_vector(std::span<const std::vector<double>> vectors) {
  std::vector<double> out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) out.push_back(max_abs_of(v));
  return out;
}

std::vector<double> mean_per_vector(std::span<const std::vector<double>> vectors) {
  std::vector<double> out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) {
    // Starting from -0.0 keeps a vector of negative zeros at -0.0 (0.0 + -0.0 would give 0.0); an
    // empty vector divides -0.0 by 0 and yields NaN.
    double sum = -0.0;
    for (const double x : v) sum += x;
    out.push_back(sum / static_cast<double>(v.size()));
  }
  return out;
}

std::vector<std::size_t> index_range(std::size_t a, std::size_t b) {
  std::vector<std::size_t> out;
  // Returning early keeps b - a from wrapping around in the reserve below.
  if (b <= a) return out;
  out.reserve(b - a);
  for (std::size_t i = a; i < b; ++i) out.push_back(i);
  return out;
}

std::vector<std::size_t> indices_except(std::size_t n, std::size_t i) {
  std::vector<std::size_t> out;
  // Example: n = 4, i = 1 reserves 3 and gives 0, 2, 3.
  out.reserve(i < n ? n - 1 : n);
  for (std::size_t k = 0; k < n; ++k)
    if (k != i) out.push_back(k);
  return out;
}

}  // namespace ostrel::common
