// Histogram sums and the binning sort: both are fixed by the data, whatever
// pool the work runs in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "boosting/tree/builder/builder.hpp"
#include "boosting/tree/builder/candidates.hpp"
#include "common/pool.hpp"

using namespace ostrel::boosting;

// Long columns take the bucketed radix sort; it must give the total order's
// sort bit for bit: spread-out and narrow ranges, one repeated value, signed
// zeros, infinities and NaNs, and a scratch buffer reused across columns.
TEST(HistogramSums, BinningSortMatchesTheTotalOrder) {
  const std::size_t n = 70000;
  std::vector<std::vector<double>> cases(5, std::vector<double>(n));
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double u = next();
    cases[0][i] = std::tan(3.1 * (u - 0.5)) * std::pow(10.0, static_cast<double>(i % 9) - 4.0);  // many exponents
    cases[1][i] = 1000.0 + u * 1e-9;                                                       // a narrow range
    cases[2][i] = 2.5;                                                                     // one value
    cases[3][i] = std::floor(u * 40.0) - 20.0;                                             // ties
    cases[4][i] = u - 0.5;
  }
  const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, -NAN, 5e-324, -5e-324};
  for (std::size_t i = 0; i < 8; ++i) cases[4][i * 997] = specials[i];
  // A longer, odd-length column after the shorter ones: the scratch buffer grows.
  cases.emplace_back(140'001);
  for (std::size_t i = 0; i < cases.back().size(); ++i)
    cases.back()[i] = std::sin(static_cast<double>(i) * 0.37) * static_cast<double>(i % 977);
  std::vector<std::uint64_t> scratch;
  for (auto& values : cases) {
    std::vector<double> expected = values;
    std::sort(expected.begin(), expected.end(), total_less);
    sort_total_order(values, scratch);
    ASSERT_EQ(values.size(), expected.size());
    EXPECT_EQ(std::memcmp(values.data(), expected.data(), values.size() * sizeof(double)), 0);
  }
}

// Sums of a list of rows must not depend on the pool the work runs in (the
// slots of a large list are shared among tasks there) nor on whether the
// caller vouches for unit weights; a list below one chunk adds its rows in
// list order, as the plain per-row loop does.
TEST(HistogramSums, IndependentOfPoolAndUnitWeightFlag) {
  const std::size_t n = 40000, cols = 12;
  std::vector<double> vals(n * cols), y(n), w(n), ones(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t f = 0; f < cols; ++f) vals[i * cols + f] = static_cast<double>((i * (7919 + 104 * f)) % 977) * 0.25;
    y[i] = std::sin(static_cast<double>(i)) * 3.0 + 0.1 * static_cast<double>(i % 7);
    w[i] = 0.5 + static_cast<double>(i % 5) * 0.3;
  }
  const DenseMatrix m = dense_matrix_from_parts(n, cols, vals).value();
  const std::vector<SplitterKind> sp = {AxisHistogramSplitter{255}};
  const SplitContext ctx = prepare_split_context(m, sp);
  ASSERT_TRUE(ctx.histogram_all_features);
  const std::size_t cells = 255 * cols;
  // Every other row of the first 60%: one list of 12,000 rows; and all rows (chunked).
  std::vector<RowIndex> sparse;
  for (std::size_t i = 0; i < n * 6 / 10; i += 2) sparse.push_back(static_cast<RowIndex>(i));
  std::vector<RowIndex> every(n);
  std::iota(every.begin(), every.end(), RowIndex{0});
  const std::vector<RowIndex>* lists[] = {&sparse, &every};
  for (const auto* rows : lists) {
    std::vector<std::vector<HistogramBin>> seen;
    for (std::size_t threads : {1, 3, 8}) {
      ostrel::common::ThreadPool pool(threads);
      for (int kind = 0; kind < 3; ++kind) {
        NodeHistogram h = ctx.new_histogram(cells);
        pool.run([&] {
          if (kind == 0) accumulate_histogram(ctx, *rows, y, w, h);
          if (kind == 1) accumulate_histogram(ctx, *rows, y, ones, h);
          if (kind == 2) accumulate_histogram(ctx, *rows, y, ones, h, true);
        });
        seen.emplace_back(h.cells().begin(), h.cells().end());
      }
    }
    for (std::size_t i = 3; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i % 3]) << i;
    EXPECT_EQ(seen[1], seen[2]);  // unit flag: the same sums as weights of 1.0
    if (rows == &sparse) {
      std::vector<HistogramBin> direct(cells);
      for (RowIndex r : sparse) {
        for (std::size_t f = 0; f < cols; ++f) direct[f * 255 + ctx.bin_id(r, f)].add_row(w[r], y[r]);
      }
      EXPECT_EQ(seen[0], direct);
    }
  }
}
