// Lag-feature configuration checks, column names and rows.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/lag/lag_features.hpp"
#include "forecast/lag/lag_rows.hpp"
#include "lag_pandas_fixture.hpp"

namespace ostrel::forecast {
namespace {

using testing::at;
using testing::day;
using testing::refusal_of;
using testing::row;
using K = CalendarFeature::Kind;

// Builds the column names for a config that the test expects to be accepted. On a refusal it
// records a non-fatal failure that carries the refusal message, then returns a default builder so
// the rest of the test still runs.
LagFeatureBuilder builder_of(LagFeatureConfig c) {
  auto b = build_lag_feature_names(std::move(c));
  // The ternary reads error() only when b holds no value, so a successful build never touches the
  // error side.
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message);
  return b.value_or(LagFeatureBuilder{});
}

// Makes a config whose only feature block is the given target lags; every other block keeps its
// default.
LagFeatureConfig with_lags(std::vector<std::uint64_t> lags) {
  LagFeatureConfig c;
  c.lags = std::move(lags);
  return c;
}

// Each case trips one check, and some are built to trip two. The expected message then shows which
// check runs first: lags {0} with mean windows {0} reports the lag error, and a duplicate followed
// by an empty covariate name reports the duplicate.
TEST(LagFeatureConfigTest, ChecksRunInTheirOrder) {
  struct Case {
    const char* what;
    LagFeatureConfig config;
    std::string message;
  };
  // Starts from a default config and lets a one-line lambda set the fields a case needs.
  auto c = [](auto edit) {
    LagFeatureConfig x;
    edit(x);
    return x;
  };
  // The interactions flag alone counts as no feature. The indicator values 1.0 and 1.0000000000005
  // differ by 5e-13 and are refused as duplicates. An elapsed phase of 1 is reported before the
  // two-phase limit is checked.
  const std::vector<Case> cases = {
      {"interactions alone", c([](auto& x) { x.covariate_calendar_interactions = true; }),
       "lag feature config must contain at least one feature"},
      {"lag and mean zero", c([](auto& x) { x.lags = {0}; x.rolling_mean_windows = {0}; }),
       "target lags must be positive"},
      {"mean zero", c([](auto& x) { x.rolling_mean_windows = {3, 0}; }), "rolling mean windows must be positive"},
      {"partial zero", c([](auto& x) { x.partial_rolling_mean_windows = {0}; }),
       "partial rolling mean windows must be positive"},
      {"std zero", c([](auto& x) { x.rolling_std_windows = {0}; }),
       "rolling standard deviation windows must be positive"},
      {"min zero, no lags", c([](auto& x) { x.rolling_min_windows = {0}; }),
       "rolling minimum windows must be positive"},
      {"max zero", c([](auto& x) { x.rolling_max_windows = {0}; }), "rolling maximum windows must be positive"},
      {"ewm 0", c([](auto& x) { x.ewm_alpha_percents = {0}; }), "EWM alpha percents must be in 1..=100"},
      {"ewm 101", c([](auto& x) { x.ewm_alpha_percents = {101}; }), "EWM alpha percents must be in 1..=100"},
      {"difference zero", c([](auto& x) { x.difference_lags = {0}; }), "difference lags must be positive"},
      {"trend 1", c([](auto& x) { x.rolling_trend_windows = {1}; }), "rolling trend windows must be at least 2"},
      {"phase 1 before a second phase",
       c([](auto& x) { x.calendar_features = {CalendarFeature::elapsed_phase(1), CalendarFeature::elapsed_phase(7)}; }),
       "elapsed calendar phase periods must be at least 2"},
      {"two phases",
       c([](auto& x) { x.calendar_features = {CalendarFeature::elapsed_phase(7), CalendarFeature::elapsed_phase(12)}; }),
       "at most one elapsed calendar phase period is supported"},
      {"duplicate before empty", c([](auto& x) { x.covariate_features = {"a", "a", ""}; }),
       "covariate feature names must be unique"},
      {"empty before duplicate", c([](auto& x) { x.covariate_features = {"a", "", "a"}; }),
       "covariate feature names must not be empty"},
      {"indicator empty name", c([](auto& x) { x.covariate_indicator_values = {{"", {1.0}}}; }),
       "covariate indicator names must not be empty"},
      {"indicator no values", c([](auto& x) { x.covariate_indicator_values = {{"promo", {}}}; }),
       "covariate indicator promo must include at least one value"},
      {"indicator not finite", c([](auto& x) { x.covariate_indicator_values = {{"promo", {1.0, testing::kNaN}}}; }),
       "covariate indicator promo values must be finite"},
      {"indicator values within 1e-12",
       c([](auto& x) { x.covariate_indicator_values = {{"promo", {1.0, 1.0000000000005}}}; }),
       "covariate indicator promo values must be unique"},
  };
  // Every case must be refused with exactly its message; what labels the case when an expectation
  // fails.
  for (const auto& k : cases) EXPECT_EQ(refusal_of(build_lag_feature_names(k.config)), k.message) << k.what;

  // Accepted edges: a std window of 1, EWM 1 and 100, one value under two names.
  LagFeatureConfig ok;
  // A standard deviation window of 1 is accepted, unlike a trend window, which must be at least 2.
  ok.rolling_std_windows = {1};
  // EWM column names zero-pad the percent to three digits and keep the given order, so 1, 100, 5
  // are not sorted.
  ok.ewm_alpha_percents = {1, 100, 5};
  // The same value under two indicator names is allowed, because the column names still differ.
  ok.covariate_indicator_values = {{"a", {1.0}}, {"b", {1.0}}};
  auto b = builder_of(ok);
  EXPECT_EQ(b.feature_names(), (std::vector<std::string>{"target_roll_std_1", "target_ewm_alpha_001",
                                                         "target_ewm_alpha_100", "target_ewm_alpha_005",
                                                         "covariate_a_is_1", "covariate_b_is_1"}));
}

// Columns come out in a fixed block order, whatever order the config fields were set in.
TEST(LagFeatureConfigTest, ColumnNamesFollowTheBlockOrder) {
  LagFeatureConfig c;
  // The fields are set in reverse of the output order: interactions, covariates, calendar, then
  // lags.
  c.covariate_calendar_interactions = true;
  c.covariate_features = {"price"};
  c.calendar_features = {CalendarFeature::of(K::DayOfWeek), CalendarFeature::of(K::Month)};
  c.lags = {7};
  // Interaction columns come last: each covariate is crossed with each calendar column, in
  // calendar order, and named covariate_<name>_x_<calendar column>.
  EXPECT_EQ(builder_of(c).feature_names(),
            (std::vector<std::string>{"target_lag_7", "calendar_day_of_week", "calendar_month", "covariate_price",
                                      "covariate_price_x_calendar_day_of_week", "covariate_price_x_calendar_month"}));

  // Sets every block, so one expected list pins down the full order of all blocks.
  LagFeatureConfig all;
  all.lags = {2};
  all.rolling_mean_windows = {3};
  all.partial_rolling_mean_windows = {4};
  all.rolling_std_windows = {5};
  all.rolling_min_windows = {6};
  all.rolling_max_windows = {7};
  all.ewm_alpha_percents = {50};
  all.calendar_features = {CalendarFeature::elapsed_phase(7)};
  all.difference_lags = {1};
  all.rolling_trend_windows = {3};
  // Indicator names come out alphabetically (event before promo), while each name's values keep
  // their given order (-1 before 0.5).
  all.covariate_indicator_values = {{"promo", {-1.0, 0.5}}, {"event", {2.0}}};
  all.covariate_calendar_interactions = true;
  // Order shown: lag, mean, partial mean, std, min, max, EWM, delta (the difference lags), trend,
  // calendar, indicators, then one interaction per indicator column.
  EXPECT_EQ(builder_of(all).feature_names(),
            (std::vector<std::string>{
                "target_lag_2", "target_roll_mean_3", "target_partial_roll_mean_4", "target_roll_std_5",
                "target_roll_min_6", "target_roll_max_7", "target_ewm_alpha_050", "target_delta_lag_1",
                "target_roll_trend_3", "calendar_elapsed_phase", "covariate_event_is_2", "covariate_promo_is_neg1",
                "covariate_promo_is_0p500000", "covariate_event_is_2_x_calendar_elapsed_phase",
                "covariate_promo_is_neg1_x_calendar_elapsed_phase",
                "covariate_promo_is_0p500000_x_calendar_elapsed_phase"}));

  // Interactions without calendar columns add nothing; calendar alone is a valid config.
  LagFeatureConfig no_calendar;
  // With no calendar column there is nothing to cross, so the interactions flag adds no column.
  no_calendar.covariate_features = {"price"};
  no_calendar.covariate_calendar_interactions = true;
  EXPECT_EQ(builder_of(no_calendar).feature_names(), std::vector<std::string>{"covariate_price"});
  // Calendar columns alone pass the "at least one feature" check.
  LagFeatureConfig calendar_only;
  calendar_only.calendar_features = {CalendarFeature::of(K::DayOfYear), CalendarFeature::of(K::MonthEnd)};
  EXPECT_EQ(builder_of(calendar_only).feature_names(),
            (std::vector<std::string>{"calendar_day_of_year", "calendar_month_end"}));
}

// Whole numbers print as integers. Negatives take the prefix "neg". Other values print with six
// decimals and "p" in place of the point. A value 1e-13 above 3 counts as whole, but one 1e-13
// below does not and prints as 3p000000.
TEST(LagFeatureConfigTest, IndicatorTokens) {
  const std::vector<std::pair<double, std::string>> cases = {
      {3.0, "3"},          {-1.0, "neg1"},      {0.5, "0p500000"},          {-2.25, "neg2p250000"},
      {3.0000000000001, "3"}, {2.9999999999999, "3p000000"}, {0.0, "0"}, {1234567.0, "1234567"},
  };
  // The value is streamed on failure so the failing case can be identified.
  for (const auto& [v, token] : cases) EXPECT_EQ(indicator_value_token(v), token) << v;
}

// Every fit would fail on a repeated column name, so the builder refuses the first one.
TEST(LagFeatureConfigTest, RepeatedColumnNamesAreRefused) {
  // Same config-editing helper as in the order test.
  auto c = [](auto edit) {
    LagFeatureConfig x;
    edit(x);
    return x;
  };
  // Each case gives two columns with one name. Lags {1, 1} repeat a lag column. A plain covariate
  // named promo_is_1 matches the indicator column for promo value 1.0. A covariate named
  // p_x_calendar_month matches the interaction of p with month. The values 0.5 and 0.5000001
  // differ by 1e-7, so they pass the value-uniqueness check, yet both print as 0p500000.
  const std::vector<std::pair<LagFeatureConfig, std::string>> cases = {
      {c([](auto& x) { x.lags = {1, 1}; }), "target_lag_1"},
      {c([](auto& x) { x.calendar_features = {CalendarFeature::of(K::Month), CalendarFeature::of(K::Month)}; }),
       "calendar_month"},
      // Two phases of different periods share a name, but only one phase is allowed anyway.
      {c([](auto& x) {
         // The plain covariate's column name is covariate_promo_is_1, the same as the indicator
         // column below.
         x.covariate_features = {"promo_is_1"};
         x.covariate_indicator_values = {{"promo", {1.0}}};
       }),
       "covariate_promo_is_1"},
      {c([](auto& x) {
         // Crossing p with month produces covariate_p_x_calendar_month, the name of the second
         // plain covariate.
         x.covariate_features = {"p", "p_x_calendar_month"};
         x.calendar_features = {CalendarFeature::of(K::Month)};
         x.covariate_calendar_interactions = true;
       }),
       "covariate_p_x_calendar_month"},
      {c([](auto& x) { x.covariate_indicator_values = {{"promo", {0.5, 0.5000001}}}; }), "covariate_promo_is_0p500000"},
  };
  // The refusal quotes the repeated name, so each case states the name it expects.
  for (const auto& [config, name] : cases) {
    EXPECT_EQ(refusal_of(build_lag_feature_names(config)),
              "lag feature config produces duplicate feature name '" + name + "'");
  }
}

// The JSON has all thirteen members with keys in alphabetical order, including empty lists and the
// false interactions flag. Plain calendar kinds are strings, a phase is an object holding its
// period, indicator values are an object keyed by name, and the doubles print with a decimal
// point.
TEST(LagFeatureConfigTest, JsonHasThirteenMembersInKeyOrder) {
  LagFeatureConfig c;
  c.lags = {1, 7};
  c.ewm_alpha_percents = {5};
  c.calendar_features = {CalendarFeature::of(K::DayOfWeek), CalendarFeature::elapsed_phase(7)};
  c.covariate_features = {"price"};
  c.covariate_indicator_values = {{"promo", {1.0, 0.5}}};
  EXPECT_EQ(lag_feature_config_json(c).to_compact(),
            R"({"calendar_features":["DayOfWeek",{"ElapsedPhase":7}],"covariate_calendar_interactions":false,)"
            R"("covariate_features":["price"],"covariate_indicator_values":{"promo":[1.0,0.5]},"difference_lags":[],)"
            R"("ewm_alpha_percents":[5],"lags":[1,7],"partial_rolling_mean_windows":[],"rolling_max_windows":[],)"
            R"("rolling_mean_windows":[],"rolling_min_windows":[],"rolling_std_windows":[],"rolling_trend_windows":[]})");
}

// ---- rows ------------------------------------------------------------

ForecastFrame frame_of(std::vector<ForecastRow> rows) {
  // Builds a daily frame with an empty third argument; a refusal is recorded and an empty frame
  // returned, as builder_of does.
  auto f = new_forecast_frame(std::move(rows), Frequency::Daily, {});
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
  return f.value_or(ForecastFrame{});
}

// Makes one row per value for a single series on consecutive days starting at first_day, so
// position i falls on day first_day + i.
std::vector<ForecastRow> series_rows(const std::string& id, const std::vector<double>& y, int first_day = 0) {
  std::vector<ForecastRow> rows;
  for (std::size_t i = 0; i < y.size(); ++i) rows.push_back(row(id, day(first_day + static_cast<int>(i)), y[i]));
  return rows;
}

// Checks how many earlier observations a row needs before every feature has history, called R in
// the tests below.
TEST(LagRowsTest, RequiredPriorObservations) {
  auto c = [](auto edit) {
    LagFeatureConfig x;
    edit(x);
    return x;
  };
  // The largest lag wins; lag order does not matter.
  EXPECT_EQ(required_prior_observations(c([](auto& x) { x.lags = {1, 7, 3}; })), 7u);
  // A difference lag d needs d + 1 earlier values, so difference lag 7 gives 8, which is more than
  // lag 7 needs.
  EXPECT_EQ(required_prior_observations(c([](auto& x) { x.difference_lags = {7}; x.lags = {7}; })), 8u);
  // A partial mean uses whatever history exists, so any window needs only one earlier value; EWM
  // below needs one as well.
  EXPECT_EQ(required_prior_observations(c([](auto& x) { x.partial_rolling_mean_windows = {30}; })), 1u);
  EXPECT_EQ(required_prior_observations(c([](auto& x) { x.ewm_alpha_percents = {50}; })), 1u);
  // Calendar features need no history at all.
  EXPECT_EQ(required_prior_observations(c([](auto& x) { x.calendar_features = {CalendarFeature::of(K::Day)}; })), 0u);
  // d + 1 saturates at the largest 64-bit value instead of wrapping to zero.
  EXPECT_EQ(required_prior_observations(c([](auto& x) { x.difference_lags = {~std::uint64_t{0}}; })), ~std::uint64_t{0});
}

// Traces the first training row of one series through every window feature.
TEST(LagRowsTest, TrainingRowsStartOnceEveryFeatureHasHistory) {
  LagFeatureConfig c;
  c.lags = {1};
  c.rolling_mean_windows = {3};
  c.rolling_std_windows = {1, 3};
  c.ewm_alpha_percents = {100, 50};
  c.rolling_trend_windows = {2};
  c.difference_lags = {2};
  c.partial_rolling_mean_windows = {5};
  c.rolling_min_windows = {3};
  c.rolling_max_windows = {3};
  // R is 3 here: the windows of size 3 and difference lag 2 (2 + 1) each need three earlier
  // values.
  const auto b = builder_of(c);
  const std::vector<double> y = {1, 4, 2, 8, 5, 7, 3, 6, 9, 10};
  auto rows = build_lag_training_rows(b, frame_of(series_rows("a", y)));
  ASSERT_TRUE(rows.has_value());
  // Ten values minus R = 3 gives seven rows, starting at position 3.
  ASSERT_EQ(rows->size(), 7u);  // n - R with R = 3
  const auto& first = rows->front();
  EXPECT_EQ(first.timestamp, day(3));
  EXPECT_EQ(first.target, 8.0);
  // Windows end just before the target row, so the first row at position 3 sees 1, 4, 2.
  const double mean = (1 + 4 + 2) / 3.0;
  // The standard deviation divides by the window size, not by size minus one.
  const double sd = std::sqrt(((1 - mean) * (1 - mean) + (4 - mean) * (4 - mean) + (2 - mean) * (2 - mean)) / 3.0);
  // EWM is seeded with the first value and then updated: 0.5*1 + 0.5*4 = 2.5, then 0.5*2.5 + 0.5*2
  // = 2.25. With alpha 100 it is just the last value.
  const double ewm50 = (1 * 0.5 + 4 * 0.5) * 0.5 + 2 * 0.5;
  // In name order: lag 1 is 2. Mean 3 and partial mean 5 over three values are both 7/3. Std of
  // one value is 0. Min is 1 and max is 4. EWM 100 is 2. The delta at lag 2 is y[2] - y[0]. The
  // trend over 4, 2 is -2.
  const std::vector<double> expected = {2.0, mean, 7.0 / 3.0, 0.0, sd, 1.0, 4.0, 2.0, ewm50, 2.0 - 1.0, 2.0 - 4.0};
  ASSERT_EQ(first.features.size(), expected.size());
  // EXPECT_DOUBLE_EQ allows a few ulps, and the streamed name identifies a failing column.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(first.features[i], expected[i]) << b.feature_names()[i];

  // R = 0: every row, the first included, is a training row.
  LagFeatureConfig calendar;
  // The elapsed index is the row's position in its series, so the first row gets 0.
  calendar.calendar_features = {CalendarFeature::of(K::ElapsedIndex)};
  auto all = build_lag_training_rows(builder_of(calendar), frame_of(series_rows("a", {1, 2, 3})));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->front().features, std::vector<double>{0.0});
  // Fewer rows than R: none, and no error.
  auto none = build_lag_training_rows(builder_of(with_lags({5})), frame_of(series_rows("a", {1, 2, 3})));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Training takes a covariate from the row itself, or else from the row just before it.
TEST(LagRowsTest, TrainingCovariatesFallBackToThePreviousRow) {
  LagFeatureConfig c;
  c.covariate_features = {"price"};
  auto rows = series_rows("a", {1, 2, 3});
  rows[0].covariates = {{"price", 10.0}};
  rows[2].covariates = {{"price", 30.0}};
  auto out = build_lag_training_rows(builder_of(c), frame_of(rows));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3u);
  // Position 1 has no price and takes the 10 of position 0.
  EXPECT_EQ((*out)[1].features, std::vector<double>{10.0});
  // Position 2 keeps its own 30 rather than the earlier value.
  EXPECT_EQ((*out)[2].features, std::vector<double>{30.0});

  // Only one row back: two rows without the covariate leave the second missing.
  auto gap = series_rows("a", {1, 2, 3});
  // Position 1 falls back to position 0, but position 2 finds no price on position 1's own
  // covariates, so the fallback does not chain.
  gap[0].covariates = {{"price", 10.0}};
  EXPECT_EQ(refusal_of(build_lag_training_rows(builder_of(c), frame_of(gap))), "missing covariate price for series a");
  // Position 0 has no previous row.
  auto first = series_rows("b", {1, 2});
  // Position 0 lacks price and has no earlier row to fall back to.
  first[1].covariates = {{"price", 10.0}};
  EXPECT_EQ(refusal_of(build_lag_training_rows(builder_of(c), frame_of(first))), "missing covariate price for series b");
  // A non-finite covariate value (here through known covariates).
  const Covariates known = {{"price", testing::kInf}};
  EXPECT_EQ(refusal_of(build_next_lag_feature_row(builder_of(c), "b", series_rows("b", {1}), day(1), &known)),
            "covariate price for series b is not finite");
}

TEST(LagRowsTest, NonFiniteWindowValuesAreRefusedButLagsPassThrough) {
  // The infinity at position 1 sits inside the windows of every case below. Each window feature
  // refuses it with its own message.
  const std::vector<double> y = {1.0, testing::kInf, 3.0};
  const auto history = series_rows("s", y);
  struct Case {
    LagFeatureConfig config;
    std::string message;
  };
  auto c = [](auto edit) {
    LagFeatureConfig x;
    edit(x);
    return x;
  };
  // Min is not listed: over 1, inf, 3 it is finite. Difference lag 1 subtracts infinity from 3.
  const std::vector<Case> cases = {
      {c([](auto& x) { x.rolling_mean_windows = {2}; }), "rolling mean for series s is not finite"},
      {c([](auto& x) { x.partial_rolling_mean_windows = {5}; }), "partial rolling mean for series s is not finite"},
      {c([](auto& x) { x.rolling_std_windows = {3}; }), "rolling standard deviation for series s is not finite"},
      {c([](auto& x) { x.rolling_max_windows = {3}; }), "rolling maximum for series s is not finite"},
      {c([](auto& x) { x.ewm_alpha_percents = {50}; }), "exponentially weighted mean for series s is not finite"},
      {c([](auto& x) { x.difference_lags = {1}; }), "lag delta for series s is not finite"},
      {c([](auto& x) { x.rolling_trend_windows = {2}; }), "rolling trend for series s is not finite"},
  };
  // Every case asks for the row at day 3, after the whole history.
  for (const auto& k : cases)
    EXPECT_EQ(refusal_of(build_next_lag_feature_row(builder_of(k.config), "s", history, day(3), nullptr)), k.message);
  // The minimum skips NaN; a window of NaN only is not finite.
  LagFeatureConfig min;
  min.rolling_min_windows = {2};
  // The minimum skips the NaN and returns the one real value.
  auto skip = build_next_lag_feature_row(builder_of(min), "s", series_rows("s", {4.0, testing::kNaN}), day(2), nullptr);
  ASSERT_TRUE(skip.has_value());
  EXPECT_EQ(*skip, std::vector<double>{4.0});
  // When the whole window is NaN, nothing remains, and the result is refused as not finite.
  EXPECT_EQ(refusal_of(build_next_lag_feature_row(builder_of(min), "s", series_rows("s", {testing::kNaN, testing::kNaN}), day(2), nullptr)),
            "rolling minimum for series s is not finite");
  // A plain lag copies y[1] without checking it, so the infinity comes through.
  auto lag = build_next_lag_feature_row(builder_of(with_lags({2})), "s", history, day(3), nullptr);
  ASSERT_TRUE(lag.has_value());
  EXPECT_TRUE(std::isinf((*lag)[0]));
}

TEST(LagRowsTest, NextStepRowChecksAndPosition) {
  LagFeatureConfig c;
  c.lags = {1};
  c.covariate_features = {"price"};
  const auto b = builder_of(c);
  // Each row's price is ten times its target: 10, 20, 30.
  auto history = series_rows("a", {1, 2, 3});
  for (auto& r : history) r.covariates = {{"price", r.target * 10}};

  // A known-covariates map with no entries, used to show it gives no fallback to history.
  const Covariates empty;
  auto other = history;
  other[1].series_id = "b";
  auto unsorted = history;
  // Swapping the first two timestamps leaves the rows out of order.
  std::swap(unsorted[0].timestamp, unsorted[1].timestamp);
  auto repeated = history;
  // Equal timestamps are refused like unsorted ones, so the order must be strict.
  repeated[1].timestamp = repeated[0].timestamp;
  // A target before every row leaves position 0, below R = 1. An empty known map is refused even
  // though history has a price.
  const std::vector<std::pair<CoreResult<std::vector<double>>, std::string>> cases = {
      {build_next_lag_feature_row(b, "a", {}, day(3), nullptr), "series a has no history for lag features"},
      {build_next_lag_feature_row(b, "a", other, day(3), nullptr), "history for series a contains another series"},
      {build_next_lag_feature_row(b, "a", unsorted, day(3), nullptr),
       "history for series a must be strictly sorted by timestamp"},
      {build_next_lag_feature_row(b, "a", repeated, day(3), nullptr),
       "history for series a must be strictly sorted by timestamp"},
      {build_next_lag_feature_row(b, "a", history, day(-1), nullptr),
       "series a does not have enough prior history for lag features"},
      {build_next_lag_feature_row(b, "a", history, day(3), &empty), "missing covariate price for series a"},
  };
  for (const auto& [result, message] : cases) EXPECT_EQ(refusal_of(result), message);

  // Rows at or after the target take no part; covariates come from the row before it.
  auto mid = build_next_lag_feature_row(b, "a", history, day(1), nullptr);
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(*mid, (std::vector<double>{1.0, 10.0}));
  const Covariates known = {{"price", 99.0}};
  // For day 3, lag 1 reads the day-2 row, while price comes from the known map (99), not from
  // history.
  auto next = build_next_lag_feature_row(b, "a", history, day(3), &known);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, (std::vector<double>{3.0, 99.0}));

  // R = 0 and a target before the first row: position 0, no covariate source.
  LagFeatureConfig cal;
  // R = 0, so a target before every row is accepted at position 0, and no covariate is needed.
  cal.calendar_features = {CalendarFeature::of(K::ElapsedIndex)};
  auto zero = build_next_lag_feature_row(builder_of(cal), "a", history, day(-5), nullptr);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, std::vector<double>{0.0});
}

// Each case gives a feature, a timestamp and the elapsed index t; the value must match exactly.
TEST(LagRowsTest, CalendarValues) {
  struct Case {
    CalendarFeature feature;
    std::string date;
    std::uint64_t t;
    double value;
  };
  // The sin and cos cases are computed from this constant, so the library must use the same
  // expressions.
  const double two_pi = 2.0 * 3.14159265358979323846;
  // Day of week runs 0 to 6 and ignores the time of day, including times before the epoch. Day of
  // year starts at 1 and reaches 366 in a leap year. Month end flags the last three days of the
  // month, by the month's real length, leap years included. Month start flags days 1 to 3. Month
  // and day are 1-based. The sin/cos features use the zero-based month over 12, the zero-based day
  // over 31 whatever the month's length, and the day of week over 7. The elapsed index is t, and a
  // phase is t mod its period, here 9 mod 7 = 2.
  const std::vector<Case> cases = {
      {CalendarFeature::of(K::DayOfWeek), "2024-01-01T00:00:00", 0, 0.0},
      {CalendarFeature::of(K::DayOfWeek), "2024-01-07T23:59:59", 0, 6.0},
      {CalendarFeature::of(K::DayOfWeek), "1969-12-31T12:00:00", 0, 2.0},
      {CalendarFeature::of(K::DayOfYear), "2024-01-01T00:00:00", 0, 1.0},
      {CalendarFeature::of(K::DayOfYear), "2024-12-31T00:00:00", 0, 366.0},
      {CalendarFeature::of(K::MonthEnd), "2024-02-26T00:00:00", 0, 0.0},
      {CalendarFeature::of(K::MonthEnd), "2024-02-27T00:00:00", 0, 1.0},
      {CalendarFeature::of(K::MonthEnd), "2024-02-28T00:00:00", 0, 1.0},
      {CalendarFeature::of(K::MonthEnd), "2024-02-29T00:00:00", 0, 1.0},
      {CalendarFeature::of(K::MonthEnd), "2023-02-25T00:00:00", 0, 0.0},
      {CalendarFeature::of(K::MonthEnd), "2023-02-26T00:00:00", 0, 1.0},
      {CalendarFeature::of(K::MonthEnd), "2023-02-28T00:00:00", 0, 1.0},
      {CalendarFeature::of(K::MonthStart), "2024-05-03T00:00:00", 0, 1.0},
      {CalendarFeature::of(K::MonthStart), "2024-05-04T00:00:00", 0, 0.0},
      {CalendarFeature::of(K::MonthMiddle), "2024-05-13T00:00:00", 0, 0.0},
      {CalendarFeature::of(K::MonthMiddle), "2024-05-16T00:00:00", 0, 1.0},
      {CalendarFeature::of(K::Month), "2024-03-09T00:00:00", 0, 3.0},
      {CalendarFeature::of(K::Day), "2024-03-09T00:00:00", 0, 9.0},
      {CalendarFeature::of(K::MonthSin), "2024-04-09T00:00:00", 0, std::sin(two_pi * 3.0 / 12.0)},
      {CalendarFeature::of(K::DayCos), "2024-04-09T00:00:00", 0, std::cos(two_pi * 8.0 / 31.0)},
      {CalendarFeature::of(K::DayOfWeekSin), "2024-01-03T00:00:00", 0, std::sin(two_pi * 2.0 / 7.0)},
      {CalendarFeature::of(K::ElapsedIndex), "2024-01-01T00:00:00", 12, 12.0},
      {CalendarFeature::elapsed_phase(7), "2024-01-01T00:00:00", 9, 2.0},
  };
  // EXPECT_EQ on doubles demands exact equality, and the name and timestamp label a failure.
  for (const auto& k : cases)
    EXPECT_EQ(calendar_feature_value(k.feature, at(k.date), k.t), k.value) << calendar_feature_name(k.feature) << " "
                                                                            << k.date;
}

TEST(LagRowsTest, IndicatorsAndInteractions) {
  LagFeatureConfig c;
  c.covariate_features = {"price"};
  c.covariate_indicator_values = {{"promo", {1.0, 2.0}}};
  c.calendar_features = {CalendarFeature::of(K::Month)};
  c.covariate_calendar_interactions = true;
  const auto b = builder_of(c);
  // A promo value 1e-13 above 1.0 still matches the indicator value 1.0.
  const Covariates known = {{"price", 2.5}, {"promo", 1.0000000000001}};
  auto x = build_next_lag_feature_row(b, "a", series_rows("a", {1.0}), at("2024-03-05T00:00:00"), &known);
  ASSERT_TRUE(x.has_value());
  // calendar_month, covariate_price, promo_is_1, promo_is_2, price x month, promo_is_1 x month, promo_is_2 x month
  EXPECT_EQ(*x, (std::vector<double>{3.0, 2.5, 1.0, 0.0, 7.5, 3.0, 0.0}));
}

TEST(LagRowsTest, GroupingKeepsGivenOrderWithinSeries) {
  const std::vector<ForecastRow> rows = {row("b", day(1), 1), row("a", day(2), 2), row("b", day(0), 3)};
  // Groups are keyed by series id in sorted order, so "a" comes first even though "b" appears
  // first in the input.
  const auto g = group_rows_by_series(rows);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g.begin()->first, "a");
  // Within a series the input order is kept, even though day 1 comes before day 0.
  EXPECT_EQ(g.at("b")[0].target, 1.0);
  EXPECT_EQ(g.at("b")[1].target, 3.0);
}

// The rows of a 3-series daily panel against pandas (bench/lag_features_check.py).
TEST(LagRowsTest, TrainingRowsMatchPandas) {
  std::vector<ForecastRow> rows;
  for (const auto& r : lag_fixture::kPanel)
    rows.push_back(row(r.series, at(std::string(r.date) + "T00:00:00"), r.y, {{"price", r.price}, {"promo", r.promo}}));
  LagFeatureConfig c;
  c.lags = {1, 7};
  c.rolling_mean_windows = {3, 7};
  c.rolling_std_windows = {3};
  c.rolling_min_windows = {3};
  c.rolling_max_windows = {3};
  c.ewm_alpha_percents = {30};
  c.difference_lags = {1, 7};
  c.calendar_features = {CalendarFeature::of(K::DayOfWeek), CalendarFeature::of(K::Month), CalendarFeature::of(K::Day),
                         CalendarFeature::of(K::DayOfYear)};
  c.covariate_features = {"price"};
  c.covariate_indicator_values = {{"promo", {1.0}}};
  const auto b = builder_of(c);
  // The column names must equal the fixture's header, so the values below line up by column index.
  ASSERT_EQ(b.feature_names(), std::vector<std::string>(lag_fixture::kFeatureNames.begin(), lag_fixture::kFeatureNames.end()));
  auto out = build_lag_training_rows(b, frame_of(rows));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), lag_fixture::kRows.size());
  for (std::size_t i = 0; i < out->size(); ++i) {
    const auto& got = (*out)[i];
    const auto& want = lag_fixture::kRows[i];
    EXPECT_EQ(got.series_id, want.series);
    EXPECT_EQ(got.timestamp, at(std::string(want.date) + "T00:00:00"));
    EXPECT_EQ(got.target, want.y);
    // The tolerance is 1e-9 of the value's size, and never less than 1e-9 absolute.
    for (std::size_t j = 0; j < want.values.size(); ++j)
      EXPECT_NEAR(got.features[j], want.values[j], 1e-9 * std::max(1.0, std::fabs(want.values[j])))
          << want.series << " " << want.date << " " << b.feature_names()[j];
  }
}

}  // namespace
}  // namespace ostrel::forecast

namespace ostrel::forecast {
namespace {

// A recursion's rows are those of build_next_lag_feature_row on the whole
// working history, bit for bit, at every step: windows, EWM values carried
// forward, calendar and covariates (known ones and the last carried on).
TEST(LagRecursionTest, RowsEqualTheWholeHistoryRowAtEveryStep) {
  // This config covers lags, every window kind, differences and trend; partial window 40 is longer
  // than the starting 30 values.
  LagFeatureConfig windows;
  windows.lags = {1, 7};
  windows.rolling_mean_windows = {3, 7};
  windows.partial_rolling_mean_windows = {2, 40};
  windows.rolling_std_windows = {5};
  windows.rolling_min_windows = {4};
  windows.rolling_max_windows = {4};
  windows.difference_lags = {1, 3};
  windows.rolling_trend_windows = {6};
  // This config covers EWM at the extreme percents, with elapsed index, phase and a sinusoid among
  // the calendar features.
  LagFeatureConfig ewm;
  ewm.lags = {2};
  ewm.ewm_alpha_percents = {1, 33, 100};
  ewm.calendar_features = {CalendarFeature::of(K::ElapsedIndex), CalendarFeature::elapsed_phase(7),
                           CalendarFeature::of(K::DayOfWeekSin)};
  // This config covers EWM with covariates, indicators and their month interactions.
  LagFeatureConfig covariates;
  covariates.ewm_alpha_percents = {45};
  covariates.calendar_features = {CalendarFeature::of(K::Month)};
  covariates.covariate_features = {"price"};
  covariates.covariate_indicator_values = {{"promo", {1.0}}};
  covariates.covariate_calendar_interactions = true;

  std::vector<double> y;
  // A fixed series that mixes a sine, a slope and a decaying term, so the windows see varied
  // values.
  for (int i = 0; i < 30; ++i) y.push_back(std::sin(i * 0.7) * 10.0 + i * 0.31 + 1.0 / (i + 3));
  for (const LagFeatureConfig& c : {windows, ewm, covariates}) {
    const auto b = builder_of(c);
    auto history = series_rows("s", y);
    // History price grows by 1.5 per row, and promo alternates 0 and 1.
    for (std::size_t i = 0; i < history.size(); ++i) history[i].covariates = {{"price", i * 1.5}, {"promo", i % 2 * 1.0}};
    // Two known-covariate sets, used in turn on the steps that supply one.
    const std::vector<Covariates> known = {{{"price", 7.25}, {"promo", 1.0}}, {{"price", -2.0}, {"promo", 0.0}}};
    // The last argument matches the 40 steps taken below.
    auto recursion = LagRecursion::start(b, "s", history, 40);
    ASSERT_TRUE(recursion.has_value()) << recursion.error().message;
    for (int step = 0; step < 40; ++step) {
      // Each step's target is the day right after the last history row.
      const auto at_day = day(static_cast<int>(history.size()));
      // Known covariates on some steps only: the others carry the last ones on.
      const Covariates* k = step % 3 == 0 ? &known[static_cast<std::size_t>(step / 3 % 2)] : nullptr;
      // The reference row is rebuilt from the whole history with the same covariates.
      auto want = build_next_lag_feature_row(b, "s", history, at_day, k);
      auto got = recursion->next_row(at_day, k);
      ASSERT_TRUE(want.has_value() && got.has_value());
      ASSERT_EQ(want->size(), got->size());
      // Comparing bit patterns is stricter than ==: it also separates -0.0 from 0.0 and tells NaN
      // payloads apart.
      for (std::size_t j = 0; j < want->size(); ++j)
        ASSERT_EQ(std::bit_cast<std::uint64_t>((*want)[j]), std::bit_cast<std::uint64_t>((*got)[j]))
            << "step " << step << " " << b.feature_names()[j];
      // The next target depends on the row just produced, so each step feeds the next, as a
      // forecast recursion does.
      const double next = (*got)[0] * 0.9 + 0.1 * step;
      // The history gets the same value and covariates the recursion sees: the known ones, or else
      // the last row's carried on.
      history.push_back(
          new_forecast_row("s", at_day, next, k != nullptr ? *k : history.back().covariates));
      // The recursion is advanced only after both rows are compared, keeping it in step with the
      // history.
      recursion->append(next, k);
    }
  }
  // The history checks are those of the whole-history row.
  EXPECT_EQ(refusal_of(LagRecursion::start(builder_of(windows), "s", {})), "series s has no history for lag features");
  // A history row from another series is refused by start too.
  auto other = series_rows("s", {1, 2});
  other[1].series_id = "t";
  EXPECT_EQ(refusal_of(LagRecursion::start(builder_of(windows), "s", other)),
            "history for series s contains another series");
}

}  // namespace
}  // namespace ostrel::forecast
