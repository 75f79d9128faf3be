/*
 * Tests the spatial module's dense linear algebra: solving systems, the log-determinant and
 * inverse of I − ρW, admissibility bounds for ρ, least squares through normal equations, and
 * refusal of impossible allocations. Plain reference loops for Gauss-Jordan solving, forward
 * elimination and augmented inversion are kept in this file, and same_bits compares the library's
 * results against them bit for bit. Test matrices come from rook lattices, a seeded irregular
 * weight generator, a block-structured pattern and a random dense integer matrix. A process-wide
 * interrupt hook counts how often the log-determinant checks for Ctrl-C.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/interrupt.hpp"

#include "regression_test_util.hpp"

namespace sp = ostrel::spatial;

namespace {

using D = std::vector<double>;
// The spacing of doubles at 1.0 (2^-52), used to scale the singularity threshold.
const double kEps = 2.220446049250313e-16;

// The textbook loops, kept literally, to pin the fast eliminations to them
// bit for bit.
D textbook_solve(sp::Rows a, D v) {
  const std::size_t n = v.size();
  double m = 0;
  for (auto& r : a)
    for (double x : r) m = std::max(m, std::fabs(x));
  const double t = n * (std::max(m, 1.0) * kEps) * 64;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    if (std::fabs(a[p][c]) <= t) return {};
    std::swap(a[c], a[p]);
    std::swap(v[c], v[p]);
    const double k = a[c][c];
    // k / k and q - 1·q are written as arithmetic, not as the constants 1 and 0, so the eliminated
    // entries hold exactly what those operations produce.
    a[c][c] = k / k;
    for (std::size_t j = c + 1; j < n; ++j) a[c][j] /= k;
    v[c] /= k;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double q = a[r][c];
      // Rows with a zero multiplier are left untouched.
      if (q == 0) continue;
      a[r][c] = q - a[c][c] * q;
      for (std::size_t j = c + 1; j < n; ++j) a[r][j] -= a[c][j] * q;
      v[r] -= q * v[c];
    }
  }
  return v;
}

// Forward elimination only. The result is the sum of log |pivot|, so the sign of the determinant
// is dropped. The `>=` moves to the lower row among ties, and a tiny pivot gives NaN.
double textbook_log_det(sp::Rows a) {
  const std::size_t n = a.size();
  double m = 0;
  for (auto& r : a)
    for (double x : r) m = std::max(m, std::fabs(x));
  const double t = n * (std::max(m, 1.0) * kEps) * 64;
  double l = 0;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) >= std::fabs(a[p][c])) p = r;
    if (std::fabs(a[p][c]) <= t) return NAN;
    std::swap(a[c], a[p]);
    l += std::log(std::fabs(a[c][c]));
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (std::size_t j = c + 1; j < n; ++j) a[r][j] -= a[c][j] * f;
    }
  }
  return l;
}

// Gauss-Jordan on [A | I] (the last row among equal pivot magnitudes).
sp::Rows textbook_inverse(sp::Rows a) {
  const std::size_t n = a.size();
  double m = 0;
  for (auto& r : a)
    for (double x : r) m = std::max(m, std::fabs(x));
  const double t = std::max(m, 1.0) * kEps * static_cast<double>(std::max<std::size_t>(n, 1)) * 64;
  for (std::size_t i = 0; i < n; ++i) {
    a[i].resize(2 * n, 0.0);
    a[i][n + i] = 1.0;
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) >= std::fabs(a[p][c])) p = r;
    if (std::fabs(a[p][c]) <= t) return {};
    std::swap(a[c], a[p]);
    const double k = a[c][c];
    for (std::size_t j = 0; j < 2 * n; ++j) a[c][j] /= k;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double q = a[r][c];
      for (std::size_t j = 0; j < 2 * n; ++j) a[r][j] -= q * a[c][j];
    }
  }
  // Drops the left half, which is now the identity, and leaves A⁻¹.
  for (auto& r : a) r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
  return a;
}

// Copies a row-major SquareMatrix into nested rows for the textbook loops.
sp::Rows dense_rows(const sp::SquareMatrix& m) {
  sp::Rows r(m.n);
  for (std::size_t i = 0; i < m.n; ++i) r[i].assign(m.row(i), m.row(i) + m.n);
  return r;
}

// Equal bit patterns, or both zeros, so +0 and -0 count as the same value.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a == 0 && b == 0); }

// Weights with an irregular pattern: a lattice plus some long links.
sp::SpatialWeights irregular_weights(std::size_t n) {
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  sreg_test::Draws d{42};
  for (std::size_t i = 0; i < n; ++i)
    for (int e = 0; e < 3; ++e) {
      std::size_t j = static_cast<std::size_t>(d.uniform() * n) % n;
      if (j == i) continue;
      rows.push_back(i);
      cols.push_back(j);
      vals.push_back(0.5 + d.uniform());
    }
  return *sp::new_spatial_weights(n, n, rows, cols, vals, true);
}

TEST(SpatialDense, SolverCases) {
  // [[0,1],[1,0]] swaps the components, so the right side [2,3] gives x = [3,2].
  EXPECT_EQ(*sp::solve_dense_system(sp::Rows{{0, 1}, {1, 0}}, D{2, 3}), (D{3, 2}));
  // The second row is twice the first, so the matrix has rank 1.
  EXPECT_EQ(sp::solve_dense_system(sp::Rows{{1, 2}, {2, 4}}, D{1, 2}).error().display(),
            "linear system is singular or ill-conditioned");
  const std::string shape = "linear system must be a finite non-empty square matrix";
  // An empty matrix, a non-square shape, and NaN in either the matrix or the right side all give
  // the same shape message.
  EXPECT_EQ(sp::solve_dense_system(sp::Rows{}, D{}).error().display(), shape);
  EXPECT_EQ(sp::solve_dense_system(sp::Rows{{1, 2, 3}, {4, 5, 6}}, D{1, 2}).error().display(), shape);
  EXPECT_EQ(sp::solve_dense_system(sp::Rows{{1, NAN}, {0, 1}}, D{1, 2}).error().display(), shape);
  EXPECT_EQ(sp::solve_dense_system(sp::Rows{{1, 0}, {0, 1}}, D{1, NAN}).error().display(), shape);
}

TEST(SpatialDense, BoundAndAdmissibility) {
  auto w = *sp::new_spatial_weights(3, 3, {0, 0, 1}, {1, 2, 0}, {1.0, 1.0, 0.5}, false);
  // The interval is open: ρ = 0.5 on the bound is refused, and 0.4999 just inside is accepted.
  EXPECT_EQ(*sp::admissible_bound(w), 0.5);
  EXPECT_EQ(sp::identity_minus_scaled_weights(w, 0.5).error().display(),
            "spatial parameter=0.5 is outside the admissible interval (-0.5, 0.5)");
  EXPECT_TRUE(sp::identity_minus_scaled_weights(w, 0.4999));
  auto empty = *sp::new_spatial_weights(3, 3, {}, {}, {}, true);
  EXPECT_EQ(sp::admissible_bound(empty).error().display(),
            "a spatial dependence model requires at least one positive spatial weight");
  EXPECT_EQ(sp::check_admissible("rho", 1.2, 1.0).error().display(), "rho=1.2 is outside the admissible interval (-1, 1)");
  // Parameters are printed in positional notation with no exponent, however small they are.
  EXPECT_EQ(sp::check_admissible("rho", 1e-8, 1e-9).error().display(),
            "rho=0.00000001 is outside the admissible interval (-0.000000001, 0.000000001)");
}

// Each case checks that the log-determinant, the sparse solve and the dense solve agree bit for
// bit with the textbook loops. ρ = 0.998 on a lattice makes a nearly singular system.
TEST(SpatialDense, FastEliminationsMatchTheTextbookBitForBit) {
  struct Case {
    sp::SpatialWeights w;
    double p;
  };
  const Case cases[] = {{sreg_test::rook_lattice(9), 0.7},  {sreg_test::rook_lattice(9), -0.95},
                        {irregular_weights(60), 0.4},        {irregular_weights(60), -0.9},
                        {sreg_test::rook_lattice(12), 0.998}};
  for (const auto& c : cases) {
    auto a = *sp::identity_minus_scaled_weights(c.w, c.p);
    auto rows = dense_rows(a);
    const double l = *sp::spatial_log_determinant(c.w, c.p);
    EXPECT_TRUE(same_bits(l, textbook_log_det(rows))) << l;
    D mean(a.n);
    // sin(i) + 2 gives a non-constant right side in [1, 3].
    for (std::size_t i = 0; i < a.n; ++i) mean[i] = std::sin(static_cast<double>(i)) + 2.0;
    const D reference = textbook_solve(rows, mean);
    const D sparse = *sp::solve_identity_minus_scaled_weights(c.w, c.p, mean);
    const D dense = *sp::solve_dense_system(a, mean);
    ASSERT_EQ(sparse.size(), reference.size());
    for (std::size_t i = 0; i < a.n; ++i) {
      EXPECT_TRUE(same_bits(sparse[i], reference[i])) << i;
      EXPECT_TRUE(same_bits(dense[i], reference[i])) << i;
    }
    // The inverse solves the same system.
    auto s = *sp::invert_dense(a);
    for (std::size_t i = 0; i < a.n; ++i) {
      double y = 0;
      for (std::size_t j = 0; j < a.n; ++j) y += s.row(i)[j] * mean[j];
      // The inverse uses a different elimination from the solve, so it is held only to a relative
      // tolerance of 1e-10.
      EXPECT_NEAR(y, reference[i], 1e-10 * (1 + std::fabs(reference[i])));
    }
  }
}

TEST(SpatialDense, InverseMatchesTheTextbookBitForBit) {
  // Sizes below, at and across several elimination panels and register
  // tiles (with short last tiles and row groups); banded, irregular, block
  // and dense matrices, the last with many row exchanges and tied pivots.
  std::vector<sp::SquareMatrix> cases;
  cases.push_back(*sp::identity_minus_scaled_weights(sreg_test::rook_lattice(5), 0.9));
  cases.push_back(*sp::identity_minus_scaled_weights(sreg_test::rook_lattice(12), -0.95));
  cases.push_back(*sp::identity_minus_scaled_weights(irregular_weights(97), 0.6));
  cases.push_back(*sp::identity_minus_scaled_weights(irregular_weights(203), -0.7));
  // A tiny rho: the inverse decays into subnormal numbers.
  cases.push_back(*sp::identity_minus_scaled_weights(sreg_test::rook_lattice(13), 1e-25));
  {
    // Disconnected blocks of 20 and isolated last rows: most multipliers of
    // a panel are zero and the rows' ranges are short.
    std::vector<std::uint64_t> rows, cols;
    std::vector<double> vals;
    sreg_test::Draws d{3};
    for (std::size_t i = 0; i < 147; ++i)
      for (int e = 0; e < 3; ++e) {
        // j stays in i's block of 20, so for i = 45 it is in 40..59. Links at or above 147 are
        // dropped, which leaves rows 147–149 of the 150 with no links.
        const std::size_t j = i / 20 * 20 + static_cast<std::size_t>(d.uniform() * 20) % 20;
        if (j == i || j >= 147) continue;
        rows.push_back(i);
        cols.push_back(j);
        vals.push_back(0.5 + d.uniform());
      }
    cases.push_back(*sp::identity_minus_scaled_weights(*sp::new_spatial_weights(150, 150, rows, cols, vals, true), 0.8));
  }
  sp::SquareMatrix dense;
  dense.n = 70;
  dense.values.resize(70 * 70);
  sreg_test::Draws d{7};
  // Integers from -4 to 4 make exact zeros and equal pivot magnitudes likely; the +0.5 on the
  // diagonal shifts it off the integers.
  for (double& x : dense.values) x = std::round(d.uniform() * 8.0) - 4.0;  // small integers: ties and exact zeros
  for (std::size_t i = 0; i < 70; ++i) dense.row(i)[i] += 0.5;
  cases.push_back(dense);
  for (const auto& a : cases) {
    const sp::Rows reference = textbook_inverse(dense_rows(a));
    ASSERT_EQ(reference.size(), a.n);
    const auto s = *sp::invert_dense(a);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.n; ++i)
      for (std::size_t j = 0; j < a.n; ++j) differing += !same_bits(s.row(i)[j], reference[i][j]);
    EXPECT_EQ(differing, 0u) << "n = " << a.n;
  }
  sp::SquareMatrix singular;
  singular.n = 40;
  // An all-ones matrix has rank 1, so elimination meets a zero pivot.
  singular.values.assign(40 * 40, 1.0);
  EXPECT_EQ(sp::invert_dense(singular).error().display(), "linear system is singular or ill-conditioned");
}

namespace {
// Globals, because the hook is a lambda with no captures and can reach outside state only through
// them.
int g_interrupt_asks = 0;
int g_interrupt_at = 0;  // the ask that reports Ctrl-C; 0: none does
}  // namespace

TEST(SpatialDense, LogDeterminantStopsForAnInterruptBetweenColumns) {
  // The hook counts how often one elimination asks: once per column, so a
  // Ctrl-C is seen inside a single candidate of the likelihood search.
  const auto w = irregular_weights(60);
  // The hook reports Ctrl-C on the g_interrupt_at-th ask. The counter is at least 1 after
  // incrementing, so 0 never matches.
  ostrel::common::set_interrupt_hook([]() noexcept { return ++g_interrupt_asks == g_interrupt_at; });
  g_interrupt_asks = 0;
  const double plain = *sp::spatial_log_determinant(w, 0.4);
  // One ask per column of the 60-row matrix.
  EXPECT_EQ(g_interrupt_asks, 60);
  g_interrupt_asks = 0;
  g_interrupt_at = 30;
  const auto stopped = sp::spatial_log_determinant(w, 0.4);
  // The hook is removed before the asserts, so a failing assert cannot leave it installed for
  // later tests.
  ostrel::common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, sp::SpatialError::Kind::Interrupted);
  EXPECT_EQ(g_interrupt_asks, 30);
  // Without a hook the value is the one the asking elimination found.
  EXPECT_TRUE(same_bits(*sp::spatial_log_determinant(w, 0.4), plain));
}

TEST(SpatialDense, PivotRulesOnTies) {
  // Equal magnitudes in column 0: the solver keeps the upper row, the
  // log-determinant takes the lower one; both give the exact answers.
  sp::Rows a{{1, 2}, {-1, 3}};
  // x = [1,1] checks out: 1 + 2 = 3 and -1 + 3 = 2.
  EXPECT_EQ(*sp::solve_dense_system(a, D{3, 2}), (D{1, 1}));
  auto w = *sp::new_spatial_weights(2, 2, {0, 1}, {1, 0}, {1.0, 1.0}, false);
  // I - 0.5 W = [[1, -0.5], [-0.5, 1]]: det 0.75.
  EXPECT_NEAR(*sp::spatial_log_determinant(w, 0.5 - 1e-12), std::log(0.75), 1e-9);
}

TEST(SpatialDense, LeastSquares) {
  // y = 1 + 2x exactly.
  sp::Rows r{{1, 0}, {1, 1}, {1, 2}, {1, 3}};
  // The rows are [1, x] for x = 0..3 with y = 1 + 2x, so the coefficients are the intercept 1 and
  // the slope 2.
  auto b = *sp::least_squares_normal_equations(r, D{1, 3, 5, 7});
  EXPECT_NEAR(b[0], 1.0, 1e-12);
  EXPECT_NEAR(b[1], 2.0, 1e-12);
  // Identical rows make XᵀX rank 1, so the normal equations are singular.
  EXPECT_EQ(sp::least_squares_normal_equations(sp::Rows{{1, 1}, {1, 1}, {1, 1}}, D{1, 2, 3}).error().display(),
            "linear system is singular or ill-conditioned");
}

TEST(SpatialDense, ImpossibleAllocationsAreRefused) {
  // 5e9² entries of 8 bytes each is far beyond any address space. The error kind is OutOfMemory
  // and the message names n.
  auto huge = sp::allocate_square_matrix(5'000'000'000ull);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, sp::SpatialError::Kind::OutOfMemory);
  EXPECT_NE(huge.error().display().find("n = 5000000000"), std::string::npos);
  EXPECT_TRUE(sp::allocate_square_matrix(10));
}

}  // namespace
