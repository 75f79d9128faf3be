// The nowcast, weekly rollups and explorer over the hand-written fitted
// model of market_model_fixture.hpp. Expected components come from an
// independent NumPy evaluation of the decomposition formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graph_st/market/predict.hpp"
#include "graph_st/market/views.hpp"
#include "market_model_fixture.hpp"

namespace ostrel::graph_st {
namespace market_views_test {

std::vector<ShiftMode> shifts(const std::vector<MarketDecompositionRow>& rows) {
  std::vector<ShiftMode> out;
  for (const auto& r : rows) out.push_back(r.shift);
  return out;
}

TEST(MarketNowcast, DecompositionOfEachLane) {
  const auto m = test::fitted_market_model();
  auto rows = market_nowcast(m);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);
  struct Expected {
    const char* lane;
    std::int64_t timestamp;
    double observed;  // NaN: never observed
    double smoothed, market, local, seasonal, residual, uncertainty;
    ShiftMode shift;
  };
  const double none = std::nan("");
  const Expected expected[] = {
      // Signal 4 scales, residual 0.75 scales, change 4 scales: market.
      {"a", 14, std::exp(1.0), 2.3396468519259908, 1.5068177851128537, 0.15, 0.11, 0.15, 0.2, ShiftMode::market},
      // Last observed at 13 of 14: stale.
      {"b", 13, std::exp(1.5), 3.499079731272357, 2.8863709892679585, 0.2475, -0.04, 0.2475, 0.5,
       ShiftMode::no_shift},
      // Never observed: the last fitted timestamp, its mean as level, scale 0 -> 1e-8.
      {"c", 14, none, 9.265056889708358, 8.41486681144013, -0.22625, 0.13, -0.22625, 1e-8, ShiftMode::no_shift},
      // Observed once: no change.
      {"d", 14, std::exp(2.5), std::exp(2.5), std::exp(2.5), 0.0, 0.1, 0.0, 0.1, ShiftMode::no_shift},
  };
  for (std::size_t l = 0; l < 4; ++l) {
    const auto& r = (*rows)[l];
    const auto& e = expected[l];
    SCOPED_TRACE(e.lane);
    EXPECT_EQ(r.lane_id, e.lane);
    EXPECT_EQ(r.timestamp, e.timestamp);
    if (std::isnan(e.observed)) {
      EXPECT_FALSE(r.observed_primary.has_value());
      EXPECT_EQ(r.support, MarketHierarchyLevel::hierarchy);
    } else {
      ASSERT_TRUE(r.observed_primary.has_value());
      EXPECT_NEAR(*r.observed_primary, e.observed, 1e-12);
      EXPECT_EQ(r.support, MarketHierarchyLevel::lane);
    }
    EXPECT_NEAR(r.smoothed_primary, e.smoothed, 1e-12);
    EXPECT_NEAR(r.market_component, e.market, 1e-12);
    EXPECT_NEAR(r.local_or_mix_component, e.local, 1e-12);
    EXPECT_NEAR(r.seasonal_component, e.seasonal, 1e-12);
    EXPECT_NEAR(r.residual_component, e.residual, 1e-12);
    EXPECT_EQ(r.uncertainty, e.uncertainty);
    EXPECT_EQ(r.shift, e.shift);
    ASSERT_EQ(r.top_relationships.size(), m.relationships[l].size());
    for (std::size_t k = 0; k < r.top_relationships.size(); ++k)
      EXPECT_EQ(r.top_relationships[k].target_lane_id, m.relationships[l][k].target_lane_id);
  }
  // Expert labels: the first stored one at the row's timestamp.
  ASSERT_TRUE((*rows)[0].expert_label.has_value());
  EXPECT_EQ((*rows)[0].expert_label->version, "v1");
  EXPECT_EQ((*rows)[0].expert_label->shift, ShiftMode::no_shift);
  EXPECT_FALSE((*rows)[1].expert_label.has_value());  // b's label is at 12, its row at 13
  ASSERT_TRUE((*rows)[2].expert_label.has_value());
  EXPECT_EQ((*rows)[2].expert_label->shift, ShiftMode::local_or_mix);
  EXPECT_FALSE((*rows)[3].expert_label.has_value());

  // A relationship whose target names no lane adds nothing to the signal.
  auto unknown = m;
  unknown.relationships[3] = {test::relationship("d", "zz", 1.0, {}, {MarketRelationshipKind::expert})};
  EXPECT_EQ(market_nowcast(unknown).value()[3].smoothed_primary, (*rows)[3].smoothed_primary);

  // Equal calls, equal rows.
  EXPECT_EQ(market_decomposition_rows_json(*rows), market_decomposition_rows_json(market_nowcast(m).value()));
}

TEST(MarketNowcast, MixAndCalibrationDecideTheShift) {
  using S = ShiftMode;
  // Mix active anywhere blocks the market label; a mix term of 2.5 scales
  // makes lane a local_or_mix while its residual takes the mix out.
  auto mixed = test::fitted_market_model();
  mixed.last_mix = std::vector<double>{5.0, 0.0, 1.0, 0.0};
  auto rows = market_nowcast(mixed).value();
  EXPECT_EQ(shifts(rows), (std::vector<S>{S::local_or_mix, S::no_shift, S::no_shift, S::no_shift}));
  EXPECT_NEAR(rows[0].local_or_mix_component, 0.15, 1e-12);
  EXPECT_NEAR(rows[0].residual_component, -0.35, 1e-12);
  EXPECT_NEAR(rows[1].local_or_mix_component, 0.385, 1e-12);  // b's signal reads a's mix-adjusted level
  EXPECT_NEAR(rows[2].residual_component, -0.4575, 1e-12);

  mixed.last_mix = std::vector<double>{1e-13, 0.0, 0.0, 0.0};  // below the activity threshold
  EXPECT_EQ(market_nowcast(mixed).value()[0].shift, S::market);

  // The nearest centroid labels every lane, stale or unobserved included;
  // a mode without a centroid never appears.
  auto calibrated = test::fitted_market_model();
  calibrated.expert_shift_calibration =
      ExpertShiftCalibration{std::array<double, 3>{0.0, 0.0, 0.0}, std::nullopt, std::array<double, 3>{4.0, 0.75, 0.0}};
  EXPECT_EQ(shifts(market_nowcast(calibrated).value()), (std::vector<S>{S::no_shift, S::market, S::no_shift, S::market}));
  // Equal distances: the earlier mode wins.
  calibrated.expert_shift_calibration = ExpertShiftCalibration{std::nullopt, std::array<double, 3>{1.0, 1.0, 1.0},
                                                               std::array<double, 3>{1.0, 1.0, 1.0}};
  EXPECT_EQ(shifts(market_nowcast(calibrated).value()), std::vector<S>(4, S::local_or_mix));
  // A calibration without centroids keeps the rule's labels.
  calibrated.expert_shift_calibration = ExpertShiftCalibration{};
  EXPECT_EQ(market_nowcast(calibrated).value()[0].shift, S::market);

  // A residual ratio exactly at the z-score blocks the market label (the
  // local deviation, equal here, then reaches it).
  auto edge = test::fitted_market_model();
  edge.primary_scales[0] = 0.25;  // signal ratio 3.2, residual ratio 0.6
  edge.config.shift_zscore = market_nowcast(edge).value()[0].residual_component / 0.25;
  EXPECT_EQ(market_nowcast(edge).value()[0].shift, S::local_or_mix);

  EXPECT_EQ(market_nowcast(MarketStructureForecaster{}).error().kind, GraphForecastError::Kind::NotFit);
}

MarketForecastRow forecast(std::string lane, std::int64_t t, double primary, double secondary) {
  return {std::move(lane), t, 1, primary, primary - 1.0, primary + 1.0, secondary};
}

TEST(MarketWeeklyRollups, GroupsByLaneAndWeek) {
  // Timestamps 13..22: weeks starting 7 (13), 14 (14..20) and 21 (21, 22).
  std::vector<MarketForecastRow> rows;
  for (std::int64_t t = 13; t <= 22; ++t) rows.push_back(forecast("b", t, static_cast<double>(t), 1.0));
  rows.push_back(forecast("aa", -1, 10.0, 3.0));
  rows.push_back(forecast("a", 0, 10.0, 3.0));
  rows.push_back(forecast("a", 6, 20.0, 4.0));
  const auto out = market_weekly_rollup_rows(rows);
  struct Expected {
    const char* lane;
    std::int64_t week;
    std::uint64_t days;
    double primary, secondary;
  };
  const Expected expected[] = {
      {"a", 0, 2, 15.0, 7.0},        // means of primary, sum of secondary
      {"aa", -7, 1, 10.0, 3.0},      // -1 lies in the week starting at -7
      {"b", 7, 1, 13.0, 1.0},
      {"b", 14, 7, 17.0, 7.0},
      {"b", 21, 2, 21.5, 2.0},
  };
  ASSERT_EQ(out.size(), std::size(expected));
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].lane_id, expected[i].lane);
    EXPECT_EQ(out[i].week_start_timestamp, expected[i].week);
    EXPECT_EQ(out[i].days, expected[i].days);
    EXPECT_EQ(out[i].primary, expected[i].primary);
    EXPECT_EQ(out[i].primary_lower, expected[i].primary - 1.0);
    EXPECT_EQ(out[i].primary_upper, expected[i].primary + 1.0);
    EXPECT_EQ(out[i].secondary, expected[i].secondary);
  }
  EXPECT_TRUE(market_weekly_rollup_rows({}).empty());
}

TEST(MarketExplorer, DocumentMembersLanesAndKernels) {
  auto m = test::fitted_market_model();
  m.origin_ids.pop_back();      // lane d has no origin entry
  m.coordinates.resize(2);      // lanes c and d have no coordinates
  m.coordinates[1][3] = std::nan("");
  const std::vector<MarketForecastRow> forecasts{forecast("a", 15, 2.0, 1.0)};
  auto doc = market_explorer_document(m, forecasts);
  ASSERT_TRUE(doc.has_value());
  const auto& members = doc->as_object();
  ASSERT_EQ(members.size(), 5u);
  const char* names[] = {"explanations", "forecasts", "kernels", "lanes", "target_names"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(members[i].first, names[i]);

  const auto& lanes = doc->find("lanes")->as_array();
  ASSERT_EQ(lanes.size(), 4u);
  EXPECT_EQ(lanes[0].to_compact(),
            R"({"destination_id":"d1","destination_x":1.0,"destination_y":1.0,"lane_id":"a","origin_id":"o1",)"
            R"("origin_x":0.0,"origin_y":0.0})");
  EXPECT_TRUE(lanes[1].find("destination_y")->is_null());  // not finite
  EXPECT_EQ(lanes[2].find("origin_x")->as_f64(), 0.0);
  EXPECT_EQ(lanes[2].find("destination_y")->as_f64(), 0.0);
  EXPECT_TRUE(lanes[3].find("origin_id")->is_null());
  EXPECT_EQ(lanes[3].find("destination_id")->as_string(), "d3");

  // Kernels: every relationship, lanes in order, each lane's in stored order.
  const auto& kernels = doc->find("kernels")->as_array();
  ASSERT_EQ(kernels.size(), 4u);
  EXPECT_EQ(kernels[1].find("target_lane_id")->as_string(), "d");
  EXPECT_EQ(kernels[3].find("source_lane_id")->as_string(), "c");
  EXPECT_EQ(doc->find("forecasts")->as_array().size(), 1u);
  EXPECT_EQ(doc->find("explanations")->as_array().size(), 4u);
  EXPECT_EQ(doc->find("target_names")->to_compact(), R"(["price","volume"])");
  // Embedded rows list their members in ascending order too.
  const auto& explanation = doc->find("explanations")->as_array()[0].as_object();
  for (std::size_t i = 1; i < explanation.size(); ++i) EXPECT_LT(explanation[i - 1].first, explanation[i].first);

  EXPECT_EQ(market_explorer_document(MarketStructureForecaster{}, {}).error().kind, GraphForecastError::Kind::NotFit);
  EXPECT_EQ(market_relationship_rows(m).value().size(), kernels.size());
  EXPECT_EQ(market_relationship_rows(MarketStructureForecaster{}).error().kind, GraphForecastError::Kind::NotFit);

  // The explorer repeats the last fitted calendar row, or gives none.
  EXPECT_EQ(market_explorer_calendar(m, 3), (std::vector<std::vector<double>>(3, {2.0, 0.5})));
  m.last_calendar.clear();
  EXPECT_FALSE(market_explorer_calendar(m, 3).has_value());
}

// The views over prediction: rollups of its rows, and the explorer's
// forecasts over the last fitted calendar row.
TEST(MarketExplorer, ViewsOverPrediction) {
  const auto m = test::fitted_market_model();
  const std::vector<std::vector<double>> calendar(10, {2.0, 0.5});
  auto rows = predict_market_rows(m, 10, calendar);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  auto rollups = market_weekly_rollups(m, 10, calendar);
  ASSERT_TRUE(rollups.has_value());
  EXPECT_EQ(market_weekly_rollup_rows_json(*rollups), market_weekly_rollup_rows_json(market_weekly_rollup_rows(*rows)));
  ASSERT_EQ(rollups->size(), 8u);  // 4 lanes x weeks 14 (15..20) and 21 (21..24)
  EXPECT_EQ((*rollups)[0].days, 6u);
  EXPECT_EQ((*rollups)[1].days, 4u);
  // Prediction's errors come back unchanged.
  EXPECT_EQ(market_weekly_rollups(m, 3, std::nullopt).error().message,
            "future calendar is required because calendar features were fitted");

  // Calendar features were fitted, yet the explorer needs none: it repeats
  // the last fitted row, so its forecasts are prediction's with that calendar.
  auto doc = market_explorer(m, 10);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  std::vector<common::json::Value> expected;
  for (const auto& r : *rows) expected.push_back(market_forecast_row_to_json_value(r));
  EXPECT_EQ(*doc->find("forecasts"), common::json::Value::array(std::move(expected)));
  EXPECT_EQ(market_explorer(m, 0).error().display(), "invalid graph temporal frame: forecast horizon must be positive");
  // A horizon beyond prediction's row limit is refused without building its calendar.
  EXPECT_EQ(market_explorer(m, UINT64_MAX).error().kind, GraphForecastError::Kind::InvalidFrame);
  EXPECT_EQ(market_explorer(MarketStructureForecaster{}, 1).error().kind, GraphForecastError::Kind::NotFit);
}

}  // namespace market_views_test
}  // namespace ostrel::graph_st
