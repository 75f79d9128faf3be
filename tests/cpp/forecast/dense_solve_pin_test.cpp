// The forecasters' Gauss-Jordan solves, pinned bit for bit on systems with a
// pivot tie, a vanishing pivot and a pivot at exactly 1e-12: the piecewise
// solver and ARIMA refuse a pivot below 1e-12, reconciliation one of at most
// 1e-12.
#include <gtest/gtest.h>

#include "common/dense_solve_fixtures.hpp"
#include "data_test_util.hpp"
#include "forecast/local/arima.hpp"
#include "forecast/pwlinear/solver.hpp"
#include "forecast/reconcile/hierarchy.hpp"

namespace ostrel::forecast {
namespace {

namespace dense = ostrel::dense_pins;

// Converts a shared fixture system into the piecewise solver's form: the dimension is taken from
// the length of the right-hand side, and the matrix is flattened with dense::flat.
PiecewiseSystem piecewise_of(const dense::System& s) { return {s.b.size(), dense::flat(s.a), s.b}; }

// Solves and inverts the tie system and compares every result bit for bit, so any change in pivot
// choice or operation order shows up as a failure.
TEST(DenseSolvePins, PiecewiseSolveAndInverse) {
  const auto tie = piecewise_of(dense::tie_system());
  const auto solved = gauss_jordan_solve(tie);
  ASSERT_TRUE(solved);
  dense::expect_bits(*solved,
      {0x1.1b330ab618a63p-3, -0x1.0c4d01f0ffa5ep-3, -0x1.9434ef903698bp-1, 0x1.56499d7586217p-1});
  const auto inverse = gauss_jordan_inverse(tie);
  ASSERT_TRUE(inverse);
  // The inverse comes back as rows. Concatenating them gives the 16 values of the 4 by 4 inverse,
  // which can be checked in one call.
  std::vector<double> flat_inverse;
  for (const auto& row : *inverse) flat_inverse.insert(flat_inverse.end(), row.begin(), row.end());
  dense::expect_bits(flat_inverse,
      {0x1.3c515f6ddc741p-6, 0x1.2faa4721c9654p-4, -0x1.c1cdd2f6d8b7bp-3, 0x1.d9d81aba96872p-5, 0x1.99f2acd403158p-2,
       0x1.8e8f7d5c5854fp-4, 0x1.06f7307158e44p-3, -0x1.1e5f83cae28cbp-4, -0x1.3834aabb8975cp-3, 0x1.04b9997935846p-2,
       0x1.76f12ddf67f4ep-4, -0x1.c0bfe645d721p-6, 0x1.c3b3b035752d1p-5, -0x1.cf16dfad1fed9p-6, 0x1.bd60240f6ba5ap-4,
       0x1.bf46014e081b1p-4});

  // A vanishing pivot makes the solver fail rather than return huge or non-finite values.
  EXPECT_FALSE(gauss_jordan_solve(piecewise_of(dense::vanishing_pivot_system())));
  // A 1 by 1 system whose only pivot is exactly 1e-12. The piecewise solver refuses only pivots
  // below 1e-12, so this one must be solved, giving exactly 3 / 1e-12.
  const PiecewiseSystem boundary{1, {1e-12}, {3.0}};
  ASSERT_TRUE(gauss_jordan_solve(boundary));
  EXPECT_EQ((*gauss_jordan_solve(boundary))[0], 3.0 / 1e-12);
}

TEST(DenseSolvePins, ReconciliationSolveWithSeveralRightHandSides) {
  const auto tie = dense::tie_system();
  // Two right-hand sides: b and b reversed, laid out row by row.
  std::vector<double> rhs;
  // Interleaves the columns: for the 4-entry b this gives rhs[2i] = b[i] and rhs[2i + 1] = b[3 -
  // i], a 4 by 2 block read row by row.
  for (std::size_t i = 0; i < tie.b.size(); ++i) {
    rhs.push_back(tie.b[i]);
    rhs.push_back(tie.b[tie.b.size() - 1 - i]);
  }
  const auto many = solve_normal_equations_many(SquareMatrix{4, dense::flat(tie.a)}, rhs, 2);
  ASSERT_TRUE(many);
  // The even entries repeat the single-solve pins above, so the first right-hand side reproduces
  // the piecewise solution bit for bit.
  dense::expect_bits(*many,
      {0x1.1b330ab618a63p-3, 0x1.33bcdc8d79214p-1, -0x1.0c4d01f0ffa5ep-3, 0x1.af4946122cd32p+0, -0x1.9434ef903698bp-1,
       -0x1.e4fad867fea91p-1, 0x1.56499d7586217p-1, 0x1.5119960ea746bp-3});

  const auto vanishing = dense::vanishing_pivot_system();
  const auto refused = solve_normal_equations(SquareMatrix{3, dense::flat(vanishing.a)}, vanishing.b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: reconciliation normal equations are singular");
  // This is the same 1 by 1 system that the piecewise solver accepts above. Reconciliation refuses
  // a pivot of at most 1e-12, so it fails here.
  EXPECT_FALSE(solve_normal_equations(SquareMatrix{1, {1e-12}}, {3.0}));
}

// One series "s" with one row per consecutive day from day 0, taking targets in order.
std::vector<ForecastRow> pin_rows(const std::vector<double>& y) {
  std::vector<ForecastRow> rows;
  for (std::size_t i = 0; i < y.size(); ++i) rows.push_back(testing::row("s", testing::day(static_cast<int>(i)), y[i]));
  return rows;
}

TEST(DenseSolvePins, ArimaCoefficients) {
  const std::vector<double> y{1, 3, 2, 5, 4, 6, 3, 7, 8, 5, 9, 6, 10, 7, 12, 9};
  const auto fit = fit_arima_series("s", pin_rows(y), 2, 0, 1);
  ASSERT_TRUE(fit);
  // The four pinned values are ordered as intercept, then the AR coefficients, then the MA
  // coefficients.
  std::vector<double> got{fit->intercept};
  got.insert(got.end(), fit->ar_coefficients.begin(), fit->ar_coefficients.end());
  got.insert(got.end(), fit->ma_coefficients.begin(), fit->ma_coefficients.end());
  dense::expect_bits(got, {0x1.4fc048d2d2193p+0, 0x1.31ad79f6509d8p-2, 0x1.3b457615e3c91p-1, -0x1.4e33173ef85e4p+0});
}

}  // namespace
}  // namespace ostrel::forecast
