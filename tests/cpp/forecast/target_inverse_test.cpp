/*
 * Tests the inverse target transforms that return a wrapped model's outputs to the original scale,
 * relabelled with the wrapper's model name. Local standard scaling takes per-series stats from a
 * map and refuses any series the map lacks. Log1p inversion needs no stats. Point means, interval
 * bounds and prediction details are each covered, including how the inner model and its metadata
 * are recorded.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/json/json.hpp"
#include "data_test_util.hpp"
#include "forecast/transform/target_inverse.hpp"

namespace ostrel::forecast {
namespace {

using testing::day;
using testing::refusal_of;

// Each pair is applied as first + second * value: series a maps 1.5 to 10 + 2 * 1.5 = 13, and z,
// with zero scale, maps every value to 5.
const LocalScaleStatsMap kStats{{"a", {10.0, 2.0}}, {"z", {5.0, 0.0}}};

// Only the required fields are set, so the optional ones start empty and must remain empty after
// inversion.
ForecastPredictionDetail inner_detail(std::string series) {
  ForecastPredictionDetail d;
  d.series_id = std::move(series);
  d.timestamp = day(0);
  d.horizon = 1;
  d.model = "inner";
  return d;
}

TEST(TargetInverse, LocalScalingOfPredictions) {
  auto p = invert_prediction_local_scaling(kStats, "wrapper", {"a", day(0), 3, "inner", 1.5});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ForecastPrediction{"a", day(0), 3, "wrapper", 13.0}));
  EXPECT_EQ(invert_prediction_local_scaling(kStats, "w", {"z", day(0), 1, "inner", 99.0})->mean, 5.0);
  // A series missing from the stats gives an InvalidInput error that names it.
  EXPECT_EQ(invert_prediction_local_scaling(kStats, "w", {"b", day(0), 1, "inner", 1.0}).error(),
            boosting::CoreError::invalid_input("missing local scale stats for series b"));
}

TEST(TargetInverse, Intervals) {
  const std::vector<ForecastIntervalPrediction> in{{"a", day(0), 1, "inner", 0.8, -1.0, 1.0}};
  auto scaled = invert_scaled_intervals(in, kStats, "w");
  ASSERT_TRUE(scaled);
  EXPECT_EQ((*scaled)[0], (ForecastIntervalPrediction{"a", day(0), 1, "w", 0.8, 8.0, 12.0}));
  const std::vector<ForecastIntervalPrediction> other{{"a", day(0), 1, "m", 0.8, 0, 1}, {"b", day(0), 1, "m", 0.8, 0, 1}};
  // One unknown series fails the whole batch, even though the first row could be inverted.
  EXPECT_EQ(refusal_of(invert_scaled_intervals(other, kStats, "w")), "missing local scale stats for series b");

  const std::vector<ForecastIntervalPrediction> logs{{"a", day(0), 1, "inner", 0.9, -3.0, std::log(2.0)},
                                                     {"a", day(0), 1, "inner", 0.5, NAN, 0.0}};
  // Bounds map through exp(x) - 1, floored at 0: -3 gives a negative value so lower becomes 0, and
  // log 2 gives upper 1. The call returns a plain vector, not a result.
  auto back = invert_log1p_intervals(logs, "w");
  EXPECT_EQ(back[0].lower, 0.0);
  EXPECT_DOUBLE_EQ(back[0].upper, 1.0);
  EXPECT_EQ(back[0].model, "w");
  EXPECT_EQ(back[1].lower, 0.0);  // NaN -> 0
}

TEST(TargetInverse, ScaledDetails) {
  ForecastPredictionDetail d = inner_detail("a");
  d.base_mean = 0.5;
  d.spatial_correction = 0.25;
  d.kriging_variance = 4.0;
  d.selected_neighbors = {"n"};
  d.component_decomposition = common::json::Value::pos_int(3);
  // The base mean is shifted and scaled (10 + 2 * 0.5 = 11), the correction only scaled (2 * 0.25
  // = 0.5), and the variance scaled by the square of the scale (4 * 4 = 16).
  auto r = invert_scaled_details({d, inner_detail("a")}, kStats, "w");
  ASSERT_TRUE(r) << r.error().message;
  const auto& x = (*r)[0];
  EXPECT_EQ(*x.base_mean, 11.0);
  EXPECT_EQ(*x.spatial_correction, 0.5);
  EXPECT_EQ(*x.kriging_variance, 16.0);
  EXPECT_EQ(x.selected_neighbors, d.selected_neighbors);
  EXPECT_EQ(x.model, "w");
  // The metadata records the inner model's name and metadata, and the decomposition is wrapped
  // with a note that its value stays on the inner, transformed scale.
  EXPECT_EQ(x.metadata->to_compact(),
            R"({"inner_metadata":null,"inner_model":"inner","target_transform":"local_standard_scaler"})");
  EXPECT_EQ(x.component_decomposition->to_compact(),
            R"({"scale":"inner_transformed_target","target_transform":"local_standard_scaler","value":3})");
  EXPECT_FALSE((*r)[1].base_mean);
  EXPECT_FALSE((*r)[1].component_decomposition);
  EXPECT_EQ(refusal_of(invert_scaled_details({inner_detail("q")}, kStats, "w")), "missing local scale stats for series q");
}

TEST(TargetInverse, Log1pDetails) {
  ForecastPredictionDetail d = inner_detail("a");
  d.base_mean = std::log(2.0);
  d.spatial_correction = std::log(1.5);
  d.kriging_variance = 0.5;
  d.metadata = common::json::parse_text(R"({"k":[1]})").value();
  // Series b has no stats, but log1p needs none, so the batch succeeds.
  auto r = invert_log1p_details({d, inner_detail("b")}, "w");
  ASSERT_TRUE(r) << r.error().message;
  const auto& x = (*r)[0];
  EXPECT_DOUBLE_EQ(*x.base_mean, 1.0);
  EXPECT_DOUBLE_EQ(*x.spatial_correction, 1.0);  // 2 - 1
  // The variance is not carried over; its inner value appears in the metadata as
  // inner_kriging_variance.
  EXPECT_FALSE(x.kriging_variance);
  EXPECT_FALSE(x.component_decomposition);
  EXPECT_EQ(x.metadata->to_compact(),
            R"({"inner_kriging_variance":0.5,"inner_metadata":{"k":[1]},"inner_model":"inner","target_transform":"log1p"})");
  EXPECT_FALSE((*r)[1].base_mean);
  EXPECT_FALSE((*r)[1].spatial_correction);

  ForecastPredictionDetail orphan = inner_detail("a");
  orphan.spatial_correction = 0.1;
  // The corrected value depends on base_mean, so a correction alone is refused with a message
  // giving the series and timestamp.
  EXPECT_EQ(refusal_of(invert_log1p_details({orphan}, "w")),
            "cannot invert log1p spatial correction without base_mean for series a at 2024-01-01 00:00:00");
}

}  // namespace
}  // namespace ostrel::forecast
