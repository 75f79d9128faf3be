// The per-series helpers around the piecewise-linear seasonal fit: output
// jobs, future timestamps, kriging points and metadata lists.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/pwlinear/fit_support.hpp"

namespace ostrel::forecast {
namespace {

using testing::at;
using testing::day;
namespace json = common::json;

// Builds a fitted series holding only a last timestamp and residuals, which is all the helpers
// tested here read; every other field is left default.
FittedPiecewiseLinearSeasonalSeries series_with(std::vector<double> residuals, common::DateTime last) {
  FittedPiecewiseLinearSeasonalSeries s;
  s.last_timestamp = last;
  s.residuals = std::move(residuals);
  return s;
}

TEST(PiecewiseFitSupport, OutputJobsGatherInSeriesThenStepOrder) {
  // std::map iterates "a" before "b" whatever the initializer order, and that map order is the
  // series order the jobs follow.
  std::map<std::string, FittedPiecewiseLinearSeasonalSeries> series{
      {"b", series_with({3, 4}, day(0))}, {"a", series_with({}, day(0))}};
  // Horizon 2, with a callback that records id, step and scale, so the output order and the scale
  // handed to each step can both be checked.
  auto records = run_piecewise_series_output_jobs(
      series, 2,
      [](const std::string& id, const FittedPiecewiseLinearSeasonalSeries&, double scale, std::uint64_t h,
         std::vector<json::Value>& out) -> boosting::CoreResult<void> {
        out.push_back(json::Value::string(fmt::format("{}{}:{}", id, h, scale)));
        return {};
      });
  ASSERT_TRUE(records);
  // Residuals {3,4} give the scale sqrt((9 + 16) / 2) = sqrt(12.5), the root mean square. Steps
  // are numbered from 1.
  std::vector<std::string> got;
  for (const auto& v : *records) got.push_back(v.as_string());
  // A series without residuals has scale 0 and still gets every step.
  EXPECT_EQ(got, (std::vector<std::string>{"a1:0", "a2:0", fmt::format("b1:{}", std::sqrt(12.5)),
                                           fmt::format("b2:{}", std::sqrt(12.5))}));
  // The first failing job's error is returned. It names series a because a runs before b in map
  // order.
  auto failed = run_piecewise_series_output_jobs(
      series, 3,
      [](const std::string& id, const FittedPiecewiseLinearSeasonalSeries&, double, std::uint64_t h,
         std::vector<json::Value>&) -> boosting::CoreResult<void> {
        if (h == 2) return boosting::invalid_input("step failed for " + id);
        return {};
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "step failed for a");
}

// A series with no anchor entry steps from its last timestamp (a: day 10 gives days 11, 12); a
// series with an anchor steps from the anchor instead (b: day 20 gives days 21, 22).
TEST(PiecewiseFitSupport, FutureTimestampsStepFromTheAnchor) {
  FittedPiecewiseLinearSeasonalState state;
  state.frame.frequency = Frequency::Daily;
  state.series = {{"a", series_with({}, day(10))}, {"b", series_with({}, day(10))}};
  state.anchor_timestamp_by_series = {{"b", day(20)}};
  auto ts = future_timestamps_for_series(2, state);
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->at("a"), (std::vector<common::DateTime>{day(11), day(12)}));
  EXPECT_EQ(ts->at("b"), (std::vector<common::DateTime>{day(21), day(22)}));
  // A horizon of 2147483648 is refused with a message rather than building the timestamps.
  EXPECT_EQ(future_timestamps_for_series(2147483648u, state).error().message, "forecast horizon is too large");
  // One weekly step past the largest DateTime is reported as an overflow error instead of
  // wrapping.
  auto overflow = future_step_timestamps(Frequency::Weekly, common::DateTime::max(), 1, 1);
  EXPECT_EQ(overflow.error().message, "forecast timestamp overflow");
}

TEST(PiecewiseFitSupport, KrigingPointsForName) {
  const std::vector<std::string> ids{"c", "a", "b"};
  const std::map<std::string, std::map<std::string, double>> values{
      {"a", {{"x", 1.0}}}, {"b", {{"y", 2.0}}}, {"c", {{"x", 3.0}}}};
  std::map<std::string, std::pair<double, double>> coords{{"a", {0, 1}}, {"c", {5, 6}}};
  // Points follow the order of ids (c before a). Series without a value for the name are skipped
  // (b has no x). Each observation is the series' two coordinates followed by its value, so c
  // gives {5, 6, 3}.
  auto points = kriging_points_for_name(ids, values, coords, "x");
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[0], (spatial::kriging::KrigingObservation{5, 6, 3}));
  EXPECT_EQ((*points)[1], (spatial::kriging::KrigingObservation{0, 1, 1}));
  // A name no series carries gives an empty list, not an error.
  EXPECT_TRUE(kriging_points_for_name(ids, values, coords, "none")->empty());
  // A missing coordinate is an error only for a series that has the value: b carries y but has no
  // coordinates.
  EXPECT_EQ(kriging_points_for_name(ids, values, coords, "y").error().message,
            "missing spatial piecewise kriging coordinate for series b");
}

// The expected strings show that changepoints drop fractional seconds (.5 is gone), object keys
// come out in alphabetical order, unset optionals become null, and a period of 91.0 keeps its
// decimal point.
TEST(PiecewiseFitSupport, MetadataLists) {
  PiecewiseLinearSeasonalConfig c;
  c.changepoint_timestamps = {at("2024-02-01T06:00:00.5")};
  c.events = {{"sale", at("2024-01-05T00:00:00"), -1, 2}};
  c.custom_seasonalities = {{"monthly", 30.5, 2, ComponentMode::Multiplicative, std::nullopt, 0.5},
                            {"q", 91.0, 1, std::nullopt, "promo", std::nullopt}};
  EXPECT_EQ(piecewise_changepoint_timestamps_metadata(c).to_compact(), R"(["2024-02-01T06:00:00"])");
  EXPECT_EQ(piecewise_events_metadata(c).to_compact(),
            R"([{"lower_window":-1,"name":"sale","timestamp":"2024-01-05T00:00:00","upper_window":2}])");
  EXPECT_EQ(piecewise_custom_seasonalities_metadata(c).to_compact(),
            R"([{"condition_name":null,"fourier_order":2,"l2_regularization":0.5,"mode":"multiplicative",)"
            R"("name":"monthly","period_days":30.5},{"condition_name":"promo","fourier_order":1,)"
            R"("l2_regularization":null,"mode":null,"name":"q","period_days":91.0}])");
}

}  // namespace
}  // namespace ostrel::forecast
