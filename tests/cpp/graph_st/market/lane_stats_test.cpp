// Market lane statistics: deviations, weekday means by non-negative class,
// the joint-head feature rows and the relationship lane pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "graph_st/market/lane_stats.hpp"

namespace ostrel::graph_st {
namespace {

// A quiet NaN marking an entry with no observation.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

TEST(MarketLaneStats, DeviationRows) {
  const LaneRows rows{{1.0, 2.0}, {kMissing, 5.0}, {3.0, 4.0}};
  const std::vector<double> ref{0.5, 1.0};
  // Each output entry is row value minus reference for that lane: {1,2} − {0.5,1} gives {0.5,1},
  // and NaN stays NaN.
  const auto d = lane_deviation_rows(rows, ref);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], (std::vector<double>{0.5, 1.0}));
  EXPECT_TRUE(std::isnan(d[1][0]));

  // The shorter of rows and masks decides; an unobserved NaN gives exactly 0.
  const LaneMasks masks{{true, false}, {false, true}};
  const auto m = masked_lane_deviation_rows(rows, masks, ref);
  ASSERT_EQ(m.size(), 2u);
  // Row 0: lane 0 observed gives 1 − 0.5 = 0.5, lane 1 unobserved gives 0 instead of 2 − 1.
  EXPECT_EQ(m[0], (std::vector<double>{0.5, 0.0}));
  EXPECT_EQ(m[1], (std::vector<double>{0.0, 4.0}));
  // The zero for an unobserved NaN is +0.0, not −0.0 or NaN.
  EXPECT_FALSE(std::signbit(m[1][0]));
  // A reference that ends before an unobserved entry is never read.
  EXPECT_EQ(masked_lane_deviation_rows({{kMissing, 2.0}}, {{false, true}}, std::vector<double>{9.0, 1.0})[0][1], 1.0);

  EXPECT_THROW(lane_deviation_rows(rows, std::vector<double>{1.0}), std::logic_error);
  EXPECT_THROW(masked_lane_deviation_rows(rows, {{true}}, ref), std::logic_error);
  // Here the observed lane 1 lies past a one-entry reference, which throws.
  EXPECT_THROW(masked_lane_deviation_rows({{1.0, 2.0}}, {{false, true}}, std::vector<double>{1.0}), std::logic_error);
}

TEST(MarketLaneStats, WeekdayValuesAndMeans) {
  // Timestamps -1 and 6 share class 6; class 0 holds one step.
  const std::vector<std::int64_t> ts{-1, 0, 6, 13, 1};
  const LaneRows rows{{1.0, 10.0}, {2.0, 20.0}, {3.0, 30.0}, {5.0, 50.0}, {7.0, 70.0}};
  const LaneMasks masks{{true, false}, {true, true}, {false, true}, {true, true}, {true, true}};
  // The arguments are lane then class: lane 1 at steps 0, 2, 3 gives 10, 30, 50.
  EXPECT_EQ(weekday_lane_values(rows, ts, 1, 6), (std::vector<double>{10.0, 30.0, 50.0}));
  EXPECT_EQ(observed_weekday_lane_values(rows, masks, ts, 0, 6), (std::vector<double>{1.0, 5.0}));
  // The last two arguments are a lane range [begin, end): lane 0 gives (1+3+5)/3 = 3, lane 1
  // (10+30+50)/3 = 30.
  EXPECT_EQ(weekday_lane_means(rows, ts, 6, 0, 2), (std::vector<double>{3.0, 30.0}));
  // The mask drops step 2 for lane 0 and step 0 for lane 1: (1+5)/2 = 3 and (30+50)/2 = 40.
  EXPECT_EQ(observed_weekday_lane_means(rows, masks, ts, 6, 0, 2), (std::vector<double>{3.0, 40.0}));
  // No step of class 3: mean 0.
  EXPECT_EQ(weekday_lane_means(rows, ts, 3, 0, 2), (std::vector<double>{0.0, 0.0}));
  // Range [1, 2) gives one lane; class 0 holds only step 1, so the mean is 20.
  EXPECT_EQ(weekday_lane_means(rows, ts, 0, 1, 2), (std::vector<double>{20.0}));
  // Sums run in step order: (0.1 + 0.2) + 0.3, not 0.1 + (0.2 + 0.3).
  const LaneRows order{{0.1}, {0.2}, {0.3}};
  const std::vector<std::int64_t> same{0, 7, 14};
  EXPECT_EQ(weekday_lane_means(order, same, 0, 0, 1)[0], ((0.1 + 0.2) + 0.3) / 3.0);
  // A lane beyond a row is a fault at every step, contributing or not.
  EXPECT_THROW(weekday_lane_values(rows, ts, 2, 3), std::logic_error);
  // The second mask row is shorter than lane 1, which throws even though class 3 has no steps.
  EXPECT_THROW(observed_weekday_lane_values(rows, {{true, true, true}, {true}}, ts, 1, 3), std::logic_error);
}

TEST(MarketLaneStats, JointHeadFeatures) {
  const std::vector<std::string> ids{"A-B", "B-A", "A-C"};
  const std::vector<std::vector<MarketRelationship>> rels{
      {{"A-B", "B-A", 0.5, {1, 1, 1, 1, 1, 1, 3.0}, {}},  // class 6 factor 3
       {"A-B", "Z-Z", 9.0, {}, {}},                        // unknown target adds nothing
       {"A-B", "A-C", 2.0, {2.0}, {}}},                    // shorter list: factor 1
      {},
      {}};
  const std::vector<double> p{1.0, 4.0, 2.0}, s{10.0, 20.0, 30.0}, pm{0.5, 1.0, 1.5}, sm{5.0, 10.0, 15.0};
  const std::vector<double> mix{0.25, 0.5, 0.75}, cal{7.0, 8.0};
  const LaneRows emb{{0.1, 0.2}};
  // Timestamp 13 is class 6, so the relationship factor is taken from index 6 of each factor list.
  JointHeadInputs in{p, s, pm, sm, &rels, &ids, 13, cal, &mix, &emb};
  const auto rows = lane_joint_head_features(0, 3, in);
  ASSERT_EQ(rows.size(), 3u);
  // Each known target adds weight × factor × (target value − target mean): 0.5·3·(4−1) for B-A,
  // plus 2·1·(2−1.5) for A-C.
  const double p_term = 0.5 * 3.0 * (4.0 - 1.0) + 2.0 * 1.0 * (2.0 - 1.5);
  const double s_term = 0.5 * 3.0 * (20.0 - 10.0) + 2.0 * 1.0 * (30.0 - 15.0);
  // The row is a constant 1, the primary deviation 1 − 0.5, its relationship term, the secondary
  // deviation 10 − 5, its term, the lane's mix value, the calendar, then the embedding row.
  EXPECT_EQ(rows[0], (std::vector<double>{1.0, 0.5, p_term, 5.0, s_term, 0.25, 7.0, 8.0, 0.1, 0.2}));
  // No relationships, no embedding row for lane 2.
  EXPECT_EQ(rows[2], (std::vector<double>{1.0, 0.5, 0.0, 15.0, 0.0, 0.75, 7.0, 8.0}));

  JointHeadInputs bare{p, s, pm, sm, &rels, nullptr, -1, {}, nullptr, nullptr};
  // With no ids, calendar, mix or embedding the row has six entries, both relationship terms are 0
  // and the mix slot is 0.
  EXPECT_EQ(joint_head_features(0, bare), (std::vector<double>{1.0, 0.5, 0.0, 5.0, 0.0, 0.0}));
  EXPECT_THROW(joint_head_features(3, in), std::logic_error);
}

TEST(MarketLaneStats, RelationshipLanePairs) {
  const LaneIndex index{{"A", 0}, {"B", 1}, {"C", 2}};
  const std::vector<std::vector<MarketRelationship>> rels{
      {{"A", "X", 1, {}, {}}, {"A", "B", 1, {}, {}}}, {}, {{"Q", "A", 1, {}, {}}, {"C", "A", 1, {}, {}}}};
  RelationshipLanePairs pairs(rels, index);
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(pairs.next_relationship_lane_pair(), P(0, 1));
  EXPECT_EQ(pairs.next_relationship_lane_pair(), P(2, 0));
  // Each pair is (source index, target index); relationships whose source or target is missing
  // from the index (X, Q) are skipped.
  EXPECT_EQ(pairs.next_relationship_lane_pair(), std::nullopt);
  // Once exhausted, the iterator keeps returning nullopt.
  EXPECT_EQ(pairs.next_relationship_lane_pair(), std::nullopt);

  const LaneIndex empty;
  // With an empty index no name resolves, so no pair is produced.
  EXPECT_EQ(RelationshipLanePairs(rels, empty).next_relationship_lane_pair(), std::nullopt);
  const std::vector<std::vector<MarketRelationship>> none;
  EXPECT_EQ(RelationshipLanePairs(none, index).next_relationship_lane_pair(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::graph_st
