// The kriging forecaster: construction checks and their order, the common
// cutoff, fit and leave-one-series-out predict (against a NumPy solve of the
// kriging system, bench/kriging_forecast_check.py), and its metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "forecast/kriging/kriging_forecaster.hpp"
#include "local_test_util.hpp"
#include "pwlinear_test_util.hpp"

namespace ostrel::forecast {
namespace {

namespace json = common::json;
namespace kr = spatial::kriging;
using testing::daily_frame;
using testing::day;
using testing::means_of;

// Shared configuration for most tests. The metadata test expects its nugget to print as 1e-9.
kr::KrigingConfig forecaster_config() {
  kr::KrigingConfig c;
  c.nugget = 1.0e-9;
  return c;
}

// A failed construction is reported through EXPECT, and a default forecaster is returned so the
// test can go on.
KrigingForecaster make_forecaster(SeriesCoordinates coords, kr::KrigingConfig config = forecaster_config()) {
  auto f = new_kriging_forecaster(std::move(coords), config, "cpu");
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
  return f.value_or(KrigingForecaster{});
}

// Returns "ok" on success so that the tables can list success next to the error texts.
std::string constructor_error(SeriesCoordinates coords, kr::KrigingConfig config, std::string_view backend) {
  auto f = new_kriging_forecaster(std::move(coords), config, backend);
  return f ? std::string("ok") : f.error().message;
}

TEST(KrigingForecasterTest, ConstructorChecksRunInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  kr::KrigingConfig bad_range = forecaster_config();
  bad_range.range = -1.0;
  struct Case {
    SeriesCoordinates coords;
    kr::KrigingConfig config;
    std::string backend;
    std::string message;
  };
  // Each case repeats the earlier faults minus one, which fixes the check order: range, then
  // backend, then empty coordinates, then per-series finiteness. When both series are non-finite,
  // series a is reported.
  const std::vector<Case> cases = {
      {{}, bad_range, "nope", "range must be positive and finite"},
      {{}, forecaster_config(), "nope",
       "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"},
      {{}, forecaster_config(), "cpu", "kriging coordinates must not be empty"},
      {{{"a", {inf, 0.0}}, {"b", {0.0, nan}}}, forecaster_config(), "cpu",
       "kriging coordinate for series a must be finite"},
      {{{"a", {0.0, 0.0}}, {"b", {0.0, nan}}}, forecaster_config(), "cpu",
       "kriging coordinate for series b must be finite"},
      {{{"a", {0.0, 0.0}}}, forecaster_config(), "cpu", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(constructor_error(c.coords, c.config, c.backend), c.message);
  auto f = new_kriging_forecaster({{"a", {0.0, 0.0}}}, bad_range, "cpu");
  // With valid coordinates the range error is still returned.
  ASSERT_FALSE(f);
  // Argument errors show as the message alone.
  EXPECT_EQ(f.error().display(), "range must be positive and finite");
}

TEST(KrigingForecasterTest, CommonCutoffNamesFirstDifferingSeries) {
  // "b" and "c" end one day early; "b" is reported, against "a"'s cutoff.
  const ForecastFrame frame = daily_frame({{"a", {1, 2, 3}}, {"b", {1, 2}}, {"c", {4, 5}}});
  auto r = check_common_cutoff(frame, "kriging");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "kriging requires a common panel cutoff timestamp; series b ends at 2024-01-02 00:00:00, expected "
            "2024-01-03 00:00:00");
  EXPECT_TRUE(check_common_cutoff(daily_frame({{"a", {1, 2}}, {"b", {3, 4}}}), "m"));
  // An empty frame has no cutoff to disagree with, so it passes.
  EXPECT_TRUE(check_common_cutoff(ForecastFrame{}, "m"));

  // Sub-second cutoffs are compared and shown with their fraction.
  ForecastFrame fine;
  // 0.250 and 0.5 seconds differ below the second and are printed to milliseconds.
  fine.rows = {testing::row("a", testing::at("2024-01-01T00:00:00.250"), 1.0),
               testing::row("b", testing::at("2024-01-01T00:00:00.5"), 1.0)};
  auto sub = check_common_cutoff(fine, "spatial_piecewise_kriging");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message,
            "spatial_piecewise_kriging requires a common panel cutoff timestamp; series b ends at 2024-01-01 "
            "00:00:00.500, expected 2024-01-01 00:00:00.250");
}

TEST(KrigingForecasterTest, FitChecksInOrderAndKeepsStateOnFailure) {
  KrigingForecaster f = make_forecaster({{"a", {0, 0}}, {"b", {1, 0}}});
  ASSERT_TRUE(f.fit(daily_frame({{"a", {1, 2}}, {"b", {3, 4}}})));
  // The failing fits below must leave these fitted values untouched.
  const auto before = f.fitted->last_value_by_series;

  // NaN target before the cutoff check (which would also fail).
  auto nan = f.fit(daily_frame({{"a", {1, testing::kNaN, 3}}, {"b", {3, 4}}}));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message,
            "kriging requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
  // The two series end on different days.
  auto cutoff = f.fit(daily_frame({{"a", {1, 2, 3}}, {"b", {3, 4}}}));
  ASSERT_FALSE(cutoff);
  EXPECT_NE(cutoff.error().message.find("requires a common panel cutoff"), std::string::npos);
  // Series c and d both lack coordinates, and only c, met first, is reported.
  auto missing = f.fit(daily_frame({{"a", {1, 2}}, {"c", {3, 4}}, {"d", {3, 4}}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing kriging coordinate for series c");
  EXPECT_EQ(f.fitted->last_value_by_series, before);
}

TEST(KrigingForecasterTest, PredictRefusalsInOrder) {
  KrigingForecaster f = make_forecaster({{"a", {0, 0}}, {"b", {1, 0}}});
  // The horizon is checked before the fitted state.
  EXPECT_EQ(f.predict(0).error().message, "forecast horizon must be positive");
  EXPECT_EQ(f.predict(1).error().message, "forecaster must be fitted before predict");
  ASSERT_TRUE(f.fit(daily_frame({{"a", {1, 2}}})));
  EXPECT_EQ(f.predict(0).error().message, "forecast horizon must be positive");
  // With a single fitted series there is nothing left once that series is held out.
  EXPECT_EQ(f.predict(2).error().message, "kriging leave-one-out requires at least two observations");
}

TEST(KrigingForecasterTest, TwoSeriesForecastEachOtherFlatFromCutoff) {
  // "z" has a coordinate but no rows: it is ignored (and still counted in
  // the metadata's series_count).
  KrigingForecaster f = make_forecaster({{"a", {0, 0}}, {"b", {3, 4}}, {"z", {9, 9}}});
  // Holding out "a" leaves only b's last value, 11, so a's forecast is 11 at every horizon, and
  // b's is a's last value, 5. The predictions come grouped by series, with timestamps on the days
  // after the cutoff, day 2.
  ASSERT_TRUE(f.fit(daily_frame({{"a", {1, 2, 5}}, {"b", {7, 8, 11}}})));
  auto r = f.predict(3);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->predictions.size(), 6u);
  for (double m : means_of(*r, "a")) EXPECT_NEAR(m, 11.0, 1e-9);
  for (double m : means_of(*r, "b")) EXPECT_NEAR(m, 5.0, 1e-9);
  for (std::size_t k = 0; k < 3; ++k) {
    const ForecastPrediction& p = r->predictions[k];
    EXPECT_EQ(p.series_id, "a");
    EXPECT_EQ(p.horizon, k + 1);
    EXPECT_EQ(p.timestamp, day(static_cast<int>(3 + k)));
    EXPECT_EQ(p.model, "kriging");
  }
}

TEST(KrigingForecasterTest, OwnLastValueNeverEntersOwnForecast) {
  SeriesCoordinates coords = {{"a", {0, 0}}, {"b", {1, 0}}, {"c", {0, 1}}};
  KrigingForecaster f = make_forecaster(coords);
  ASSERT_TRUE(f.fit(daily_frame({{"a", {1, 2}}, {"b", {3, 4}}, {"c", {5, 7}}})));
  const double before = f.predict(1)->predictions[0].mean;
  // Raising a's last value from 2 to 200 must not move a's own forecast, which uses only b and c.
  ASSERT_TRUE(f.fit(daily_frame({{"a", {1, 200}}, {"b", {3, 4}}, {"c", {5, 7}}})));
  EXPECT_DOUBLE_EQ(f.predict(1)->predictions[0].mean, before);
}

// Unknown model names fall back to the exponential variogram. max_neighbors is set only when the
// fixture gives it.
kr::KrigingConfig reference_config(const json::Value& c) {
  kr::KrigingConfig out;
  const std::string model = c.find("model")->as_string();
  out.variogram_model = model == "gaussian"    ? kr::VariogramModel::Gaussian
                        : model == "spherical" ? kr::VariogramModel::Spherical
                        : model == "linear"    ? kr::VariogramModel::Linear
                                               : kr::VariogramModel::Exponential;
  out.drift = c.find("drift")->as_string() == "linear" ? kr::KrigingDrift::Linear : kr::KrigingDrift::Ordinary;
  out.range = c.find("range")->as_f64();
  out.sill = c.find("sill")->as_f64();
  out.nugget = c.find("nugget")->as_f64();
  if (const json::Value* k = c.find("max_neighbors")) out.max_neighbors = k->as_u64();
  return out;
}

TEST(KrigingForecasterTest, LeaveOneSeriesOutMatchesDirectSolve) {
  auto doc = json::parse_text(testing::read_piecewise_fixture("kriging_forecast_reference.json"));
  ASSERT_TRUE(doc);
  const auto& coords = doc->find("coordinates")->as_array();
  const auto& values = doc->find("values")->as_array();
  SeriesCoordinates map;
  std::map<std::string, std::vector<double>> series;
  for (std::size_t i = 0; i < coords.size(); ++i) {
    // IDs are built from a single digit, which holds for up to ten series.
    const std::string id = std::string("s") + static_cast<char>('0' + i);
    map[id] = {coords[i].as_array()[0].as_f64(), coords[i].as_array()[1].as_f64()};
    // Two days per series. The last value, which is the one kriged, is the fixture's value.
    series[id] = {0.0, values[i].as_f64()};
  }
  for (const json::Value& set : doc->find("loo")->as_array()) {
    SCOPED_TRACE(set.find("config")->find("name")->as_string());
    KrigingForecaster f = make_forecaster(map, reference_config(*set.find("config")));
    ASSERT_TRUE(f.fit(daily_frame(series)));
    auto r = f.predict(2);
    ASSERT_TRUE(r) << r.error().message;
    const auto& want = set.find("results")->as_array();
    for (std::size_t i = 0; i < want.size(); ++i) {
      const std::string id = std::string("s") + static_cast<char>('0' + i);
      // Both horizons must equal the reference estimate, since the forecast is flat.
      for (double m : means_of(*r, id)) EXPECT_NEAR(m, want[i].find("estimate")->as_f64(), 1e-10) << id;
    }
  }
}

TEST(KrigingForecasterTest, MetadataDescribesConfigurationOnly) {
  kr::KrigingConfig c = forecaster_config();
  c.max_neighbors = 4;
  c.variogram_model = kr::VariogramModel::Spherical;
  KrigingForecaster f = make_forecaster({{"a", {0, 0}}, {"b", {1, 0}}, {"z", {5, 5}}}, c);
  const std::string before = f.metadata_json().to_compact();
  // series_count counts coordinates, including "z", which has no rows. The available backends are
  // read back from the forecaster's own backend record rather than spelled out.
  EXPECT_EQ(before,
            "{\"anisotropy_angle_degrees\":0.0,\"anisotropy_scaling\":1.0,\"backend\":{\"available\":" +
                json::to_value(f.backend).find("available")->to_compact() +
                ",\"requested\":\"cpu\",\"selected\":\"cpu\"},\"drift\":\"ordinary\",\"max_distance\":null,\"max_neighbors\":4,\"min_neighbors\":1,\"model\":"
                "\"kriging\",\"nugget\":1e-9,\"range\":1.0,\"series_count\":3,\"sill\":1.0,\"target_policy\":"
                "\"leave_one_series_out\",\"variogram_model\":\"spherical\"}");
  ASSERT_TRUE(f.fit(daily_frame({{"a", {1, 2}}, {"b", {3, 4}}})));
  // Fitting must not change the metadata.
  EXPECT_EQ(f.metadata_json().to_compact(), before);
}

}  // namespace
}  // namespace ostrel::forecast
