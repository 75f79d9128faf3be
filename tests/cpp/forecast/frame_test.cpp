/*
 * Tests the ForecastFrame builders and their validation. new_forecast_frame and
 * forecast_frame_with_default_metadata sort rows by series id bytes and then time, map an empty id
 * to __single__, and run their checks in a fixed order so that the first problem found is the one
 * reported. Text, covariate and weighted row builders parse timestamps before anything else, and
 * weighted rows sharing a series and timestamp collapse to weighted means. frame_subset
 * revalidates the rows it picks, while select_frame_rows copies rows in the given order without
 * checks. The last test pins the exact JSON text of a frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data_test_util.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/io/records.hpp"

namespace ostrel::forecast {
namespace {

using testing::at;
using testing::day;
using testing::refusal_of;
using testing::row;


ForecastFrameMetadata flags(bool irregular, bool missing_targets, bool missing_covariates) {
  ForecastFrameMetadata m;
  m.allow_irregular = irregular;
  m.allow_missing_targets = missing_targets;
  m.allow_missing_covariates = missing_covariates;
  return m;
}

// Byte order puts digits before upper case before lower case, so "10" < "9" < "B" < "a"; within a
// series rows go by time.
TEST(ForecastFrame, SortsBySeriesBytesThenTime) {
  auto f = forecast_frame_with_default_metadata(
      {row("a", day(1), 1), row("9", day(0), 2), row("B", day(0), 3), row("10", day(0), 4), row("a", day(0), 5)},
      Frequency::Daily);
  ASSERT_TRUE(f) << f.error().message;
  std::vector<std::pair<std::string, double>> got;
  for (const auto& r : f->rows) got.emplace_back(r.series_id, r.target);
  const std::vector<std::pair<std::string, double>> want{{"10", 4}, {"9", 2}, {"B", 3}, {"a", 5}, {"a", 1}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(frame_series_ids(*f), (std::vector<std::string>{"10", "9", "B", "a"}));
  ASSERT_EQ(rows_for_series(*f, "a").size(), 2u);
  // rows_for_series returns pointers in time order, so the first is the day-0 row with target 5.
  EXPECT_EQ(rows_for_series(*f, "a")[0]->target, 5);
  EXPECT_TRUE(rows_for_series(*f, "zz").empty());
}

TEST(ForecastFrame, SingleSeriesAndPanel) {
  // An empty id is "__single__", so naming it explicitly is the same series.
  auto dup = forecast_frame_with_default_metadata({row("", day(0), 1), row("__single__", day(0), 2)}, Frequency::Daily);
  EXPECT_EQ(refusal_of(dup), "duplicate forecast timestamp 2024-01-01 00:00:00 for series __single__");

  auto single = forecast_frame_with_default_metadata({row("", day(0), 1), row("", day(1), 2)}, Frequency::Daily);
  ASSERT_TRUE(single);
  EXPECT_FALSE(frame_is_panel(*single));
  auto named = forecast_frame_with_default_metadata({row("store_1", day(0), 1)}, Frequency::Daily);
  ASSERT_TRUE(named);
  EXPECT_TRUE(frame_is_panel(*named));
  // single_series_row builds a row with the __single__ id.
  EXPECT_EQ(single_series_row(day(3), 7.0), row("__single__", day(3), 7.0));
  EXPECT_EQ(new_forecast_row("", day(0), 1.0).series_id, "__single__");
}

TEST(ForecastFrame, RefusalsInCheckOrder) {
  // Metadata fixtures for the role checks; declared_only names a covariate that no row carries.
  ForecastFrameMetadata dup_static;
  dup_static.static_covariates = {"a", "a"};
  ForecastFrameMetadata two_roles;
  two_roles.static_covariates = {"a"};
  two_roles.historical_covariates = {"a", "a"};  // the role conflict is met first
  ForecastFrameMetadata empty_known;
  empty_known.known_future_covariates = {""};
  ForecastFrameMetadata declared_only;
  declared_only.static_covariates = {"never_in_rows"};

  struct Case {
    const char* name;
    std::vector<ForecastRow> rows;
    ForecastFrameMetadata metadata;
    Frequency frequency;
    std::string message;  // "" = accepted
  };
  // Order of checks: an empty row list, then metadata roles (duplicates within a list, a name in
  // two roles, empty names), then each row's values, then duplicate timestamps, then spacing. For
  // example, the hourly gap from 01:00 to 03:00 is 7200 s against 3600 s expected; an infinite
  // target is refused even when missing targets are allowed, since only NaN counts as missing.
  const std::vector<Case> cases{
      {"no rows, bad roles", {}, dup_static, Frequency::Daily, "forecast frame must contain at least one row"},
      {"duplicate in a list", {row("s", day(0), 1)}, dup_static, Frequency::Daily,
       "static_covariates must not contain duplicate column names"},
      {"name in two roles", {row("s", day(0), 1)}, two_roles, Frequency::Daily,
       "forecast covariate columns must belong to only one role"},
      {"empty role name", {row("s", day(0), 1)}, empty_known, Frequency::Daily,
       "known_future_covariates must not contain empty column names"},
      {"declared covariate absent from rows", {row("s", day(0), 1)}, declared_only, Frequency::Daily, ""},
      {"infinite target even when missing allowed", {row("s", day(0), -testing::kInf)}, flags(false, true, false),
       Frequency::Daily, "forecast targets must not be infinite"},
      {"NaN target", {row("s", day(0), testing::kNaN)}, {}, Frequency::Daily,
       "forecast targets must be finite unless allow_missing_targets is enabled"},
      {"NaN target allowed", {row("s", day(0), testing::kNaN)}, flags(false, true, false), Frequency::Daily, ""},
      {"empty covariate name", {row("s", day(0), 1, {{"", 1.0}})}, {}, Frequency::Daily,
       "forecast covariate names must not be empty"},
      {"infinite covariate", {row("s", day(0), 1, {{"x", testing::kInf}})}, flags(false, false, true), Frequency::Daily,
       "forecast covariate x for series s at 2024-01-01 00:00:00 must not be infinite"},
      {"NaN covariate", {row("s", at("2024-01-01T00:00:00.5"), 1, {{"x", testing::kNaN}})}, {}, Frequency::Daily,
       "forecast covariate x for series s at 2024-01-01 00:00:00.500 must be finite unless allow_missing_covariates "
       "is enabled"},
      {"NaN covariate allowed", {row("s", day(0), 1, {{"x", testing::kNaN}})}, flags(false, false, true), Frequency::Daily, ""},
      {"row checks before duplicates", {row("s", day(0), 1), row("s", day(0), testing::kNaN)}, {}, Frequency::Daily,
       "forecast targets must be finite unless allow_missing_targets is enabled"},
      {"hourly gap",
       {row("s", at("2024-01-01T00:00:00"), 1), row("s", at("2024-01-01T01:00:00"), 1),
        row("s", at("2024-01-01T03:00:00"), 1)},
       {}, Frequency::Hourly,
       "irregular forecast frequency for series s between 2024-01-01 01:00:00 and 2024-01-01 03:00:00; expected 3600 "
       "seconds and 0 nanoseconds, observed 7200 seconds and 0 nanoseconds"},
      {"hourly gap allowed",
       {row("s", at("2024-01-01T00:00:00"), 1), row("s", at("2024-01-01T03:00:00"), 1)}, flags(true, false, false),
       Frequency::Hourly, ""},
      {"fraction of a second",
       {row("s", at("2024-01-01T00:00:00.5"), 1), row("s", at("2024-01-01T01:00:00"), 1)}, {}, Frequency::Hourly,
       "irregular forecast frequency for series s between 2024-01-01 00:00:00.500 and 2024-01-01 01:00:00; expected "
       "3600 seconds and 0 nanoseconds, observed 3599 seconds and 500000000 nanoseconds"},
      {"series with different starts", {row("a", day(0), 1), row("a", day(1), 1), row("b", day(5), 1), row("b", day(6), 1)},
       {}, Frequency::Daily, ""},
      {"weekly step", {row("s", day(0), 1), row("s", day(7), 1)}, {}, Frequency::Weekly, ""},
      {"first repeat in sorted order",
       {row("b", day(1), 1), row("b", day(1), 1), row("a", day(2), 1), row("a", day(2), 1)}, {}, Frequency::Daily,
       "duplicate forecast timestamp 2024-01-03 00:00:00 for series a"},
      // Rows that arrive sorted are checked in one pass: every duplicate
      // still comes before every gap, and rows found out of order midway
      // are sorted and checked again.
      {"sorted rows: a later duplicate before an earlier gap",
       {row("a", day(0), 1), row("a", day(2), 1), row("b", day(0), 1), row("b", day(0), 1)}, {}, Frequency::Daily,
       "duplicate forecast timestamp 2024-01-01 00:00:00 for series b"},
      {"rows out of order after a gap",
       {row("a", day(0), 1), row("a", day(2), 1), row("c", day(0), 1), row("b", day(0), 1), row("b", day(0), 1)}, {},
       Frequency::Daily, "duplicate forecast timestamp 2024-01-01 00:00:00 for series b"},
      {"time out of order within a series",
       {row("a", day(0), 1), row("a", day(2), 1), row("a", day(1), 1)}, {}, Frequency::Daily, ""},
  };
  // An empty message in a case means the frame must be accepted; refusal_of then gives "".
  for (const Case& c : cases) {
    auto f = new_forecast_frame(c.rows, c.frequency, c.metadata);
    EXPECT_EQ(refusal_of(f), c.message) << c.name;
  }
}

TEST(ForecastFrame, TextRowsReadTimestampsFirst) {
  // Timestamps are trimmed and a bare date is read as midnight; sorting puts the day-0 row first.
  auto f = forecast_frame_from_rows({{"s", "2024-01-02", 2.0}, {"s", " 2024-01-01 00:00 ", 1.0}}, Frequency::Daily, {});
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->rows[0], row("s", day(0), 1.0));
  // The unreadable timestamp is reported before the NaN target would be.
  auto bad = forecast_frame_from_rows({{"s", "2024-01-01", testing::kNaN}, {"s", "yesterday", 1.0}}, Frequency::Daily, {});
  EXPECT_EQ(refusal_of(bad), "forecast timestamp yesterday is not parseable");
  auto cov = forecast_frame_from_covariate_rows({{"", "2024-01-01", {{"x", 1.5}}, 3.0}}, Frequency::Daily, {});
  ASSERT_TRUE(cov);
  EXPECT_EQ(cov->rows[0], row("__single__", day(0), 3.0, {{"x", 1.5}}));
}

TEST(ForecastFrame, WeightedRowsCollapseToWeightedMeans) {
  // The weight column "w" is replaced by each group's total weight.
  const std::optional<std::string> weight_col = "w";
  auto f = forecast_frame_from_weighted_rows(
      {{"s", "2024-01-01", {{"x", 4.0}}, 10.0}, {"s", "2024-01-01", {{"w", 9.0}}, 20.0}, {"s", "2024-01-02", {}, 5.0}},
      std::vector<double>{1.0, 3.0, 2.0}, weight_col, Frequency::Daily, {});
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_EQ(f->rows.size(), 2u);
  // Rows 1 and 2 share a timestamp: (1 * 10 + 3 * 20) / (1 + 3) = 17.5; x appears only in the
  // weight-1 row, so 1 * 4 / 4 = 1.0, while w becomes the total 4.
  EXPECT_EQ(f->rows[0].target, 17.5);
  EXPECT_EQ(f->rows[0].covariates, (Covariates{{"w", 4.0}, {"x", 1.0}}));
  EXPECT_EQ(f->rows[1].target, 5.0);

  const std::vector<double> two{1.0, 1.0};
  // The length mismatch is reported before any of the unreadable timestamps are parsed.
  auto length = forecast_frame_from_weighted_rows({{"s", "bad", {}, 1}, {"s", "bad", {}, 1}, {"s", "bad", {}, 1}}, two,
                                                  std::nullopt, Frequency::Daily, {});
  EXPECT_EQ(refusal_of(length), "forecast sample weights length must match rows length");
  // A weight must be positive and finite: zero, negative, NaN and infinity are each refused.
  for (double w : {0.0, -1.0, testing::kNaN, testing::kInf}) {
    auto bad = forecast_frame_from_weighted_rows({{"s", "2024-01-01", {}, 1}}, std::vector<double>{w}, std::nullopt,
                                                 Frequency::Daily, {});
    EXPECT_EQ(refusal_of(bad), "forecast sample weights must be positive finite values") << w;
  }
  // The smallest subnormal double is still positive and finite, so it is accepted.
  auto subnormal = forecast_frame_from_weighted_rows({{"s", "2024-01-01", {}, 1}},
                                                     std::vector<double>{std::numeric_limits<double>::denorm_min()},
                                                     std::nullopt, Frequency::Daily, {});
  EXPECT_TRUE(subnormal);
}

TEST(ForecastFrame, AggregateWeightedGroup) {
  // Sums are already weighted: target 70 and x 14 over a total weight of 4 give 17.5 and 3.5, and
  // w is set to the total 4, replacing the 7 stored in the group.
  WeightedGroup g{"a", day(0), 4.0, 1.0 * 10 + 3.0 * 20, {{"w", 7.0}, {"x", 2.0 * 1 + 4.0 * 3}}};
  auto r = aggregate_weighted_group(g, std::string("w"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, 17.5);
  EXPECT_EQ(r->covariates, (Covariates{{"w", 4.0}, {"x", 3.5}}));
  // Zero and NaN totals fail the same positivity check.
  g.total_weight = 0.0;
  EXPECT_EQ(refusal_of(aggregate_weighted_group(g, std::nullopt)),
            "forecast sample weights must have positive grouped totals");
  g.total_weight = testing::kNaN;
  EXPECT_EQ(refusal_of(aggregate_weighted_group(g, std::nullopt)),
            "forecast sample weights must have positive grouped totals");
}

TEST(ForecastFrame, SubsetIsValidatedAgain) {
  auto f = forecast_frame_with_default_metadata({row("a", day(0), 1), row("a", day(1), 2), row("a", day(2), 3)},
                                                Frequency::Daily);
  ASSERT_TRUE(f);
  const std::vector<std::size_t> tail{2, 1};
  // Picked rows are validated and sorted again, so indices {2, 1} give the day-1 row first.
  auto sub = frame_subset(*f, tail);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->rows.size(), 2u);
  EXPECT_EQ(sub->rows[0].target, 2);
  const std::vector<std::size_t> gap{0, 2};
  // Dropping the middle day leaves a two-day step, which the daily spacing check refuses.
  EXPECT_EQ(refusal_of(frame_subset(*f, gap)).substr(0, 28), "irregular forecast frequency");
  EXPECT_EQ(refusal_of(frame_subset(*f, {})), "forecast frame must contain at least one row");
  const std::vector<std::size_t> past{1, 3, 2};
  // Indices are checked in the order given, so index 3 at position 1 is reported.
  EXPECT_EQ(refusal_of(frame_subset(*f, past)),
            "frame subset row index 3 at position 1 is out of range for a frame of 3 rows");
  const std::vector<std::size_t> all{0, 1, 2};
  auto same = frame_subset(*f, all);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->rows, f->rows);
  // Rows are copied in the order given: runs of neighbours, jumps back, repeats.
  const std::vector<std::size_t> order{1, 2, 0, 1, 1, 2};
  std::vector<double> targets;
  for (const ForecastRow& r : select_frame_rows(f->rows, order)) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<double>{2, 3, 1, 2, 2, 3}));
}

TEST(ForecastFrame, JsonForm) {
  ForecastFrameMetadata m;
  m.target_col = "y";
  m.static_covariates = {"region"};
  m.allow_missing_targets = true;
  auto f = new_forecast_frame({row("s", at("2024-01-01T00:00:00.25"), testing::kNaN, {{"x", 1.0}})}, Frequency::Hourly, m);
  ASSERT_TRUE(f);
  // Keys keep declaration order (rows, frequency, metadata) rather than sorted order; the NaN
  // target is null, 0.25 s is written as .250, and the covariate as 1.0.
  EXPECT_EQ(common::json::to_text(*f),
            R"({"rows":[{"series_id":"s","timestamp":"2024-01-01T00:00:00.250","target":null,"covariates":{"x":1.0}}],)"
            R"("frequency":"hourly","metadata":{"timestamp_col":null,"target_col":"y","series_id_col":null,)"
            R"("static_covariates":["region"],"known_future_covariates":[],"historical_covariates":[],)"
            R"("allow_irregular":false,"allow_missing_targets":true,"allow_missing_covariates":false}})");
}

}  // namespace
}  // namespace ostrel::forecast
