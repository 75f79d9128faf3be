// A small fitted piecewise-linear seasonal forecaster shared by the artifact
// tests, with every kind of member filled: step maps with keys 2 and 10,
// events, a conditional seasonality, a regressor, one series with a
// covariance and one without, and NaN wherever a fitted state may hold one
// (targets and covariates of the history frame, residuals, covariance,
// regressor statistics).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/pwlinear/artifact.hpp"
#include "forecast/pwlinear/forecaster.hpp"

namespace ostrel::forecast::testing {

// Every list and map member has at least one entry. Two events share the name "sale" with
// different dates and windows, the custom seasonality depends on the "promo" covariate, and the
// step-map keys are inserted 10 before 2, so reading back must restore key order.
inline PiecewiseLinearSeasonalConfig piecewise_fixture_config() {
  PiecewiseLinearSeasonalConfig c;
  c.weekly_fourier_order = 0;
  c.custom_seasonalities = {{"monthly", 30.5, 1, std::nullopt, "promo", 0.5}};
  c.events = {{"sale", at("2024-01-05T00:00:00"), -1, 0}, {"sale", at("2024-01-20T00:00:00"), 0, 0}};
  c.event_l2_regularization_by_name = {{"sale", 0.2}};
  c.extra_regressors = {"price"};
  c.regressor_modes = {{"price", ComponentMode::Multiplicative}};
  c.extra_regressor_monotonic_constraints = {{"price", -1}};
  c.future_regressors = {{"price", {1.0, 2.5}}};
  c.trend_adjustments[10] = 1.5;
  c.trend_adjustments[2] = 0.9;
  c.trend_adjustments_by_series["s1"][3] = 1.1;
  c.interval_levels = {0.8, 0.95};
  // A changepoint with a fractional second, so timestamps must keep sub-second precision through a
  // write and a read.
  c.changepoint_timestamps = {at("2024-01-02T12:00:00.5")};
  return c;
}

// Rows are grouped by series, s1 then s2, over days 0 to 2. with_missing puts a NaN price in s1's
// third row and adds an s2 row with a NaN target.
inline ForecastFrame piecewise_fixture_frame(bool with_missing) {
  ForecastFrame f;
  f.frequency = Frequency::Daily;
  f.rows = {row("s1", day(0), 10.0, {{"price", 1.0}, {"promo", 0.0}}),
            row("s1", day(1), 11.5, {{"price", 1.2}, {"promo", 1.0}}),
            row("s1", day(2), 12.25, {{"price", with_missing ? kNaN : 1.1}, {"promo", 0.0}}),
            row("s2", day(0), -3.0, {{"price", 2.0}, {"promo", 0.0}}),
            row("s2", day(1), -2.5, {{"price", 2.0}, {"promo", 1.0}})};
  if (with_missing) {
    f.rows.push_back(row("s2", day(2), kNaN, {{"price", 2.0}, {"promo", 0.0}}));
    // The two allow flags are set only alongside the NaN values they permit.
    f.metadata.allow_missing_targets = true;
    f.metadata.allow_missing_covariates = true;
  }
  return f;
}

inline PiecewiseLinearSeasonalForecaster piecewise_fixture_forecaster() {
  // Starts with no fitted state. The state is put together below and moved in last.
  PiecewiseLinearSeasonalForecaster f{piecewise_fixture_config(), std::nullopt};
  FittedPiecewiseLinearSeasonalState s;
  // The plain frame holds no NaN; the history frame is the one with missing values.
  s.frame = piecewise_fixture_frame(false);
  s.history_frame = piecewise_fixture_frame(true);
  // Features: intercept, slope, 1 changepoint, 2 monthly, 2 event pairs, 1 regressor.
  FittedPiecewiseLinearSeasonalSeries a;
  a.start_timestamp = day(0);
  a.last_timestamp = day(2);
  a.last_elapsed_days = 2.0;
  a.changepoints = {1.5};
  // Eight coefficients to match feature_count 8 below. The covariance diagonal runs 0.5, 1.5, and
  // so on up to 7.5.
  a.coefficients = {10.0, 1.25, 0.5, 0.1, -0.2, 0.0, 0.3, -0.75};
  a.coefficient_covariance.assign(8, std::vector<double>(8, 0.0));
  for (std::size_t i = 0; i < 8; ++i) a.coefficient_covariance[i][i] = 0.5 + static_cast<double>(i);
  // A single NaN off the diagonal with no mirror at [0][7], so the matrix must round-trip entry
  // for entry.
  a.coefficient_covariance[7][0] = kNaN;
  a.feature_count = 8;
  a.residuals = {0.125, kNaN, -0.25};
  a.transformed_residual_scale = 0.2;
  a.trend_delta_scale = 0.5;
  // The fields are mean, scale and the standardized flag, in the order expect_same_forecaster
  // compares them.
  a.regressor_stats = {{"price", {1.1, 0.08164965809277261, true}}};
  FittedPiecewiseLinearSeasonalSeries b;
  b.start_timestamp = day(0);
  b.last_timestamp = day(1);
  b.last_elapsed_days = 1.0;
  // Seven coefficients, no changepoints and no covariance at all. The tiny 1e-300 must come back
  // exactly.
  b.coefficients = {-3.0, 0.5, 0.0, 0.0, 0.0, 0.0, 1e-300};
  b.feature_count = 7;
  // +0.0 then -0.0, which only same_number's sign check tells apart.
  b.residuals = {0.0, -0.0};
  b.transformed_residual_scale = kNaN;  // any non-finite value is written null and reads back NaN
  // Unlike s1's statistic, this one has a NaN mean and is not standardized.
  b.regressor_stats = {{"price", {kNaN, 1.0, false}}};
  s.series = {{"s1", a}, {"s2", b}};
  // Both series share the anchor at day 2, even though s2's last timestamp is day 1.
  s.anchor_timestamp_by_series = {{"s1", day(2)}, {"s2", day(2)}};
  f.fitted = std::move(s);
  return f;
}

// Both NaN, or equal (so -0.0 matches 0.0 only when the bits agree too).
inline bool same_number(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // The sign check is needed because == alone treats -0.0 and 0.0 as equal.
  return a == b && std::signbit(a) == std::signbit(b);
}
// Compares lengths first, then each element with same_number.
inline bool same_numbers(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_number(a[i], b[i])) return false;
  return true;
}

inline void expect_same_frame(const ForecastFrame& a, const ForecastFrame& b) {
  EXPECT_EQ(a.frequency, b.frequency);
  EXPECT_EQ(a.metadata, b.metadata);
  // Rows are matched by position, so a reordering fails. Covariates are matched by name once their
  // counts agree, which makes the one-way name check cover both directions.
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    EXPECT_EQ(a.rows[i].series_id, b.rows[i].series_id);
    EXPECT_EQ(a.rows[i].timestamp, b.rows[i].timestamp);
    EXPECT_TRUE(same_number(a.rows[i].target, b.rows[i].target)) << "row " << i;
    ASSERT_EQ(a.rows[i].covariates.size(), b.rows[i].covariates.size());
    for (const auto& [name, v] : a.rows[i].covariates) {
      ASSERT_TRUE(b.rows[i].covariates.contains(name)) << name;
      EXPECT_TRUE(same_number(v, b.rows[i].covariates.at(name))) << "row " << i << " " << name;
    }
  }
}

// Member for member, NaN matching NaN.
inline void expect_same_forecaster(const PiecewiseLinearSeasonalForecaster& a,
                                   const PiecewiseLinearSeasonalForecaster& b) {
  // The configuration uses its own ==, not same_number.
  EXPECT_TRUE(a.config == b.config);
  // Both sides must agree on whether a fitted state exists before its members are compared.
  ASSERT_EQ(a.fitted.has_value(), b.fitted.has_value());
  if (!a.fitted) return;
  const auto& x = *a.fitted;
  const auto& y = *b.fitted;
  expect_same_frame(x.frame, y.frame);
  ASSERT_EQ(x.history_frame.has_value(), y.history_frame.has_value());
  if (x.history_frame) expect_same_frame(*x.history_frame, *y.history_frame);
  EXPECT_EQ(x.anchor_timestamp_by_series, y.anchor_timestamp_by_series);
  ASSERT_EQ(x.series.size(), y.series.size());
  // Series are matched by id, not by position, once the counts agree.
  for (const auto& [id, s] : x.series) {
    ASSERT_TRUE(y.series.contains(id)) << id;
    const auto& t = y.series.at(id);
    EXPECT_EQ(s.start_timestamp, t.start_timestamp) << id;
    EXPECT_EQ(s.last_timestamp, t.last_timestamp) << id;
    EXPECT_TRUE(same_number(s.last_elapsed_days, t.last_elapsed_days)) << id;
    EXPECT_TRUE(same_numbers(s.changepoints, t.changepoints)) << id;
    EXPECT_TRUE(same_numbers(s.coefficients, t.coefficients)) << id;
    ASSERT_EQ(s.coefficient_covariance.size(), t.coefficient_covariance.size()) << id;
    for (std::size_t i = 0; i < s.coefficient_covariance.size(); ++i)
      EXPECT_TRUE(same_numbers(s.coefficient_covariance[i], t.coefficient_covariance[i])) << id << " row " << i;
    EXPECT_EQ(s.feature_count, t.feature_count) << id;
    EXPECT_TRUE(same_numbers(s.residuals, t.residuals)) << id;
    EXPECT_TRUE(same_number(s.transformed_residual_scale, t.transformed_residual_scale)) << id;
    EXPECT_TRUE(same_number(s.trend_delta_scale, t.trend_delta_scale)) << id;
    ASSERT_EQ(s.regressor_stats.size(), t.regressor_stats.size()) << id;
    for (const auto& [name, st] : s.regressor_stats) {
      ASSERT_TRUE(t.regressor_stats.contains(name));
      const auto& u = t.regressor_stats.at(name);
      EXPECT_TRUE(same_number(st.mean, u.mean) && same_number(st.scale, u.scale) && st.standardized == u.standardized)
          << id << " " << name;
    }
  }
}

// A committed fixture file beside this header, read whole.
inline std::string read_piecewise_fixture(const std::string& name) {
  // The path comes from where this header sat at compile time, so the working directory does not
  // matter.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
  // Binary mode keeps the bytes as committed, with no line-ending translation.
  std::ifstream in(path, std::ios::binary);
  // A missing file records a failure, and the function then returns an empty string.
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ostrel::forecast::testing
