// The whole-graph functions: directional features on a hand-worked graph,
// their checks in order, the metapath check and the pair-node rewrite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "neural/graph/graph_functions.hpp"
#include "neural_test_util.hpp"

namespace ostrel::neural {
namespace {

// 0 -> 1 (w 2, t 1), 0 -> 2 (w 1, t 3), 2 -> 1 (w 4, t 0.5); node 3 alone.
struct SmallGraph {
  // There are four nodes, but node 3 appears in no edge.
  std::vector<DirectedEdge> edges{{0, 1}, {0, 2}, {2, 1}};
  // Node i's embedding is at row i. Node 2's [1, 1] makes its cosines to both axis vectors 1/√2.
  std::vector<std::vector<float>> embeddings{{1, 0}, {0, 1}, {1, 1}, {2, 0}};
  // The weights line up with edges by position.
  std::vector<float> weights{2, 1, 4};
  // Each edge's weight times its timestamp feeds the drift columns.
  std::vector<float> timestamps{1, 3, 0.5f};
};

// Node count 4 matches the embedding rows. With no names requested, all 23 columns are returned in
// fixed order, each carrying the prefix.
NeuralResult<DirectionalFeatureTable> run(const SmallGraph& g, std::vector<std::string> requested = {},
                                          std::string_view prefix = "graph") {
  return compute_directional_features(4, g.edges, g.embeddings, std::span<const float>(g.weights),
                                      std::span<const float>(g.timestamps), prefix, requested, "cpu");
}

std::string message_of(const NeuralError& e) { return e.display(); }

TEST(DirectionalFeatures, HandWorkedValuesPerNode) {
  const SmallGraph g;
  auto t = run(g);
  ASSERT_TRUE(t) << t.error().display();
  // Each of the 23 column names is the prefix and an underscore before the base name.
  ASSERT_EQ(t->names.size(), 23u);
  EXPECT_EQ(t->names.front(), "graph_source_target_embedding");
  EXPECT_EQ(t->names.back(), "graph_directional_price_pressure");
  ASSERT_EQ(t->rows.rows(), 4u);

  // Node 2: forward mean e1 = [0, 1], reverse mean e0 = [1, 0]; A 4, B 1,
  // C 4 * 0.5, D 1 * 3.
  const float s = 1.0f / std::sqrt(2.0f);
  // For node 2, outbound strength A is 4 from 2 → 1 and inbound strength B is 1 from 0 → 2. The
  // ratio is (4 − 1) / (4 + 1) = 0.6. The drift is C/A − D/B = 2/4 − 3/1 = −2.5.
  const float a = 4, b = 1, ratio = 0.6f, drift = 2.0f / 4.0f - 3.0f / 1.0f;
  // Index 2 is the cosine between the forward mean [0, 1] and the reverse mean [1, 0], so it is 0.
  // Indices 7 and 8 are the shares 4/5 and 1/5.
  const std::vector<float> node2{s, s, 0, a, b, ratio, drift, 0.8f, 0.2f, a, b, 0.6f,
                                 a, b, s, s, a, b, a, b, drift, 0.8f, ratio};
  for (std::size_t k = 0; k < 23; ++k) EXPECT_NEAR(t->rows[2][k], node2[k], 1e-6) << k;

  // Node 0 has no incoming edges: reverse similarity 0, inbound 0, drift 0.
  // Forward mean of e1 and e2 is [0.5, 1].
  EXPECT_NEAR(t->rows[0][0], 0.5f / std::sqrt(1.25f), 1e-6);
  EXPECT_EQ(t->rows[0][1], 0.0f);
  // Node 0's outbound strength is 2 + 1, so its ratio is (3 − 0) / 3 = 1.
  EXPECT_EQ(t->rows[0][3], 3.0f);
  EXPECT_EQ(t->rows[0][4], 0.0f);
  EXPECT_EQ(t->rows[0][5], 1.0f);
  EXPECT_EQ(t->rows[0][6], 0.0f);
  // Node 1 has no outgoing edges: forward similarity 0; reverse mean [1, 0.5].
  EXPECT_EQ(t->rows[1][0], 0.0f);
  EXPECT_NEAR(t->rows[1][1], 0.5f / std::sqrt(1.25f), 1e-6);
  // Node 1 only receives edges, with weight 2 + 4. Its ratio is (0 − 6) / 6 = −1.
  EXPECT_EQ(t->rows[1][5], -1.0f);
  // Node 3 has no edges at all.
  for (float v : t->rows[3]) EXPECT_EQ(v, 0.0f);
}

TEST(DirectionalFeatures, DefaultsAndUncheckedWeights) {
  SmallGraph g;
  // Without weights and timestamps every edge weighs 1 at time 0.
  auto plain = compute_directional_features(4, g.edges, g.embeddings, std::nullopt, std::nullopt, "graph", {},
                                            std::nullopt);
  ASSERT_TRUE(plain) << plain.error().display();
  // Each edge counts 1, so node 0's two out-edges give 2. Node 1's two in-edges give 2 on the
  // inbound side.
  EXPECT_EQ(plain->rows[0][3], 2.0f);
  EXPECT_EQ(plain->rows[1][4], 2.0f);
  // Every timestamp is 0, so C and D are 0 and so is the drift.
  EXPECT_EQ(plain->rows[2][6], 0.0f);
  // Negative and NaN weights reach the strengths as given.
  g.weights = {-1.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
  auto odd = run(g);
  ASSERT_TRUE(odd) << odd.error().display();
  // NaN is the only float that compares unequal to itself. Node 0 sums −1 and NaN on its
  // out-edges.
  EXPECT_EQ(odd->rows[0][3] != odd->rows[0][3], true);  // -1 + NaN
  // Node 1 receives −1 from 0 → 1 and 1 from 2 → 1, which sum to 0.
  EXPECT_EQ(odd->rows[1][4], 0.0f);                     // -1 + 1
}

TEST(DirectionalFeatures, RequestedColumns) {
  const SmallGraph g;
  // An unknown name is skipped, and a repeated valid name gives a repeated column in request
  // order.
  auto two = run(g, {"graph_flow_asymmetry", "not_a_column", "graph_flow_asymmetry"});
  ASSERT_TRUE(two) << two.error().display();
  EXPECT_EQ(two->names, (std::vector<std::string>{"graph_flow_asymmetry", "graph_flow_asymmetry"}));
  // Node 2's flow asymmetry is the 0.6 worked out above, once per requested copy.
  EXPECT_EQ(testing::rows_of(two->rows)[2], (std::vector<float>{0.6f, 0.6f}));
  auto prefixed = run(g, {"od_origin_outbound_strength"}, "od");
  ASSERT_TRUE(prefixed);
  // Node 0's outbound strength is 2 + 1. The prefix in the name must match the prefix argument.
  EXPECT_EQ(testing::rows_of(prefixed->rows)[0], std::vector<float>{3.0f});
  // A name without the prefix matches no column. When nothing matches, the call fails instead of
  // returning an empty table.
  auto bare = run(g, {"flow_asymmetry"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(message_of(bare.error()), "invalid argument: directional_features contains no recognized feature names");
}

TEST(DirectionalFeatures, ChecksInOrder) {
  const SmallGraph g;
  const std::vector<float> short_list{1.0f};
  // Only node 1's second value is NaN, so the width stays consistent and only the finiteness check
  // can fail.
  const std::vector<std::vector<float>> nan_rows{{1, 0}, {0, std::numeric_limits<float>::quiet_NaN()}, {1, 1}, {2, 0}};
  const std::vector<std::vector<float>> ragged{{1, 0}, {0}, {1, 1}, {2, 0}};
  const std::vector<DirectedEdge> out_of_range{{0, 4}};
  struct Case {
    const char* what;
    NeuralResult<DirectionalFeatureTable> result;
    std::string expected;
  };
  const std::vector<std::vector<float>> none;
  // Each call breaks one input and leaves the rest valid, so each message names the check that
  // caught it. The zero-node case fails on the empty embeddings, not on a count mismatch, since 0
  // equals 0.
  Case cases[] = {
      {"empty prefix", compute_directional_features(4, g.edges, g.embeddings, {}, {}, "", {}, "cpu"),
       "invalid argument: directional feature prefix must be non-empty"},
      {"row count", compute_directional_features(5, g.edges, g.embeddings, {}, {}, "graph", {}, "cpu"),
       "row count mismatch: expected 5, got 4"},
      {"no nodes", compute_directional_features(0, {}, none, {}, {}, "graph", {}, "cpu"),
       "invalid argument: embedding rows must be finite with a consistent positive width"},
      {"ragged", compute_directional_features(4, g.edges, ragged, {}, {}, "graph", {}, "cpu"),
       "invalid argument: embedding rows must be finite with a consistent positive width"},
      {"nan", compute_directional_features(4, g.edges, nan_rows, {}, {}, "graph", {}, "cpu"),
       "invalid argument: embedding rows must be finite with a consistent positive width"},
      {"weights", compute_directional_features(4, g.edges, g.embeddings, short_list, {}, "graph", {}, "cpu"),
       "invalid argument: edge_weights length must match edge count"},
      {"timestamps", compute_directional_features(4, g.edges, g.embeddings, {}, short_list, "graph", {}, "cpu"),
       "invalid argument: edge_timestamps length must match edge count"},
      {"endpoint", compute_directional_features(4, out_of_range, g.embeddings, {}, {}, "graph", {}, "cpu"),
       "invalid argument: edge endpoint must be in [0, node_count)"},
      {"backend", compute_directional_features(4, g.edges, g.embeddings, {}, {}, "graph", {}, "no-such-backend"),
       ""},
  };
  // An empty expected message marks the unknown backend. That case checks only the error kind and
  // that the message contains the backend name.
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    if (c.expected.empty()) {
      // The compute service's own refusal, passed on as InvalidArgument.
      EXPECT_EQ(c.result.error().kind, NeuralError::Kind::InvalidArgument) << c.what;
      EXPECT_NE(c.result.error().message.find("no-such-backend"), std::string::npos) << c.result.error().display();
    } else {
      EXPECT_EQ(message_of(c.result.error()), c.expected) << c.what;
    }
  }
}

TEST(DirectionalFeatures, SmallDiffusionStaysOnTheCpu) {
  // Results depend on the backend name, the count and the width. In both non-CPU pairs the first
  // value kept off the CPU has count times width equal to 16384.
  EXPECT_TRUE(directional_diffusion_stays_on_cpu("webgpu", 16383, 1));
  EXPECT_FALSE(directional_diffusion_stays_on_cpu("webgpu", 16384, 1));
  EXPECT_TRUE(directional_diffusion_stays_on_cpu("metal", 511, 32));
  EXPECT_FALSE(directional_diffusion_stays_on_cpu("metal", 512, 32));
  // The product of these two counts overflows 64 bits, and the call still answers false rather
  // than wrapping to a small product.
  EXPECT_FALSE(directional_diffusion_stays_on_cpu("webgpu", std::uint64_t{1} << 40, std::uint64_t{1} << 40));
  EXPECT_FALSE(directional_diffusion_stays_on_cpu("cpu", 1, 1));  // already there
}

TEST(MeanNeighborCsr, KeepsEdgeOrderAndRepeats) {
  // Node 1 appears as a source three times, twice with the same target, so the repeats and their
  // order are visible.
  const std::vector<DirectedEdge> edges{{1, 2}, {0, 2}, {1, 0}, {1, 2}};
  auto forward = build_mean_neighbor_csr(3, edges, false);
  ASSERT_TRUE(forward);
  // The forward rows are grouped by source: node 0 has one entry, node 1 three and node 2 none.
  // Entries stay in edge order and repeats are kept.
  EXPECT_EQ(forward->indptr, (std::vector<std::uint32_t>{0, 1, 4, 4}));
  EXPECT_EQ(forward->indices, (std::vector<std::uint32_t>{2, 2, 0, 2}));
  // Each row's weights are 1 / that row's entry count, so the neighbours' mean comes out of a
  // weighted sum.
  EXPECT_EQ(forward->weights, (std::vector<float>{1.0f, 1.0f / 3, 1.0f / 3, 1.0f / 3}));
  auto reverse = build_mean_neighbor_csr(3, edges, true);
  ASSERT_TRUE(reverse);
  // The reverse rows are grouped by target: node 0 gets 1 from (1, 0), and node 2 gets 1, 0, 1
  // from its three in-edges in edge order.
  EXPECT_EQ(reverse->indptr, (std::vector<std::uint32_t>{0, 1, 1, 4}));
  EXPECT_EQ(reverse->indices, (std::vector<std::uint32_t>{1, 1, 0, 1}));
}

TEST(DirectedMetapath, ShapeThenSchema) {
  const std::vector<TypedEdgeSchema> schema{{"user", "buys", "item"}, {"item", "made_by", "brand"}};
  using Steps = std::vector<std::string>;
  struct Case {
    Steps steps;
    std::string expected;  // empty: accepted
  };
  // A path must have an odd length of at least 3, and its steps must be non-empty. Each
  // node-relation-node triple in turn must be in the schema. The shape checks run before the
  // schema lookup.
  const Case cases[] = {
      {{"user", "buys", "item"}, ""},
      {{"user", "buys", "item", "made_by", "brand"}, ""},
      {{"user", "buys"}, "directed metapath must contain node, relation, node"},
      {{"user", "buys", "item", "made_by"}, "directed metapath must alternate node/relation/node"},
      {{"user", "", "item"}, "directed metapath steps must be non-empty"},
      {{"user", "buys", "item", "sold_by", "brand"},
       "metapath edge (\"item\", \"sold_by\", \"brand\") is not in schema"},
      {{"us\"er", "buys", "item"}, "metapath edge (\"us\\\"er\", \"buys\", \"item\") is not in schema"},
  };
  for (const auto& c : cases) {
    auto r = validate_directed_metapath(c.steps, schema);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.expected;
      EXPECT_EQ(r.error().display(), "invalid argument: " + c.expected);
    }
  }
}

TEST(PairNodes, RewritesThroughOnePairNodePerSourceTarget) {
  const std::vector<LabelledEdge> edges{{"a", "b", "road"}, {"a", "b", "rail"}};
  // The final true keeps the original edges, ahead of the new ones.
  auto r = materialize_pair_nodes(edges, kDefaultSourceToPairRelation, kDefaultPairToTargetRelation,
                                  kDefaultPairNodePrefix, true);
  ASSERT_TRUE(r) << r.error().display();
  // Both edges run a → b, so they share the single pair node named prefix:source:target.
  EXPECT_EQ(r->pair_nodes, std::vector<std::string>{"od_pair:a:b"});
  // Each input edge adds its own source-to-pair and pair-to-target edges, so the repeated pair
  // gives the two new edges twice.
  const std::vector<LabelledEdge> expected{{"a", "b", "road"},
                                           {"a", "b", "rail"},
                                           {"a", "od_pair:a:b", "source_to_pair"},
                                           {"od_pair:a:b", "b", "pair_to_target"},
                                           {"a", "od_pair:a:b", "source_to_pair"},
                                           {"od_pair:a:b", "b", "pair_to_target"}};
  EXPECT_EQ(r->edges, expected);

  // With false, the originals are dropped, leaving two new edges per input edge.
  auto only_new = materialize_pair_nodes(edges, "in", "out", "p", false);
  ASSERT_TRUE(only_new);
  EXPECT_EQ(only_new->edges.size(), 4u);
  EXPECT_EQ(only_new->edges[0], (LabelledEdge{"a", "p:a:b", "in"}));
}

TEST(PairNodes, Refusals) {
  const std::vector<LabelledEdge> edges{{"a", "b", "r"}};
  // Empty arguments are checked in order: source relation, then target relation, then prefix. Each
  // call leaves only the next empty one.
  EXPECT_EQ(materialize_pair_nodes(edges, "", "", "", true).error().display(),
            "invalid argument: source_to_pair_relation must be non-empty");
  EXPECT_EQ(materialize_pair_nodes(edges, "s", "", "", true).error().display(),
            "invalid argument: pair_to_target_relation must be non-empty");
  EXPECT_EQ(materialize_pair_nodes(edges, "s", "t", "", true).error().display(),
            "invalid argument: pair_node_prefix must be non-empty");
  // ("x:y", "z") and ("x", "y:z") would both be named p:x:y:z.
  const std::vector<LabelledEdge> colliding{{"x:y", "z", "r"}, {"x", "y:z", "r"}};
  // The name collision is found before any output is returned, and the message quotes both pairs.
  auto r = materialize_pair_nodes(colliding, "s", "t", "p", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NeuralError::Kind::InvalidArgument);
  EXPECT_EQ(r.error().message, R"(pair nodes of "x:y" -> "z" and "x" -> "y:z" would share the name "p:x:y:z")");
  // Ids with ':' alone, and a pair repeated, name one node each.
  const std::vector<LabelledEdge> namespaced{{"port:HAM", "port:RTM", "ship"}, {"port:HAM", "port:RTM", "rail"}};
  // Pairs whose joined names differ are accepted even when the ids contain ':'.
  auto ok = materialize_pair_nodes(namespaced, "s", "t", "p", false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pair_nodes, std::vector<std::string>{"p:port:HAM:port:RTM"});
  EXPECT_EQ(ok->edges.size(), 4u);
}

}  // namespace
}  // namespace ostrel::neural
