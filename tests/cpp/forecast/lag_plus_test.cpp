// LagPlus: construction checks, the holdout window, shrunken corrections and
// their seasonal buckets, the keep-or-drop rule, metadata, failed refits.
#include <gtest/gtest.h>

#include "direct_test_util.hpp"
#include "forecast/direct/lag_plus.hpp"

namespace ostrel::forecast {

// Replaces the final_fit_ hook of f with one that always returns an invalid-input error. This
// makes the refit on the whole frame fail after everything before it has run.
struct LagPlusTestAccess {
  static void fail_final_fit(LagPlus& f) {
    f.final_fit_ = [](OstrelLagForecaster&, const ForecastFrame&) -> CoreResult<void> {
      return boosting::invalid_input("injected final fit failure");
    };
  }
};

namespace {

using testing::refusal_of;

// validation_window and seasonal_bucket_period stay unset. The construction cases show that
// leaving both unset, with k = 0, is accepted.
LagPlusConfig plus_config() {
  LagPlusConfig c;
  c.training = direct_testing::small_training();
  c.lag_config = direct_testing::lags_of({1, 2});
  c.backend = "cpu";
  c.shrinkage_strength = 4.0;
  return c;
}

LagPlus make_plus(LagPlusConfig c = plus_config()) {
  auto f = new_lag_plus(std::move(c));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
  return std::move(f).value();
}

// A rising line per series: trees cannot extrapolate it, so the holdout
// residuals are positive and grow with the horizon.
ForecastFrame trend_frame(std::size_t length, std::size_t series = 2) {
  std::vector<ForecastRow> rows;
  for (std::size_t s = 0; s < series; ++s) {
    std::vector<double> y;
    for (std::size_t t = 0; t < length; ++t)
      y.push_back(5.0 * static_cast<double>(s) + 2.0 * static_cast<double>(t) + (t % 3 == 0 ? 0.5 : 0.0));
    direct_testing::add_series(rows, "s" + std::to_string(s), y);
  }
  return direct_testing::frame_of(std::move(rows));
}

TEST(LagPlusTest, ConstructionChecksInOrder) {
  struct Case {
    std::optional<std::uint64_t> window;
    double k;
    std::optional<std::uint64_t> period;
    std::string message;
  };
  // Each case breaks only the first check it targets, so the messages fix the order: window, then
  // shrinkage strength, then bucket period. NaN k is refused as not finite. The last case is
  // valid, so its refusal text is empty.
  for (const auto& c : std::vector<Case>{
           {0, -1.0, 0, "LagPlus validation_window must be positive"},
           {1, -0.5, 0, "LagPlus shrinkage_strength must be finite and non-negative"},
           {1, testing::kNaN, 0, "LagPlus shrinkage_strength must be finite and non-negative"},
           {1, 0.0, 0, "LagPlus seasonal_bucket_period must be positive"},
           {std::nullopt, 0.0, std::nullopt, ""},
       }) {
    auto config = plus_config();
    config.validation_window = c.window;
    config.shrinkage_strength = c.k;
    config.seasonal_bucket_period = c.period;
    EXPECT_EQ(refusal_of(new_lag_plus(config)), c.message);
  }
  auto bad_lags = plus_config();
  bad_lags.lag_config.lags = {0};
  // An invalid lag in the inner configuration is refused when the LagPlus is built, with the inner
  // forecaster's message.
  EXPECT_EQ(refusal_of(new_lag_plus(bad_lags)), "target lags must be positive");
}

TEST(LagPlusTest, ShrinkageAndBuckets) {
  const std::map<int, std::vector<double>, std::less<>> groups = {{1, {0.5, 1.0, 1.5}}, {2, {testing::kInf}}};
  const auto shrunk = shrunken_group_means(groups, 4.0);
  ASSERT_EQ(shrunk.size(), 1u);  // the infinite group does not enter
  // The shrunken mean is the sum over (count + k): 3 / (3 + 4) = 3/7.
  EXPECT_NEAR(shrunk.at(1), 3.0 / 7.0, 1e-15);
  EXPECT_NEAR(shrunk.at(1), 0.428571, 1e-6);
  // With k = 0 the shrunken mean is the plain mean, 3 / 3 = 1.
  EXPECT_EQ(shrunken_group_means(groups, 0.0).at(1), 1.0);

  // The bucket is the day's ordinal, with the first day of year 1 counted as 1 and the time of day
  // dropped, taken modulo the period. The 2^40 case shows the raw ordinal 738892, and 738892 mod 7
  // = 0.
  EXPECT_EQ(seasonal_bucket(testing::at("2024-01-07T00:00:00"), 7), 0);
  EXPECT_EQ(seasonal_bucket(testing::at("2024-01-01T23:59:59"), 7), 1);
  EXPECT_EQ(seasonal_bucket(testing::at("0001-01-01T00:00:00"), 7), 1);
  EXPECT_EQ(seasonal_bucket(testing::at("1969-12-31T12:00:00"), 1000000), 719162);
  // Periods beyond 32 bits keep a defined bucket.
  EXPECT_EQ(seasonal_bucket(testing::at("2024-01-07T00:00:00"), std::uint64_t{1} << 40), 738892);
}

TEST(LagPlusTest, FitRefusalsAndWindow) {
  auto f = make_plus();
  std::vector<ForecastRow> rows;
  direct_testing::add_series(rows, "a", {1, 2, 3, 4, 5, 6});
  auto with_nan = rows;
  with_nan[0].target = testing::kNaN;
  ForecastFrameMetadata tolerant;
  tolerant.allow_missing_targets = true;
  EXPECT_EQ(refusal_of(f.fit(direct_testing::frame_of(with_nan, tolerant))),
            "lag_plus requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
  ForecastFrameMetadata irregular;
  irregular.allow_irregular = true;
  EXPECT_EQ(refusal_of(f.fit(direct_testing::frame_of(rows, irregular))),
            "lag_plus requires a regular ForecastFrame; use a regularized frame or a model that supports irregular "
            "history");
  // A single-row series leaves nothing to train on once one row is held out.
  auto one = rows;
  direct_testing::add_series(one, "b", {1});
  EXPECT_EQ(refusal_of(f.fit(direct_testing::frame_of(one))),
            "LagPlus requires at least two rows per series for a real holdout");
  auto six = plus_config();
  six.validation_window = 6;
  // The window must be strictly below the shortest history, so 6 against 6 is refused.
  EXPECT_EQ(refusal_of(make_plus(six).fit(direct_testing::frame_of(rows))),
            "LagPlus validation_window must be smaller than every series history; minimum history is 6, got 6");

  // With no validation_window set, the window follows the shortest series: a 4-row series gets 1,
  // a 12-row series 2, and a 100-row series 8.
  for (const auto& [shortest, window] : std::vector<std::pair<std::size_t, std::uint64_t>>{{4, 1}, {12, 2}, {100, 8}}) {
    std::vector<ForecastRow> panel;
    direct_testing::add_series(panel, "long", std::vector<double>(120, 3.0));
    std::vector<double> y;
    for (std::size_t t = 0; t < shortest; ++t) y.push_back(static_cast<double>(t % 4));
    direct_testing::add_series(panel, "short", y);
    auto g = make_plus();
    ASSERT_TRUE(g.fit(direct_testing::frame_of(panel)).has_value()) << shortest;
    EXPECT_EQ(g.state()->validation_window, window) << shortest;
  }
}

TEST(LagPlusTest, CorrectionsAddToTheInnerForecast) {
  auto config = plus_config();
  config.validation_window = 12;
  config.seasonal_bucket_period = 7;
  config.shrinkage_strength = 0.0;  // least-squares layers: the rmse cannot worsen
  auto f = make_plus(config);
  const auto frame = trend_frame(60);
  ASSERT_TRUE(f.fit(frame).has_value());
  const auto& state = *f.state();
  EXPECT_TRUE(state.enabled);
  EXPECT_LE(state.corrected_rmse, state.base_rmse);
  // One correction per holdout horizon, keyed 1 to 12.
  EXPECT_EQ(state.corrections.size(), 12u);
  EXPECT_EQ(state.validation_window, 12u);
  // The holdout residuals of a rising line grow with the horizon.
  EXPECT_GT(state.corrections.at(12), state.corrections.at(1));

  auto inner = predict_lag_forecaster(f.inner(), 3).value();
  auto plus = f.predict(3);
  ASSERT_TRUE(plus.has_value()) << plus.error().message;
  for (std::size_t i = 0; i < inner.predictions.size(); ++i) {
    const auto& p = inner.predictions[i];
    const auto seasonal = state.seasonal_corrections.find(seasonal_bucket(p.timestamp, 7));
    const auto series = state.series_corrections.find(p.series_id);
    // The sum runs in a fixed order: horizon correction, then seasonal bucket, then series. Any
    // bucket or series without a correction adds 0. The exact comparison depends on this order.
    const double expected = ((p.mean + state.corrections.at(p.horizon)) +
                             (seasonal == state.seasonal_corrections.end() ? 0.0 : seasonal->second)) +
                            (series == state.series_corrections.end() ? 0.0 : series->second);
    EXPECT_EQ(plus->predictions[i].mean, expected);
    EXPECT_EQ(plus->predictions[i].model, "lag_plus");
  }

  // Horizon keys are written as text and ordered as text.
  const auto meta = f.metadata_json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : meta.find("corrections")->as_object()) keys.push_back(k);
  // Horizon keys are strings, so "10" sorts before "2".
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(meta.find("objective")->as_string(), "rmse");
  EXPECT_EQ(meta.find("base_model")->as_string(), "ostrel_lag");
  EXPECT_EQ(meta.find("seasonal_bucket_period")->as_u64(), 7u);
}

TEST(LagPlusTest, DisabledCorrectionsGiveTheRelabelledInnerForecast) {
  // Five flat series, one of which jumps in its single holdout row: the
  // model forecasts 10 everywhere, the residuals are {0, 0, 0, 0, 9}, and
  // with k = 4 the shrunken corrections move four exact forecasts off by
  // more than they bring the fifth closer (wape 9.6 / 59 against 9 / 59).
  auto config = plus_config();
  config.lag_config = direct_testing::lags_of({1});
  config.validation_window = 1;
  config.objective = LagPlusObjective::Wape;
  std::vector<ForecastRow> rows;
  for (int s = 0; s < 5; ++s) {
    std::vector<double> y(10, 10.0);
    if (s == 4) y.back() = 19.0;
    direct_testing::add_series(rows, "s" + std::to_string(s), y);
  }
  auto f = make_plus(config);
  // Only s4 changes in its last row. With lag 1 and a window of 1, each series has one holdout
  // row, and the actual values sum to 4 * 10 + 19 = 59.
  ASSERT_TRUE(f.fit(direct_testing::frame_of(rows)).has_value());
  const auto& state = *f.state();
  // When the corrected objective is worse than the base objective, the corrections are dropped
  // rather than kept.
  EXPECT_FALSE(state.enabled);
  EXPECT_NEAR(state.base_objective, 9.0 / 59.0, 1e-12);
  EXPECT_NEAR(state.corrected_objective, 9.6 / 59.0, 1e-12);
  EXPECT_TRUE(state.corrections.empty());
  EXPECT_TRUE(state.series_corrections.empty());
  const auto meta = f.metadata_json();
  EXPECT_FALSE(meta.find("enabled")->as_bool());
  for (const char* key : {"corrections", "seasonal_corrections", "series_corrections"})
    EXPECT_TRUE(meta.find(key)->as_object().empty()) << key;
  const auto inner = predict_lag_forecaster(f.inner(), 2).value();
  const auto plus = f.predict(2).value();
  ASSERT_EQ(plus.predictions.size(), inner.predictions.size());
  // Apart from the model label, the disabled forecast is the inner forecast unchanged.
  for (std::size_t i = 0; i < inner.predictions.size(); ++i) {
    auto relabelled = inner.predictions[i];
    relabelled.model = "lag_plus";
    EXPECT_EQ(plus.predictions[i], relabelled);
  }
}

TEST(LagPlusTest, UnfittedAndFailedRefits) {
  auto f = make_plus();
  EXPECT_EQ(refusal_of(f.predict(0)), "forecast horizon must be positive");
  // The zero horizon is refused before the fitted state is checked.
  EXPECT_EQ(refusal_of(f.predict(1)), "LagPlus must be fitted");
  const auto unfitted = f.metadata_json();
  // Fields that only a fit produces are null before it rather than absent.
  EXPECT_TRUE(unfitted.find("enabled")->is_null());
  EXPECT_TRUE(unfitted.find("corrections")->is_null());
  EXPECT_TRUE(unfitted.find("validation_window")->is_null());
  EXPECT_EQ(unfitted.find("model")->as_string(), "lag_plus");

  ASSERT_TRUE(f.fit(trend_frame(40)).has_value());
  const auto before = f.predict(4).value();
  const auto meta = f.metadata_json();
  // A failure of the final refit on the whole frame keeps the previous fit.
  LagPlusTestAccess::fail_final_fit(f);
  // The injected error is returned as the refusal. The state from the fit on 40 rows remains, so
  // predictions and metadata are unchanged.
  EXPECT_EQ(refusal_of(f.fit(trend_frame(50))), "injected final fit failure");
  EXPECT_EQ(f.predict(4)->predictions, before.predictions);
  EXPECT_EQ(f.metadata_json(), meta);
}

}  // namespace
}  // namespace ostrel::forecast
