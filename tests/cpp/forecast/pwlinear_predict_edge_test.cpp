// Edge cases of the piecewise forecaster's prediction outputs: the checks of
// explicit timestamps, movements in the history components, flat growth and
// the multiplicative scale of the design row.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <map>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/pwlinear/components.hpp"
#include "forecast/pwlinear/forecaster.hpp"
#include "forecast/pwlinear/predict.hpp"
#include "forecast/pwlinear/uncertainty.hpp"
#include "pwlinear_predict_fixture.hpp"
#include "pwlinear_test_util.hpp"

namespace ostrel::forecast::testing {
namespace {

using TimestampMap = std::map<std::string, std::vector<common::DateTime>>;

// Series "s1" of the reference fixture ends on day 9.
TEST(PiecewiseExplicitTimestamps, ChecksInOrder) {
  const auto f = reference::piecewise_reference_forecaster(PiecewiseLinearGrowth::Linear);
  const PiecewiseLinearSeasonalForecaster unfitted(f.config, std::nullopt);
  EXPECT_EQ(predict_piecewise_linear_seasonal_at_timestamps(unfitted, {}).error().message,
            "forecaster must be fitted before predict");
  struct Case {
    TimestampMap map;
    std::string message;
  };
  const std::string order = "future_timestamps for series s1 must be strictly after the last training timestamp and increasing";
  const std::vector<Case> cases = {
      {{}, "future_timestamps must contain at least one timestamp"},
      {{{"other", {day(10)}}}, "future_timestamps_by_series is missing fitted series s1"},
      {{{"s1", {}}}, "future_timestamps for series s1 must not be empty"},
      {{{"s1", {day(9)}}}, order},             // equal to the last training timestamp
      {{{"s1", {day(10), day(10)}}}, order},   // repeated
      {{{"s1", {day(12), day(11)}}}, order},   // decreasing
      {{{"s1", {day(10)}}, {"zz", {day(10)}}}, "future_timestamps_by_series contains unknown series zz"},
  };
  for (const Case& c : cases) {
    auto r = predict_piecewise_linear_seasonal_at_timestamps(f, c.map);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  const std::vector<common::DateTime> two = {day(10), day(12)};
  EXPECT_EQ(predict_piecewise_linear_seasonal_at_shared_timestamps(f, 3, two).error().message,
            "future_timestamps length must match horizon; got 2 timestamps for horizon 3");

  // Irregular timestamps: the k-th is step k, and its mean follows its own t.
  auto r = predict_piecewise_linear_seasonal_at_shared_timestamps(f, 2, two);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->predictions.size(), 2u);
  EXPECT_EQ(r->predictions[1].horizon, 2u);
  EXPECT_EQ(r->predictions[1].timestamp, day(12));
  const auto plain = f.predict(3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(r->predictions[1].mean, plain->predictions[2].mean);  // no adjustment or shock configured
}

// A fitted value that is not a number (here from a NaN coefficient of s1)
// makes its own and the next fitted movement null; the trend keeps moving,
// and the next series starts over with null movements.
TEST(PiecewiseHistoryComponents, MovementsAreNullAfterANonNumber) {
  auto f = piecewise_fixture_forecaster();
  f.fitted->history_frame->rows[2].covariates["price"] = 1.1;  // history covariates must be finite
  f.fitted->series.at("s1").coefficients[3] = kNaN;             // a monthly Fourier column
  auto h = piecewise_linear_seasonal_history_components(f);
  ASSERT_TRUE(h) << h.error().display();
  const auto& records = h->find("records")->as_array();
  ASSERT_EQ(records.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(records[i].find("fitted")->is_null()) << i;
    EXPECT_TRUE(records[i].find("fitted_movement")->is_null()) << i;
    EXPECT_EQ(records[i].find("trend_movement")->is_null(), i == 0) << i;
  }
  const double t0 = records[0].find("trend")->as_f64();
  const double t1 = records[1].find("trend")->as_f64();
  EXPECT_EQ(records[1].find("trend_movement")->as_f64(), t1 - t0);
  // s2: its first record has no movements, its second has both.
  EXPECT_EQ(records[3].find("series_id")->as_string(), "s2");
  EXPECT_EQ(records[3].find("index")->as_u64(), 0u);
  EXPECT_TRUE(records[3].find("fitted_movement")->is_null());
  EXPECT_TRUE(records[3].find("trend_movement")->is_null());
  EXPECT_EQ(records[4].find("fitted_movement")->as_f64(),
            records[4].find("fitted")->as_f64() - records[3].find("fitted")->as_f64());
  // A missing target gives a null residual but a fitted value.
  EXPECT_TRUE(records[5].find("actual")->is_null());
  EXPECT_TRUE(records[5].find("residual")->is_null());
  EXPECT_TRUE(records[5].find("fitted")->is_number());
}

// One series with a weekly block: intercept, slope, weekly order 1.
struct ScaleCase {
  PiecewiseLinearSeasonalConfig config;
  FittedPiecewiseLinearSeasonalSeries series;
  std::string id = "w";
  explicit ScaleCase(std::vector<double> coefficients) {
    config.weekly_fourier_order = 1;
    series.start_timestamp = day(0);
    series.last_timestamp = day(9);
    series.last_elapsed_days = 9.0;
    series.coefficients = std::move(coefficients);
    series.feature_count = 4;
  }
  std::pair<PiecewiseStep, std::vector<double>> at(int d, std::uint64_t h) {
    auto layout = piecewise_seasonal_design_layout(config, 0, id);
    std::vector<double> row(layout->feature_count);
    const PiecewiseSeriesContext ctx{&id, &series, &config, &*layout};
    auto step = piecewise_step_prediction(ctx, day(d), h, row);
    EXPECT_TRUE(step) << step.error().display();
    return {*step, row};
  }
};

TEST(PiecewiseStepScale, FlatGrowthAndMultiplicativeRows) {
  // Additive, linear growth: the reference seasonal entries.
  ScaleCase additive({2.0, 0.5, 0.3, -0.2});
  const auto [a_step, a_row] = additive.at(10, 1);
  ASSERT_NE(a_row[2], 0.0);

  // Multiplicative: the seasonal entries carry max(|tau|, 1e-9); tau = 7 at t = 10.
  ScaleCase mult({2.0, 0.5, 0.3, -0.2});
  mult.config.component_mode = ComponentMode::Multiplicative;
  const auto [m_step, m_row] = mult.at(10, 1);
  EXPECT_EQ(m_row[0], 1.0);
  EXPECT_EQ(m_row[1], 10.0);
  EXPECT_DOUBLE_EQ(m_row[2], 7.0 * a_row[2]);
  EXPECT_DOUBLE_EQ(m_row[3], 7.0 * a_row[3]);
  EXPECT_DOUBLE_EQ(m_step.prediction.mean, 7.0 + 7.0 * (0.3 * a_row[2] - 0.2 * a_row[3]));

  // A zero trend takes the floor 1e-9, never 0.
  ScaleCase zero({0.0, 0.0, 0.3, -0.2});
  zero.config.component_mode = ComponentMode::Multiplicative;
  const auto [z_step, z_row] = zero.at(10, 1);
  EXPECT_DOUBLE_EQ(z_row[2], 1e-9 * a_row[2]);

  // Flat growth: tau = beta0 whatever t and the changepoints; the slope
  // column is 0, the scale is 5, and the trend never moves in the draws.
  ScaleCase flat({5.0, 0.5, 0.3, -0.2});
  flat.config.growth = PiecewiseLinearGrowth::Flat;
  flat.config.component_mode = ComponentMode::Multiplicative;
  for (const int d : {10, 40}) {
    const auto [s, row] = flat.at(d, 1);
    EXPECT_EQ(s.trend, 5.0) << d;
    EXPECT_EQ(s.trend_linear, 5.0) << d;
    EXPECT_EQ(row[1], 0.0) << d;
  }
  const auto [f_step, f_row] = flat.at(10, 1);
  EXPECT_DOUBLE_EQ(f_row[2], 5.0 * a_row[2]);
  auto comp = decompose_piecewise_seasonal_components(f_row, flat.series.coefficients, 0, flat.config);
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->find("trend_linear")->as_f64(), 5.0);
  EXPECT_EQ(comp->find("changepoint_delta")->to_compact(), "-0.0");
  EXPECT_DOUBLE_EQ(comp->find("weekly")->as_f64() + 5.0, f_step.prediction.linear_predictor);
  EXPECT_DOUBLE_EQ(comp->find("seasonal_total")->as_f64(), comp->find("weekly")->as_f64());
}

// Flat growth end to end: no trend draws, so every sample's trend draw is 0
// and the sample is mean + residual draw + coefficient draw.
TEST(PiecewiseStepScale, FlatGrowthSamplesHaveNoTrendDraw) {
  const auto f = reference::piecewise_reference_forecaster(PiecewiseLinearGrowth::Flat);
  auto s = piecewise_linear_seasonal_samples(f, 2);
  ASSERT_TRUE(s);
  const auto& records = s->find("records")->as_array();
  ASSERT_EQ(records.size(), 100u);
  for (const auto& r : records) {
    EXPECT_EQ(r.find("trend_draw")->as_f64(), 0.0);
    EXPECT_EQ(r.find("prediction")->as_f64(), (r.find("mean")->as_f64() + r.find("residual_draw")->as_f64()) +
                                                  r.find("coefficient_draw")->as_f64());
  }
  auto c = piecewise_linear_seasonal_components(f, 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->find("records")->as_array()[0].find("trend_linear")->as_f64(), 2.0);
}

}  // namespace
}  // namespace ostrel::forecast::testing

namespace ostrel::forecast::testing {
namespace {

// Long draw lists take the radix path; short ones the comparison sort. Both
// must give the IEEE total order, signed zeros and NaNs included.
TEST(PiecewiseDrawSort, TotalOrderOnShortAndLongLists) {
  for (const std::size_t n : {7u, 64u, 1000u}) {
    std::vector<double> v;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = std::sin(static_cast<double>(i) * 12.9898) * std::pow(10.0, static_cast<double>(i % 9) - 4.0);
      v.push_back(x);
    }
    const std::vector<double> specials = {-kNaN, kNaN, kInf, -kInf, 0.0, -0.0, 5e-324, -5e-324};
    for (std::size_t i = 0; i < specials.size() && i < n; ++i) v[(i * 37) % n] = specials[i];
    std::vector<double> want = v;
    std::sort(want.begin(), want.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    sort_total_order(v);
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v[i]), std::bit_cast<std::uint64_t>(want[i])) << n << " at " << i;
  }
}

}  // namespace
}  // namespace ostrel::forecast::testing
