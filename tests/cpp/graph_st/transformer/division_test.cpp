// The spatial-shift graph division against its rules and brute force.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/rng.hpp"
#include "graph_st/transformer/division.hpp"

namespace ostrel::graph_st {
namespace {

using Rows = std::vector<std::vector<double>>;

// Runs the division with the row count as the observation count. A refusal is recorded as a test
// failure, and an empty vector comes back so the caller's comparison fails instead of reading a
// missing value.
std::vector<std::uint64_t> divide(const Rows& rows, std::uint64_t period, std::uint64_t experts) {
  auto r = spatial_shift_graph_division(rows, rows.size(), period, experts);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : std::vector<std::uint64_t>{};
}

// Fills t rows of n values from a SplitMix64 stream, so one seed always gives the same frame and
// every case can be reproduced.
Rows random_rows(std::size_t t, std::size_t n, std::uint64_t seed) {
  common::SplitMix64 rng(seed);
  Rows rows(t, std::vector<double>(n));
  for (auto& row : rows)
    for (double& v : row) v = rng.next_f64();
  return rows;
}

// tau-a from the pair definition.
double brute_tau(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  const std::size_t n = a.size();
  // Fewer than two entries have no pairs, so this returns 0 rather than dividing by zero.
  if (n < 2) return 0.0;
  std::int64_t c = 0, d = 0;
  for (std::size_t m = 0; m < n; ++m)
    for (std::size_t k = m + 1; k < n; ++k) ((a[m] < a[k]) == (b[m] < b[k]) ? c : d) += 1;
  return (static_cast<double>(c) - static_cast<double>(d)) / static_cast<double>(n * (n - 1) / 2);
}

TEST(SpatialShiftDivision, RefusalsAndSmallCases) {
  // Five observations with period 6 fall short of one full period, so the division must refuse.
  auto short_rows = spatial_shift_graph_division(random_rows(5, 3, 1), 5, 6, 2);
  ASSERT_FALSE(short_rows);
  EXPECT_EQ(short_rows.error().display(),
            "invalid graph temporal frame: spatial-shift graph division requires at least one complete period (6 "
            "observations)");
  EXPECT_EQ(spatial_shift_graph_division({}, 0, 0, 2).error().display(),
            "invalid graph temporal frame: graph division requires observations");

  const Rows rows = random_rows(12, 5, 2);
  // A period of 1 gives a single phase, labelled 0, however many experts are asked for.
  EXPECT_EQ(divide(rows, 1, 4), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(divide(rows, 6, 1), std::vector<std::uint64_t>(6, 0));
  EXPECT_EQ(divide(rows, 6, 6), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  // The expert count is capped at the period: 9 experts over 6 phases gives one group per phase,
  // the same as 6 experts.
  EXPECT_EQ(divide(rows, 6, 9), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  // One node: every tau is 0, so ties keep the earliest boundaries.
  EXPECT_EQ(divide(random_rows(7, 1, 3), 7, 3), (std::vector<std::uint64_t>{0, 1, 2, 2, 2, 2, 2}));
}

TEST(SpatialShiftDivision, KeepsIdenticalOrderingsTogether) {
  // Phases 0-2 rank the nodes one way, 3-5 the reverse way.
  Rows rows(6, std::vector<double>(4));
  // Each value is plus or minus i, plus a phase offset of 0.01 p that is too small to reorder
  // nodes. The rankings inside each half therefore agree (tau 1), and rankings across the halves
  // are reversed (tau -1).
  for (std::size_t p = 0; p < 6; ++p)
    for (std::size_t i = 0; i < 4; ++i)
      rows[p][i] = (p < 3 ? 1.0 : -1.0) * static_cast<double>(i) + 0.01 * static_cast<double>(p);
  EXPECT_EQ(divide(rows, 6, 2), (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 1}));
  const auto up = rank_positions(rows[0]), down = rank_positions(rows[5]);
  EXPECT_EQ(kendall_tau_of_ranks(up, up), 1.0);
  EXPECT_EQ(kendall_tau_of_ranks(up, down), -1.0);
  // Rank vectors of different lengths are expected to score 0.
  EXPECT_EQ(kendall_tau_of_ranks(up, std::vector<std::uint64_t>{0, 1}), 0.0);
}

TEST(SpatialShiftDivision, RanksFollowTheTotalOrderWithIndexTies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Negating the quiet NaN flips its sign bit. The expected ranks put -nan first, then -inf, -0.0,
  // 0.0, the two 1.0s in index order, and +nan last.
  const std::vector<double> values = {0.0, -0.0, nan, -nan, -INFINITY, 1.0, 1.0};
  EXPECT_EQ(rank_positions(values), (std::vector<std::uint64_t>{3, 2, 6, 0, 1, 4, 5}));
}

TEST(SpatialShiftDivision, TauMatchesBruteForceAndDivisionIsOptimal) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    // For example, seed 1 gives 3 nodes, period 4 and 2 experts, while seed 4 gives 6 nodes,
    // period 3 and 1 expert.
    const std::size_t n = 2 + seed % 5;
    const Rows rows = random_rows(17, n, seed);
    const std::uint64_t period = 3 + seed % 4, experts = 1 + seed % 4;
    std::vector<std::vector<std::uint64_t>> ranks;
    for (std::uint64_t p = 0; p < period; ++p) {
      // Sums start at -0.0, which leaves any addend unchanged, including -0.0. Phase p averages
      // rows p, p+period and so on: with 17 rows and period 4, phase 0 averages 5 rows and the
      // other phases average 4.
      std::vector<double> mean(n, -0.0);
      double count = 0;
      for (std::size_t t = p; t < rows.size(); t += period, count += 1)
        for (std::size_t i = 0; i < n; ++i) mean[i] += rows[t][i];
      for (double& v : mean) v /= count;
      ranks.push_back(rank_positions(mean));
    }
    // Every ordered pair of phases is compared exactly, a phase with itself included.
    for (std::size_t a = 0; a < period; ++a)
      for (std::size_t b = 0; b < period; ++b)
        ASSERT_EQ(kendall_tau_of_ranks(ranks[a], ranks[b]), brute_tau(ranks[a], ranks[b]));
    // A group scores the mean brute-force tau over its phase pairs, and a one-phase group has no
    // pairs and scores 0.
    const auto score = [&](std::size_t s, std::size_t e) {
      double sum = 0.0;
      std::size_t pairs = 0;
      for (std::size_t i = s; i < e; ++i)
        for (std::size_t k = i + 1; k < e; ++k, ++pairs) sum += brute_tau(ranks[i], ranks[k]);
      return pairs == 0 ? 0.0 : sum / static_cast<double>(pairs);
    };
    // Every division into exactly K groups, boundaries as a bit mask.
    const std::size_t k = std::min(period, experts);
    double best = -INFINITY;
    // Bit p-1 set means a boundary before phase p, and masks with k-1 set bits give exactly k
    // contiguous groups. For example, with period 4 and k 2, masks 1, 2 and 4 give {0|123},
    // {01|23} and {012|3}.
    for (std::uint64_t mask = 0; mask < (1ULL << (period - 1)); ++mask) {
      if (static_cast<std::size_t>(__builtin_popcountll(mask)) != k - 1) continue;
      double total = 0.0;
      std::size_t start = 0;
      for (std::size_t p = 1; p <= period; ++p)
        if (p == period || (mask >> (p - 1)) & 1) {
          total += score(start, p);
          start = p;
        }
      best = std::max(best, total);
    }
    // The returned labels are scored the same way, starting a new group wherever the label
    // changes.
    const auto groups = divide(rows, period, experts);
    double got = 0.0;
    std::size_t start = 0;
    for (std::size_t p = 1; p <= period; ++p)
      if (p == period || groups[p] != groups[p - 1]) {
        got += score(start, p);
        start = p;
      }
    EXPECT_NEAR(got, best, 1e-12) << seed;
    // The last phase must carry label k-1, in line with the small cases above, where labels count
    // up from 0 by one per group.
    EXPECT_EQ(groups.back(), k - 1);
  }
}

}  // namespace
}  // namespace ostrel::graph_st
