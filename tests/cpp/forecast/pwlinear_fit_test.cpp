// The series fit of the piecewise-linear seasonal model and its pieces:
// changepoint placement, regressor statistics, covariate lookup, cap and
// floor, the design row, and what a fitted series keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/pwlinear/fit.hpp"
#include "forecast/pwlinear/solver.hpp"

namespace ostrel::forecast {
namespace {

using testing::at;
using testing::day;
using testing::kNaN;
using testing::row;

// Builds series "s" with row i on day(i). A covariates list shorter than the targets leaves the
// remaining rows with empty covariates.
std::vector<ForecastRow> daily_rows(const std::vector<double>& targets, const std::vector<Covariates>& covariates = {}) {
  std::vector<ForecastRow> rows;
  for (std::size_t i = 0; i < targets.size(); ++i)
    rows.push_back(row("s", day(static_cast<int>(i)), targets[i], i < covariates.size() ? covariates[i] : Covariates{}));
  return rows;
}

// A 0.5 slope plus a sin(i) wiggle, so the target is never an exact straight line.
std::vector<double> ramp(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5 * static_cast<double>(i) + std::sin(static_cast<double>(i));
  return v;
}

TEST(PiecewiseFit, AutomaticChangepointPlacement) {
  PiecewiseLinearSeasonalConfig c;
  // Two rows give no changepoints and eight features: two trend columns plus six more from the
  // default configuration. With no changepoint coefficients, the trend delta scale is 0.
  auto two = fit_piecewise_linear_seasonal_series("s", daily_rows({1, 2}), c);
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->second.changepoints.empty());
  EXPECT_EQ(two->second.feature_count, 2u + 6u);
  EXPECT_EQ(two->second.trend_delta_scale, 0.0);

  // Three rows get a single automatic changepoint, at elapsed day 1.
  auto three = fit_piecewise_linear_seasonal_series("s", daily_rows({1, 2, 4}), c);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->second.changepoints, std::vector<double>{1.0});

  // 100 rows at range 0.8: M = 79, K = 25, changepoint i at row 79 i / 26.
  c.changepoint_range = 0.8;
  std::vector<double> elapsed(100);
  for (std::size_t i = 0; i < 100; ++i) elapsed[i] = static_cast<double>(i);
  // The plan is checked on its own first. The fit must then use the same span and count.
  const PiecewiseChangepointPlan plan = automatic_changepoint_plan(100, 25, 0.8);
  EXPECT_EQ(plan.span, 79u);
  EXPECT_EQ(plan.count, 25u);
  auto hundred = fit_piecewise_linear_seasonal_series("s", daily_rows(ramp(100)), c);
  ASSERT_TRUE(hundred);
  ASSERT_EQ(hundred->second.changepoints.size(), 25u);
  // 79 * i / 26 is integer division: i = 1 gives 3 and i = 25 gives 1975 / 26 = 75. With daily
  // rows, elapsed days equal row indices.
  for (std::size_t i = 1; i <= 25; ++i) EXPECT_EQ(hundred->second.changepoints[i - 1], static_cast<double>(79 * i / 26));

  // Ten rows a0..a9 with span 8: three changepoints at a2, a4, a6; seven at a1..a7.
  const std::vector<double> a{0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  // Index k of count n is span * k / (n + 1), taken as an integer. Count 3 gives 8*1/4 = 2, 4 and
  // 6, which are values 20, 40, 60. Count 7 gives indices 1 through 7.
  EXPECT_EQ(automatic_changepoints(a, 8, 3), (std::vector<double>{20, 40, 60}));
  EXPECT_EQ(automatic_changepoints(a, 8, 7), (std::vector<double>{10, 20, 30, 40, 50, 60, 70}));
}

TEST(PiecewiseFit, ExplicitChangepoints) {
  PiecewiseLinearSeasonalConfig c;
  const auto rows = daily_rows(ramp(5));
  // Changepoints on the first or last training timestamp are refused; they must lie strictly
  // inside the range.
  for (const auto& edge : {day(0), day(4)}) {
    c.changepoint_timestamps = {edge};
    auto r = fit_piecewise_linear_seasonal_series("s1", rows, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "changepoint timestamp " + common::display_text(edge) +
                                     " must be inside the training range for series s1");
  }
  // Between rows, given out of order: used, sorted.
  c.changepoint_timestamps = {at("2024-01-03T12:00:00"), at("2024-01-01T00:00:01")};
  auto r = fit_piecewise_linear_seasonal_series("s1", rows, c);
  ASSERT_TRUE(r);
  // Elapsed values are in days from day(0), 2024-01-01T00:00:00. One second is 1/86400 and noon on
  // the 3rd is 2.5.
  EXPECT_EQ(r->second.changepoints, (std::vector<double>{1.0 / 86400.0, 2.5}));
  // Sorting refuses a value that is not a number instead of ordering it
  // arbitrarily.
  std::vector<double> bad{1.0, kNaN};
  // A NaN cannot be ordered, so the whole list is refused.
  auto sorted = sort_explicit_changepoints(bad);
  ASSERT_FALSE(sorted);
  EXPECT_EQ(sorted.error().message, "explicit changepoint elapsed values are finite");
}

TEST(PiecewiseFit, RegressorStatistics) {
  PiecewiseLinearSeasonalConfig c;
  struct Case {
    std::vector<double> values;
    PiecewiseLinearRegressorStats expected;
  };
  // 0/1 values and constant values are left unstandardised, with mean 0 and scale 1. {1,2,3} gets
  // mean 2 and the population deviation sqrt((1 + 0 + 1) / 3) = sqrt(2/3).
  const std::vector<Case> cases{{{0, 1, 1, 0}, {0, 1, false}},
                                {{5, 5, 5}, {0, 1, false}},
                                {{1, 2, 3}, {2, std::sqrt(2.0 / 3.0), true}}};
  for (const Case& k : cases) {
    std::vector<Covariates> cov;
    for (double v : k.values) cov.push_back({{"x", v}});
    auto s = regressor_statistics_for("x", daily_rows(std::vector<double>(k.values.size(), 1.0), cov), c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->standardized, k.expected.standardized);
    EXPECT_DOUBLE_EQ(s->mean, k.expected.mean);
    EXPECT_DOUBLE_EQ(s->scale, k.expected.scale);
  }
  // With standardisation turned off, even non-binary values keep mean 0 and scale 1.
  c.regressor_standardization = PiecewiseLinearAutoToggle::None;
  auto off = regressor_statistics_for("x", daily_rows({1, 1, 1}, {{{"x", 1}}, {{"x", 2}}, {{"x", 3}}}), c);
  EXPECT_EQ(*off, (PiecewiseLinearRegressorStats{0, 1, false}));
  // A single row lacking the regressor fails the whole statistic, and so does a single NaN value.
  auto missing = regressor_statistics_for("x", daily_rows({1, 1}, {{{"x", 1}}, {}}), c);
  EXPECT_EQ(missing.error().message, "piecewise seasonal extra regressor x missing from training covariates");
  auto nan = regressor_statistics_for("x", daily_rows({1}, {{{"x", kNaN}}}), c);
  EXPECT_EQ(nan.error().message, "piecewise seasonal extra regressor x training values must be finite");
}

TEST(PiecewiseFit, FutureCovariateLookup) {
  PiecewiseLinearSeasonalConfig c;
  // A per-series list for a name takes precedence over the shared list. Steps are 1-based, so s1
  // at step 3 reads its third value, 9.
  c.future_regressors = {{"x", {1.0, 2.0}}, {"y", {1.0}}};
  c.future_regressors_by_series["s1"] = {{"x", {7.0, 8.0, 9.0}}};
  const std::string s1 = "s1", s2 = "s2";
  struct Case {
    const std::string* series;
    std::optional<std::uint64_t> step;
    std::string name;
    std::string outcome;  // the value, or the message
  };
  const std::vector<Case> cases{
      {&s1, 3, "x", "9"},
      {&s2, 2, "x", "2"},
      {&s1, 1, "y", "1"},  // no per-series list for y: the shared one
      {nullptr, 1, "x", "1"},
      {&s2, 3, "x", "piecewise seasonal future extra regressor x has fewer than 3 values"},
      {&s2, 1, "z", "piecewise seasonal future extra regressor z is missing"},
      {&s2, std::nullopt, "x", "piecewise seasonal prediction requires a future regressor horizon step"},
  };
  for (const Case& k : cases) {
    auto v = lookup_piecewise_seasonal_covariate(k.name, kExtraRegressorKind,
                                                 PiecewiseCovariateSource::future(k.series, k.step), c);
    // The value or the error message is folded into one string, so successes and failures compare
    // the same way.
    EXPECT_EQ(v ? fmt::format("{}", *v) : v.error().message, k.outcome);
  }
}

TEST(PiecewiseFit, Bounds) {
  const Covariates none;
  const auto training = PiecewiseCovariateSource::training_row(none);
  PiecewiseLinearSeasonalConfig c;
  auto plain = resolve_piecewise_seasonal_bounds(training, c);
  ASSERT_TRUE(plain);
  // With no cap configured, the bounds carry none.
  EXPECT_FALSE(plain->cap);
  // A fixed cap not above the floor is refused at every point, even under
  // linear growth.
  c.cap = 0.0;
  EXPECT_EQ(resolve_piecewise_seasonal_bounds(training, c).error().message,
            "piecewise seasonal cap must be finite and greater than floor");
  // The fit applies the same cap check and fails with the same message.
  auto fit = fit_piecewise_linear_seasonal_series("s", daily_rows({1, 2, 3}), c);
  EXPECT_EQ(fit.error().message, "piecewise seasonal cap must be finite and greater than floor");
  c.cap.reset();
  // Naming a floor regressor that the rows do not carry makes the fit fail.
  c.floor_regressor = "lo";
  EXPECT_EQ(fit_piecewise_linear_seasonal_series("s", daily_rows({1, 2, 3}), c).error().message,
            "piecewise seasonal floor_regressor lo missing from training covariates");
  c.cap_regressor = "hi";
  // When both regressors are present, cap and floor are read from the row's covariates: 10 and 2.
  const Covariates both{{"hi", 10.0}, {"lo", 2.0}};
  auto b = resolve_piecewise_seasonal_bounds(PiecewiseCovariateSource::training_row(both), c);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->cap, 10.0);
  EXPECT_EQ(b->floor, 2.0);
}

// The design row of a configuration with every block at a given day.
std::vector<double> design_at(const PiecewiseLinearSeasonalConfig& c, double t, int calendar_day, const Covariates& cov,
                              double multiplier = 1.0, const PiecewiseRegressorStatsMap* stats = nullptr) {
  // One changepoint at elapsed day 1. The buffer is prefilled with -1 so that any column the row
  // builder leaves unwritten would show up in the comparisons.
  const std::vector<double> changepoints{1.0};
  const auto layout = piecewise_seasonal_design_layout(c, 1, "s");
  EXPECT_TRUE(layout);
  std::vector<double> x(layout->feature_count, -1.0);
  PiecewiseDesignContext ctx{PiecewiseCovariateSource::training_row(cov),
                             piecewise_calendar_day(day(calendar_day)),
                             multiplier,
                             changepoints,
                             &c,
                             stats,
                             &*layout};
  auto r = piecewise_seasonal_design_row(t, ctx, x);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return x;
}

TEST(PiecewiseFit, DesignRowBlocks) {
  PiecewiseLinearSeasonalConfig c;
  c.weekly_fourier_order = 1;
  c.custom_seasonalities = {{"m", 10.0, 1, ComponentMode::Multiplicative, "on", std::nullopt}};
  c.events = {{"e", day(5), -1, 1}, {"e", day(5), 0, 3}};
  c.extra_regressors = {"x"};
  c.regressor_modes = {{"x", ComponentMode::Multiplicative}};
  // 2 + 1 changepoint + weekly 2 + custom 2 + events e:-1..3 (5) + 1 regressor.
  EXPECT_EQ(piecewise_seasonal_feature_count(c, 1), 13u);
  // w and m are the Fourier angles at t = 3 for the 7-day and 10-day periods.
  const double t = 3.0;
  const double w = 2.0 * std::numbers::pi * t / 7.0, m = 2.0 * std::numbers::pi * t / 10.0;
  // Additive component mode: the multiplier is 1 whatever the block modes.
  auto x = design_at(c, t, 7, {{"on", 1.0}, {"x", 4.0}});
  // The changepoint column is t - 1 = 2. The five event columns cover offsets -1 to 3 from day 5,
  // so day 7 (offset 2) sets the fourth. The regressor is 4, raw, because no stats are passed.
  EXPECT_EQ(x, (std::vector<double>{1, t, 2, std::sin(w), std::cos(w), std::sin(m), std::cos(m), 0, 0, 0, 1, 0, 4}));
  // Condition not above 0: the block is off; day 4 is offset -1.
  x = design_at(c, t, 4, {{"on", 0.0}, {"x", 4.0}});
  // The slice starts at the custom block. It is zeroed because the condition "on" is 0, and day 4
  // sets the first event column.
  EXPECT_EQ(std::vector<double>(x.begin() + 5, x.end()), (std::vector<double>{0, 0, 1, 0, 0, 0, 0, 4}));
  // Multiplicative component mode: Fourier, custom, events and the
  // regressor take the multiplier; a standardised regressor is centred and
  // scaled first.
  c.component_mode = ComponentMode::Multiplicative;
  const PiecewiseRegressorStatsMap stats{{"x", {2.0, 4.0, true}}};
  // Multiplier 3. Day 5 is offset 0, so the second event column is 3. The regressor becomes (4 -
  // 2) / 4 * 3 = 1.5.
  x = design_at(c, t, 5, {{"on", 2.0}, {"x", 4.0}}, 3.0, &stats);
  EXPECT_EQ(x, (std::vector<double>{1, t, 2, 3 * std::sin(w), 3 * std::cos(w), 3 * std::sin(m), 3 * std::cos(m), 0,
                                    3, 0, 0, 0, 1.5}));
  // A missing condition ends the row.
  const auto layout = piecewise_seasonal_design_layout(c, 1, "s");
  std::vector<double> buf(layout->feature_count);
  const Covariates no_condition{{"x", 1.0}};
  const std::vector<double> cps{1.0};
  // The row is built directly, with calendar day 0 and no stats, so that only the missing
  // condition can fail it.
  auto missing = piecewise_seasonal_design_row(
      t, {PiecewiseCovariateSource::training_row(no_condition), 0, 1.0, cps, &c, nullptr, &*layout}, buf);
  EXPECT_EQ(missing.error().message, "piecewise seasonal seasonality condition on missing from training covariates");
  // Flat growth leaves slope and changepoint columns at 0.
  c.growth = PiecewiseLinearGrowth::Flat;
  // Only the slope and changepoint columns are checked.
  x = design_at(c, t, 7, {{"on", 1.0}, {"x", 4.0}});
  EXPECT_EQ(x[1], 0.0);
  EXPECT_EQ(x[2], 0.0);
}

TEST(PiecewiseFit, FlatGrowthSingularMessages) {
  PiecewiseLinearSeasonalConfig c;
  c.growth = PiecewiseLinearGrowth::Flat;
  // With no changepoint L2 term on flat growth, the normal equations are expected to be singular;
  // the message names the series.
  c.changepoint_l2_regularization = 0.0;
  const auto rows = daily_rows(ramp(20));
  EXPECT_EQ(fit_piecewise_linear_seasonal_series("s9", rows, c).error().message,
            "could not solve piecewise linear seasonal normal equations for series s9");
  c.component_mode = ComponentMode::Multiplicative;  // runs the trend prefit first
  // In multiplicative mode the trend prefit fails first, and its message carries no series id.
  EXPECT_EQ(fit_piecewise_linear_seasonal_series("s9", rows, c).error().message,
            "could not solve piecewise linear seasonal trend prefit normal equations");
  c.growth = PiecewiseLinearGrowth::Linear;
  c.component_mode = ComponentMode::Additive;
  // A single row is refused before any solve.
  EXPECT_EQ(fit_piecewise_linear_seasonal_series("s9", daily_rows({1}), c).error().message,
            "series s9 requires at least two rows for piecewise linear seasonal forecasting");
}

TEST(PiecewiseFit, LogisticTargetsStrictlyInsideTheBounds) {
  PiecewiseLinearSeasonalConfig c;
  c.growth = PiecewiseLinearGrowth::Logistic;
  c.cap = 10.0;
  for (double edge : {0.0, 10.0}) {
    // Targets equal to the floor (0) or the cap (10) are refused, not only values outside them.
    auto r = fit_piecewise_linear_seasonal_series("s", daily_rows({5, 6, edge, 7}), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "logistic piecewise seasonal targets must be strictly between floor and cap");
  }
  // The midpoint between floor 0 and cap 10 transforms to exactly 0.
  auto z = piecewise_transformed_target(5.0, {10.0, 0.0}, c);
  EXPECT_EQ(*z, 0.0);
  auto ok = fit_piecewise_linear_seasonal_series("s", daily_rows({5, 6, 6.5, 7, 7.2, 7.5}), c);
  ASSERT_TRUE(ok);
  for (double r : ok->second.residuals) EXPECT_LT(std::fabs(r), 1.0);
}

TEST(PiecewiseFit, CovarianceAndResidualScaleOnlyWhenNeeded) {
  const auto rows = daily_rows(ramp(30));
  struct Case {
    std::vector<double> levels;
    double coefficient_scale;
    PiecewiseLinearFitLoss loss;
    std::uint64_t irls;
    bool covariance;
    bool residual_scale;
  };
  // Covariance is expected only with interval levels, a nonzero coefficient scale and, under Huber
  // loss, at least one IRLS iteration. A residual scale is expected whenever interval levels are
  // set.
  const std::vector<Case> cases{
      {{}, 1.0, PiecewiseLinearFitLoss::Squared, 5, false, false},
      {{0.8}, 1.0, PiecewiseLinearFitLoss::Squared, 5, true, true},
      {{0.8}, 0.0, PiecewiseLinearFitLoss::Squared, 5, false, true},
      {{0.8}, 1.0, PiecewiseLinearFitLoss::Huber, 0, false, true},
      {{0.8}, 1.0, PiecewiseLinearFitLoss::Huber, 3, true, true},
  };
  for (const Case& k : cases) {
    PiecewiseLinearSeasonalConfig c;
    c.interval_levels = k.levels;
    c.coefficient_uncertainty_scale = k.coefficient_scale;
    c.fit_loss = k.loss;
    c.irls_iterations = k.irls;
    auto r = fit_piecewise_linear_seasonal_series("s", rows, c);
    ASSERT_TRUE(r) << r.error().message;
    const auto& f = r->second;
    EXPECT_EQ(f.coefficient_covariance.size(), k.covariance ? f.feature_count : 0u);
    EXPECT_EQ(f.transformed_residual_scale > 0.0, k.residual_scale);
    EXPECT_EQ(f.residuals.size(), rows.size());
    EXPECT_EQ(f.coefficients.size(), f.feature_count);
    EXPECT_GT(f.trend_delta_scale, 0.0);
    // Thirty daily rows starting at day 0 end at elapsed day 29.
    EXPECT_EQ(f.last_elapsed_days, 29.0);
  }
}

TEST(PiecewiseFit, TrendDeltaScaleIsTheMedianAbsoluteChangepointCoefficient) {
  // The changepoint coefficients follow the first two entries. Count 4 takes -3, 1, NaN, 2; NaN is
  // skipped and the median of 3, 1, 2 is 2. Count 2 takes -3 and 1, and the median of 3 and 1 is
  // 2. Count 0 gives 0.
  EXPECT_EQ(piecewise_seasonal_trend_delta_scale(std::vector<double>{9, 9, -3, 1, kNaN, 2}, 4), 2.0);
  EXPECT_EQ(piecewise_seasonal_trend_delta_scale(std::vector<double>{9, 9, -3, 1, 5}, 2), 2.0);
  EXPECT_EQ(piecewise_seasonal_trend_delta_scale(std::vector<double>{9, 9, 5}, 0), 0.0);
}

TEST(PiecewiseFit, ElapsedDaysDropSubSecondRemainders) {
  // Sub-second parts are dropped before dividing, so .999 s past a day is exactly 1.0. A start .5
  // s later than the end gives exactly -1.0, and twelve hours gives 0.5.
  EXPECT_EQ(piecewise_elapsed_days(day(0), at("2024-01-02T00:00:00.999")), 1.0);
  EXPECT_EQ(piecewise_elapsed_days(at("2024-01-02T00:00:00.5"), at("2024-01-01T00:00:00")), -1.0);
  EXPECT_EQ(piecewise_elapsed_days(day(0), at("2024-01-01T12:00:00")), 0.5);
}

}  // namespace
}  // namespace ostrel::forecast
