// Per-horizon training sets: the history check, the origin walk and its
// skip rule, residual targets and their alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "boosting/data/dense_matrix.hpp"
#include "direct_test_util.hpp"
#include "forecast/direct/horizon_training.hpp"
#include "lag_pandas_fixture.hpp"

namespace ostrel::forecast {
namespace {

using testing::refusal_of;

// Copies row r of the set's matrix into a vector so it can be compared whole.
std::vector<double> matrix_row(const HorizonTrainingSet& set, std::size_t r) {
  const auto x = set.matrix.row(r);
  return {x.begin(), x.end()};
}

// Turns a config into a builder, taking the value without checking for an error.
LagFeatureBuilder builder_of(LagFeatureConfig c) { return build_lag_feature_names(std::move(c)).value(); }

TEST(DirectTrainingTest, HistoryCheckAtTheBoundary) {
  const auto config = direct_testing::lags_of({1, 2, 3});  // three prior observations per row
  // A 30-row series sits next to a short one; the message reports the shorter. Length 5 at horizon
  // 2 provides 5 - 2 = 3 and passes, length 4 provides 2, and length 1 reports 0 rather than a
  // negative count.
  for (const auto& [length, horizon, message] : std::vector<std::tuple<int, std::uint64_t, std::string>>{
           {5, 2, ""},
           {4, 2,
            "ostrel_direct lag configuration requires at least 3 prior observations per training row, but the "
            "shortest series can provide at most 2"},
           {1, 2,
            "ostrel_direct lag configuration requires at least 3 prior observations per training row, but the "
            "shortest series can provide at most 0"},
       }) {
    std::vector<ForecastRow> rows;
    direct_testing::add_series(rows, "long", std::vector<double>(30, 1.0));
    direct_testing::add_series(rows, "short", std::vector<double>(static_cast<std::size_t>(length), 1.0));
    EXPECT_EQ(refusal_of(check_direct_history(rows, config, horizon, "ostrel_direct")), message) << length;
  }
  // An empty history provides 0, and the message names whatever model name is passed in.
  EXPECT_EQ(refusal_of(check_direct_history(std::vector<ForecastRow>{}, config, 1, "ostrel_rectified_recursive")),
            "ostrel_rectified_recursive lag configuration requires at least 3 prior observations per training row, "
            "but the shortest series can provide at most 0");
}

TEST(DirectTrainingTest, OriginsTargetsAndCalendarOfTheTargetDate) {
  auto config = direct_testing::lags_of({1, 2});
  config.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::DayOfWeek),
                              CalendarFeature::of(CalendarFeature::Kind::ElapsedIndex)};
  // Calendar columns are added so the test can check which date each one is computed from.
  const auto builder = builder_of(config);
  std::vector<ForecastRow> rows;
  direct_testing::add_series(rows, "b", {1, 2});  // n <= h: contributes nothing
  // Series "a" has six values, 10 to 15, so y[j] = 10 + j.
  direct_testing::add_series(rows, "a", {10, 11, 12, 13, 14, 15});
  const auto frame = direct_testing::frame_of(rows);
  const auto& names = builder.feature_names();
  // Position of a named column; the row checks below rely on each name being present.
  const auto col = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  for (std::uint64_t h : {1u, 2u}) {
    auto set = build_horizon_training_set(frame, builder, h);
    ASSERT_TRUE(set.has_value()) << set.error().message;
    // Origin 0 lacks a second lag and is skipped; origins 1 .. n - 1 - h remain.
    ASSERT_EQ(set->rows(), 5 - h);
    EXPECT_EQ(set->matrix.schema()->names, names);
    for (std::size_t r = 0; r < set->rows(); ++r) {
      // Row r belongs to origin j = r + 1, because origin 0 is skipped.
      const std::size_t j = r + 1;
      const auto x = matrix_row(*set, r);
      // The target is the value h steps after the origin, 10 + j + h. The lags come from the
      // origin itself: y[j] and y[j - 1].
      EXPECT_EQ(set->targets[r], 10.0 + static_cast<double>(j + h));
      EXPECT_EQ(x[col("target_lag_1")], 10.0 + static_cast<double>(j));
      EXPECT_EQ(x[col("target_lag_2")], 10.0 + static_cast<double>(j - 1));
      EXPECT_EQ(x[col("calendar_elapsed_index")], static_cast<double>(j + 1));  // the origin's, for every h
      // Day of week, unlike elapsed index, is computed for the target date j + h.
      const auto target_day = testing::day(static_cast<int>(j + h));
      EXPECT_EQ(x[col("calendar_day_of_week")], calendar_feature_value(config.calendar_features[0], target_day, 0));
    }
  }
  // Every origin of horizon 5 lies too close to the start or the end.
  EXPECT_EQ(refusal_of(build_horizon_training_set(frame, builder, 5)),
            "not enough history to build direct forecast training rows");
}

TEST(DirectTrainingTest, ResidualTargetsStayAlignedAcrossSeries) {
  const auto builder = builder_of(direct_testing::lags_of({1}));
  std::vector<ForecastRow> rows;
  direct_testing::add_series(rows, "a", {1, 2, 3, 4});
  direct_testing::add_series(rows, "b", {10, 20, 30});
  const auto frame = direct_testing::frame_of(rows);
  // Visiting order: a0 a1 a2 a3 b0 b1 b2. a1 has no baseline, b1's is perfect.
  const std::vector<std::optional<double>> baselines = {0.5, std::nullopt, 1.0, 9.0, 7.0, 30.0, 99.0};
  auto set = build_residual_training_set(frame, builder, 1, baselines);
  ASSERT_TRUE(set.has_value()) << set.error().message;
  // a: origin 0 -> 2 - 0.5, origin 1 without baseline, origin 2 -> 4 - 1.0; a3 is last.
  // b: origin 0 -> 20 - 7.0, origin 1 -> 30 - 30.0 (perfect baseline).
  ASSERT_EQ(set->rows(), 4u);
  // Residual targets: 2 - 0.5 = 1.5, 4 - 1.0 = 3.0, 20 - 7.0 = 13.0 and 30 - 30.0 = 0.0.
  EXPECT_EQ(set->targets, (std::vector<double>{1.5, 3.0, 13.0, 0.0}));
  // Row 1 is origin a2, whose lag 1 is 3. Row 3 is origin b1, whose lag 1 is 20.
  EXPECT_EQ(matrix_row(*set, 1), (std::vector<double>{3.0}));
  EXPECT_EQ(matrix_row(*set, 3), (std::vector<double>{20.0}));
  // No baselines, no rows.
  EXPECT_EQ(refusal_of(build_residual_training_set(frame, builder, 1, std::vector<std::optional<double>>{})),
            "not enough history to build direct forecast training rows");
}

TEST(DirectTrainingTest, InsufficientHistoryMessages) {
  // The error is recognised from its message text; a different wording about missing history does
  // not match.
  EXPECT_TRUE(is_insufficient_history_error("series a does not have enough prior history for lag features"));
  EXPECT_FALSE(is_insufficient_history_error("series a has no history"));
}

// The horizon-h row of origin j is the pandas row of position j + 1 for
// every target-derived column, with the calendar of the target date j + h
// and the covariates of the origin row j (the last observed one).
TEST(DirectTrainingTest, MatchesThePandasLagRowsAtEveryHorizon) {
  using CK = CalendarFeature::Kind;
  // Fixture rows are dated at midnight and carry price and promo as covariates.
  std::vector<ForecastRow> rows;
  for (const auto& r : lag_fixture::kPanel)
    rows.push_back(testing::row(r.series, testing::at(std::string(r.date) + "T00:00:00"), r.y,
                                {{"price", r.price}, {"promo", r.promo}}));
  const auto frame = direct_testing::frame_of(rows);
  // The columns must line up with the fixture's feature names. Counting them gives 10
  // target-derived columns, 4 calendar columns, then price at 14 and the promo indicator at 15.
  LagFeatureConfig c;
  c.lags = {1, 7};
  c.rolling_mean_windows = {3, 7};
  c.rolling_std_windows = {3};
  c.rolling_min_windows = {3};
  c.rolling_max_windows = {3};
  c.ewm_alpha_percents = {30};
  c.difference_lags = {1, 7};
  c.calendar_features = {CalendarFeature::of(CK::DayOfWeek), CalendarFeature::of(CK::Month),
                         CalendarFeature::of(CK::Day), CalendarFeature::of(CK::DayOfYear)};
  c.covariate_features = {"price"};
  c.covariate_indicator_values = {{"promo", {1.0}}};
  const auto builder = builder_of(c);
  ASSERT_EQ(builder.feature_names().size(), lag_fixture::kFeatureNames.size());
  constexpr std::size_t kTargetColumns = 10, kCalendarColumns = 4;

  // Panel positions and pandas rows by (series, date).
  std::map<std::string, std::vector<const lag_fixture::PanelRow*>> panel;
  for (const auto& r : lag_fixture::kPanel) panel[r.series].push_back(&r);
  std::map<std::pair<std::string, std::string>, const lag_fixture::FeatureRow*> pandas;
  for (const auto& r : lag_fixture::kRows) pandas[{r.series, r.date}] = &r;

  for (std::uint64_t h : {1u, 7u, 28u}) {
    auto set = build_horizon_training_set(frame, builder, h);
    ASSERT_TRUE(set.has_value()) << set.error().message;
    // r walks the set's rows in the map's series order, which the set must share for the positions
    // to match.
    std::size_t r = 0;
    for (const auto& [series, series_rows] : panel) {
      const std::size_t n = series_rows.size();
      for (std::size_t j = 0; j + h < n; ++j) {
        // Origin j's target columns equal the fixture row at position j + 1. If the fixture has no
        // such row, that origin produces no training row.
        auto origin = pandas.find({series, series_rows[j + 1]->date});
        if (origin == pandas.end()) continue;  // too little history before j + 1
        const auto* target_day = pandas.at({series, series_rows[j + h]->date});
        ASSERT_LT(r, set->rows()) << h;
        const auto x = matrix_row(*set, r);
        EXPECT_EQ(set->targets[r], series_rows[j + h]->y) << h << " " << series << " " << j;
        // Target-derived columns are compared within 1e-12 relative to their magnitude, with a
        // floor of 1.
        for (std::size_t k = 0; k < kTargetColumns; ++k)
          EXPECT_NEAR(x[k], origin->second->values[k], 1e-12 * std::max(1.0, std::fabs(x[k])))
              << h << " " << series << " " << j << " " << lag_fixture::kFeatureNames[k];
        // Calendar columns match the fixture row of the target date exactly.
        for (std::size_t k = kTargetColumns; k < kTargetColumns + kCalendarColumns; ++k)
          EXPECT_EQ(x[k], target_day->values[k]) << h << " " << series << " " << j;
        // Covariates come from origin row j, the last observed row. The promo indicator is 1 only
        // when promo equals 1.
        EXPECT_EQ(x[14], series_rows[j]->price);
        EXPECT_EQ(x[15], series_rows[j]->promo == 1.0 ? 1.0 : 0.0);
        ++r;
      }
    }
    // Every row of the set was matched, so no extra rows were produced.
    EXPECT_EQ(r, set->rows()) << h;
  }
}

// Each row carries the exact bits of the next-step row over the origin's
// prefix (the recursive path's arithmetic), and a grouped history that the
// next-step row refuses is refused with the same message.
TEST(DirectTrainingTest, RowsAreTheNextStepRowsOfEachPrefix) {
  LagFeatureConfig c;
  c.lags = {1, 3};
  c.rolling_mean_windows = {3};
  c.rolling_std_windows = {2};
  c.ewm_alpha_percents = {30};
  c.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::DayOfWeek)};
  c.covariate_features = {"price"};
  const auto builder = builder_of(c);
  std::vector<ForecastRow> rows;
  const std::vector<double> ys{0.1, 0.7, 1.3, 0.2, 5.9, 2.2, 0.3, 1.7, 4.4};
  for (std::size_t t = 0; t < ys.size(); ++t)
    rows.push_back(testing::row("a", testing::day(static_cast<int>(t)), ys[t], {{"price", 1.0 / (3.0 + t)}}));
  const auto frame = direct_testing::frame_of(rows);
  // Uses the overload that takes pre-grouped rows, so the checks below can corrupt the groups
  // directly.
  const auto grouped = group_rows_by_series(frame.rows);
  const auto& a = grouped.at("a");
  for (std::uint64_t h : {1u, 3u}) {
    auto set = build_horizon_training_set(frame, grouped, builder, h);
    ASSERT_TRUE(set.has_value()) << set.error().message;
    std::size_t r = 0;
    for (std::size_t j = 2; j + h < a.size(); ++j, ++r) {  // lag 3 needs rows 0 .. 2
      ASSERT_LT(r, set->rows());
      // The expected row is the next-step row over prefix rows 0 to j, dated at the target day j +
      // h, and must match bit for bit.
      const auto at = testing::day(static_cast<int>(j + h));
      const auto want = build_next_lag_feature_row(builder, "a", std::span(a.data(), j + 1), at, nullptr).value();
      EXPECT_EQ(matrix_row(*set, r), want) << h << " " << j;
    }
    EXPECT_EQ(r, set->rows());
  }
  for (const auto& [bad, message] : std::vector<std::pair<std::size_t, std::string>>{
           {5, "history for series a must be strictly sorted by timestamp"},
           {6, "history for series a contains another series"}}) {
    // Copies the groups, then either repeats the previous timestamp at row 5 or relabels row 6
    // with another series. Each corruption must be refused with the next-step row's own message.
    auto broken = grouped;
    auto& b = broken.at("a");
    if (message.find("sorted") != std::string::npos)
      b[bad].timestamp = b[bad - 1].timestamp;
    else
      b[bad].series_id = "z";
    EXPECT_EQ(refusal_of(build_horizon_training_set(frame, broken, builder, 1)), message);
  }
}

}  // namespace
}  // namespace ostrel::forecast
