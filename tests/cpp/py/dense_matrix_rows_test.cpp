// Dense-matrix rows for the categorical encoder functions.
#include "py/bindings/boosting/dense_matrix_rows.hpp"

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace {

// Exposes the rows(), cols() and values() surface that dense_matrix_to_rows reads; v holds the
// values row by row.
struct Matrix {
  std::size_t r, c;
  std::vector<double> v;
  std::size_t rows() const { return r; }
  std::size_t cols() const { return c; }
  std::span<const double> values() const { return v; }
};

}  // namespace

TEST(OutputRecords, DenseMatrixRows) {
  Matrix m{2, 3, {1, 2, 3, 4, 5, 6}};
  EXPECT_EQ(ostrel::py::dense_matrix_to_rows(m), (std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_TRUE(ostrel::py::dense_matrix_to_rows(Matrix{0, 4, {}}).empty());
  // With zero columns each row is still produced (empty), while zero rows gives no rows at all.
  EXPECT_EQ(ostrel::py::dense_matrix_to_rows(Matrix{2, 0, {}}).size(), 2u);
}
