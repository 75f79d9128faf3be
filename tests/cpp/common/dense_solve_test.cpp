// The shared Gauss-Jordan solver: its answers, and each knob of the pivot
// policy (tie rule, the floors, the multiplier floor, skip or fail, interrupts, a leading
// block of a wider matrix, several right-hand sides).
#include "common/dense_solve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/interrupt.hpp"

namespace ostrel::common {
namespace {

struct Solved {
  SolveStatus status;
  std::vector<double> x;
};

Solved solve(std::vector<double> a, std::vector<double> b, const PivotPolicy& policy, std::size_t count = 1) {
  const std::size_t n = b.size() / count;
  const SolveStatus status = gauss_jordan(a, n, n, b, count, policy);
  return {status, std::move(b)};
}

TEST(DenseSolve, TieRuleDecidesThePivotRowAndSoTheRounding) {
  // Column 0 ties at magnitude 1. Pivoting on row 0 gives x0 = 1 - 2 * 0.4,
  // on row 1 x0 = -1 + 3 * 0.4; the two round differently.
  const std::vector<double> a{1, 2, -1, 3}, b{1, 1};
  const auto first = solve(a, b, {.tie = PivotTie::first});
  const auto last = solve(a, b, {.tie = PivotTie::last});
  ASSERT_EQ(first.status, SolveStatus::solved);
  ASSERT_EQ(last.status, SolveStatus::solved);
  EXPECT_EQ(first.x, (std::vector<double>{1.0 - 2.0 * (2.0 / 5.0), 2.0 / 5.0}));
  EXPECT_EQ(last.x, (std::vector<double>{-1.0 - (-3.0) * (2.0 / 5.0), 2.0 / 5.0}));
  EXPECT_NE(first.x[0], last.x[0]);
}

TEST(DenseSolve, FloorsDecideSingularity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double pivot;
    PivotFloor floor;
    SolveStatus want;
  };
  const Case cases[] = {
      {1e-12, PivotFloor::below, SolveStatus::solved},
      {1e-12, PivotFloor::at_or_below, SolveStatus::singular},
      {1e-12, PivotFloor::not_above, SolveStatus::singular},
      {0.9e-12, PivotFloor::below, SolveStatus::singular},
      {1.1e-12, PivotFloor::not_above, SolveStatus::solved},
      {nan, PivotFloor::below, SolveStatus::solved},
      {nan, PivotFloor::at_or_below, SolveStatus::solved},
      {nan, PivotFloor::not_above, SolveStatus::singular},
      {1e-12, PivotFloor::not_at_least, SolveStatus::solved},
      {0.9e-12, PivotFloor::not_at_least, SolveStatus::singular},
      {nan, PivotFloor::not_at_least, SolveStatus::singular},
  };
  for (const Case& c : cases) {
    const auto r = solve({c.pivot}, {2.0}, {.floor = c.floor});
    EXPECT_EQ(r.status, c.want) << c.pivot << " floor " << static_cast<int>(c.floor);
  }
}

TEST(DenseSolve, MultiplierFloorDecidesWhichRowsAreLeftAlone) {
  // Row 1's entry under the pivot is the multiplier: an eliminated row ends
  // with an exact zero there, a row left alone keeps it.
  struct Case {
    double m;
    PivotFloor floor;
    double threshold;
    bool left_alone;
  };
  const Case cases[] = {
      {1e-300, PivotFloor::at_or_below, 0.0, false},  // the default: only exact zeros
      {0.9e-12, PivotFloor::below, 1e-12, true},      {1e-12, PivotFloor::below, 1e-12, false},
      {1e-12, PivotFloor::not_above, 1e-12, true},    {1.1e-12, PivotFloor::not_above, 1e-12, false},
      {0.9e-12, PivotFloor::not_at_least, 1e-12, true}, {1e-12, PivotFloor::not_at_least, 1e-12, false},
  };
  for (const Case& c : cases) {
    std::vector<double> a{1, 0.5, c.m, 1}, b{1, 2};
    const PivotPolicy policy{.multiplier_floor = c.floor, .multiplier_threshold = c.threshold};
    ASSERT_EQ(gauss_jordan(a, 2, 2, b, 1, policy), SolveStatus::solved);
    EXPECT_EQ(a[2], c.left_alone ? c.m : 0.0) << c.m << " floor " << static_cast<int>(c.floor);
  }
}

TEST(DenseSolve, SingularColumnIsSkippedOrFails) {
  // The second column vanishes once the first is eliminated.
  const std::vector<double> a{1, 2, 0, 2, 4, 0, 0, 0, 4}, b{1, 2, 8};
  EXPECT_EQ(solve(a, b, {.on_singular = OnSingular::fail}).status, SolveStatus::singular);
  const auto skipped = solve(a, b, {.on_singular = OnSingular::skip_column});
  ASSERT_EQ(skipped.status, SolveStatus::solved);
  // Row 1 pivots column 0 (x0 = 2 / 2), the skipped column keeps the
  // eliminated residue 1 - 1 = 0, and column 2 solves to 8 / 4.
  EXPECT_EQ(skipped.x, (std::vector<double>{1.0, 0.0, 2.0}));
}

TEST(DenseSolve, LeadingBlockOfAWiderMatrixAndSeveralRightHandSides) {
  // A 2 x 2 system in the top-left of rows of stride 3; the third column is
  // padding the solver must not touch.
  std::vector<double> a{4, 1, 99, 2, 3, 99};
  std::vector<double> rhs{1, 0, 0, 1};  // the identity: the result is the inverse
  ASSERT_EQ(gauss_jordan(a, 2, 3, rhs, 2, {}), SolveStatus::solved);
  EXPECT_EQ(a[2], 99.0);
  EXPECT_EQ(a[5], 99.0);
  const double inv[] = {0.3, -0.1, -0.2, 0.4};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(rhs[i], inv[i], 1e-15);
}

TEST(DenseSolve, EveryColumnOfALargeSolveIsItsOwnSolve) {
  // Large enough for the rows to be spread over the pool.
  const std::size_t n = 200, r = 3;
  std::vector<double> a(n * n), rhs(n * r);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) a[i * n + j] = static_cast<double>((i * 7919 + j * 104729) % 1009) / 3.0;
    a[i * n + i] += 1000.0;
    for (std::size_t c = 0; c < r; ++c) rhs[i * r + c] = std::cos(static_cast<double>(i + 31 * c));
  }
  auto many_a = a;
  auto many = rhs;
  ASSERT_EQ(gauss_jordan(many_a, n, n, many, r, {}), SolveStatus::solved);
  for (std::size_t c = 0; c < r; ++c) {
    auto one_a = a;
    std::vector<double> one(n);
    for (std::size_t i = 0; i < n; ++i) one[i] = rhs[i * r + c];
    ASSERT_EQ(gauss_jordan(one_a, n, n, one, 1, {}), SolveStatus::solved);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(many[i * r + c], one[i]) << i << ", " << c;
  }
}

TEST(DenseSolve, ProfileBoundedSolveMatchesTheDenseSolveBitForBit) {
  // A band of half-width 2 with a far corner entry (row 0 reaches column 29)
  // and a weak diagonal, so rows are exchanged and fill-in spreads.
  const std::size_t n = 30;
  std::vector<double> a(n * n, 0.0), b(n);
  DenseProfile profile{std::vector<std::size_t>(n), std::vector<std::size_t>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i >= 2 ? i - 2 : 0; j <= std::min(n - 1, i + 2); ++j)
      a[i * n + j] = i == j ? 0.1 : 1.0 / static_cast<double>(i + 2 * j + 3);
    b[i] = 1.0 + static_cast<double>(i % 4) / 3.0;
  }
  a[n - 1] = 0.7;
  for (std::size_t i = 0; i < n; ++i) {
    profile.last_col[i] = i == 0 ? n - 1 : std::min(n - 1, i + 2);
    profile.last_row[i] = i == n - 1 ? n - 1 : std::min(n - 1, i + 2);
  }
  const PivotPolicy policy{.floor = PivotFloor::not_above};
  auto dense_a = a;
  auto dense = b;
  ASSERT_EQ(gauss_jordan(dense_a, n, n, dense, 1, policy), SolveStatus::solved);
  auto banded = b;
  ASSERT_EQ(gauss_jordan(a, n, n, banded, 1, policy, &profile), SolveStatus::solved);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(banded[i], dense[i]) << i;
}

TEST(DenseSolve, PendingInterruptStopsOnlyAnInterruptibleSolve) {
  set_interrupt_hook([]() noexcept { return true; });
  EXPECT_EQ(solve({2.0}, {4.0}, {.interruptible = true}).status, SolveStatus::interrupted);
  EXPECT_EQ(solve({2.0}, {4.0}, {}).status, SolveStatus::solved);
  set_interrupt_hook(nullptr);
}

}  // namespace
}  // namespace ostrel::common
