// The spatial piecewise kriging forecaster: construction checks, the
// residual correction and interval widening (against a NumPy solve,
// bench/kriging_forecast_check.py), shrinkage, the neighbour fallback and
// what triggers it, kriged regressors, logistic clamps, the interval rule
// for base intervals that do not contain their mean, and metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "forecast/kriging/spatial_pwlinear.hpp"
#include "forecast/normal_quantile.hpp"
#include "forecast/pwlinear/check.hpp"
#include "local_test_util.hpp"
#include "pwlinear_test_util.hpp"

namespace ostrel::forecast {
namespace {

namespace json = common::json;
namespace kr = spatial::kriging;
using testing::day;
using testing::row;
using Mode = SpatialPiecewiseKrigingMode;

// Five points, not all on one line, serve as the default coordinates.
const SeriesCoordinates kFive = {
    {"s0", {0.0, 0.0}}, {"s1", {1.0, 0.2}}, {"s2", {0.3, 1.1}}, {"s3", {1.4, 1.3}}, {"s4", {2.2, 0.4}}};

// A daily panel: level, drift, weekly shape and a deterministic wobble per
// series; `covariates` adds covariates per (series index, day).
ForecastFrame panel(std::size_t series, int days,
                    std::function<Covariates(std::size_t, int)> covariates = nullptr) {
  std::vector<ForecastRow> rows;
  for (std::size_t s = 0; s < series; ++s)
    for (int t = 0; t < days; ++t) {
      // For example, s0 at day 0 gives 10 + 0 + sin 0 + 0.3 sin 0 = 10, and s1 at day 0 gives 11 +
      // 0.3 sin 1 ≈ 11.252.
      const double y = 10.0 + static_cast<double>(s) + 0.05 * t * (1.0 + 0.1 * static_cast<double>(s)) +
                       std::sin(2.0 * M_PI * t / 7.0) + 0.3 * std::sin(1.7 * t + static_cast<double>(s));
      rows.push_back(row("s" + std::to_string(s), day(t), y, covariates ? covariates(s, t) : Covariates{}));
    }
  // A failed frame is reported, and an empty frame is returned instead.
  auto f = new_forecast_frame(std::move(rows), Frequency::Daily, {});
  EXPECT_TRUE(f) << (f ? "" : f.error().message);
  return f.value_or(ForecastFrame{});
}

// The single 0.8 level matches the z = inverse_normal_cdf(0.9) used below, and three changepoints
// are set.
SpatialPiecewiseKrigingConfig base_config(SeriesCoordinates coords = kFive) {
  SpatialPiecewiseKrigingConfig c;
  c.coordinates = std::move(coords);
  c.piecewise_config.interval_levels = {0.8};
  c.piecewise_config.changepoints = 3;
  return c;
}

SpatialPiecewiseKrigingForecaster make(SpatialPiecewiseKrigingConfig c) {
  auto f = new_spatial_piecewise_kriging_forecaster(std::move(c), "cpu");
  EXPECT_TRUE(f) << (f ? "" : f.error().message);
  return f.value_or(SpatialPiecewiseKrigingForecaster{});
}

std::string constructor_error(SpatialPiecewiseKrigingConfig c, std::string_view backend = "cpu") {
  auto f = new_spatial_piecewise_kriging_forecaster(std::move(c), backend);
  return f ? std::string("ok") : f.error().message;
}

TEST(SpatialPiecewiseKrigingTest, ModeTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"residual_kriging", "residual_kriging"}, {"residual-kriging", "residual_kriging"},
      {"Residual", "residual_kriging"},         {"regressors", "kriged_regressors"},
      {"KRIGED-REGRESSORS", "kriged_regressors"}, {"hybrid", "hybrid"}};
  // Case and hyphens are ignored, and the short forms "Residual" and "regressors" are accepted.
  for (const auto& [text, name] : cases) {
    auto m = parse_spatial_piecewise_kriging_mode(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(spatial_piecewise_kriging_mode_name(*m), name);
  }
  auto bad = parse_spatial_piecewise_kriging_mode("Spatial-Mode");
  ASSERT_FALSE(bad);
  // The error shows the normalised text: "Spatial-Mode" becomes spatial_mode.
  EXPECT_EQ(bad.error().display(),
            "unsupported spatial piecewise kriging mode spatial_mode; expected kriged_regressors, residual_kriging, "
            "or hybrid");
}

TEST(SpatialPiecewiseKrigingTest, ConstructorChecksRunInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto with = [](auto edit) {
    SpatialPiecewiseKrigingConfig c = base_config();
    edit(c);
    return c;
  };
  struct Case {
    SpatialPiecewiseKrigingConfig config;
    std::string backend;
    std::string message;
  };
  // Each case's earlier faults are absent except where shown. The range is checked even with empty
  // coordinates. Empty coordinates come before the backend, and the base configuration check comes
  // before the backend, which is checked last. Shrinkage 0 and 1 are accepted, so both ends of the
  // range are included.
  const std::vector<Case> cases = {
      {with([](auto& c) {
         c.kriging_config.range = 0.0;
         c.coordinates.clear();
       }),
       "cpu", "range must be positive and finite"},
      {with([](auto& c) { c.coordinates.clear(); }), "nope", "spatial piecewise kriging coordinates must not be empty"},
      {with([&](auto& c) {
         // The empty ID is reported before its NaN coordinate.
         c.coordinates[""] = {nan, 0.0};
       }),
       "cpu", "spatial piecewise kriging series ids must not be empty"},
      {with([&](auto& c) { c.coordinates["s3"] = {0.0, nan}; }), "cpu",
       "spatial piecewise kriging coordinate for series s3 must be finite"},
      {with([&](auto& c) { c.residual_shrinkage = nan; }), "cpu", "residual_shrinkage must be finite and in [0, 1]"},
      {with([&](auto& c) { c.residual_shrinkage = 1.5; }), "cpu", "residual_shrinkage must be finite and in [0, 1]"},
      {with([&](auto& c) { c.residual_shrinkage = 0.0; }), "cpu", "ok"},
      {with([&](auto& c) { c.residual_shrinkage = 1.0; }), "cpu", "ok"},
      {with([&](auto& c) { c.mode = Mode::Hybrid; }), "cpu",
       "kriged_regressors and hybrid modes require at least one spatial_regressor"},
      {with([&](auto& c) {
         c.mode = Mode::KrigedRegressors;
         c.spatial_regressors = {"temp", "temp"};
         c.piecewise_config.future_regressors["temp"] = {1.0};
       }),
       "cpu", "spatial_regressors must not contain duplicates"},
      {with([&](auto& c) { c.spatial_regressors = {"", "x"}; }), "cpu",
       "spatial_regressors must not contain empty names"},
      {with([&](auto& c) {
         // Residual mode with spatial regressors still refuses per-series future values for them.
         c.spatial_regressors = {"rain", "temp"};
         c.piecewise_config.future_regressors_by_series["s2"]["temp"] = {1.0};
       }),
       "cpu", "future spatial regressor temp would leak future observations"},
      {with([&](auto& c) { c.piecewise_config.interval_levels = {1.5}; }), "nope", "base check"},
      {with([&](auto& c) {}), "nope",
       "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"},
  };
  for (const Case& c : cases) {
    const std::string got = constructor_error(c.config, c.backend);
    // The base case expects whatever message check_piecewise_linear_seasonal_config gives, rather
    // than fixed text.
    if (c.message == "base check") {
      // The base configuration's own message, before the backend.
      EXPECT_EQ(got, check_piecewise_linear_seasonal_config(c.config.piecewise_config).error().message);
    } else {
      EXPECT_EQ(got, c.message);
    }
  }
  // Residual mode needs no spatial regressors; the seed is this forecaster's.
  EXPECT_EQ(SpatialPiecewiseKrigingConfig{}.piecewise_config.uncertainty_seed, 14172834030107287843ULL);
}

ForecastResult predict_ok(const SpatialPiecewiseKrigingForecaster& f, std::uint64_t h) {
  auto r = f.predict(h);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r.value_or(ForecastResult{});
}

// The base model's own forecast, for comparisons.
ForecastResult base_result(const SpatialPiecewiseKrigingForecaster& f, std::uint64_t h) {
  // Reads the fitted base model directly.
  auto r = f.fitted->base.predict(h);
  EXPECT_TRUE(r);
  return r.value_or(ForecastResult{});
}

TEST(SpatialPiecewiseKrigingTest, ResidualCorrectionMatchesDirectSolve) {
  auto doc = json::parse_text(testing::read_piecewise_fixture("kriging_forecast_reference.json"));
  ASSERT_TRUE(doc);
  const json::Value& ref = *doc->find("spatial");
  SpatialPiecewiseKrigingConfig c = base_config();
  c.residual_shrinkage = ref.find("shrinkage")->as_f64();
  SpatialPiecewiseKrigingForecaster f = make(c);
  ASSERT_TRUE(f.fit(panel(5, 42)));
  // Fixed residual levels, so the reference solves the same systems.
  const auto& levels = ref.find("residuals")->as_array();
  // The residual levels are overwritten after fitting so the fixture's kriging systems apply
  // exactly.
  for (std::size_t i = 0; i < levels.size(); ++i)
    f.fitted->residual_level_by_series["s" + std::to_string(i)] = levels[i].as_f64();
  const ForecastResult r = predict_ok(f, 3);
  const ForecastResult base = base_result(f, 3);
  // 5 series times 3 horizons gives 15 rows.
  ASSERT_EQ(r.details.size(), 15u);
  ASSERT_EQ(r.intervals.size(), 15u);
  const auto& estimates = ref.find("estimates")->as_array();
  // The forecaster's own normal quantile (an approximation within 1e-9).
  const double z = inverse_normal_cdf(0.9);
  for (std::size_t k = 0; k < r.details.size(); ++k) {
    const ForecastPredictionDetail& d = r.details[k];
    // The digit in "sN" picks the fixture row.
    const json::Value& e = estimates[d.series_id[1] - '0'];
    // The correction decays by 0.5 per step: full at h = 1, half at 2, a quarter at 3. The kriging
    // variance is not scaled.
    const double w = std::pow(0.5, static_cast<double>(d.horizon - 1));
    EXPECT_NEAR(*d.spatial_correction, w * e.find("estimate")->as_f64(), 1e-12) << d.series_id << d.horizon;
    EXPECT_NEAR(*d.kriging_variance, e.find("variance")->as_f64(), 1e-12);
    std::vector<std::string> want_neighbors;
    for (const json::Value& n : e.find("neighbors")->as_array()) want_neighbors.push_back("s" + std::to_string(n.as_u64()));
    EXPECT_EQ(d.selected_neighbors, want_neighbors);
    EXPECT_NEAR(r.predictions[k].mean, base.predictions[k].mean + *d.spatial_correction, 1e-12);
    // Base half-widths and the kriging half-width in quadrature.
    const double g = w * std::sqrt(e.find("variance")->as_f64()) * z;
    const double m = r.predictions[k].mean, b = base.predictions[k].mean;
    EXPECT_NEAR(r.intervals[k].lower, m - std::hypot(b - base.intervals[k].lower, g), 1e-12);
    EXPECT_NEAR(r.intervals[k].upper, m + std::hypot(base.intervals[k].upper - b, g), 1e-12);
    EXPECT_EQ(r.intervals[k].model, "spatial_piecewise_kriging");
  }
}

// Calls the interval rule directly with the fixture rows. 1.2815515655446004 is the standard
// normal 0.9 quantile.
TEST(SpatialPiecewiseKrigingTest, IntervalAdjustmentMatchesReferenceRows) {
  auto doc = json::parse_text(testing::read_piecewise_fixture("kriging_forecast_reference.json"));
  ASSERT_TRUE(doc);
  const json::Value& ref = *doc->find("spatial");
  const auto& estimates = ref.find("estimates")->as_array();
  for (const json::Value& row : ref.find("rows")->as_array()) {
    const json::Value& e = estimates[row.find("series")->as_u64()];
    const std::uint64_t h = row.find("horizon")->as_u64();
    const double w = spatial_step_weight(0.5, h);
    SpatialIntervalStep step;
    step.base_mean = row.find("base")->as_f64();
    step.correction = w * e.find("estimate")->as_f64();
    step.kriging_half = w * std::sqrt(e.find("variance")->as_f64()) * 1.2815515655446004;
    const ForecastIntervalPrediction base{"s", day(0), h, "piecewise_linear_seasonal", 0.8,
                                          row.find("base_lower")->as_f64(), row.find("base_upper")->as_f64()};
    const ForecastIntervalPrediction got = spatial_interval_adjustment(base, step);
    EXPECT_NEAR(spatial_corrected_mean(step), row.find("mean")->as_f64(), 1e-12);
    EXPECT_NEAR(got.lower, row.find("lower")->as_f64(), 1e-12);
    EXPECT_NEAR(got.upper, row.find("upper")->as_f64(), 1e-12);
  }
  // (8, 12) around 10 with c = 1, v = 0 becomes (9, 13).
  SpatialIntervalStep step{10.0, 1.0, 0.0, false, 0.0, 0.0};
  auto shifted = spatial_interval_adjustment({"s", day(0), 1, "m", 0.8, 8.0, 12.0}, step);
  EXPECT_DOUBLE_EQ(shifted.lower, 9.0);
  EXPECT_DOUBLE_EQ(shifted.upper, 13.0);
}

TEST(SpatialPiecewiseKrigingTest, IntervalRuleWhenBaseMeanLiesOutside) {
  // Mean 13 above the base interval (8, 12), g = 3: both bounds move by the
  // correction 1; the lower side (distance 5) widens by hypot(5, 3) - 5, the
  // upper side (distance clamped to 0) by 3.
  SpatialIntervalStep step{13.0, 1.0, 3.0, false, 0.0, 0.0};
  auto r = spatial_interval_adjustment({"s", day(0), 1, "m", 0.8, 8.0, 12.0}, step);
  EXPECT_DOUBLE_EQ(r.lower, 9.0 - (std::hypot(5.0, 3.0) - 5.0));
  EXPECT_DOUBLE_EQ(r.upper, 13.0 + 3.0);
  EXPECT_LE(r.lower, r.upper);
  // Without kriging spread the base interval only moves.
  auto moved = spatial_interval_adjustment({"s", day(0), 1, "m", 0.8, 8.0, 12.0}, {13.0, 1.0, 0.0, false, 0.0, 0.0});
  EXPECT_DOUBLE_EQ(moved.lower, 9.0);
  EXPECT_DOUBLE_EQ(moved.upper, 13.0);
  // Logistic clamps last; a NaN operand yields the bound.
  auto clamped = spatial_interval_adjustment({"s", day(0), 1, "m", 0.8, 8.0, 12.0}, {10.0, 5.0, 4.0, true, 9.5, 14.0});
  // The corrected mean 10 + 5 = 15 lies above the upper bound 14, so the upper bound comes out at
  // exactly 14. The lower bound is 14 - hypot(2, 4) ≈ 9.53, which sits just above the 9.5 floor.
  EXPECT_DOUBLE_EQ(clamped.lower, 14.0 - std::hypot(2.0, 4.0) < 9.5 ? 9.5 : 14.0 - std::hypot(2.0, 4.0));
  EXPECT_DOUBLE_EQ(clamped.upper, 14.0);
}

TEST(SpatialPiecewiseKrigingTest, StepWeight) {
  // The weight is shrink^(h - 1). Step 1 is always full weight, since 0^0 = 1, and 0.5^3 = 0.125.
  EXPECT_EQ(spatial_step_weight(0.0, 1), 1.0);
  EXPECT_EQ(spatial_step_weight(0.0, 2), 0.0);
  EXPECT_EQ(spatial_step_weight(0.5, 4), 0.125);
  EXPECT_EQ(spatial_step_weight(1.0, 1000000), 1.0);
}

TEST(SpatialPiecewiseKrigingTest, ShrinkageZeroAndOne) {
  for (double shrink : {0.0, 1.0}) {
    SpatialPiecewiseKrigingConfig c = base_config();
    c.residual_shrinkage = shrink;
    SpatialPiecewiseKrigingForecaster f = make(c);
    ASSERT_TRUE(f.fit(panel(5, 42)));
    const ForecastResult r = predict_ok(f, 3);
    const ForecastResult base = base_result(f, 3);
    for (std::size_t k = 0; k < r.details.size(); ++k) {
      const ForecastPredictionDetail& d = r.details[k];
      // The details come grouped per series with horizons 1 to 3 in a row, so k - (h - 1) is that
      // series' step-1 row.
      const double first = r.details[k - (d.horizon - 1)].spatial_correction.value();
      if (d.horizon == 1) continue;
      if (shrink == 0.0) {
        EXPECT_EQ(*d.spatial_correction, 0.0);
        EXPECT_DOUBLE_EQ(r.intervals[k].lower, base.intervals[k].lower);
        EXPECT_DOUBLE_EQ(r.intervals[k].upper, base.intervals[k].upper);
      } else {
        EXPECT_NEAR(*d.spatial_correction, first, 1e-12);
      }
    }
  }
}

TEST(SpatialPiecewiseKrigingTest, TwoSeriesCorrectEachOtherAndOneSeriesCannot) {
  SpatialPiecewiseKrigingForecaster f = make(base_config({{"s0", {0, 0}}, {"s1", {1, 1}}}));
  ASSERT_TRUE(f.fit(panel(2, 30)));
  const ForecastResult r = predict_ok(f, 2);
  const auto& levels = f.fitted->residual_level_by_series;
  // With one neighbour, each series is corrected by the other's residual level. Index 2 is s1's
  // first horizon.
  EXPECT_NEAR(*r.details[0].spatial_correction, levels.at("s1"), 1e-12);
  EXPECT_NEAR(*r.details[2].spatial_correction, levels.at("s0"), 1e-12);
  EXPECT_EQ(r.details[0].selected_neighbors, std::vector<std::string>{"s1"});

  SpatialPiecewiseKrigingForecaster single = make(base_config({{"s0", {0, 0}}}));
  ASSERT_TRUE(single.fit(panel(1, 30)));
  EXPECT_EQ(single.predict(2).error().message,
            "residual kriging requires at least two spatial series so each target can be held out");
}

TEST(SpatialPiecewiseKrigingTest, NeighborFallbackOnlyForTooFewNeighbors) {
  SpatialPiecewiseKrigingConfig c = base_config();
  // Every pair of the five points is more than 0.01 apart.
  c.kriging_config.max_distance = 0.01;  // below every distance between series
  SpatialPiecewiseKrigingForecaster strict = make(c);
  ASSERT_TRUE(strict.fit(panel(5, 42)));
  EXPECT_EQ(strict.predict(2).error().message, "kriging found 0 neighbors, but min_neighbors is 1");

  c.allow_neighbor_fallback = true;
  SpatialPiecewiseKrigingForecaster f = make(c);
  ASSERT_TRUE(f.fit(panel(5, 42)));
  const ForecastResult r = predict_ok(f, 2);
  const ForecastResult base = base_result(f, 2);
  double mean = 0.0, ss = 0.0;
  // The fallback variance is the population variance of all five residual levels, dividing by 5.
  for (const auto& [id, v] : f.fitted->residual_level_by_series) mean += v / 5.0;
  for (const auto& [id, v] : f.fitted->residual_level_by_series) ss += (v - mean) * (v - mean);
  for (std::size_t k = 0; k < r.details.size(); ++k) {
    const ForecastPredictionDetail& d = r.details[k];
    EXPECT_EQ(*d.spatial_correction, 0.0);
    EXPECT_NEAR(*d.kriging_variance, ss / 5.0, 1e-15);
    EXPECT_TRUE(d.selected_neighbors.empty());
    EXPECT_EQ(d.metadata->find("neighbor_fallback")->as_bool(), true);
    EXPECT_EQ(d.metadata->find("neighbor_count")->as_u64(), 0u);
    // The zero correction with a positive variance must widen every interval.
    EXPECT_GT(r.intervals[k].upper - r.intervals[k].lower, base.intervals[k].upper - base.intervals[k].lower);
  }

  // Too few neighbours for the drift also falls back.
  SpatialPiecewiseKrigingConfig drift = base_config({{"s0", {0, 0}}, {"s1", {1, 0.2}}, {"s2", {0.3, 1.1}}});
  drift.kriging_config.drift = kr::KrigingDrift::Linear;
  drift.kriging_config.max_neighbors = 5;
  drift.allow_neighbor_fallback = true;
  SpatialPiecewiseKrigingForecaster three = make(drift);
  ASSERT_TRUE(three.fit(panel(3, 30)));
  // Holding out one of three series leaves two neighbours, too few for a linear drift.
  EXPECT_TRUE(predict_ok(three, 1).details[0].metadata->find("neighbor_fallback")->as_bool());

  // A configuration failure mentioning neighbours is not a neighbourhood
  // failure: it ends the prediction even with the fallback allowed.
  three.config.kriging_config.max_neighbors = 2;
  auto refused = three.predict(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "max_neighbors must be at least 3 for Linear kriging drift");
}

TEST(SpatialPiecewiseKrigingTest, KrigedRegressorsReplaceObservedValuesAndHoldLastValue) {
  // Series s0 and s2 observe "temp"; every row gets the kriged value.
  auto cov = [](std::size_t s, int t) {
    // s0, s2 and s4 carry temp; the odd series have no covariates.
    return s % 2 == 0 ? Covariates{{"temp", 20.0 + static_cast<double>(s) + 0.1 * t}} : Covariates{};
  };
  SpatialPiecewiseKrigingConfig c = base_config();
  c.mode = Mode::KrigedRegressors;
  c.spatial_regressors = {"temp"};
  c.kriging_config.nugget = 0.5;  // smoothing, so observed rows visibly change
  SpatialPiecewiseKrigingForecaster f = make(c);
  ASSERT_TRUE(f.fit(panel(5, 30, cov)));
  // Every training row of the base model carries a kriged temp. s0's day-0 value, observed as
  // 20.0, now differs.
  const ForecastFrame& trained = f.fitted->base.fitted->frame;
  for (const ForecastRow& r : trained.rows) ASSERT_TRUE(r.covariates.contains("temp")) << r.series_id;
  EXPECT_NE(trained.rows[0].covariates.at("temp"), 20.0);
  EXPECT_EQ(f.fitted->base.config.extra_regressors, std::vector<std::string>{"temp"});

  const ForecastResult r = predict_ok(f, 2);
  ASSERT_EQ(r.predictions.size(), 10u);
  for (const ForecastPredictionDetail& d : r.details) {
    EXPECT_FALSE(d.spatial_correction);
    EXPECT_FALSE(d.kriging_variance);
    EXPECT_TRUE(d.selected_neighbors.empty());
    EXPECT_EQ(d.metadata->find("neighbor_count")->as_u64(), 0u);
    EXPECT_FALSE(d.metadata->find("neighbor_fallback")->as_bool());
    EXPECT_TRUE(d.component_decomposition);
  }
  // The predictions equal the base model's with the last kriged values held.
  PiecewiseLinearSeasonalForecaster held = f.fitted->base;
  // Later rows overwrite earlier ones, so each series holds the value from its last row in frame
  // order, repeated over both horizons.
  for (const ForecastRow& row : trained.rows)
    held.config.future_regressors_by_series[row.series_id]["temp"] = {row.covariates.at("temp"),
                                                                      row.covariates.at("temp")};
  const ForecastResult want = *held.predict(2);
  for (std::size_t k = 0; k < want.predictions.size(); ++k) {
    EXPECT_DOUBLE_EQ(r.predictions[k].mean, want.predictions[k].mean);
    EXPECT_DOUBLE_EQ(r.intervals[k].lower, want.intervals[k].lower);
  }
  // The forecaster itself is unchanged by predict.
  EXPECT_TRUE(f.fitted->base.config.future_regressors_by_series.empty());

  // One series alone still predicts in this mode.
  SpatialPiecewiseKrigingConfig one = c;
  one.coordinates = {{"s0", {0, 0}}};
  SpatialPiecewiseKrigingForecaster single = make(one);
  ASSERT_TRUE(single.fit(panel(1, 30, cov)));
  EXPECT_TRUE(single.predict(2));

  // A timestamp where nobody observes the regressor fails the fit.
  auto gap = [](std::size_t s, int t) {
    // Only s0 observes temp, and it misses day 5, so that timestamp has no value to krige.
    return s == 0 && t != 5 ? Covariates{{"temp", 1.0}} : Covariates{};
  };
  auto failed = f.fit(panel(5, 30, gap));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "spatial regressor temp has no observed cutoff-safe values");
}

TEST(SpatialPiecewiseKrigingTest, LogisticBoundsHoldAndTrendAdjustmentFits) {
  SpatialPiecewiseKrigingConfig c = base_config();
  c.piecewise_config.growth = PiecewiseLinearGrowth::Logistic;
  c.piecewise_config.cap = 14.5;
  c.piecewise_config.floor = 8.0;
  c.piecewise_config.trend_adjustments[1] = 1.2;
  c.kriging_config.sill = 50.0;  // wide kriging spread, to reach the bounds
  SpatialPiecewiseKrigingForecaster f = make(c);
  ForecastFrame frame = panel(5, 42);
  // The targets are kept inside the floor and cap, 8.0 to 14.5.
  for (ForecastRow& r : frame.rows) r.target = std::clamp(r.target, 8.5, 14.0);
  ASSERT_TRUE(f.fit(frame));
  const ForecastResult r = predict_ok(f, 10);
  const ForecastResult base = base_result(f, 10);
  std::size_t outside = 0;
  for (std::size_t k = 0; k < base.intervals.size(); ++k)
    outside += base.predictions[k].mean > base.intervals[k].upper || base.predictions[k].mean < base.intervals[k].lower;
  // The adjusted step-1 mean leaves the base interval (centred on the
  // linear predictor); the prediction must still succeed.
  EXPECT_GT(outside, 0u);
  // The means and both bounds must stay within the floor 8 and the cap 14.5.
  for (std::size_t k = 0; k < r.predictions.size(); ++k) {
    EXPECT_GE(r.predictions[k].mean, 8.0);
    EXPECT_LE(r.predictions[k].mean, 14.5);
    EXPECT_GE(r.intervals[k].lower, 8.0);
    EXPECT_LE(r.intervals[k].upper, 14.5);
  }
  // A cap lost from the fitted base model is an error, not a crash.
  f.fitted->base.config.cap.reset();
  auto lost = f.predict(1);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "invalid input: validated logistic cap");
}

TEST(SpatialPiecewiseKrigingTest, DriftingTrendWithOneDrawNeverFailsIntervals) {
  // One trend draw at level 0.8 and a drifting trend: the base interval is
  // centred on its draw quantile, so it need not contain the mean.
  SpatialPiecewiseKrigingConfig c = base_config();
  c.piecewise_config.uncertainty_samples = 1;
  c.piecewise_config.trend_uncertainty_scale = 5.0;
  SpatialPiecewiseKrigingForecaster f = make(c);
  ASSERT_TRUE(f.fit(panel(5, 60)));
  const ForecastResult r = predict_ok(f, 30);
  const ForecastResult base = base_result(f, 30);
  std::size_t outside = 0;
  for (std::size_t k = 0; k < r.intervals.size(); ++k) {
    const double b = base.predictions[k].mean, lo = base.intervals[k].lower, up = base.intervals[k].upper;
    // Only base intervals that miss their own mean are checked here.
    if (b >= lo && b <= up) continue;
    ++outside;
    // Both bounds move with the correction and widen outward.
    const double c_k = *r.details[k].spatial_correction;
    EXPECT_LE(r.intervals[k].lower, lo + c_k + 1e-12);
    EXPECT_GE(r.intervals[k].upper, up + c_k - 1e-12);
  }
  EXPECT_GT(outside, 0u);
}

TEST(SpatialPiecewiseKrigingTest, FitChecksAndMetadata) {
  SpatialPiecewiseKrigingConfig c = base_config();
  c.mode = Mode::Hybrid;
  c.spatial_regressors = {"temp", "rain"};
  c.piecewise_config.extra_regressors = {"rain"};
  SpatialPiecewiseKrigingForecaster f = make(c);
  json::Value before = f.metadata_json();
  EXPECT_EQ(before.find("fit")->to_compact(), "{}");
  // Spatial regressors are added to the base extra regressors without repeating rain.
  EXPECT_EQ(before.find("piecewise")->find("extra_regressors")->to_compact(), "[\"rain\",\"temp\"]");
  EXPECT_EQ(before.find("mode")->as_string(), "hybrid");
  EXPECT_EQ(before.find("model")->as_string(), "spatial_piecewise_kriging");
  EXPECT_EQ(before.find("series_count")->as_u64(), 5u);
  // Default kriging settings: nugget 1e-6 and the exponential variogram.
  EXPECT_EQ(before.find("variogram")->find("nugget")->as_f64(), 1e-6);
  EXPECT_EQ(before.find("variogram")->find("variogram_model")->as_string(), "exponential");

  // panel(6, 20) adds s5, which has no coordinate.
  EXPECT_EQ(f.fit(panel(6, 20)).error().message, "missing spatial piecewise kriging coordinate for series s5");
  ForecastFrame uneven = panel(5, 20);
  // Rows run series by series, 20 days each, so index 19 is s0's last day. s0 then sets the
  // expected cutoff, 2024-01-19, and s1 is the first to differ.
  uneven.rows.erase(uneven.rows.begin() + 19);  // s0 ends a day early
  EXPECT_EQ(f.fit(uneven).error().message,
            "spatial_piecewise_kriging requires a common panel cutoff timestamp; series s1 ends at 2024-01-20 "
            "00:00:00, expected 2024-01-19 00:00:00");
  // Neither failed fit leaves a fitted state.
  EXPECT_FALSE(f.fitted);

  auto cov = [](std::size_t s, int t) {
    return Covariates{{"rain", 0.1 * t}, {"temp", 20.0 + static_cast<double>(s)}};
  };
  ASSERT_TRUE(f.fit(panel(5, 20, cov)));
  json::Value after = f.metadata_json();
  const json::Value* fit = after.find("fit");
  // Metadata prints cutoffs in ISO form with a "T".
  EXPECT_EQ(fit->find("cutoffs")->find("s4")->as_string(), "2024-01-20T00:00:00");
  EXPECT_TRUE(fit->find("residual_rmse")->is_number());
  EXPECT_TRUE(fit->find("runtime_seconds")->is_number());
  const ForecastResult r = predict_ok(f, 2);
  const json::Value& meta = *r.details[0].metadata;
  EXPECT_EQ(meta.find("cutoff")->as_string(), "2024-01-20T00:00:00");
  EXPECT_EQ(meta.find("mode")->as_string(), "hybrid");
  EXPECT_NEAR(meta.find("correction_magnitude")->as_f64(), std::fabs(*r.details[0].spatial_correction), 1e-15);
  EXPECT_TRUE(meta.find("fit_runtime_seconds")->is_number());
  // The key joins series, ISO timestamp and horizon with the 0x1f unit separator.
  EXPECT_EQ(prediction_key("s0", day(1), 3), std::string("s0\x1f") + "2024-01-02T00:00:00\x1f" + "3");
}

}  // namespace
}  // namespace ostrel::forecast
