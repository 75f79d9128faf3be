// Binning of large matrices: the split context's ids against binning each
// column alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "boosting/tree/builder/builder.hpp"
#include "boosting/tree/builder/candidates.hpp"

using namespace ostrel::boosting;

TEST(BinningTest, ContextIdsMatchColumnBinningOnLargeMatrices) {
  // Two groups of columns (10 > 8), enough rows for the radix sort: smooth
  // columns, one with few distinct values, one with long runs of ties and a
  // constant one. Each binned column's ids in the bin matrix and in its
  // column copy are those of binning the column alone, for one-byte and
  // two-byte ids.
  const std::size_t rows = 70'000, cols = 10;
  std::vector<double> values(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < cols; ++f) {
      double v = std::cos(static_cast<double>(r * (f + 3)) * 0.013) * static_cast<double>(f + 1);
      if (f == 2) v = static_cast<double>((r * 7) % 5);
      if (f == 4 && r % 9 != 0) v = -0.25;
      if (f == 6) v = 1.5;
      values[r * cols + f] = v;
    }
  }
  const DenseMatrix m = dense_matrix_from_parts(rows, cols, std::move(values)).value();
  for (std::uint64_t bins : {255u, 512u}) {
    const std::vector<SplitterKind> sp = {AxisHistogramSplitter{bins}};
    const SplitContext ctx = prepare_split_context(m, sp);
    EXPECT_EQ(ctx.histogram_feature_indices.size(), cols - 1);  // the constant column has no bins
    for (std::size_t f = 0; f < cols; ++f) {
      const auto alone = build_feature_bins(m, bins, f);
      ASSERT_EQ(alone.has_value(), ctx.feature_bins[f].has_value()) << f;
      if (!alone) continue;
      EXPECT_EQ(ctx.feature_bins[f]->edges, alone->edges) << f;
      EXPECT_EQ(ctx.feature_bins[f]->bin_count, alone->bin_count) << f;
      const auto slot = static_cast<std::size_t>(ctx.bin_slot[f]);
      for (std::size_t r = 0; r < rows; ++r) {
        const std::uint16_t want = bins <= 256 ? static_cast<std::uint8_t>(alone->bin_ids[r]) : alone->bin_ids[r];
        const std::uint16_t column = bins <= 256 ? ctx.bin_columns8[slot * rows + r] : ctx.bin_columns16[slot * rows + r];
        ASSERT_EQ(ctx.bin_id(r, f), want) << f << " " << r;
        ASSERT_EQ(column, want) << f << " " << r;
      }
    }
  }
}
