// The rows of an engine matrix as nested lists for the categorical encoder
// functions, which hand back plain lists rather than arrays.
#pragma once

#include <cstddef>
#include <vector>

namespace ostrel::py {

// The rows of a row-major matrix (rows(), cols(), values() with rows * cols
// entries), each an owned vector.
template <class Matrix>
std::vector<std::vector<double>> dense_matrix_to_rows(const Matrix& m) {
  const std::size_t rows = m.rows(), cols = m.cols();
  const auto values = m.values();
  std::vector<std::vector<double>> out(rows);
  for (std::size_t r = 0; r < rows; ++r) out[r].assign(values.begin() + r * cols, values.begin() + (r + 1) * cols);
  return out;
}

}  // namespace ostrel::py
