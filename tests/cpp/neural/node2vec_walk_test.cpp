/*
 * Tests the alias sampler and the node2vec walk that builds one alias table per step.
 * build_alias_table turns weights into per-column probability and alias arrays, sample_alias_table
 * draws from them, node2vec_transition_weights applies the p and q bias relative to the previous
 * node, and node2vec_walk combines these with a seed and a walk index. graph_of builds the
 * directed, weighted out-neighbour lists and the undirected, sorted neighbour sets that the bias
 * rule consults.
 */
#include "neural/graph/walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel::neural {
namespace {

TEST(AliasTable, RefusesBadWeights) {
  const float inf = std::numeric_limits<float>::infinity();
  // The cases cover no weights, NaN, infinity, a negative subnormal, a zero total made of +0 and
  // -0, and two finite weights whose sum 6e38 exceeds the float range.
  const std::pair<std::vector<float>, std::string> cases[] = {
      {{}, "alias sampler requires at least one weight"},
      {{1.0f, std::nanf("")}, "alias sampler weights must be finite and non-negative"},
      {{inf}, "alias sampler weights must be finite and non-negative"},
      {{-1e-45f, 1.0f}, "alias sampler weights must be finite and non-negative"},
      {{0.0f, -0.0f}, "alias sampler weights must have positive total mass"},
      {{3e38f, 3e38f}, "alias sampler weights must have a finite total mass"},
  };
  for (const auto& [w, message] : cases) {
    auto t = build_alias_table(w);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), NeuralError::invalid_argument(message));
  }
}

TEST(AliasTable, VoseConstructionKeepsEveryOutcomeMass) {
  auto small = build_alias_table(std::vector<float>{1.0f, 3.0f});
  ASSERT_TRUE(small.has_value());
  // For {1, 3} the mean is 2, so column 0 keeps 1 / 2 = 0.5 and hands the rest to outcome 1, while
  // column 1 is full with probability 1.
  EXPECT_EQ(small->probability, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(small->alias, (std::vector<std::uint32_t>{1, 1}));

  const std::vector<float> w{0.5f, -0.0f, 3.0f, 1.0f, 2.5f, 0.25f, 7.0f};
  auto t = build_alias_table(w);
  ASSERT_TRUE(t.has_value());
  float total = 0.0f;
  for (float x : w) total += x;
  std::vector<double> mass(w.size(), 0.0);
  for (std::size_t j = 0; j < w.size(); ++j) {
    mass[j] += t->probability[j];
    // Each column j gives probability[j] to outcome j and the remainder to its alias; summed over
    // columns and divided by the column count, this must give each outcome's share of the total
    // weight.
    mass[t->alias[j]] += 1.0 - t->probability[j];
  }
  for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(mass[i] / w.size(), w[i] / total, 1e-6) << i;

  // Sampling uses two draws per outcome and follows the masses.
  common::SplitMix64 rng(5);
  std::vector<int> counts(w.size(), 0);
  const int draws = 200000;
  for (int i = 0; i < draws; ++i) ++counts[sample_alias_table(*t, rng)];
  // The -0 weight must never be drawn in 200000 samples.
  EXPECT_EQ(counts[1], 0);
  for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(counts[i] / double(draws), w[i] / total, 0.005) << i;
}

Node2VecGraph graph_of(std::size_t n, const std::vector<std::tuple<std::uint64_t, std::uint64_t, float>>& edges) {
  Node2VecGraph g;
  g.out_neighbors.resize(n);
  g.neighbor_sets.resize(n);
  for (const auto& [u, v, w] : edges) {
    g.out_neighbors[u].emplace_back(v, w);
    // Neighbour sets hold both directions of each edge; the transition rule checks them to see
    // whether a candidate is adjacent to the previous node.
    g.neighbor_sets[u].push_back(v);
    g.neighbor_sets[v].push_back(u);
  }
  for (auto& s : g.neighbor_sets) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
  }
  return g;
}

TEST(Node2VecWalk, TransitionWeightsReturnAdjacentAndOutward) {
  // 0 -> 1; 1 -> {0, 2, 3}; 0 - 2 adjacent, 3 far from 0.
  auto g = graph_of(4, {{0, 1, 1.0f}, {1, 0, 2.0f}, {1, 2, 1.0f}, {1, 3, 4.0f}, {2, 0, 1.0f}});
  std::vector<float> out;
  // Without a previous node the weights are the raw edge weights, in out_neighbors[1] order: to 0,
  // 2 and 3.
  node2vec_transition_weights(g.out_neighbors[1], std::nullopt, g, 0.5f, 4.0f, out);
  EXPECT_EQ(out, (std::vector<float>{2.0f, 1.0f, 4.0f}));
  node2vec_transition_weights(g.out_neighbors[1], 0, g, 0.5f, 4.0f, out);
  // With previous node 0, p = 0.5, q = 4: back to 0 gives 2 / 0.5 = 4, node 2 is adjacent to 0 and
  // keeps 1, node 3 moves outward and gives 4 / 4 = 1.
  EXPECT_EQ(out, (std::vector<float>{4.0f, 1.0f, 1.0f}));
}

TEST(Node2VecWalk, StopsAtSinksAndIsReproducible) {
  auto path = graph_of(3, {{0, 1, 1.0f}, {1, 2, 1.0f}});
  const WalkParams params{10, 1.0f, 1.0f, 42};
  // The walk stops at the sink 2 even though length 10 allows more steps.
  EXPECT_EQ(*node2vec_walk(3, path, params, 0), (std::vector<std::uint64_t>{0, 1, 2}));
  // Walk index 5 on 3 nodes starts at node 5 mod 3 = 2, a sink, so the walk is just [2].
  EXPECT_EQ(*node2vec_walk(3, path, params, 5), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(*node2vec_walk(3, path, WalkParams{1, 1.0f, 1.0f, 42}, 0), (std::vector<std::uint64_t>{0}));
  auto ring = graph_of(5, {{0, 1, 1.0f}, {1, 2, 1.0f}, {2, 3, 1.0f}, {3, 4, 1.0f}, {4, 0, 1.0f},
                           {0, 4, 1.0f}, {4, 3, 1.0f}, {3, 2, 1.0f}, {2, 1, 1.0f}, {1, 0, 1.0f}});
  auto a = *node2vec_walk(5, ring, WalkParams{16, 0.5f, 2.0f, 9}, 7);
  EXPECT_EQ(a.size(), 16u);
  // Walk index 7 on 5 nodes starts at 7 mod 5 = 2; the two-way ring has no sinks, so all 16 steps
  // are taken.
  EXPECT_EQ(a[0], 2u);
  EXPECT_EQ(a, *node2vec_walk(5, ring, WalkParams{16, 0.5f, 2.0f, 9}, 7));
  // Changing only the seed changes the walk.
  EXPECT_NE(a, *node2vec_walk(5, ring, WalkParams{16, 0.5f, 2.0f, 10}, 7));
}

TEST(Node2VecWalk, SecondStepFollowsTheBiasedProbabilities) {
  // From 0 the walk must go to 1; from 1 it returns to 0 (weight 1/p = 2),
  // goes to 2 (adjacent to 0: 1) or 3 (outward: 1/q = 0.5).
  auto g = graph_of(4, {{0, 1, 1.0f}, {1, 0, 1.0f}, {1, 2, 1.0f}, {1, 3, 1.0f}, {0, 2, 1.0f}});
  const WalkParams params{3, 0.5f, 2.0f, 77};
  std::vector<int> counts(4, 0);
  const int walks = 100000;
  for (int i = 0; i < walks; ++i) {
    // Walk indices that start at node 0 and first step to 1 are kept.
    auto w = *node2vec_walk(4, g, params, static_cast<std::uint64_t>(i) * 4);
    if (w[1] != 1) continue;
    ++counts[w[2]];
  }
  // Only walks that reached node 1 are counted; node 1 never follows itself, so its expected share
  // is 0.
  const double kept = counts[0] + counts[2] + counts[3];
  // Shares out of 2 + 1 + 0.5 = 3.5 for nodes 0, 2 and 3.
  const double expected[] = {2.0 / 3.5, 0.0, 1.0 / 3.5, 0.5 / 3.5};
  double chi2 = 0.0;
  for (int k : {0, 2, 3}) chi2 += std::pow(counts[k] - kept * expected[k], 2) / (kept * expected[k]);
  EXPECT_LT(chi2, 13.8);  // p > 0.001 with two degrees of freedom
}

TEST(Node2VecWalk, OverflowingTransitionWeightIsAnError) {
  auto g = graph_of(3, {{0, 1, 1.0f}, {1, 2, 3e38f}, {1, 0, 1.0f}});
  // The step 1 -> 2 moves away from 0, so 3e38 / 1e-3 overflows to infinity and the walk returns
  // the alias table's error.
  auto w = node2vec_walk(3, g, WalkParams{3, 1.0f, 1e-3f, 1}, 0);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), NeuralError::invalid_argument("alias sampler weights must be finite and non-negative"));
}

}  // namespace
}  // namespace ostrel::neural
