// Row matrices reach the operations as views of the caller's block: a block
// whose rows are padded, or a range of its rows, must read exactly as the
// same rows packed one after another.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator_test_util.hpp"

namespace {

using Rows = std::vector<std::vector<float>>;

// rows x cols values, each row followed by `pad` NaNs that no operation may read.
template <class T>
std::vector<T> padded(const std::vector<T>& packed, std::size_t rows, std::size_t cols, std::size_t pad) {
  std::vector<T> out(rows * (cols + pad), std::numeric_limits<T>::quiet_NaN());
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) out[r * (cols + pad) + c] = packed[r * cols + c];
  return out;
}

TEST(MatrixOperands, PaddedRowsReadLikePackedRows) {
  constexpr std::size_t rows = 5, cols = 3, pad = 2;
  std::vector<float> x(rows * cols);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.37f * static_cast<float>(i % 7) - 1.1f;
  const std::vector<float> xp = padded(x, rows, cols, pad);
  const acc::MatrixView<const float> packed(x.data(), rows, cols);
  const acc::MatrixView<const float> strided(xp.data(), rows, cols, cols + pad);

  const F32 w{0.5f, -1, 2, 0.25f, 1.5f, -0.75f}, b{0.1f, -0.2f};
  EXPECT_EQ(*acc::dense_layer(kCpu, strided, w, b), *acc::dense_layer(kCpu, packed, w, b));

  std::vector<double> xd(x.begin(), x.end());
  const std::vector<double> xdp = padded(xd, rows, cols, pad);
  const std::vector<double> means{0.1, 0.2, -0.3}, weights{1, -2, 0.5}, intercepts(rows, 0.25);
  EXPECT_EQ(
      *acc::affine_scores(kCpu, acc::MatrixView<const double>(xdp.data(), rows, cols, cols + pad), means, weights,
                          intercepts),
      *acc::affine_scores(kCpu, acc::MatrixView<const double>(xd.data(), rows, cols), means, weights, intercepts));

  const std::vector<acc::RowPair> pairs{{0, 4}, {3, 1}, {2, 2}};
  EXPECT_EQ(*acc::pair_sigmoid_scores(kCpu, strided, pairs), *acc::pair_sigmoid_scores(kCpu, packed, pairs));

  // A range of rows is those rows alone.
  const auto tail = strided.row_range(2, 3);
  EXPECT_EQ(*acc::pairwise_squared_distances(kCpu, tail, strided),
            *acc::pairwise_squared_distances(kCpu, acc::MatrixView<const float>(x.data() + 2 * cols, 3, cols), packed));

  const F32 targets{1, -1, 0.5f, 0, 2};
  F32 on_strided(2 * cols + 2 * 2 + 1, 0.1f), on_packed = on_strided;
  ASSERT_TRUE(acc::train_tanh_mlp(kCpu, strided, targets, 2, 3, 0.05f, on_strided).has_value());
  ASSERT_TRUE(acc::train_tanh_mlp(kCpu, packed, targets, 2, 3, 0.05f, on_packed).has_value());
  EXPECT_EQ(on_strided, on_packed);
}

TEST(MatrixOperands, RowBlocksOfListsKeepTheOperationsAnswers) {
  // Narrowed to f32 by rounding to nearest.
  const std::vector<std::vector<double>> wide{{0.1, 1e-50}, {-2.5, 3.0}};
  const auto narrow = acc::row_block<float>(std::span<const std::vector<double>>(wide));
  EXPECT_EQ(narrow.rows(), 2u);
  EXPECT_EQ(narrow.columns(), 2u);
  EXPECT_EQ(F32(narrow.flat().begin(), narrow.flat().end()), (F32{0.1f, 0.0f, -2.5f, 3.0f}));

  // Ragged rows answer as the operation answers a ragged matrix: refused
  // where it checks the rows, accepted where it does not look at them.
  const Rows ragged{{1, 2}, {3}, {4, 5}};
  const auto block = acc::row_block(ragged);
  EXPECT_EQ(block.rows(), 3u);
  EXPECT_EQ(block.columns(), 2u);
  EXPECT_TRUE(std::isnan(block(1, 0)));
  EXPECT_EQ(acc::dense_layer(kCpu, block.view(), F32{1, 1}, F32{0}).error().display(),
            "dense layer inputs must be finite and rectangular");
  EXPECT_EQ(acc::pairwise_squared_distances(kCpu, block.view(), block.view()).error().display(),
            "pairwise-distance inputs must be finite rectangular matrices with matching nonzero widths");
  EXPECT_TRUE(acc::pair_sigmoid_scores(kCpu, block.view(), {}).has_value());
  EXPECT_EQ(acc::pairwise_squared_distances(kCpu, block.view(), {})->rows(), 3u);

  // A zero-width first row leaves nothing to mark; the width checks come first.
  const auto empty_first = acc::row_block(Rows{{}, {1}});
  EXPECT_EQ(empty_first.columns(), 0u);
  EXPECT_EQ(acc::dense_layer(kCpu, empty_first.view(), F32{}, F32{0}).error().display(),
            "dense layer features and biases must be non-empty");
}

}  // namespace
