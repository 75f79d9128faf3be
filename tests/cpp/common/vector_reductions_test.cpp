/*
 * Checks the per-vector reductions and index-list helpers on edge cases: empty vectors, NaN
 * entries, negative zero, and reversed or out-of-range bounds.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/vector_reductions.hpp"

namespace ostrel::common {
namespace {

TEST(VectorReductions, MaxAbsAndMeanPerVector) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> rows{{-3, 2}, {}, {nan, -1}, {nan}};
  // NaN entries are skipped by the max-abs reduction, so {nan, -1} gives 1, and {nan} alone gives
  // 0, the same as the empty row.
  EXPECT_EQ(max_abs_per_vector(rows), (std::vector<double>{3, 0, 1, 0}));

  const std::vector<std::vector<double>> means_in{{1, 2, 3}, {}, {-0.0}};
  const auto means = mean_per_vector(means_in);
  ASSERT_EQ(means.size(), 3u);
  EXPECT_EQ(means[0], 2.0);
  EXPECT_TRUE(std::isnan(means[1]));
  EXPECT_TRUE(std::signbit(means[2]));  // the sum starts from -0.0
}

TEST(VectorReductions, IndexLists) {
  EXPECT_EQ(index_range(2, 5), (std::vector<std::size_t>{2, 3, 4}));
  EXPECT_TRUE(index_range(5, 5).empty());
  // A start past the end yields an empty list rather than wrapping, and an excluded index at or
  // past n leaves all n indices.
  EXPECT_TRUE(index_range(6, 5).empty());
  EXPECT_EQ(indices_except(4, 1), (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(indices_except(3, 7), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(indices_except(1, 0).empty());
}

}  // namespace
}  // namespace ostrel::common
