#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "forecast/local/baselines.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/predict_rows.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using testing::daily_frame;
using testing::day;
constexpr double kMissing = testing::kNaN;
using testing::means_of;
using testing::refusal_of;
using V = std::vector<double>;

TEST(FittedLocalState, GroupsRowsBySeriesAndLastAnchorRowWins) {
  ForecastFrame frame;
  frame.rows = {testing::row("b", day(0), 1), testing::row("a", day(0), 2), testing::row("b", day(1), 3)};
  const std::vector<ForecastRow> anchors = {testing::row("a", day(5), 0), testing::row("a", day(3), 0),
                                            testing::row("c", day(9), 0)};
  const FittedLocalState s = build_fitted_local_state(frame, anchors);
  ASSERT_EQ(s.history_by_series.size(), 2u);
  EXPECT_EQ(s.history_by_series.begin()->first, "a");
  EXPECT_EQ(s.history_by_series.at("b").size(), 2u);
  EXPECT_EQ(s.history_by_series.at("b")[1].target, 3.0);
  EXPECT_EQ(s.anchor_timestamp_by_series.at("a"), day(3));
  EXPECT_EQ(s.anchor_timestamp_by_series.at("c"), day(9));  // anchor without history
  EXPECT_FALSE(s.history_by_series.contains("c"));
}

TEST(ObservedTargetFrame, DropsMissingRowsAndMarksTheFrameIrregular) {
  const ForecastFrame full = daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, 5}}});
  auto same = observed_target_frame(full, "naive");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->rows, full.rows);
  EXPECT_FALSE(same->metadata.allow_irregular);

  auto dropped = observed_target_frame(daily_frame({{"a", V{1, kMissing, 3}}, {"b", V{kMissing, 5}}}), "naive");
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->rows.size(), 3u);
  EXPECT_EQ(dropped->rows[1].timestamp, day(2));
  EXPECT_TRUE(dropped->metadata.allow_irregular);

  EXPECT_EQ(refusal_of(observed_target_frame(daily_frame({{"b", V{kMissing}}, {"a", V{kMissing, kMissing}}}), "window_average")),
            "window_average requires at least one observed target row for series a");
}

TEST(Baselines, ForecastTheDocumentedMeans) {
  struct Case {
    const char* what;
    CandidateForecaster* forecaster;
    V history;
    std::uint64_t horizon;
    V expected;
  };
  NaiveForecaster naive;
  SeasonalNaiveForecaster seasonal(3);
  WindowAverageForecaster window(2);
  SeasonalWindowAverageForecaster seasonal_window(2, 2);
  const Case cases[] = {
      {"naive", &naive, {1, 2, 7}, 3, {7, 7, 7}},
      {"seasonal naive", &seasonal, {1, 2, 3, 4, 5}, 5, {3, 4, 5, 3, 4}},
      {"window average", &window, {1, 2, 4}, 2, {3, 3}},
      {"seasonal window average", &seasonal_window, {1, 2, 3, 4, 5, 6}, 3, {4, 5, 4}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.forecaster->fit(daily_frame({{"s", c.history}}))) << c.what;
    auto r = c.forecaster->predict(c.horizon);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(means_of(*r, "s"), c.expected) << c.what;
    ASSERT_EQ(r->predictions.size(), c.horizon);
    EXPECT_EQ(r->predictions[0].model, c.forecaster->name());
    const auto last = day(static_cast<int>(c.history.size()) - 1);
    EXPECT_EQ(r->predictions[0].timestamp.unix_seconds(), last.unix_seconds() + 86400) << c.what;
    EXPECT_EQ(r->predictions.back().horizon, c.horizon);
  }
}

TEST(Baselines, NaiveSkipsMissingTargetsButAnchorsOnTheLastRow) {
  NaiveForecaster naive;
  ASSERT_TRUE(naive.fit(daily_frame({{"s", V{1, 2, 5, kMissing, kMissing}}})));
  auto r = naive.predict(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->predictions[0].mean, 5.0);
  EXPECT_EQ(r->predictions[0].timestamp, day(5));

  SeasonalNaiveForecaster seasonal(2);
  EXPECT_EQ(refusal_of(seasonal.fit(daily_frame({{"s", V{1, 2, 5, kMissing, kMissing}}}))),
            "seasonal_naive requires observed finite targets; drop missing target rows or use a model that "
            "supports allow_missing_targets");
  ForecastFrameMetadata irregular;
  irregular.allow_irregular = true;
  EXPECT_EQ(refusal_of(seasonal.fit(daily_frame({{"s", V{1, 2}}}, irregular))),
            "seasonal_naive requires a regular ForecastFrame; use a regularized frame or a model that supports "
            "irregular history");
}

TEST(Baselines, MinimumHistoryNamesTheFirstShortSeries) {
  WindowAverageForecaster window(7);
  EXPECT_EQ(refusal_of(window.fit(daily_frame({{"a", V(10, 1.0)}, {"b", V(6, 1.0)}}))),
            "series b has 6 rows; window_average requires at least 7 rows for the requested averaging window");
  EXPECT_TRUE(window.fit(daily_frame({{"a", V(7, 1.0)}})));
  SeasonalNaiveForecaster seasonal(3);
  EXPECT_EQ(refusal_of(seasonal.fit(daily_frame({{"a", V(2, 1.0)}}))),
            "series a has 2 rows; seasonal_naive requires at least 3 rows for one complete requested season");
  EXPECT_TRUE(seasonal.fit(daily_frame({{"a", V(3, 1.0)}})));
  SeasonalWindowAverageForecaster swa(3, 2);
  EXPECT_EQ(refusal_of(swa.fit(daily_frame({{"a", V(5, 1.0)}}))),
            "series a has 5 rows; seasonal_window_average requires at least 6 rows for the requested number of "
            "complete seasonal windows");
  SeasonalWindowAverageForecaster huge(std::uint64_t{1} << 40, std::uint64_t{1} << 40);
  EXPECT_NE(refusal_of(huge.fit(daily_frame({{"a", V(5, 1.0)}}))).find("overflowed the unsigned size type"),
            std::string::npos);
}

TEST(Baselines, FailedFitKeepsThePreviousStateAndRefitReplacesIt) {
  NaiveForecaster naive;
  EXPECT_EQ(refusal_of(naive.predict(0)), "forecast horizon must be positive");
  EXPECT_EQ(refusal_of(naive.predict(1)), "forecaster must be fitted before predict");
  ASSERT_TRUE(naive.fit(daily_frame({{"a", V{1, 2}}})));
  EXPECT_FALSE(naive.fit(daily_frame({{"b", V{kMissing}}})));
  EXPECT_EQ(means_of(*naive.predict(1), "a"), V{2});
  ASSERT_TRUE(naive.fit(daily_frame({{"b", V{4}}})));
  auto r = naive.predict(2);
  ASSERT_TRUE(r);
  EXPECT_TRUE(means_of(*r, "a").empty());
  EXPECT_EQ(means_of(*r, "b"), (V{4, 4}));
}

// A fit that takes its frame over checks targets and spacing as the fit on
// a borrowed frame does, and keeps the same state.
TEST(Baselines, FitOnAnOwnedFrameMatchesTheBorrowedFit) {
  const std::string missing =
      "seasonal_naive requires observed finite targets; drop missing target rows or use a model that supports "
      "allow_missing_targets";
  const std::string irregular =
      "seasonal_naive requires a regular ForecastFrame; use a regularized frame or a model that supports irregular "
      "history";
  ForecastFrameMetadata loose;
  loose.allow_irregular = true;
  const struct {
    ForecastFrame frame;
    std::string message;
  } cases[] = {
      {daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, kMissing, 6}}}), missing},
      {daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, 5, kMissing}}}, loose), missing},
      {daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, 5, 6}}}, loose), irregular},
      {daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, 5}}}), "series b has 2 rows; seasonal_naive requires at least 3 rows "
                                                       "for one complete requested season"},
      {daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, 5, 6, 7}}}), ""},
  };
  for (const auto& c : cases) {
    SeasonalNaiveForecaster borrowed(3);
    SeasonalNaiveForecaster owned(3);
    EXPECT_EQ(refusal_of(borrowed.fit(c.frame)), c.message);
    ForecastFrame copy = c.frame;
    EXPECT_EQ(refusal_of(owned.fit(std::move(copy))), c.message);
    ASSERT_EQ(owned.fitted().has_value(), borrowed.fitted().has_value());
    if (!owned.fitted()) continue;
    EXPECT_EQ(owned.fitted()->frame.rows, borrowed.fitted()->frame.rows);
    EXPECT_EQ(owned.fitted()->history_by_series, borrowed.fitted()->history_by_series);
    EXPECT_EQ(owned.fitted()->anchor_timestamp_by_series, borrowed.fitted()->anchor_timestamp_by_series);
  }
}

TEST(Baselines, MetadataReportsConfigurationOnly) {
  EXPECT_EQ(NaiveForecaster().metadata_json().to_compact(), R"({"model":"naive"})");
  EXPECT_EQ(SeasonalNaiveForecaster(7).metadata_json().to_compact(), R"({"model":"seasonal_naive","season_length":7})");
  EXPECT_EQ(WindowAverageForecaster(3).metadata_json().to_compact(), R"({"model":"window_average","window_size":3})");
  EXPECT_EQ(SeasonalWindowAverageForecaster(4, 2).metadata_json().to_compact(),
            R"({"model":"seasonal_window_average","season_length":4,"window_count":2})");
  EXPECT_EQ(refusal_of(new_seasonal_naive_forecaster(0)), "season_length must be positive");
  EXPECT_TRUE(new_seasonal_naive_forecaster(1));
}

TEST(Baselines, IntervalLevelsAreCheckedOnly) {
  EXPECT_TRUE(check_prediction_interval_levels(V{0.5, 0.95}));
  for (double bad : {0.0, 1.0, -0.1, kMissing})
    EXPECT_EQ(refusal_of(check_prediction_interval_levels(V{0.8, bad})),
              "prediction interval levels must be finite values between 0 and 1");
}

// States read from files skip fit: the restore checks keep predict from
// reading outside a history.
TEST(Baselines, RestoredStatesAreCheckedLikeFits) {
  FittedLocalState state = build_fitted_local_state(daily_frame({{"a", V{1, 2}}}), {});
  EXPECT_EQ(refusal_of(SeasonalNaiveForecaster::from_state(0, state)), "season_length must be positive");
  EXPECT_EQ(refusal_of(SeasonalNaiveForecaster::from_state(3, state)),
            "series a has 2 rows; seasonal_naive requires at least 3 rows for one complete requested season");
  auto ok = SeasonalNaiveForecaster::from_state(2, state);
  ASSERT_TRUE(ok);
  EXPECT_EQ(means_of(*ok->predict(3), "a"), (V{1, 2, 1}));
  EXPECT_TRUE(SeasonalNaiveForecaster::from_state(5, std::nullopt));

  state.history_by_series["z"] = {};
  EXPECT_EQ(refusal_of(NaiveForecaster::from_state(state)), "empty series history");
}

TEST(PredictRows, HugeHorizonsFailCleanly) {
  NaiveForecaster naive;
  ASSERT_TRUE(naive.fit(daily_frame({{"a", V{1, 2}}})));
  EXPECT_EQ(refusal_of(naive.predict(std::uint64_t{2147483648})), "forecast horizon is too large");
  // 2^31 - 1 rows are more than this machine holds: refused before any row
  // is built, never an abort.
  auto r = naive.predict(2147483647);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("forecast horizon is too large"), std::string::npos) << r.error().message;
  EXPECT_EQ(refusal_of(reserve_prediction_rows(std::numeric_limits<std::size_t>::max(), 2)).substr(0, 29),
            "forecast horizon is too large");
  // A horizon that fits in memory but not in the calendar.
  EXPECT_EQ(refusal_of(naive.predict(96'000'000)), "forecast timestamp overflow");
}

}  // namespace
}  // namespace ostrel::forecast
