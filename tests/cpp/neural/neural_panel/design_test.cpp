/*
 * Tests the design layer of the neural panel: the order and names of feature columns, the hour
 * phase of each seasonality, and how build_panel_design cuts each series into windows of n_lags
 * plus n_forecasts rows, with target tails and lag runs. It also checks the error texts for short
 * series, missing or NaN covariates and bad configs, and how evaluate_spec_at_step reads one
 * future step from known or static covariates.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "neural/forecasting/neural_panel/design.hpp"
#include "panel_test_util.hpp"

namespace ostrel::neural {
namespace {

using testing::daily_panel;
using testing::small_config;

// Builds a civil timestamp. Seconds and nanoseconds default to zero.
common::DateTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0, unsigned ns = 0) {
  return *common::DateTime::from_civil({y, mo, d, h, mi, s, ns});
}

// Column order: daily Fourier pairs by order, then custom seasonalities, then events by offset as
// listed (0 then -1), then future regressors. Spec 4 is the first peak column, spec 7 is event
// offset -1 and spec 8 is price.
TEST(NeuralPanelDesign, ColumnsComeInTheirOrderWithTheirNames) {
  NeuralPanelConfig c;
  c.daily_fourier_order = 2;
  c.custom_seasonalities["peak"] = {12.0, 1};
  c.custom_seasonality_conditions["peak"] = "is_peak";
  c.events["promo"] = {0, -1};
  c.future_regressors["price"] = PanelComponentMode::Multiplicative;
  c.event_global_local = GlobalLocalMode::Local;
  const auto specs = build_feature_specs(c);
  EXPECT_EQ(feature_spec_names(specs),
            (std::vector<std::string>{"seasonality:daily:sin:1", "seasonality:daily:cos:1", "seasonality:daily:sin:2",
                                      "seasonality:daily:cos:2", "seasonality:peak:sin:1", "seasonality:peak:cos:1",
                                      "event:promo:0", "event:promo:-1", "price"}));
  EXPECT_EQ(specs[4].condition_name, "is_peak");
  EXPECT_EQ(specs[4].basis.kind, SeasonalityBasis::Kind::Custom);
  EXPECT_EQ(specs[7].global_local_mode, GlobalLocalMode::Local);
  EXPECT_EQ(specs[8].component_mode, PanelComponentMode::Multiplicative);
  // A default config produces no feature columns at all.
  EXPECT_TRUE(build_feature_specs(NeuralPanelConfig{}).empty());
}

TEST(NeuralPanelDesign, SeasonalPhases) {
  using K = SeasonalityBasis::Kind;
  // The phase is hours into the period. The daily case ignores the half second and gives exactly
  // 12.0. The week starts on Monday: a Sunday at 13:30 is 6*24+13.5=157.5. The year phase counts
  // from 1 January and can pass the 8766-hour period in a leap year: 365*24+23=8783. The custom
  // phase counts hours from the Unix epoch without wrapping, so 23:00 on the day before is -1.
  const std::vector<std::tuple<K, common::DateTime, double, double>> cases = {
      {K::Daily, at(2024, 1, 3, 12, 0, 0, 500'000'000), 12.0, 24.0},
      {K::Weekly, at(2024, 1, 7, 13, 30), 157.5, 168.0},  // a Sunday
      {K::Weekly, at(2024, 1, 8, 0, 0), 0.0, 168.0},      // a Monday
      {K::Yearly, at(2023, 1, 1, 6, 0), 6.0, 8766.0},
      {K::Yearly, at(2024, 12, 31, 23, 0), 8783.0, 8766.0},
      {K::Custom, at(1970, 1, 2, 1, 0), 25.0, 5.0},
      {K::Custom, at(1969, 12, 31, 23, 0), -1.0, 5.0},
  };
  for (const auto& [kind, t, phase, period] : cases) {
    const auto got = seasonality_phase_hours({kind, 5.0}, t);
    EXPECT_EQ(got.first, phase);
    EXPECT_EQ(got.second, period);
  }
}

// Each window needs 3+2=5 rows. Series a (6 rows) gives windows starting at 0 and 1, and b (5
// rows) gives one more, so there are 3 in total. a's tail is its last three targets, 3, 4 and 5.
TEST(NeuralPanelDesign, WindowsTailsAndLaggedRuns) {
  NeuralPanelConfig c = small_config();  // n_lags 3, n_forecasts 2
  c.lagged_regressors["x"] = 2;
  c.events["promo"] = {0};
  const auto frame = daily_panel({{"a", 6}, {"b", 5}}, [](int s, int i) { return 10.0 * s + i; },
                                 [](int s, int i) {
                                   forecast::Covariates cv{{"x", 100.0 * s + i}};
                                   if (i == 4) cv["event:promo:0"] = 1.0;
                                   return cv;
                                 });
  auto d = build_panel_design(frame, c);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  ASSERT_EQ(d->windows.size(), 3u);
  EXPECT_EQ(d->series_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->series[0].target_tail, (std::vector<double>{3.0, 4.0, 5.0}));
  EXPECT_EQ(d->windows[1].start, 1u);
  EXPECT_EQ(d->windows[2].series, 1u);
  // Window 1 of a: rows 1..5; the event sits at row 4 = window row 3.
  EXPECT_EQ(d->feature_row(d->windows[1], 3)[0], 1.0);
  EXPECT_EQ(d->feature_row(d->windows[1], 2)[0], 0.0);
  // The lag run of x for window 1 of a ends with its last lag row (3).
  EXPECT_EQ(d->series[0].lagged[0][2], 2.0);
  EXPECT_EQ(d->series[0].lagged[0][3], 3.0);

  // A lagged regressor longer than n_lags skips the windows it cannot fill.
  c.lagged_regressors["x"] = 4;
  auto skipped = build_panel_design(frame, c);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().display();
  EXPECT_EQ(skipped->windows.size(), 1u);
  EXPECT_EQ(skipped->windows[0].start, 1u);
  EXPECT_EQ(skipped->series[1].window_count, 0u);

  // With zero lags the tail keeps only the last target. Each window needs just 2 rows, so a gives
  // 6-2+1=5 windows and b gives 5-2+1=4.
  NeuralPanelConfig zero = small_config();
  zero.n_lags = 0;
  auto z = build_panel_design(frame, zero);
  EXPECT_EQ(z->series[0].target_tail, (std::vector<double>{5.0}));
  EXPECT_EQ(z->windows.size(), 5u + 4u);
}

TEST(NeuralPanelDesign, FailuresCarryTheirTexts) {
  NeuralPanelConfig c = small_config();
  const auto plain = [](int, int i) { return static_cast<double>(i); };
  // s1 has 4 rows against the 3+2=5 needed.
  auto short_series = build_panel_design(daily_panel({{"s0", 5}, {"s1", 4}}, plain), c);
  EXPECT_EQ(short_series.error().display(),
            "invalid argument: series 's1' needs at least 5 rows for n_lags=3 and n_forecasts=2");

  NeuralPanelConfig reg = c;
  reg.future_regressors["price"] = PanelComponentMode::Additive;
  // Row 3 is day 3, which is 2024-01-04. The error arrives wrapped in three layers.
  const auto without_price = daily_panel({{"s1", 6}}, plain, [](int, int i) {
    return i == 3 ? forecast::Covariates{} : forecast::Covariates{{"price", 1.0}};
  });
  EXPECT_EQ(build_panel_design(without_price, reg).error().display(),
            "invalid argument: invalid input: invalid argument: missing required covariate 'price' for series s1 at "
            "2024-01-04 00:00:00");

  // The peak seasonality is gated by the covariate is_peak, which the plain frame lacks. When
  // is_peak is present and zero, even the cos column (index 1) is 0.0, so the gate multiplies the
  // feature.
  NeuralPanelConfig cond = c;
  cond.custom_seasonalities["peak"] = {24.0, 1};
  cond.custom_seasonality_conditions["peak"] = "is_peak";
  EXPECT_EQ(build_panel_design(daily_panel({{"s1", 6}}, plain), cond).error().display(),
            "invalid argument: invalid input: conditional seasonality 'seasonality:peak:sin:1' requires known "
            "covariate 'is_peak'");
  auto zeroed = build_panel_design(daily_panel({{"s1", 6}}, plain, [](int, int) {
                                     return forecast::Covariates{{"is_peak", 0.0}};
                                   }),
                                   cond);
  ASSERT_TRUE(zeroed.has_value());
  EXPECT_EQ(zeroed->feature_row(zeroed->windows[0], 1)[1], 0.0);

  NeuralPanelConfig lag = c;
  lag.lagged_regressors["x"] = 1;
  // With one lag, only each window's last lag row is read. The first missing x is therefore row 2,
  // 2024-01-03, not row 0.
  EXPECT_EQ(build_panel_design(daily_panel({{"s1", 6}}, plain), lag).error().display(),
            "invalid argument: missing required covariate 'x' for series s1 at 2024-01-03 00:00:00");

  // A missing (NaN) value of a covariate the model uses is refused by name.
  const auto nan_price = daily_panel({{"s1", 6}}, plain, [](int, int i) {
    return forecast::Covariates{{"price", i == 2 ? NAN : 1.0}};
  });
  EXPECT_EQ(build_panel_design(nan_price, reg).error().display(),
            "invalid argument: covariate 'price' has a missing (NaN) value for series s1 at 2024-01-03 00:00:00");

  // The design validates the config before reading any rows.
  NeuralPanelConfig bad = c;
  bad.epochs = 0;
  EXPECT_EQ(build_panel_design(daily_panel({{"s1", 6}}, plain), bad).error().display(),
            "invalid argument: epochs must be positive");
}

// Spec 0 is the event and spec 1 is price. The event reads known covariates only and falls back to
// 0.0. Price reads the static covariates when the known ones lack it, and is refused when neither
// has it.
TEST(NeuralPanelDesign, StepValues) {
  NeuralPanelConfig c;
  c.events["promo"] = {0};
  c.future_regressors["price"] = PanelComponentMode::Additive;
  const auto specs = build_feature_specs(c);
  const forecast::Covariates known{{"event:promo:0", 2.0}};
  const forecast::Covariates statics{{"price", 4.0}};
  const auto t = at(2024, 2, 1, 0, 0);
  EXPECT_EQ(*evaluate_spec_at_step(specs[0], t, &known, &statics, {}), 2.0);
  EXPECT_EQ(*evaluate_spec_at_step(specs[0], t, nullptr, nullptr, {}), 0.0);
  EXPECT_EQ(*evaluate_spec_at_step(specs[1], t, &known, &statics, {}), 4.0);
  EXPECT_EQ(evaluate_spec_at_step(specs[1], t, &known, nullptr, {}).error().message,
            "future regressor 'price' requires known future covariates for prediction");
}

}  // namespace
}  // namespace ostrel::neural
