// Market records: row texts, the two expert input readers with their
// strictness, and the value trees of the explorer document.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "graph_st/market/records.hpp"

namespace ostrel::graph_st {
namespace {

namespace json = common::json;
// Tests the market record writers and readers. Row lists are written as compact text with members
// in declaration order and non-finite numbers as null. The two expert input readers take object or
// positional array rows but refuse missing, duplicate or mistyped fields with a position. The
// per-record value builders produce trees that print with keys in sorted order. Each test builds
// its rows inline, and kNaN and kInf supply the non-finite values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An empty list writes "[]". NaN and infinity both become null, while finite doubles keep a
// decimal point (2.0, 0.0), and the positional initializer fills lane, timestamp, horizon,
// primary, lower, upper and secondary in that order.
TEST(MarketRecords, ForecastRowsWriteCompactWithNullForNonFinite) {
  EXPECT_EQ(market_forecast_rows_json({}), "[]");
  std::vector<MarketForecastRow> rows{{"A-B", -3, 1, kNaN, 0.5, kInf, 2.0}, {"C-D", 7, 2, 1.25, 1.0, 1.5, 0.0}};
  EXPECT_EQ(market_forecast_rows_json(rows),
            R"([{"lane_id":"A-B","timestamp":-3,"horizon":1,"primary":null,"primary_lower":0.5,)"
            R"("primary_upper":null,"secondary":2.0},{"lane_id":"C-D","timestamp":7,"horizon":2,)"
            R"("primary":1.25,"primary_lower":1.0,"primary_upper":1.5,"secondary":0.0}])");
  MarketWeeklyRollupRow w{"A-B", 14, 7, 1.0, 0.5, 2.0, 3.0};
  EXPECT_EQ(market_weekly_rollup_rows_json({w}),
            R"([{"lane_id":"A-B","week_start_timestamp":14,"days":7,"primary":1.0,"primary_lower":0.5,)"
            R"("primary_upper":2.0,"secondary":3.0}])");
}

TEST(MarketRecords, DecompositionRowsAndRelationships) {
  // Only four members are set, so the written row shows the defaults: observed_primary and
  // expert_label as null, every component as 0.0, and no relationships.
  MarketDecompositionRow bare;
  bare.lane_id = "A-B";
  bare.timestamp = 4;
  bare.support = MarketHierarchyLevel::hierarchy;
  bare.shift = ShiftMode::no_shift;
  EXPECT_EQ(market_decomposition_rows_json({bare}),
            R"([{"lane_id":"A-B","timestamp":4,"observed_primary":null,"support":"hierarchy",)"
            R"("smoothed_primary":0.0,"market_component":0.0,"local_or_mix_component":0.0,)"
            R"("seasonal_component":0.0,"residual_component":0.0,"uncertainty":0.0,"shift":"no_shift",)"
            R"("top_relationships":[],"expert_label":null}])");

  MarketRelationship rel{"A-B", "A-C", 0.5, {1.0, 2.0},
                         {MarketRelationshipKind::shared_origin, MarketRelationshipKind::geographic}};
  EXPECT_EQ(market_relationships_json({rel}),
            R"([{"source_lane_id":"A-B","target_lane_id":"A-C","weight":0.5,"periodic_weights":[1.0,2.0],)"
            R"("kinds":["shared_origin","geographic"]}])");

  // Copies bare and then fills the optional members; only fragments are matched, so the rest of
  // the row is not checked here.
  MarketDecompositionRow full = bare;
  full.observed_primary = 3.5;
  full.support = MarketHierarchyLevel::lane;
  full.top_relationships = {rel};
  full.expert_label = ExpertEventLabel{"A-B", 4, ShiftMode::local_or_mix, "v1"};
  const std::string text = market_decomposition_rows_json({full});
  EXPECT_NE(text.find(R"("observed_primary":3.5,"support":"lane")"), std::string::npos);
  EXPECT_NE(text.find(R"("expert_label":{"lane_id":"A-B","timestamp":4,"shift":"local_or_mix","version":"v1"}}])"),
            std::string::npos);
}

TEST(MarketRecords, PriorsReadInBothFormsAndStrictly) {
  // Whitespace around the array is accepted, and an empty list reads as no priors.
  auto empty = read_expert_priors_json(" [] ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The object form takes members in any order and skips the unknown "extra". The array form is
  // positional: version, source, target, allowed, weight. Both must give the same prior, with the
  // integer 2 read as 2.0.
  auto obj = read_expert_priors_json(
      R"([{"weight":2,"extra":[1],"allowed":true,"target_lane_id":"B","source_lane_id":"A","version":"v"}])");
  auto arr = read_expert_priors_json(R"([["v","A","B",true,2]])");
  ASSERT_TRUE(obj.has_value()) << obj.error().display();
  ASSERT_TRUE(arr.has_value()) << arr.error().display();
  for (const auto* p : {&obj->at(0), &arr->at(0)}) {
    EXPECT_EQ(p->version, "v");
    EXPECT_EQ(p->source_lane_id, "A");
    EXPECT_EQ(p->target_lane_id, "B");
    EXPECT_TRUE(p->allowed);
    EXPECT_EQ(p->weight, 2.0);
  }

  struct Bad {
    const char* text;
    const char* needle;
  };
  // The failures are a missing weight, allowed given as 1 instead of a boolean, a duplicated
  // version, and text after the array. The empty needle matches any message, so that case checks
  // only that reading fails with a position.
  for (const Bad& b : {Bad{R"([{"version":"v","source_lane_id":"A","target_lane_id":"B","allowed":true}])", "weight"},
                       Bad{R"([["v","A","B",1,2]])", ""},
                       Bad{R"([{"version":"v","version":"w","source_lane_id":"A","target_lane_id":"B",)"
                           R"("allowed":true,"weight":1}])",
                           "version"},
                       Bad{R"([]x)", "trailing"}}) {
    auto r = read_expert_priors_json(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_NE(r.error().display().find(b.needle), std::string::npos) << r.error().display();
    EXPECT_TRUE(r.error().has_position) << r.error().display();
  }
}

TEST(MarketRecords, LabelsReadShiftAndTimestampStrictly) {
  // Object and array rows may be mixed in one list, and shift may use the one-member object form.
  auto ok = read_expert_labels_json(
      R"([{"lane_id":"A","timestamp":5,"shift":{"local_or_mix":null},"version":"v"},["B",-2,"market","w"]])");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].shift, ShiftMode::local_or_mix);
  EXPECT_EQ((*ok)[0].timestamp, 5);
  EXPECT_EQ((*ok)[1].shift, ShiftMode::market);
  EXPECT_EQ((*ok)[1].timestamp, -2);

  // The message for a wrongly cased shift lists all three accepted names.
  auto wrong_case = read_expert_labels_json(R"([["A",5,"Market","v"]])");
  ASSERT_FALSE(wrong_case.has_value());
  const std::string msg = wrong_case.error().display();
  for (const char* name : {"market", "local_or_mix", "no_shift"}) EXPECT_NE(msg.find(name), std::string::npos) << msg;

  // The timestamp must be written as an integer: 5.0 and 5e0 are refused even though their values
  // are whole, as are a value above the i64 range and a lane_id given as a number.
  for (const char* text : {R"([["A",5.0,"market","v"]])", R"([["A",5e0,"market","v"]])",
                           R"([["A",9223372036854775808,"market","v"]])", R"([[1,5,"market","v"]])"})
    EXPECT_FALSE(read_expert_labels_json(text).has_value()) << text;
}

// Value trees print keys in sorted order, unlike the row-list writers, which keep declaration
// order.
TEST(MarketRecords, ValueTreesSortKeysAndNullNonFinite) {
  MarketForecastRow row{"A-B", -4, 3, 1.0, kNaN, 2.0, 0.5};
  EXPECT_EQ(json::to_text(market_forecast_row_to_json_value(row), json::Layout::Compact),
            R"({"horizon":3,"lane_id":"A-B","primary":1.0,"primary_lower":null,"primary_upper":2.0,)"
            R"("secondary":0.5,"timestamp":-4})");
  EXPECT_EQ(json::to_text(expert_event_label_to_json_value({"A", 1, ShiftMode::no_shift, "v"}), json::Layout::Compact),
            R"({"lane_id":"A","shift":"no_shift","timestamp":1,"version":"v"})");
  EXPECT_EQ(json::to_text(market_relationship_to_json_value({"A", "B", 1.0, {}, {}}), json::Layout::Compact),
            R"({"kinds":[],"periodic_weights":[],"source_lane_id":"A","target_lane_id":"B","weight":1.0})");
  EXPECT_EQ(json::to_text(market_relationship_kind_to_json_value(MarketRelationshipKind::residual_correlation),
                          json::Layout::Compact),
            R"("residual_correlation")");
  EXPECT_EQ(json::to_text(shift_mode_to_json_value(ShiftMode::local_or_mix), json::Layout::Compact),
            R"("local_or_mix")");

  // Left unset, timestamp prints as 0 and shift as no_shift.
  MarketDecompositionRow d;
  d.lane_id = "L";
  d.observed_primary = kNaN;  // present but NaN is null too
  d.support = MarketHierarchyLevel::hierarchy;
  const std::string text = json::to_text(market_decomposition_row_to_json_value(d), json::Layout::Compact);
  EXPECT_EQ(text,
            R"({"expert_label":null,"lane_id":"L","local_or_mix_component":0.0,"market_component":0.0,)"
            R"("observed_primary":null,"residual_component":0.0,"seasonal_component":0.0,"shift":"no_shift",)"
            R"("smoothed_primary":0.0,"support":"hierarchy","timestamp":0,"top_relationships":[],"uncertainty":0.0})");
}

}  // namespace
}  // namespace ostrel::graph_st
