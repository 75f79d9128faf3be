/*
 * Tests building a ForecastResult from predictions, optional intervals and details. Builders check
 * predictions first, then intervals, then details, and report the first failure in input order.
 * Rows are matched by a text key and stored in canonical sorted order. Also covers the key text,
 * the auto-forecast row conversion and the compact struct-form JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data_test_util.hpp"
#include "forecast/data/result.hpp"
#include "forecast/io/records.hpp"

namespace ostrel::forecast {
namespace {

using testing::at;
using testing::day;
using testing::refusal_of;
using testing::pred;


// Unlike the JSON test helper, the model is a parameter, so mismatched models can be tested.
ForecastIntervalPrediction interval(std::string series, common::DateTime t, std::uint64_t h, std::string model,
                                    double level, double lower, double upper) {
  return ForecastIntervalPrediction{std::move(series), t, h, std::move(model), level, lower, upper};
}

ForecastPredictionDetail detail(std::string series, common::DateTime t, std::uint64_t h, std::string model) {
  ForecastPredictionDetail d;
  d.series_id = std::move(series);
  d.timestamp = t;
  d.horizon = h;
  d.model = std::move(model);
  return d;
}

// Expected means 5,4,3,2,1 show the order series, timestamp, horizon, model. Byte comparison puts
// "ETS" before "naive".
TEST(ForecastResult, SortsPredictionsCanonically) {
  auto r = forecast_result_from_predictions({pred("b", day(0), 1, "m", 1), pred("a", day(1), 1, "m", 2),
                                             pred("a", day(0), 2, "naive", 3), pred("a", day(0), 2, "ETS", 4),
                                             pred("a", day(0), 1, "m", 5)});
  ASSERT_TRUE(r) << r.error().message;
  std::vector<double> order;
  for (const auto& p : r->predictions) order.push_back(p.mean);
  EXPECT_EQ(order, (std::vector<double>{5, 4, 3, 2, 1}));
  EXPECT_TRUE(r->intervals.empty());
  EXPECT_TRUE(r->details.empty());
}

TEST(ForecastResult, PredictionRefusals) {
  struct Case {
    const char* name;
    std::vector<ForecastPrediction> predictions;
    std::string message;
  };
  // The first row that fails decides the message. In "horizon first" row 0 has horizon 0 and row 1
  // a NaN mean, and swapping them swaps the message.
  const std::vector<Case> cases{
      {"empty", {}, "forecast result must contain at least one prediction"},
      {"horizon first", {pred("a", day(0), 0, "m", 1), pred("a", day(1), 1, "m", testing::kNaN)},
       "forecast horizon values must be positive"},
      {"mean first", {pred("a", day(1), 1, "m", testing::kNaN), pred("a", day(0), 0, "m", 1)}, "forecast means must be finite"},
      {"infinite mean", {pred("a", day(0), 1, "m", -testing::kInf)}, "forecast means must be finite"},
      {"duplicate", {pred("s", day(0), 1, "m", 1), pred("s", day(0), 1, "m", 2)},
       "duplicate forecast prediction for series s, timestamp 2024-01-01 00:00:00, horizon 1, model m"},
      {"two models are not duplicates", {pred("s", day(0), 1, "m", 1), pred("s", day(0), 1, "n", 1)}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(forecast_result_from_predictions(c.predictions)), c.message) << c.name;
  // Intervals and details are not looked at without predictions.
  EXPECT_EQ(refusal_of(forecast_result_with_details({}, {interval("a", day(0), 0, "m", 2, 0, 0)}, {})),
            "forecast result must contain at least one prediction");
}

TEST(ForecastResult, IntervalChecks) {
  const std::vector<ForecastPrediction> p{pred("s", day(0), 1, "m", 5)};
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* name;
    std::vector<ForecastIntervalPrediction> intervals;
    std::string message;
  };
  const std::vector<Case> cases{
      {"horizon", {interval("s", day(0), 0, "m", 0.5, 1, 2)}, "forecast interval horizon values must be positive"},
      {"level 0", {interval("s", day(0), 1, "m", 0.0, 1, 2)}, "forecast interval levels must be finite and in (0, 1)"},
      {"level 1", {interval("s", day(0), 1, "m", 1.0, 1, 2)}, "forecast interval levels must be finite and in (0, 1)"},
      {"level NaN", {interval("s", day(0), 1, "m", testing::kNaN, 1, 2)}, "forecast interval levels must be finite and in (0, 1)"},
      {"subnormal level", {interval("s", day(0), 1, "m", tiny, 1, 2)}, ""},
      {"bounds", {interval("s", day(0), 1, "m", 0.5, testing::kNaN, 2)}, "forecast interval bounds must be finite"},
      {"inverted", {interval("s", day(0), 1, "m", 0.5, 3, 2)}, "forecast interval lower bounds must not exceed upper bounds"},
      {"equal bounds", {interval("s", day(0), 1, "m", 0.5, 2, 2)}, ""},
      {"other model", {interval("s", day(0), 1, "x", 0.5, 1, 2)},
       "forecast interval has no matching prediction for series s, timestamp 2024-01-01 00:00:00, horizon 1, model x"},
      {"near-equal levels", {interval("s", day(0), 1, "m", 0.8 + 1e-13, 1, 2), interval("s", day(0), 1, "m", 0.8, 1, 2)},
       "duplicate forecast interval level 0.8000000000001001 for series s, timestamp 2024-01-01 00:00:00, horizon 1, "
       "model m"},
      {"distinct levels", {interval("s", day(0), 1, "m", 0.8000001, 1, 2), interval("s", day(0), 1, "m", 0.8, 1, 2)}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of(forecast_result_with_intervals(p, c.intervals)), c.message) << c.name;

  // Intervals are sorted too: series r before s, then by level, so 0.5 precedes 0.9 on s.
  auto r = forecast_result_with_intervals(
      {pred("s", day(0), 1, "m", 5), pred("r", day(0), 1, "m", 5)},
      {interval("s", day(0), 1, "m", 0.9, 1, 9), interval("s", day(0), 1, "m", 0.5, 4, 6), interval("r", day(0), 1, "m", 0.9, 1, 9)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->intervals[0].series_id, "r");
  EXPECT_EQ(r->intervals[1].level, 0.5);
  EXPECT_EQ(r->intervals[2].level, 0.9);
}

TEST(ForecastResult, DetailChecks) {
  const std::vector<ForecastPrediction> p{pred("s", day(0), 1, "m", 5)};
  // Copies the base detail and applies one setter to the copy.
  auto with = [](ForecastPredictionDetail d, auto set) {
    set(d);
    return d;
  };
  const auto base = detail("s", day(0), 1, "m");
  struct Case {
    const char* name;
    std::vector<ForecastIntervalPrediction> intervals;
    std::vector<ForecastPredictionDetail> details;
    std::string message;
  };
  const std::vector<Case> cases{
      {"negative zero variance", {}, {with(base, [](auto& d) { d.kriging_variance = -0.0; })}, ""},
      {"negative variance", {}, {with(base, [](auto& d) { d.kriging_variance = -1e-300; })},
       "forecast detail kriging_variance values must be nonnegative"},
      {"base_mean before variance", {}, {with(base, [](auto& d) {
         d.base_mean = testing::kInf;
         d.kriging_variance = -1.0;
       })},
       "forecast detail base_mean values must be finite"},
      {"spatial_correction", {}, {with(base, [](auto& d) { d.spatial_correction = testing::kNaN; })},
       "forecast detail spatial_correction values must be finite"},
      {"horizon", {}, {detail("s", day(0), 0, "m")}, "forecast detail horizon values must be positive"},
      {"no prediction", {}, {detail("t", day(0), 1, "m")},
       "forecast detail has no matching prediction for series t, timestamp 2024-01-01 00:00:00, horizon 1, model m"},
      {"duplicate", {}, {base, base},
       "duplicate forecast detail for series s, timestamp 2024-01-01 00:00:00, horizon 1, model m"},
      {"intervals first", {interval("s", day(0), 1, "m", 2.0, 1, 2)}, {detail("s", day(0), 0, "m")},
       "forecast interval levels must be finite and in (0, 1)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of(forecast_result_with_details(p, c.intervals, c.details)), c.message) << c.name;
}

TEST(ForecastResult, KeyTexts) {
  const auto p = pred("s1", at("2024-01-02T03:04:05"), 2, "naive", 0);
  // The key is series, ISO timestamp, horizon and model joined by 0x1f. The timestamp text keeps
  // microseconds.
  EXPECT_EQ(prediction_key_text(p), "s1\x1f" "2024-01-02T03:04:05\x1f" "2\x1f" "naive");
  EXPECT_EQ(forecast_timestamp_text(at("2024-01-02T03:04:05.123456")), "2024-01-02T03:04:05.123456");
  // A separator inside an id makes two different keys one text: the texts decide.
  auto r = forecast_result_from_predictions(
      {pred("a\x1f" "2024-01-01T00:00:00\x1f" "1\x1f" "m", day(0), 1, "m", 1),
       pred("a", day(0), 1, "m\x1f" "2024-01-01T00:00:00\x1f" "1\x1f" "m", 1)});
  EXPECT_EQ(refusal_of(r).substr(0, 29), "duplicate forecast prediction");
}

TEST(ForecastResult, AutoForecastRowsKeepNaNForTheResultCheck) {
  // With clipping, -0.4 becomes 0.0 while 1.2 is kept. Every row gets the model
  // ostrel_auto_forecast.
  BlendedMeans means{{{"a", day(0), 1}, -0.4}, {{"a", day(0), 2}, 1.2}};
  auto clipped = auto_forecast_prediction_rows(means, true);
  ASSERT_EQ(clipped.size(), 2u);
  EXPECT_EQ(clipped[0].mean, 0.0);
  EXPECT_EQ(clipped[1].mean, 1.2);
  EXPECT_EQ(clipped[0].model, "ostrel_auto_forecast");
  EXPECT_EQ(auto_forecast_prediction_rows(means, false)[0].mean, -0.4);

  // A NaN mean is not clipped to a number. It passes through to the row and is refused later by
  // the result check.
  means[{"a", day(0), 3}] = testing::kNaN;
  auto rows = auto_forecast_prediction_rows(means, true);
  EXPECT_TRUE(std::isnan(rows[2].mean));
  EXPECT_EQ(refusal_of(forecast_result_from_predictions(rows)), "forecast means must be finite");
}

// Compact struct form has members predictions, intervals, details in that order. Empty lists are
// still written, and means keep a decimal part.
TEST(ForecastResult, StructFormJson) {
  auto r = forecast_result_from_predictions({pred("s", day(0), 1, "m", 1.0)});
  ASSERT_TRUE(r);
  EXPECT_EQ(common::json::to_text(*r),
            R"({"predictions":[{"series_id":"s","timestamp":"2024-01-01T00:00:00","horizon":1,"model":"m","mean":1.0}],)"
            R"("intervals":[],"details":[]})");
}

}  // namespace
}  // namespace ostrel::forecast
