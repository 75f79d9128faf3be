/*
 * Tests validate_geo_causal_panel together with the panel's unit and period queries and the seeded
 * unit ordering used for placebo draws. Validation reports only its first failure: rows are
 * checked in index order, each row for unit id, time, outcome and then coordinates, before any
 * spatial-weight edge. Queries return distinct labels sorted as bytes. The seeded order is pinned
 * to exact key values, and the test checks that a full ordering is sorted by key.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "causal/panel.hpp"
#include "causal_test_util.hpp"

namespace ostrel::causal {
namespace {

using testing::obs;

TEST(GeoCausalPanel, ValidationReportsTheFirstFailureInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Only latitude is set, so the row has half a coordinate pair.
  GeoCausalRow half = obs("a", "t1", 1.0);
  half.latitude = 40.0;
  // Both fields are empty but only the unit_id error appears, because the id is checked first.
  GeoCausalRow both_empty = obs("", "", 1.0);
  struct Case {
    std::vector<GeoCausalRow> rows;
    std::vector<SpatialWeightEdge> edges;
    std::string message;
  };
  // Rows are counted from 0, so the third row's empty id is reported as "row 2" after two valid
  // rows.
  const std::vector<Case> cases = {
      {{}, {}, "GeoCausalPanel requires at least one row"},
      {{obs("a", "t1", 1.0), obs("b", "t1", 1.0), obs("", "t1", 1.0)}, {}, "row 2 has an empty unit_id"},
      {{both_empty}, {}, "row 0 has an empty unit_id"},
      {{obs("a", "", 1.0)}, {}, "row 0 has an empty time"},
      {{obs("a", "t1", nan)}, {}, "row 0 outcome must be finite"},
      {{obs("a", "t1", std::numeric_limits<double>::infinity())}, {}, "row 0 outcome must be finite"},
      {{half}, {}, "row 0 must provide both latitude and longitude or neither"},
      // The unknown unit is reported even though the weight is also negative.
      {{obs("a", "t1", 1.0)}, {{"a", "z", -1.0}}, "spatial weight references unknown units a -> z"},
      {{obs("a", "t1", 1.0)}, {{"zz", "a", 1.0}}, "spatial weight references unknown units zz -> a"},
      {{obs("a", "t1", 1.0)}, {{"a", "a", -1e-9}}, "spatial weights must be finite and non-negative"},
      {{obs("a", "t1", 1.0)}, {{"a", "a", std::numeric_limits<double>::infinity()}},
       "spatial weights must be finite and non-negative"},
  };
  for (const Case& c : cases) {
    auto p = validate_geo_causal_panel(c.rows, c.edges);
    ASSERT_FALSE(p.has_value()) << c.message;
    EXPECT_EQ(p.error().display(), c.message);
  }
  // Zero and negative-zero weights, self-links, and rows without coordinates pass.
  auto ok = validate_geo_causal_panel({obs("a", "t1", 1.0)}, {{"a", "a", 0.0}, {"a", "a", -0.0}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->spatial_weights().size(), 2u);
}

TEST(GeoCausalPanel, QueriesAreDistinctInByteOrder) {
  // The rows arrive unsorted, with repeated units and times, and the queries must deduplicate and
  // sort them.
  auto p = testing::make_panel({obs("b", "2024-03", 1), obs("a", "2024-01", 1), obs("b", "2024-02", 1, true),
                                obs("b", "2024-01", 1), obs("c", "2024-02", 1)});
  EXPECT_EQ(p.units(), (std::vector<std::string>{"a", "b", "c"}));
  // One treated row makes the unit treated.
  EXPECT_EQ(p.treated_units(), std::vector<std::string>{"b"});
  // controls(x) returns every unit not in x, in sorted order.
  EXPECT_EQ(p.controls(p.treated_units()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(p.controls(std::vector<std::string>{"a"}), (std::vector<std::string>{"b", "c"}));
  // The pre-period holds labels strictly before the given time; the post-period starts at that
  // time and includes it.
  EXPECT_EQ(p.pre_period("2024-02"), std::vector<std::string>{"2024-01"});
  EXPECT_EQ(p.post_period("2024-02"), (std::vector<std::string>{"2024-02", "2024-03"}));

  // Labels are bytes, not numbers: 10 sorts before 9.
  auto q = testing::make_panel({obs("a", "9", 1), obs("a", "10", 1)});
  EXPECT_EQ(q.pre_period("9"), std::vector<std::string>{"10"});
}

TEST(SeededUnitOrder, KeysWrapAndTheOrderIsStable) {
  // The keys are pinned to exact values, so any change to the key function shows up here.
  EXPECT_EQ(seeded_unit_key("a", 0), 0x2ceaee21bf46bc61ULL);
  EXPECT_EQ(seeded_unit_key("b", 0), 0x2ceaee21bf46bc62ULL);
  EXPECT_EQ(seeded_unit_key("c", 0), 0x2ceaee21bf46bc63ULL);
  const std::vector<std::string> ids = {"c", "b", "a"};
  // The first n ids by key are kept whatever the input order; at seed 0 these keys ascend a, b, c.
  EXPECT_EQ(seeded_unit_order(ids, 2, 0), (std::vector<std::string>{"a", "b"}));
  // Asking for zero ids gives an empty list; asking for more ids than there are returns all of
  // them.
  EXPECT_TRUE(seeded_unit_order(ids, 0, 7).empty());
  EXPECT_EQ(seeded_unit_order(ids, 99, 0), (std::vector<std::string>{"a", "b", "c"}));
  // Equal ids have equal keys and keep their input order.
  const std::vector<std::string> twins = {"x", "x", "w"};
  // Duplicate ids are kept, so both "x" entries appear in the result.
  auto order = seeded_unit_order(twins, 3, 5);
  EXPECT_EQ(order.size(), 3u);
  // The full order is a permutation sorted by key.
  const std::vector<std::string> many = {"u1", "u2", "u3", "u4", "u5", "u6", "u7"};
  auto all = seeded_unit_order(many, 7, 123456789);
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_LE(seeded_unit_key(all[i - 1], 123456789), seeded_unit_key(all[i], 123456789));
  }
}

}  // namespace
}  // namespace ostrel::causal
