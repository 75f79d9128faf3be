/*
 * Checks the per-node and per-pair feature builders: the fixed layout of a directional feature row
 * and picking columns from it, link features for a node pair, embedding rows with optional side
 * features, and one node2vec walk and transition step. Each case uses a few hand-chosen numbers so
 * every index can be traced back to its inputs.
 */
#include "neural/graph/features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "neural/graph/walk.hpp"

namespace ostrel::neural {
namespace {

TEST(DirectionalFeatures, ValuesByIndexAndRepeatedNames) {
  const std::vector<float> x{1.0f, 0.0f}, y{1.0f, 1.0f}, z{0.0f, 2.0f};
  // Strengths 3 and 1 with values 30 and 4 make every derived column a distinct number. The three
  // vectors give cosines 1/√2, 0 and 1/√2.
  DirectionalInputs in{3.0f, 1.0f, 30.0f, 4.0f, x, y, z};
  const auto v = directional_feature_row(in);
  const float s1 = 1.0f / (1.0f * std::sqrt(2.0f));
  // Indices 0 to 2 are the cosines of (x, y), (x, z) and (y, z). For (y, z) that is 2 / (√2·2).
  EXPECT_FLOAT_EQ(v[0], s1);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_FLOAT_EQ(v[2], s1);
  EXPECT_EQ(v[5], 0.5f);              // (3 - 1) / 4
  EXPECT_EQ(v[6], 10.0f - 4.0f);      // 30/3 - 4/1
  // Indices 7 and 8 are each strength's share of their sum: 3/4 and 1/4.
  EXPECT_EQ(v[7], 0.75f);
  EXPECT_EQ(v[8], 0.25f);
  EXPECT_EQ(v[11], 0.5f);
  // The first strength is repeated at five indices and the second at the five that follow them.
  for (std::size_t i : {3, 9, 12, 16, 18}) EXPECT_EQ(v[i], 3.0f) << i;
  for (std::size_t i : {4, 10, 13, 17, 19}) EXPECT_EQ(v[i], 1.0f) << i;
  EXPECT_EQ(v[14], v[0]);
  EXPECT_EQ(v[15], v[1]);
  EXPECT_EQ(v[20], v[6]);
  EXPECT_EQ(v[21], v[7]);
  EXPECT_EQ(v[22], v[5]);
  EXPECT_EQ(kDirectionalFeatureNames[0], "source_target_embedding");
  EXPECT_EQ(kDirectionalFeatureNames[22], "directional_price_pressure");
  // Columns are picked by index in request order, and a repeated index is kept.
  const std::size_t req[] = {22, 3, 3, 0};
  EXPECT_EQ(directional_row_features(in, req), (std::vector<float>{0.5f, 3.0f, 3.0f, v[0]}));
}

TEST(DirectionalFeatures, ZeroStrengthsAndZeroVectorsGiveZero) {
  const std::vector<float> zero{0.0f, 0.0f}, one{1.0f, 2.0f};
  // Both strengths are 0, one vector is all zeros and one is empty. Every ratio and cosine must
  // come out 0 rather than NaN.
  DirectionalInputs in{0.0f, 0.0f, 5.0f, 5.0f, one, zero, {}};
  const auto v = directional_feature_row(in);
  for (std::size_t i : {0, 1, 2, 5, 6, 7, 8, 11}) EXPECT_EQ(v[i], 0.0f) << i;
  // The zero drift must be +0, not −0.
  EXPECT_FALSE(std::signbit(v[6]));
  // Only one strength zero: the drift is still 0.
  DirectionalInputs half{2.0f, 0.0f, 5.0f, 0.0f, one, one, one};
  EXPECT_EQ(directional_feature_row(half)[6], 0.0f);
  // The vectors have different lengths. The dot product uses the common prefix (1·2), but each
  // norm covers the whole vector: √5 and 2.
  EXPECT_EQ(directional_cosine(one, std::vector<float>{2.0f}), 2.0f / (std::sqrt(5.0f) * 2.0f));
}

TEST(LinkPairFeatures, LayoutAndOutOfRangeIds) {
  const std::vector<std::vector<float>> e{{1.0f, -2.0f}, {3.0f, 4.0f}, {0.5f}};
  auto f = link_pair_features(e, 2, 0, 1);
  ASSERT_TRUE(f.has_value());
  // The layout is e[u], then e[v], then the elementwise |difference| (|1−3|=2, |−2−4|=6), then the
  // elementwise product (3, −8).
  EXPECT_EQ(*f, (std::vector<float>{1.0f, -2.0f, 3.0f, 4.0f, 2.0f, 6.0f, 3.0f, -8.0f}));
  auto shorter = link_pair_features(e, 2, 0, 2);
  ASSERT_TRUE(shorter.has_value());
  // Node 2's embedding has a single value, so the difference and product cover only one position:
  // |1 − 0.5| and 1·0.5.
  EXPECT_EQ(*shorter, (std::vector<float>{1.0f, -2.0f, 0.5f, 0.5f, 0.5f}));
  auto bad_u = link_pair_features(e, 2, 3, 1);
  ASSERT_FALSE(bad_u.has_value());
  EXPECT_EQ(bad_u.error(), NeuralError::invalid_argument("node id 3 exceeds graph size 3"));
  auto both = link_pair_features(e, 2, 3, 7);
  // When both ids are out of range, the error names u.
  EXPECT_EQ(both.error(), NeuralError::invalid_argument("node id 3 exceeds graph size 3"));
  auto bad_v = link_pair_features(e, 2, 0, 9);
  EXPECT_EQ(bad_v.error(), NeuralError::invalid_argument("node id 9 exceeds graph size 3"));
}

TEST(EmbeddingFeatureRow, SideFeaturesThenWidenedEmbedding) {
  const std::vector<float> flat{0.1f, 0.2f, 0.3f, 0.4f};
  const std::vector<std::vector<double>> side{{7.0}};
  // Row 0 has a side row, so 7.0 comes first, then flat[0..2] widened to double.
  EXPECT_EQ(embedding_feature_row(0, &side, flat, 2), (std::vector<double>{7.0, double(0.1f), double(0.2f)}));
  // Row 1 has no side row, and a null side pointer gives the same result. Both return only
  // flat[2..4].
  EXPECT_EQ(embedding_feature_row(1, &side, flat, 2), (std::vector<double>{double(0.3f), double(0.4f)}));
  EXPECT_EQ(embedding_feature_row(1, nullptr, flat, 2), (std::vector<double>{double(0.3f), double(0.4f)}));
}

TEST(Node2VecWalkRoutines, OneNodeWalksAndHalvingAtPTwo) {
  Node2VecGraph g;
  // Node 0 points to 1 (weight 2) and to 2 (weight 4). Node 2 has no out-neighbours.
  g.out_neighbors = {{{1, 2.0f}, {2, 4.0f}}, {{0, 1.0f}}, {}};
  g.neighbor_sets = {{1, 2}, {0}, {0}};
  // A node without neighbours gives a one-node walk whatever the length.
  auto w = node2vec_walk(3, g, WalkParams{10, 1.0f, 1.0f, 5}, 2);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, (std::vector<std::uint64_t>{2}));
  // A walk parameter of 1 gives a single node.
  auto one = node2vec_walk(3, g, WalkParams{1, 1.0f, 1.0f, 5}, 4);
  EXPECT_EQ(*one, (std::vector<std::uint64_t>{1}));
  std::vector<float> out;
  // Stepping from node 0 after node 1, with p = 2 and q = 3: neighbour 1 is the previous node, so
  // its weight is 2/p = 1. Node 2 is not in node 1's neighbour set, so its weight is 4/q.
  node2vec_transition_weights(g.out_neighbors[0], std::uint64_t{1}, g, 2.0f, 3.0f, out);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 4.0f * (1.0f / 3.0f)}));
}

}  // namespace
}  // namespace ostrel::neural
