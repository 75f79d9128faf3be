// Lane relationships: candidate groups, kinds and scores, expert priors,
// ranking and cut, periodic weights, and the residual correlation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/pool.hpp"
#include "graph_st/market/relationships.hpp"

namespace ostrel::graph_st {
namespace {

using K = MarketRelationshipKind;

// Lanes: 0 A->B, 1 B->A (reverse), 2 A->C (shares origin with 0), 3 D->E
// (shares nothing, same coordinates as 0). Four steps, all observed.
MarketPanelFrame lanes_frame() {
  MarketPanelFrame f;
  f.lane_ids = {"lane2", "lane10", "lane3", "lane4"};
  f.origin_ids = {"A", "B", "A", "D"};
  f.destination_ids = {"B", "A", "C", "E"};
  f.coordinates = {{{0, 0, 1, 0}}, {{1, 0, 0, 0}}, {{0, 0, 9, 0}}, {{0, 0, 1, 0}}};
  f.timestamps = {0, 1, 2, 3};
  return f;
}

const LaneRows kFlatRows(4, std::vector<double>(4, 0.0));
const LaneMasks kAll(4, std::vector<bool>(4, true));

TEST(MarketRelationships, KindsScoresAndRanking) {
  const auto f = lanes_frame();
  auto rels = learn_lane_relationships(f, kFlatRows, kAll, 0.1, 8, nullptr);
  ASSERT_TRUE(rels.has_value()) << rels.error().display();
  ASSERT_EQ(rels->size(), 4u);
  // Lane 0: reverse lane 1 (0.45 + geographic 0.2 / (1 + 1)) and lane 2
  // (shared origin 0.35; d = sqrt(0.5 * 64) = 5.66, not geographic).
  const auto& r0 = (*rels)[0];
  ASSERT_EQ(r0.size(), 2u);
  EXPECT_EQ(r0[0].target_lane_id, "lane10");
  EXPECT_EQ(r0[0].kinds, (std::vector<K>{K::reverse_lane, K::geographic}));
  const double s1 = 0.45 + 0.2 / 2.0, s2 = 0.35;
  EXPECT_EQ(r0[0].weight, s1 / (s1 + s2));
  EXPECT_EQ(r0[1].target_lane_id, "lane3");
  EXPECT_EQ(r0[1].kinds, (std::vector<K>{K::shared_origin}));
  // Flat residuals: correlation 0, so every periodic weight is 0.5.
  EXPECT_EQ(r0[0].periodic_weights, std::vector<double>(7, 0.5));
  // Lane 3 shares nothing: never related despite equal coordinates.
  EXPECT_TRUE((*rels)[3].empty());

  // Equal scores rank by id bytes: "lane10" before "lane2".
  auto g = lanes_frame();
  g.origin_ids = {"X", "X", "X", "Y"};
  g.destination_ids = {"P", "Q", "R", "S"};
  g.coordinates = {{{0, 0, 0, 0}}, {{50, 0, 0, 0}}, {{50, 0, 0, 0}}, {{0, 0, 0, 0}}};
  auto eq = learn_lane_relationships(g, kFlatRows, kAll, 0.1, 8, nullptr);
  ASSERT_TRUE(eq.has_value());
  ASSERT_EQ((*eq)[2].size(), 2u);
  EXPECT_EQ((*eq)[2][0].target_lane_id, "lane10");  // shared origin + geographic
  EXPECT_EQ((*eq)[0][0].target_lane_id, "lane10");  // tie at 0.35: lane10 < lane3
  EXPECT_EQ((*eq)[0][1].target_lane_id, "lane3");

  auto one = learn_lane_relationships(f, kFlatRows, kAll, 0.1, 1, nullptr);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ((*one)[0].size(), 1u);
  EXPECT_EQ((*one)[0][0].weight, 1.0);
}

TEST(MarketRelationships, PriorsForbidAddAndReplace) {
  auto f = lanes_frame();
  f.expert_priors = {{"v", "lane2", "lane3", true, 5.0},
                     {"v", "lane2", "lane3", false, 0.0},  // the later prior counts
                     {"v", "lane2", "lane4", true, 0.0}};
  auto rels = learn_lane_relationships(f, kFlatRows, kAll, 0.1, 8, nullptr);
  ASSERT_TRUE(rels.has_value());
  const auto& r0 = (*rels)[0];
  ASSERT_EQ(r0.size(), 2u);
  EXPECT_EQ(r0[0].target_lane_id, "lane10");
  EXPECT_EQ(r0[1].target_lane_id, "lane4");
  EXPECT_EQ(r0[1].kinds, (std::vector<K>{K::geographic, K::expert}));
  f.expert_priors = {{"v", "nope", "lane3", true, 1.0}, {"v", "lane2", "nope", true, 1.0}};
  EXPECT_EQ(learn_lane_relationships(f, kFlatRows, kAll, 0.1, 8, nullptr).error().message, "unknown expert source");
  f.expert_priors.erase(f.expert_priors.begin());
  EXPECT_EQ(learn_lane_relationships(f, kFlatRows, kAll, 0.1, 8, nullptr).error().message, "unknown expert target");
}

TEST(MarketRelationships, CorrelationPeriodicWeightsAndEmbeddings) {
  // Lanes 0 and 2 share origin A and move together; 14 daily steps.
  auto f = lanes_frame();
  f.timestamps.clear();
  LaneRows r;
  for (int t = 0; t < 14; ++t) {
    f.timestamps.push_back(t);
    const double x = std::sin(t * 1.3);
    r.push_back({x, 0.0, 2.0 * x + 0.1, 0.0});
  }
  const LaneMasks all(14, std::vector<bool>(4, true));
  const double rho = residual_correlation(r, all, 0, 2);
  EXPECT_NEAR(rho, 1.0, 1e-12);
  EXPECT_EQ(residual_correlation(r, all, 0, 2), residual_correlation(r, all, 2, 0));
  EXPECT_EQ(residual_correlation({r[0], r[1]}, {all[0], all[1]}, 0, 2), 0.0);

  const LaneEmbeddings emb{{1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 0.0f}};
  auto rels = learn_lane_relationships(f, r, all, 0.1, 8, &emb);
  ASSERT_TRUE(rels.has_value());
  const auto& to2 = (*rels)[0].front();  // 0.35 + 0.5 rho + 0.2 cos above the reverse lane
  ASSERT_EQ(to2.target_lane_id, "lane3");
  EXPECT_EQ(to2.kinds, (std::vector<K>{K::shared_origin, K::residual_correlation, K::neural_kernel}));
  // Two steps per weekday slot: every weight is 0.5 * o + 0.5, within [0.25, 1].
  for (double w : to2.periodic_weights) EXPECT_EQ(w, 0.5 * std::max(0.0, rho) + 0.5);

  // The same lists on one thread and on all threads.
  std::vector<std::vector<MarketRelationship>> single;
  common::ThreadPool one(1);
  one.run([&] { single = *learn_lane_relationships(f, r, all, 0.1, 8, &emb); });
  ASSERT_EQ(single.size(), rels->size());
  for (std::size_t l = 0; l < single.size(); ++l) {
    ASSERT_EQ(single[l].size(), (*rels)[l].size());
    for (std::size_t k = 0; k < single[l].size(); ++k) {
      EXPECT_EQ(single[l][k].weight, (*rels)[l][k].weight);
      EXPECT_EQ(single[l][k].periodic_weights, (*rels)[l][k].periodic_weights);
    }
  }
}

}  // namespace
}  // namespace ostrel::graph_st
