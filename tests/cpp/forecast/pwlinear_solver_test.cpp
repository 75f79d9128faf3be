// The penalised solver: Gauss-Jordan with its pivot threshold, the inverse,
// coordinate descent for the changepoint lasso and sign constraints, the
// weighted normal equations, and the Huber loop's stopping rules.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/pwlinear/fit.hpp"
#include "forecast/pwlinear/solver.hpp"

namespace ostrel::forecast {
namespace {

using testing::day;
using testing::kNaN;
using testing::row;

// The system's size is the right-hand side's length, and the given rows are appended in order into
// one row-major matrix, so each row must be that long.
PiecewiseSystem system_of(std::vector<std::vector<double>> a, std::vector<double> r) {
  PiecewiseSystem s{r.size(), {}, std::move(r)};
  for (const auto& line : a) s.matrix.insert(s.matrix.end(), line.begin(), line.end());
  return s;
}

TEST(PiecewiseSolver, GaussJordanSolvesWithRowExchangesAndRefusesTinyPivots) {
  // A zero leading entry needs the largest-pivot exchange.
  const auto b = gauss_jordan_solve(system_of({{0, 2, 1}, {1, 1, 0}, {3, 0, 1}}, {5, 3, 4}));
  ASSERT_TRUE(b);
  // The exact solution is (1, 2, 1): 0+4+1 = 5, 1+2+0 = 3 and 3+0+1 = 4. Column 0 starts with a
  // zero, so the row whose entry is 3, the largest, must become the first pivot row.
  EXPECT_NEAR((*b)[0], 1.0, 1e-14);
  EXPECT_NEAR((*b)[1], 2.0, 1e-14);
  EXPECT_NEAR((*b)[2], 1.0, 1e-14);
  // The threshold is |pivot| < 1e-12: exactly 1e-12 passes.
  EXPECT_TRUE(gauss_jordan_solve(system_of({{1e-12}}, {1.0})));
  EXPECT_TRUE(gauss_jordan_solve(system_of({{-1e-12}}, {1.0})));
  EXPECT_FALSE(gauss_jordan_solve(system_of({{0.99e-12}}, {1.0})));
  // The second row is twice the first, so its pivot after elimination is zero and the solve is
  // refused.
  EXPECT_FALSE(gauss_jordan_solve(system_of({{1, 2}, {2, 4}}, {1, 2})));
}

TEST(PiecewiseSolver, InverseTimesMatrixIsIdentity) {
  // A symmetric tridiagonal matrix. The right-hand side plays no part in the inverse.
  const PiecewiseSystem s = system_of({{4, 1, 0}, {1, 3, 1}, {0, 1, 2}}, {0, 0, 0});
  const auto inv = gauss_jordan_inverse(s);
  ASSERT_TRUE(inv);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double v = 0.0;
      // Entry (i, j) of the matrix multiplied by its inverse.
      for (std::size_t k = 0; k < 3; ++k) v += s.at(i, k) * (*inv)[k][j];
      EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-14);
    }
  // Both rows are equal, so the matrix has no inverse.
  EXPECT_FALSE(gauss_jordan_inverse(system_of({{1, 1}, {1, 1}}, {0, 0})));
}

// Intercept, slope, one changepoint and one regressor.
PiecewiseLinearSeasonalConfig four_column_config() {
  PiecewiseLinearSeasonalConfig c;
  c.weekly_fourier_order = 0;
  c.extra_regressors = {"x"};
  return c;
}

const PiecewiseSystem& four_column_system() {
  // Symmetric, and each diagonal entry is larger than the rest of its row (10 > 5.5, 6 > 5.2, 3 >
  // 2.1, 2 > 0.8), so the exact solve has a single answer. Columns 2 and 3 are the changepoint and
  // the regressor.
  static const PiecewiseSystem s = system_of(
      {{10, 4, 1, 0.5}, {4, 6, 1, 0.2}, {1, 1, 3, 0.1}, {0.5, 0.2, 0.1, 2}}, {3, -2, 4, -1.5});
  return s;
}

TEST(PiecewiseSolver, WithoutLassoOrConstraintsTheExactSolutionIsReturned) {
  const auto exact = gauss_jordan_solve(four_column_system());
  const auto b = solve_penalised_system(four_column_system(), 1, four_column_config());
  ASSERT_TRUE(exact && b);
  // Exact equality, not nearness: with no lasso and no sign constraint, the penalised solver
  // returns the plain Gauss-Jordan answer bit for bit.
  EXPECT_EQ(*b, *exact);
}

TEST(PiecewiseSolver, LargeLassoZeroesChangepointsExactly) {
  PiecewiseLinearSeasonalConfig c = four_column_config();
  c.changepoint_l1_regularization = 1e6;
  const auto b = solve_penalised_system(four_column_system(), 1, c);
  ASSERT_TRUE(b);
  // Only the changepoint column carries the lasso, so the intercept in column 0 stays nonzero.
  EXPECT_EQ((*b)[2], 0.0);
  EXPECT_NE((*b)[0], 0.0);
}

TEST(PiecewiseSolver, SignConstraintsClipToZero) {
  const auto exact = gauss_jordan_solve(four_column_system());
  ASSERT_TRUE(exact);
  ASSERT_LT((*exact)[3], 0.0);  // the regressor's free coefficient is negative
  // Sign +1 forbids the negative free value and clips it to zero. Sign -1 agrees with that value,
  // so the constrained answer matches the exact one.
  for (const auto& [sign, clipped] : std::vector<std::pair<std::int8_t, bool>>{{1, true}, {-1, false}}) {
    PiecewiseLinearSeasonalConfig c = four_column_config();
    c.extra_regressor_monotonic_constraints = {{"x", sign}};
    const auto b = solve_penalised_system(four_column_system(), 1, c);
    ASSERT_TRUE(b);
    if (clipped)
      EXPECT_EQ((*b)[3], 0.0);
    else
      EXPECT_NEAR((*b)[3], (*exact)[3], 1e-9);  // descent converges to the same point
  }
  // A zero diagonal entry makes the descent singular.
  PiecewiseLinearSeasonalConfig c = four_column_config();
  c.extra_regressor_monotonic_constraints = {{"x", 1}};
  PiecewiseSystem s = four_column_system();
  // A diagonal of 1e-12 with the rest of its row and column cleared. Gauss-Jordan still accepts
  // it, since exactly 1e-12 passes its threshold, but the sign-constrained solve refuses it.
  s.at(2, 2) = 1e-12;
  s.at(2, 0) = s.at(0, 2) = 0.0;
  s.at(2, 1) = s.at(1, 2) = 0.0;
  s.at(2, 3) = s.at(3, 2) = 0.0;
  EXPECT_TRUE(gauss_jordan_solve(s));
  EXPECT_FALSE(solve_penalised_system(s, 1, c));
}

TEST(PiecewiseSolver, PenaltiesFollowTheLayout) {
  PiecewiseLinearSeasonalConfig c;
  c.changepoint_l2_regularization = 0.5;
  c.seasonality_l2_regularization = 0.25;
  c.yearly_fourier_order = 1;
  c.yearly_l2_regularization = 3.0;
  c.weekly_fourier_order = 1;
  c.custom_seasonalities = {{"m", 30.0, 1, std::nullopt, std::nullopt, 7.0}};
  c.events = {{"b", day(0), 0, 1}, {"a", day(0), 0, 0}};
  c.event_l2_regularization = 0.125;
  c.event_l2_regularization_by_name = {{"b", 9.0}};
  c.extra_regressors = {"x", "y"};
  c.regressor_l2_regularization = 0.0625;
  c.regressor_l2_regularization_by_name = {{"y", 11.0}};
  // The expected penalties in order: a 0 first, then two at the changepoint rate 0.5. Yearly's two
  // columns take its own rate 3 instead of the seasonality rate, and weekly's two take the
  // seasonality rate 0.25. The custom seasonality's two take its last field, 7. Event a's single
  // column takes 0.125, and b's two take its named 9, even though b is listed first. Regressor x
  // takes 0.0625 and y its named 11, which makes 14 columns in all.
  const auto layout = piecewise_seasonal_design_layout(c, 1, "s");
  ASSERT_TRUE(layout);
  EXPECT_EQ(piecewise_seasonal_penalties(c, *layout),
            (std::vector<double>{0, 0.5, 0.5, 3, 3, 0.25, 0.25, 7, 7, 0.125, 9, 9, 0.0625, 11}));
}

// Owns everything a fit reads. inputs() hands out pointers into this object, so it must stay alive
// and must not be moved while those inputs are in use.
struct SmallSeries {
  PiecewiseLinearSeasonalConfig config;
  std::vector<ForecastRow> rows;
  std::vector<double> elapsed;
  std::vector<double> changepoints;
  PiecewiseRegressorStatsMap stats;
  PiecewiseDesignLayout layout;

  PiecewiseSeriesInputs inputs() const { return {"s", rows, elapsed, changepoints, &config, &stats, &layout}; }
};

SmallSeries small_series(PiecewiseLinearSeasonalConfig config, std::vector<double> targets) {
  SmallSeries s{std::move(config), {}, {}, {}, {}, {}};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // One row per target on consecutive days, with elapsed days 0, 1, 2 and so on and no
    // changepoints. The layout is built for zero changepoints and used without a check.
    s.rows.push_back(row("s", day(static_cast<int>(i)), targets[i]));
    s.elapsed.push_back(static_cast<double>(i));
  }
  s.layout = *piecewise_seasonal_design_layout(s.config, 0, "s");
  return s;
}

// With no weekly terms and no changepoints, only the intercept and slope columns remain; these are
// the two that later tests compare.
PiecewiseLinearSeasonalConfig trend_only() {
  PiecewiseLinearSeasonalConfig c;
  c.weekly_fourier_order = 0;
  c.changepoints = 0;
  return c;
}

TEST(PiecewiseSolver, NormalEquationWeights) {
  const SmallSeries s = small_series(trend_only(), {1.0, 2.5, 2.0, 4.5, 30.0});
  const auto in = s.inputs();
  const std::vector<double> short_w{1, 1};
  // Two weights for five rows is refused before any sums are formed.
  auto r = solve_piecewise_seasonal_normal_equations(in, {}, std::span<const double>(short_w), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "piecewise robust fit received mismatched weight count");
  // NaN, negative and infinite weights are each refused with the same message.
  for (double bad : {kNaN, -1.0, testing::kInf}) {
    const std::vector<double> w{1, 1, bad, 1, 1};
    auto e = solve_piecewise_seasonal_normal_equations(in, {}, std::span<const double>(w), false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "piecewise robust fit weights must be finite nonnegative values");
  }
  // A zero weight, +0 or -0, removes its row from the sums.
  const SmallSeries fewer = small_series(trend_only(), {1.0, 2.5, 2.0, 4.5});
  auto expected = solve_piecewise_seasonal_normal_equations(fewer.inputs(), {}, std::nullopt, false);
  // The outer result carries errors, and the inner value is empty when the system is singular;
  // both must be present.
  ASSERT_TRUE(expected && *expected);
  for (double zero : {0.0, -0.0}) {
    // Setting the last row's weight, on the outlier 30, to zero must give coefficients
    // bit-identical to a fit of the four-row series.
    const std::vector<double> w{1, 1, 1, 1, zero};
    auto got = solve_piecewise_seasonal_normal_equations(in, {}, std::span<const double>(w), false);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->coefficients, (*expected)->coefficients);
  }
}

TEST(PiecewiseSolver, ZeroColumnIsSolvableOnlyThroughItsPenalty) {
  PiecewiseLinearSeasonalConfig c = trend_only();
  // Flat growth leaves the slope column all zero. Only the slope's penalty, the default
  // changepoint L2 rate, makes its diagonal nonzero.
  c.growth = PiecewiseLinearGrowth::Flat;
  auto ok = solve_piecewise_seasonal_normal_equations(small_series(c, {1, 2, 3}).inputs(), {}, std::nullopt, true);
  ASSERT_TRUE(ok && *ok);
  // With the slope at zero, the intercept is the mean of 1, 2 and 3, which is 2. The final true
  // asks for a covariance, which has 2 rows here.
  EXPECT_NEAR((*ok)->coefficients[0], 2.0, 1e-14);
  EXPECT_EQ((*ok)->coefficients[1], 0.0);
  EXPECT_EQ((*ok)->covariance.size(), 2u);
  c.changepoint_l2_regularization = 0.0;
  auto singular = solve_piecewise_seasonal_normal_equations(small_series(c, {1, 2, 3}).inputs(), {}, std::nullopt, false);
  ASSERT_TRUE(singular);
  // Without a penalty the zero column makes the system singular. The result is not an error, but
  // it holds no solution.
  EXPECT_FALSE(*singular);
}

TEST(PiecewiseSolver, HuberLoopStoppingRules) {
  PiecewiseLinearSeasonalConfig c = trend_only();
  c.fit_loss = PiecewiseLinearFitLoss::Huber;
  c.changepoint_l2_regularization = 0.0;
  // An unpenalised perfect line: every residual is within the threshold, so
  // the first reweighted solve reproduces the unit-weight coefficients.
  const std::vector<double> line{1, 3, 5, 7, 9};
  struct Case {
    std::uint64_t iterations;
    bool need_cov;
    bool expect_cov;
  };
  // A covariance comes back only when it is asked for and at least one iteration ran. With 0
  // iterations there is none, even when asked.
  for (const Case& k : {Case{0, true, false}, Case{1, true, true}, Case{5, true, true}, Case{5, false, false}}) {
    c.irls_iterations = k.iterations;
    const SmallSeries s = small_series(c, line);
    auto unit = solve_piecewise_seasonal_normal_equations(s.inputs(), {}, std::nullopt, false);
    ASSERT_TRUE(unit && *unit);
    auto fit = piecewise_seasonal_huber_refit(s.inputs(), {}, (*unit)->coefficients, k.need_cov);
    ASSERT_TRUE(fit) << fit.error().message;
    // This layout has only the intercept and the slope.
    for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(fit->coefficients[j], (*unit)->coefficients[j], 1e-12);
    EXPECT_EQ(!fit->covariance.empty(), k.expect_cov) << k.iterations;
  }
  // With 0 iterations the coefficients are the unit-weight ones untouched,
  // even with an outlier.
  c.irls_iterations = 0;
  const SmallSeries outlier = small_series(c, {1, 3, 5, 7, 90});
  auto unit = solve_piecewise_seasonal_normal_equations(outlier.inputs(), {}, std::nullopt, false);
  auto kept = piecewise_seasonal_huber_refit(outlier.inputs(), {}, (*unit)->coefficients, true);
  ASSERT_TRUE(kept);
  // Bitwise equal: when no reweighting runs, even the outlier 90 does not move the coefficients.
  EXPECT_EQ(kept->coefficients, (*unit)->coefficients);
}

TEST(PiecewiseSolver, HuberWeightsAreTheBoostingRoutine) {
  // Median |r| = 1, S = 1.4826, c = 1.4826: 10 gets c / 10, NaN gets 1.
  const std::vector<double> w = huber_irls_weights(std::vector<double>{1, -1, 10, kNaN}, 1.0);
  ASSERT_EQ(w.size(), 4u);
  // The residuals 1 and -1 sit at the median magnitude, inside the threshold, so they keep full
  // weight.
  EXPECT_EQ(w[0], 1.0);
  EXPECT_EQ(w[1], 1.0);
  EXPECT_NEAR(w[2], 0.14826, 1e-15);
  EXPECT_EQ(w[3], 1.0);
}

}  // namespace
}  // namespace ostrel::forecast
