// The configuration check: every rule's message, the order in which the
// rules are tried (first failure wins), and the boundary values of the
// finite / nonnegative / positive tests.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/pwlinear/check.hpp"
#include "forecast/pwlinear/forecaster.hpp"

namespace ostrel::forecast {
namespace {

using Config = PiecewiseLinearSeasonalConfig;

// A named edit applied to a default Config, paired with the exact refusal text it should produce.
struct CheckCase {
  const char* name;
  std::function<void(Config&)> change;
  std::string expected;  // "" when the configuration passes
};

// Builds a custom seasonality from a name, a period in days and a Fourier order. The three
// optional members start unset; they include condition_name and l2_regularization, which later
// cases set.
PiecewiseLinearSeasonality pw_seasonality(std::string name, double period = 30.5, std::uint64_t order = 2) {
  return PiecewiseLinearSeasonality{std::move(name), period, order, std::nullopt, std::nullopt, std::nullopt};
}
// An event at one fixed timestamp, where only the name and the lower and upper window offsets
// vary.
PiecewiseLinearEvent pw_event(std::string name, int lower, int upper) {
  return PiecewiseLinearEvent{std::move(name), testing::at("2024-03-01T00:00:00"), lower, upper};
}

// The smallest positive subnormal double. Its negation is the negative value nearest zero, which
// must fail where -0.0 passes.
const double kTinyPositive = std::numeric_limits<double>::denorm_min();

std::vector<CheckCase> check_cases() {
  return {
      {"defaults pass", [](Config&) {}, ""},
      // rule 1
      {"range 1 passes", [](Config& c) { c.changepoint_range = 1.0; }, ""},
      {"range 0", [](Config& c) { c.changepoint_range = 0.0; }, "changepoint_range must be finite and in (0, 1]"},
      {"range -0.0", [](Config& c) { c.changepoint_range = -0.0; }, "changepoint_range must be finite and in (0, 1]"},
      {"range above 1", [](Config& c) { c.changepoint_range = 1.0000001; }, "changepoint_range must be finite and in (0, 1]"},
      {"range NaN", [](Config& c) { c.changepoint_range = testing::kNaN; }, "changepoint_range must be finite and in (0, 1]"},
      // rules 2-12: finite and not negative; -0.0 passes, the smallest negative fails
      {"l2 -0.0 passes", [](Config& c) { c.changepoint_l2_regularization = -0.0; }, ""},
      {"l2 smallest negative", [](Config& c) { c.changepoint_l2_regularization = -kTinyPositive; },
       "changepoint_l2_regularization must be a finite nonnegative value"},
      {"l1 infinite", [](Config& c) { c.changepoint_l1_regularization = testing::kInf; },
       "changepoint_l1_regularization must be a finite nonnegative value"},
      {"huber 0 with squared loss", [](Config& c) { c.huber_delta = 0.0; }, "huber_delta must be a finite positive value"},
      {"huber -0.0", [](Config& c) { c.huber_delta = -0.0; }, "huber_delta must be a finite positive value"},
      {"seasonality l2 NaN", [](Config& c) { c.seasonality_l2_regularization = testing::kNaN; },
       "seasonality_l2_regularization must be a finite nonnegative value"},
      {"yearly l2", [](Config& c) { c.yearly_l2_regularization = -1.0; },
       "yearly_l2_regularization must be a finite nonnegative value"},
      {"weekly l2", [](Config& c) { c.weekly_l2_regularization = testing::kNaN; },
       "weekly_l2_regularization must be a finite nonnegative value"},
      {"daily l2", [](Config& c) { c.daily_l2_regularization = -testing::kInf; },
       "daily_l2_regularization must be a finite nonnegative value"},
      {"event l2", [](Config& c) { c.event_l2_regularization = -1.0; },
       "event_l2_regularization must be a finite nonnegative value"},
      {"regressor l2", [](Config& c) { c.regressor_l2_regularization = testing::kNaN; },
       "regressor_l2_regularization must be a finite nonnegative value"},
      {"trend uncertainty", [](Config& c) { c.trend_uncertainty_scale = -1.0; },
       "trend_uncertainty_scale must be a finite nonnegative value"},
      {"coefficient uncertainty", [](Config& c) { c.coefficient_uncertainty_scale = testing::kInf; },
       "coefficient_uncertainty_scale must be a finite nonnegative value"},
      // rule 13
      {"changepoints one nanosecond apart", [](Config& c) {
         // The two timestamps differ by one nanosecond and come in descending order. They count as
         // distinct, and their order is not checked.
         c.changepoint_timestamps = {testing::at("2024-03-01T00:00:00.000000001"), testing::at("2024-03-01T00:00:00")};
       }, ""},
      {"changepoints repeated out of order", [](Config& c) {
         // The repeat is not adjacent, so duplicates are found wherever they sit in the list.
         c.changepoint_timestamps = {testing::at("2024-03-02T00:00:00"), testing::at("2024-03-01T00:00:00"), testing::at("2024-03-02T00:00:00")};
       }, "changepoint_timestamps must be unique"},
      // rule 14
      {"seasonality empty name before a repeat", [](Config& c) {
         // The empty name at index 0 is reported before the later repeat is reached.
         c.custom_seasonalities = {pw_seasonality(""), pw_seasonality("a"), pw_seasonality("a")};
       }, "custom seasonality names must not be empty"},
      {"seasonality repeated", [](Config& c) { c.custom_seasonalities = {pw_seasonality("a"), pw_seasonality("a")}; },
       "custom seasonality names must be unique"},
      {"seasonality period 0", [](Config& c) { c.custom_seasonalities = {pw_seasonality("m", 0.0)}; },
       "custom seasonality m period_days must be a positive finite value"},
      {"seasonality order 0", [](Config& c) { c.custom_seasonalities = {pw_seasonality("m", 30.0, 0)}; },
       "custom seasonality m fourier_order must be positive"},
      {"seasonality tests all of one before the next", [](Config& c) {
         // Each seasonality passes all its own tests before the next one is examined. So a's order
         // 0 is reported, not the empty name that follows.
         c.custom_seasonalities = {pw_seasonality("a", 30.0, 0), pw_seasonality("")};
       }, "custom seasonality a fourier_order must be positive"},
      {"seasonality empty condition", [](Config& c) {
         c.custom_seasonalities = {pw_seasonality("m")};
         // An unset condition_name passes. Once it is set, it must not be empty.
         c.custom_seasonalities[0].condition_name = "";
       }, "custom seasonality m condition_name must not be empty"},
      {"seasonality l2", [](Config& c) {
         c.custom_seasonalities = {pw_seasonality("m")};
         // A per-seasonality l2 is held to the same finite nonnegative rule as the global ones.
         c.custom_seasonalities[0].l2_regularization = -0.5;
       }, "custom seasonality m l2_regularization must be a finite nonnegative value"},
      // rule 15
      {"events sharing a name pass", [](Config& c) { c.events = {pw_event("sale", -1, 1), pw_event("sale", 0, 3)}; }, ""},
      {"event empty name", [](Config& c) { c.events = {pw_event("", 0, 0)}; },
       "piecewise seasonal event names must not be empty"},
      {"event reversed window", [](Config& c) { c.events = {pw_event("sale", 2, 1)}; },
       "piecewise seasonal event sale lower_window must be <= upper_window"},
      // rule 16
      {"regressors: empty found before the repeat", [](Config& c) { c.extra_regressors = {"price", "", "price"}; },
       "extra regressor names must not be empty"},
      {"regressors repeated", [](Config& c) { c.extra_regressors = {"price", "temp", "price"}; },
       "extra regressor names must be unique"},
      // rules 17, 18
      {"mode empty name", [](Config& c) { c.regressor_modes = {{"", ComponentMode::Additive}}; },
       "regressor mode names must not be empty"},
      {"mode of unknown regressor", [](Config& c) { c.regressor_modes = {{"price", ComponentMode::Additive}}; },
       "regressor mode price does not match an extra regressor"},
      {"constraint empty name", [](Config& c) { c.extra_regressor_monotonic_constraints = {{"", 1}}; },
       "extra regressor monotonic constraint names must not be empty"},
      {"constraint of unknown regressor", [](Config& c) { c.extra_regressor_monotonic_constraints = {{"price", 1}}; },
       "extra regressor monotonic constraint price does not match an extra regressor"},
      {"constraint 2", [](Config& c) {
         // The name matches an extra regressor, so only the value 2, which lies outside -1..1, is
         // refused.
         c.extra_regressors = {"price"};
         c.extra_regressor_monotonic_constraints = {{"price", 2}};
       }, "extra regressor monotonic constraints must be -1, 0, or 1"},
      {"constraint -1 passes", [](Config& c) {
         // -1 is allowed once the name is an extra regressor. The default list of extra regressors
         // is empty, which is why the unknown-name cases fail.
         c.extra_regressors = {"price"};
         c.extra_regressor_monotonic_constraints = {{"price", -1}};
       }, ""},
      // rules 19, 20
      {"future regressor not an extra regressor passes", [](Config& c) { c.future_regressors = {{"cap", {1.0}}}; }, ""},
      {"future regressor empty name", [](Config& c) { c.future_regressors = {{"", {1.0}}}; },
       "future regressor names must not be empty"},
      {"future regressor NaN", [](Config& c) { c.future_regressors = {{"price", {1.0, testing::kNaN}}}; },
       "future regressor price values must be finite"},
      {"per-series empty series", [](Config& c) { c.future_regressors_by_series = {{"", {{"price", {1.0}}}}}; },
       "future regressor series ids must not be empty"},
      {"per-series empty name", [](Config& c) { c.future_regressors_by_series = {{"s1", {{"", {1.0}}}}}; },
       "per-series future regressor names must not be empty"},
      {"per-series infinite", [](Config& c) { c.future_regressors_by_series = {{"s1", {{"price", {testing::kInf}}}}}; },
       "per-series future regressor price for series s1 values must be finite"},
      // rules 21, 22
      {"trend step 0", [](Config& c) { c.trend_adjustments = {{0, 1.0}}; },
       "trend_adjustments horizon keys must be positive"},
      {"trend multiplier 0 at step 2", [](Config& c) { c.trend_adjustments = {{1, 1.0}, {2, 0.0}}; },
       "trend_adjustments multipliers must be positive finite values"},
      {"per-series trend empty series", [](Config& c) { c.trend_adjustments_by_series = {{"", {{1, 1.0}}}}; },
       "trend adjustment series ids must not be empty"},
      {"per-series trend negative", [](Config& c) { c.trend_adjustments_by_series = {{"s1", {{3, -0.5}}}}; },
       "trend_adjustments_by_series[s1] multipliers must be positive finite values"},
      // rules 23, 24
      {"shock scale", [](Config& c) { c.residual_shock_scale = -1.0; },
       "residual_shock_scale must be a finite nonnegative value"},
      {"shock decay 0 passes", [](Config& c) { c.residual_shock_decay = 0.0; }, ""},
      {"shock decay 1 passes", [](Config& c) { c.residual_shock_decay = 1.0; }, ""},
      {"shock decay 1.5", [](Config& c) { c.residual_shock_decay = 1.5; }, "residual_shock_decay must be finite and in [0, 1]"},
      // rule 25
      {"event l2 empty name", [](Config& c) { c.event_l2_regularization_by_name = {{"", 1.0}}; },
       "event l2 regularization names must not be empty"},
      {"event l2 unknown event", [](Config& c) {
         // An event-specific l2 must name a configured event, and promo is not one.
         c.events = {pw_event("sale", 0, 0)};
         c.event_l2_regularization_by_name = {{"promo", 1.0}};
       }, "event l2 regularization promo does not match a configured event"},
      {"event l2 negative", [](Config& c) {
         c.events = {pw_event("sale", 0, 0)};
         // The name matches, so the negative value itself is refused.
         c.event_l2_regularization_by_name = {{"sale", -1.0}};
       }, "event l2 regularization sale must be a finite nonnegative value"},
      // rule 26
      {"regressor l2 empty name", [](Config& c) { c.regressor_l2_regularization_by_name = {{"", 1.0}}; },
       "regressor l2 regularization names must not be empty"},
      {"regressor l2 of a future-only name", [](Config& c) {
         // A future regressor is not an extra regressor, so a per-name l2 for temp is refused even
         // though temp has future values.
         c.future_regressors = {{"temp", {1.0}}};
         c.regressor_l2_regularization_by_name = {{"temp", 1.0}};
       }, "regressor l2 regularization temp does not match an extra regressor"},
      {"regressor l2 NaN", [](Config& c) {
         c.extra_regressors = {"temp"};
         // temp is now an extra regressor, which leaves the NaN value as the only fault.
         c.regressor_l2_regularization_by_name = {{"temp", testing::kNaN}};
       }, "regressor l2 regularization temp must be a finite nonnegative value"},
      // rules 27, 28
      {"interval 1", [](Config& c) { c.interval_levels = {0.5, 1.0}; },
       "prediction interval levels must be finite and in (0, 1)"},
      {"interval range before uniqueness", [](Config& c) { c.interval_levels = {0.8, 0.8, testing::kNaN}; },
       "prediction interval levels must be finite and in (0, 1)"},
      {"interval 1e-13 apart", [](Config& c) { c.interval_levels = {0.8, 0.5, 0.8 + 1e-13}; },
       "prediction interval levels must be unique"},
      {"interval 0.9 and 0.9 + 1e-11 pass", [](Config& c) { c.interval_levels = {0.9, 0.9 + 1e-11}; }, ""},
      {"interval 0.8 and 0.80001 pass", [](Config& c) { c.interval_levels = {0.8, 0.80001}; }, ""},
      {"quantile 0", [](Config& c) { c.quantile_levels = {0.0}; }, "quantile levels must be finite and in (0, 1)"},
      {"quantile 1e-13 apart", [](Config& c) { c.quantile_levels = {0.8 + 1e-13, 0.8}; }, "quantile levels must be unique"},
      // rules 29-32
      {"floor NaN under linear growth", [](Config& c) { c.floor = testing::kNaN; }, "piecewise seasonal floor must be finite"},
      {"floor NaN under flat growth", [](Config& c) {
         // The floor is checked under every growth mode, not only under logistic growth.
         c.growth = PiecewiseLinearGrowth::Flat;
         c.floor = testing::kInf;
       }, "piecewise seasonal floor must be finite"},
      {"empty cap regressor", [](Config& c) { c.cap_regressor = ""; }, "cap_regressor must not be empty"},
      {"empty floor regressor", [](Config& c) { c.floor_regressor = ""; }, "floor_regressor must not be empty"},
      {"linear growth with cap below floor passes", [](Config& c) {
         // Under linear growth, cap and floor are not compared, so a cap below the floor passes.
         c.cap = -1.0;
         c.floor = 0.0;
       }, ""},
      {"logistic with cap regressor only passes", [](Config& c) {
         c.growth = PiecewiseLinearGrowth::Logistic;
         // A cap regressor alone satisfies logistic growth without a numeric cap.
         c.cap_regressor = "capacity";
       }, ""},
      {"logistic without cap", [](Config& c) { c.growth = PiecewiseLinearGrowth::Logistic; },
       "logistic piecewise seasonal growth requires cap or cap_regressor"},
      {"logistic cap equal to floor", [](Config& c) {
         c.growth = PiecewiseLinearGrowth::Logistic;
         c.cap = 2.0;
         // The cap must be strictly above the floor, so equality is refused.
         c.floor = 2.0;
       }, "logistic piecewise seasonal cap must be finite and greater than floor"},
      {"logistic cap NaN with a cap regressor", [](Config& c) {
         c.growth = PiecewiseLinearGrowth::Logistic;
         c.cap = testing::kNaN;
         // A set cap is still checked when a cap regressor is present, so NaN is refused here.
         c.cap_regressor = "capacity";
       }, "logistic piecewise seasonal cap must be finite and greater than floor"},
      // order: the earliest rule wins whatever else is wrong
      {"rule 1 before rule 2", [](Config& c) {
         c.changepoint_range = 0.0;
         // Both rules fail, and only the earlier rule's message is returned.
         c.changepoint_l2_regularization = -1.0;
       }, "changepoint_range must be finite and in (0, 1]"},
      {"rule 16 before rule 14 would not be the order", [](Config& c) {
         c.extra_regressors = {"a", "a"};
         // Seasonalities are checked before extra regressors, so the empty seasonality name wins
         // over the repeated regressor.
         c.custom_seasonalities = {pw_seasonality("")};
       }, "custom seasonality names must not be empty"},
      {"rule 28 before rule 29", [](Config& c) {
         c.quantile_levels = {2.0};
         // The out-of-range quantile is reported before the NaN floor that a later rule would
         // reject.
         c.floor = testing::kNaN;
       }, "quantile levels must be finite and in (0, 1)"},
  };
}

TEST(PiecewiseConfigCheck, EveryRuleReportsItsMessageFirstFailureFirst) {
  for (const CheckCase& tc : check_cases()) {
    Config c;
    // Each case starts from a fresh default Config, so edits never carry over between cases.
    tc.change(c);
    const Config before = c;
    // refusal_of turns the result into its message, which is empty on success, and that message is
    // compared with the expected text.
    EXPECT_EQ(testing::refusal_of(check_piecewise_linear_seasonal_config(c)), tc.expected) << tc.name;
  }
}

// new_piecewise_linear_seasonal_forecaster runs the same check, and its refusal is displayed with
// an "invalid input: " prefix. On success it keeps the config as given, with no fitted state.
TEST(PiecewiseConfigCheck, ConstructionReturnsTheCheckUnchanged) {
  Config c;
  c.extra_regressors = {"price", "price"};
  auto refused = new_piecewise_linear_seasonal_forecaster(c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid input: extra regressor names must be unique");

  c.extra_regressors = {"price"};
  auto made = new_piecewise_linear_seasonal_forecaster(c);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->config == c);
  EXPECT_FALSE(made->fitted.has_value());
}

TEST(PiecewiseConfigCheck, HelpersOnTheirOwn) {
  // An empty list passes. -0.0 fails because it equals 0, which lies outside the open interval.
  EXPECT_EQ(testing::refusal_of(check_quantile_levels({})), "");
  const std::vector<double> q = {0.1, 0.5, 0.9};
  EXPECT_EQ(testing::refusal_of(check_quantile_levels(q)), "");
  const std::vector<double> neg = {-0.0};
  EXPECT_EQ(testing::refusal_of(check_quantile_levels(neg)), "quantile levels must be finite and in (0, 1)");

  PiecewiseStepMap m;
  m[0] = -1.0;  // the key is tested before the value
  // The name argument prefixes the message, just as trend_adjustments and the per-series names do
  // in the rule cases.
  EXPECT_EQ(testing::refusal_of(check_trend_adjustment_map(m, "x")), "x horizon keys must be positive");

  const std::vector<PiecewiseLinearEvent> events = {pw_event("b", 0, 0), pw_event("a", 0, 0), pw_event("b", 1, 2),
                                                    pw_event("B", 0, 0)};
  // Names come back deduplicated, so "b" with two windows appears once. They are sorted bytewise,
  // so uppercase "B" comes before "a".
  EXPECT_EQ(sorted_event_names(events), (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace
}  // namespace ostrel::forecast
