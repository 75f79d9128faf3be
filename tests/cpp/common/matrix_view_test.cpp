/*
 * Checks MatrixView, a row-major view with a row stride over memory it does not own, and Matrix,
 * which owns one block and hands out such views. A 3 x 4 block padded to 5 values per row
 * exercises element and row access, row and column subranges and the contiguity flag. A dense span
 * covers flat access, writes through a mutable view and the one-way conversion to a read-only
 * view. Empty and zero-width views pin that rows without columns still count. The Matrix test
 * covers zero filling, row-major layout, equality by shape and values, and release.
 */
#include "common/matrix_view.hpp"
#include "common/matrix.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using ostrel::common::Matrix;
using ostrel::common::MatrixView;

// A 3 x 4 block whose rows are padded to 5 values: value = 10 * row + column.
std::vector<float> padded_block() {
  // The fill value -1 is left only in the padding slots at indices 4, 9 and 14, so a view that
  // read past its columns would see -1 instead of 10 * row + column.
  std::vector<float> v(15, -1.0f);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) v[r * 5 + c] = static_cast<float>(10 * r + c);
  return v;
}

TEST(MatrixView, RowsAndElementsFollowTheStride) {
  const auto block = padded_block();
  // The test pins the argument order as pointer, rows, columns, stride; a stride of 5 over 4
  // columns leaves gaps, so the view is not contiguous.
  const MatrixView<const float> m(block.data(), 3, 4, 5);
  EXPECT_EQ(m.rows(), 3u);
  EXPECT_EQ(m.columns(), 4u);
  EXPECT_EQ(m.stride(), 5u);
  EXPECT_FALSE(m.contiguous());
  for (std::size_t r = 0; r < 3; ++r) {
    ASSERT_EQ(m[r].size(), 4u);
    for (std::size_t c = 0; c < 4; ++c) {
      EXPECT_EQ(m(r, c), static_cast<float>(10 * r + c));
      // Row access and element access must reach the same address, so row r starts r * stride
      // values into the block.
      EXPECT_EQ(&m[r][c], &m(r, c));
    }
  }
}

TEST(MatrixView, SubviewsKeepTheStride) {
  const auto block = padded_block();
  const MatrixView<const float> m(block.data(), 3, 4, 5);

  // The second argument is a count, not an end: rows 1 and 2 remain, so tail(1, 3) is row 2,
  // column 3, which holds 23.
  const auto tail = m.row_range(1, 2);
  EXPECT_EQ(tail.rows(), 2u);
  EXPECT_EQ(tail(0, 0), 10.0f);
  EXPECT_EQ(tail(1, 3), 23.0f);

  // Columns 1 and 2 remain, but the stride stays 5, so middle(2, 0) lands on 2 * 5 + 1 = index 11,
  // which holds 21.
  const auto middle = m.column_range(1, 2);
  EXPECT_EQ(middle.columns(), 2u);
  EXPECT_EQ(middle.stride(), 5u);
  EXPECT_EQ(middle(2, 0), 21.0f);
  EXPECT_EQ(middle(2, 1), 22.0f);

  // A range that starts at the row count with zero rows is empty; a single row counts as
  // contiguous whatever the stride.
  EXPECT_TRUE(m.row_range(3, 0).empty());
  EXPECT_TRUE(m.row_range(2, 1).contiguous());  // one row has no gaps
}

TEST(MatrixView, DenseBlockIsContiguousAndFlat) {
  std::vector<double> v(6);
  std::iota(v.begin(), v.end(), 0.0);
  // Class template argument deduction from a span of double gives MatrixView<double>, and the
  // stride defaults to the 3 columns.
  const MatrixView m(std::span<double>(v), 2, 3);
  static_assert(std::is_same_v<decltype(m), const MatrixView<double>>);
  EXPECT_TRUE(m.contiguous());
  EXPECT_EQ(m.stride(), 3u);
  EXPECT_EQ(m.flat().data(), v.data());
  EXPECT_EQ(m.flat().size(), 6u);
  EXPECT_EQ(m(1, 2), 5.0);

  // Writes go through a mutable view; it converts to a read-only one.
  m(0, 1) = 42.0;
  // The view object is const, yet writing through it compiles and reaches v[1]: only the element
  // type makes a view read-only.
  EXPECT_EQ(v[1], 42.0);
  const MatrixView<const double> read = m;
  EXPECT_EQ(read(0, 1), 42.0);
  // Conversion works from mutable to read-only elements only, never back.
  static_assert(!std::is_convertible_v<MatrixView<const double>, MatrixView<double>>);
}

TEST(MatrixView, EmptyAndZeroWidthViews) {
  const MatrixView<const float> none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_TRUE(none.contiguous());
  EXPECT_TRUE(none.flat().empty());

  // Rows with no columns are still rows.
  const float anchor = 0.0f;
  // Zero columns with stride 0 still give four rows; the anchor only supplies a valid address.
  const MatrixView<const float> narrow(&anchor, 4, 0, 0);
  EXPECT_FALSE(narrow.empty());
  EXPECT_EQ(narrow.rows(), 4u);
  EXPECT_TRUE(narrow[3].empty());
  EXPECT_TRUE(narrow.flat().empty());
}

TEST(Matrix, OwnsOneRowMajorBlockAndHandsOutItsView) {
  // A new 2 x 3 matrix holds six values, all zero, as the loop below checks.
  Matrix<float> m(2, 3);
  EXPECT_EQ(m.flat().size(), 6u);
  for (const float v : m.flat()) EXPECT_EQ(v, 0.0f);
  m(1, 2) = 5.0f;
  m[0][1] = 2.0f;
  // Row-major layout: (0, 1) is index 1 and (1, 2) is 1 * 3 + 2 = index 5.
  EXPECT_EQ(m.data()[1], 2.0f);
  EXPECT_EQ(m.data()[5], 5.0f);
  // std::as_const selects the const overload of view(), which yields read-only elements.
  const MatrixView<const float> v = std::as_const(m).view();
  EXPECT_EQ(v.rows(), 2u);
  EXPECT_EQ(v.columns(), 3u);
  EXPECT_TRUE(v.contiguous());
  EXPECT_EQ(v(1, 2), 5.0f);
  // Equal shape and values compare equal; the same values in another shape do not.
  EXPECT_EQ(m, Matrix<float>(2, 3, std::vector<float>{0, 2, 0, 0, 0, 5}));
  EXPECT_NE(m, Matrix<float>(3, 2, std::vector<float>{0, 2, 0, 0, 0, 5}));
  // Rows without columns still count as rows.
  const Matrix<float> empty_rows(4, 0);
  EXPECT_EQ(empty_rows.rows(), 4u);
  EXPECT_FALSE(empty_rows.empty());
  EXPECT_TRUE(empty_rows[3].empty());
  // Releasing the block leaves an empty matrix behind.
  const std::vector<float> values = std::move(m).release();
  // The values come out in row-major order, and the matrix is left with no values and zero
  // columns.
  EXPECT_EQ(values, (std::vector<float>{0, 2, 0, 0, 0, 5}));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.columns(), 0u);
}

}  // namespace
