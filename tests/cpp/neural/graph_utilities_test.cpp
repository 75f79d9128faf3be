/*
 * Tests the graph helpers: directional per-node feature tables built from directed edges and
 * embedding rows, validation of directed metapaths against a typed-edge schema, and the
 * materialisation of one pair node per distinct source–target pair. Each feature case goes through
 * a local wrapper that passes every argument on to compute_directional_features. Refusal cases
 * compare the exact error text. Where several inputs are wrong at once, the expected message shows
 * which check runs first.
 */
#include "neural/graph/utilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "neural/graph/features.hpp"

namespace ostrel::neural {
namespace {

using Rows = std::vector<std::vector<float>>;

// Wraps the optional weight and timestamp vectors in optional spans over the caller's storage,
// passes no backend name, and defaults the prefix to "graph" with every column requested.
NeuralResult<DirectionalFeatureTable> features(std::uint64_t n, const std::vector<Edge>& edges, const Rows& emb,
                                               std::optional<std::vector<float>> w = std::nullopt,
                                               std::optional<std::vector<double>> t = std::nullopt,
                                               std::string prefix = "graph",
                                               const std::vector<std::string>& requested = {}) {
  // The spans view w and t, which live until the call returns, so they never dangle.
  std::optional<std::span<const float>> ws;
  if (w) ws = *w;
  std::optional<std::span<const double>> ts;
  if (t) ts = *t;
  // A nullopt backend takes the default backend choice; only RefusalsInCheckOrder passes a name.
  return compute_directional_features(n, edges, emb, ws, ts, prefix, requested, std::nullopt);
}

TEST(DirectionalFeatureTable, NamesInTableOrderAndNeighbourMeans) {
  // 0 -> 1, 0 -> 2, 0 -> 2 (a repeat counts twice in the mean), 2 -> 1.
  const Rows emb{{1, 0}, {0, 1}, {1, 1}};
  // Edges are (source, target); node 0 has out-degree 3 and node 2 has in-degree 2 because the
  // repeated edge is counted twice.
  const auto t = features(3, {{0, 1}, {0, 2}, {0, 2}, {2, 1}}, emb);
  ASSERT_TRUE(t) << t.error().display();
  // With nothing requested, every column comes back in table order, each named prefix + "_" + base
  // name.
  ASSERT_EQ(t->names.size(), kDirectionalFeatureCount);
  for (std::size_t k = 0; k < kDirectionalFeatureCount; ++k)
    EXPECT_EQ(t->names[k], "graph_" + std::string(kDirectionalFeatureNames[k]));
  ASSERT_EQ(t->rows.size(), 3u);
  // Node 0: forward mean (1/3)(0,1) + (2/3)(1,1) = (2/3, 1); no in-edges.
  const std::vector<float> fwd0{1.0f / 3 * 0 + 2.0f / 3 * 1, 1.0f / 3 + 2.0f / 3};
  const std::vector<float> none;
  // Column 0 is the cosine between a node's embedding and the mean of its out-neighbours'
  // embeddings; column 1 uses the in-neighbours instead.
  EXPECT_FLOAT_EQ(t->rows[0][0], directional_cosine(emb[0], fwd0));
  // A node with no in-edges gets 0 rather than a cosine against an empty mean.
  EXPECT_EQ(t->rows[0][1], 0.0f);
  EXPECT_EQ(t->rows[0][3], 3.0f);   // out strength
  EXPECT_EQ(t->rows[0][4], 0.0f);   // in strength
  // Column 5 is (out − in) / (out + in): node 1 gives (0 − 2) / 2 = −1 and node 2 gives (1 − 2) /
  // 3.
  EXPECT_EQ(t->rows[0][5], 1.0f);   // (3 - 0) / 3
  // Node 1: no out-edges, in from 0 and 2 -> reverse mean (1, 0.5).
  EXPECT_EQ(t->rows[1][0], 0.0f);
  EXPECT_FLOAT_EQ(t->rows[1][1], directional_cosine(emb[1], std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(t->rows[1][5], -1.0f);
  // Node 2: out to 1, in from 0 twice.
  EXPECT_FLOAT_EQ(t->rows[2][0], directional_cosine(emb[2], emb[1]));
  // Both of node 2's in-edges come from node 0, so the reverse mean is emb[0] itself.
  EXPECT_FLOAT_EQ(t->rows[2][1], directional_cosine(emb[2], emb[0]));
  EXPECT_FLOAT_EQ(t->rows[2][5], (1.0f - 2.0f) / 3.0f);
}

TEST(DirectionalFeatureTable, GraphWithoutEdgesKeepsOneRowPerNode) {
  // With no edges, the table still has one row per node and every cosine, strength and ratio is 0
  // instead of being dropped or undefined.
  const auto t = features(2, {}, Rows{{1, 2}, {3, 4}});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->rows.size(), 2u);
  for (const auto& row : t->rows)
    for (const float v : row) EXPECT_EQ(v, 0.0f);
}

TEST(DirectionalFeatureTable, RequestedColumnsInRequestOrderWithRepeats) {
  const Rows emb{{1, 0}, {0, 1}};
  // Under the prefix "lane", only names with the "lane_" prefix match; "graph_flow_asymmetry" and
  // the bare "flow_asymmetry" are skipped without error.
  const auto t = features(2, {{0, 1}}, emb, std::nullopt, std::nullopt, "lane",
                          {"lane_flow_asymmetry", "graph_flow_asymmetry", "flow_asymmetry", "lane_source_target_embedding",
                           "lane_flow_asymmetry"});
  ASSERT_TRUE(t);
  // Columns follow the request, and a repeated name yields a repeated column.
  EXPECT_EQ(t->names, (std::vector<std::string>{"lane_flow_asymmetry", "lane_source_target_embedding",
                                                "lane_flow_asymmetry"}));
  EXPECT_EQ(t->rows[0], (std::vector<float>{1.0f, 0.0f, 1.0f}));
  // Once no requested name matches, the call is refused instead of returning an empty table.
  const auto none = features(2, {{0, 1}}, emb, std::nullopt, std::nullopt, "graph", {"flow_asymmetry"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "invalid argument: directional_features contains no recognized feature names");
}

TEST(DirectionalFeatureTable, RefusalsInCheckOrder) {
  const Rows good{{1, 0}, {0, 1}, {1, 1}};
  const std::vector<Edge> two{{0, 1}, {1, 2}};
  struct Case {
    const char* what;
    NeuralResult<DirectionalFeatureTable> got;
    const char* text;
  };
  const Case cases[] = {
      {"empty prefix first", features(3, {{0, 9}}, Rows{}, std::nullopt, std::nullopt, ""),
       "invalid argument: directional feature prefix must be non-empty"},
      {"row count", features(3, two, Rows{{1, 0}, {0, 1}}), "row count mismatch: expected 3, got 2"},
      {"no rows", features(0, {}, Rows{}), "invalid argument: embedding rows must be finite with a consistent positive width"},
      {"zero width", features(1, {}, Rows{{}}), "invalid argument: embedding rows must be finite with a consistent positive width"},
      {"ragged", features(2, {}, Rows{{1}, {1, 2}}),
       "invalid argument: embedding rows must be finite with a consistent positive width"},
      {"non-finite", features(1, {}, Rows{{NAN}}),
       "invalid argument: embedding rows must be finite with a consistent positive width"},
      {"weights", features(3, two, good, std::vector<float>{1.0f}),
       "invalid argument: edge_weights length must match edge count"},
      {"timestamps", features(3, two, good, std::nullopt, std::vector<double>{1.0}),
       "invalid argument: edge_timestamps length must match edge count"},
      {"endpoint", features(3, {{0, 3}}, good), "invalid argument: edge endpoint must be in [0, node_count)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().display(), c.text) << c.what;
  }
  const std::vector<std::string> none;
  // The backend name is checked as well; an unknown name is refused and the message lists the
  // accepted names.
  const auto bad_backend = compute_directional_features(3, two, good, std::nullopt, std::nullopt, "graph", none,
                                                        std::string_view("quantum"));
  ASSERT_FALSE(bad_backend);
  EXPECT_EQ(bad_backend.error().display(),
            "invalid argument: unknown compute backend quantum; expected auto, cpu, cuda, directml, rocm (or hip), "
            "metal, or webgpu");
}

TEST(DirectionalFeatureTable, TimestampsKeepSecondsAtUnixScale) {
  // Node 1 receives at t and sends at t + 100. As f32 Unix seconds the two
  // times would be 128 s apart or equal; centred first, the drift is exact.
  const double t = 1'700'000'000.0;
  // Node 1's only in-edge carries t and its only out-edge carries t + 100.
  const auto table = features(3, {{0, 1}, {1, 2}}, Rows{{1, 0}, {0, 1}, {1, 1}}, std::nullopt,
                              std::vector<double>{t, t + 100.0});
  ASSERT_TRUE(table);
  // Columns 6 and 20 both measure node 1's time gap between receiving and sending, so both must
  // come out as exactly 100.
  EXPECT_EQ(table->rows[1][6], 100.0f);   // directed_temporal_drift
  EXPECT_EQ(table->rows[1][20], 100.0f);  // directional_market_drift
  EXPECT_EQ(table->rows[0][6], 0.0f);     // no in-edges
}

TEST(DirectedMetapath, ShapeAndSchemaChecks) {
  // Two typed edges: stop –serves→ route and route –links→ stop.
  const std::vector<TypedEdgeText> schema{{"stop", "serves", "route"}, {"route", "links", "stop"}};
  struct Case {
    std::vector<std::string> steps;
    const char* text;  // nullptr: valid
  };
  const Case cases[] = {
      {{"stop", "serves", "route"}, nullptr},
      {{"stop", "serves", "route", "links", "stop"}, nullptr},
      {{"stop", "serves"}, "invalid argument: directed metapath must contain node, relation, node"},
      {{"stop", "serves", "route", "x"}, "invalid argument: directed metapath must alternate node/relation/node"},
      {{"stop", "", "route"}, "invalid argument: directed metapath steps must be non-empty"},
      {{"route", "serves", "stop"}, "invalid argument: metapath edge (\"route\", \"serves\", \"stop\") is not in schema"},
      {{"stop", "serves", "route", "serves", "stop"},
       "invalid argument: metapath edge (\"route\", \"serves\", \"stop\") is not in schema"},
      {{"Stop", "serves", "route"}, "invalid argument: metapath edge (\"Stop\", \"serves\", \"route\") is not in schema"},
      {{"a\"b", "r\\", "c"}, "invalid argument: metapath edge (\"a\\\"b\", \"r\\\\\", \"c\") is not in schema"},
  };
  for (const auto& c : cases) {
    const auto r = validate_directed_metapath(c.steps, schema);
    if (c.text == nullptr) {
      EXPECT_TRUE(r) << c.steps.size();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.text);
    }
  }
  // An empty schema refuses even a well-formed path.
  EXPECT_FALSE(validate_directed_metapath(std::vector<std::string>{"a", "b", "c"}, {}));
}

TEST(PairNodes, DerivedTriplesAndDistinctNodes) {
  const std::vector<LabelledEdge> in{{"A", "B", "flow"}, {"A", "B", "ship"}, {"B", "C", "flow"}};
  // The trailing true keeps the input edges ahead of the derived ones.
  const auto g = materialize_pair_nodes(in, "source_to_pair", "pair_to_target", "od_pair", true);
  ASSERT_TRUE(g);
  // A pair node is named prefix:source:target, with one per distinct (source, target) in
  // first-seen order; the relation label plays no part, so flow and ship on A→B share od_pair:A:B.
  EXPECT_EQ(g->pair_nodes, (std::vector<std::string>{"od_pair:A:B", "od_pair:B:C"}));
  // Derived edges come one pair per input edge, so the two A→B edges give two identical
  // source_to_pair/pair_to_target pairs.
  const std::vector<LabelledEdge> derived{
      {"A", "od_pair:A:B", "source_to_pair"}, {"od_pair:A:B", "B", "pair_to_target"},
      {"A", "od_pair:A:B", "source_to_pair"}, {"od_pair:A:B", "B", "pair_to_target"},
      {"B", "od_pair:B:C", "source_to_pair"}, {"od_pair:B:C", "C", "pair_to_target"}};
  std::vector<LabelledEdge> all = in;
  all.insert(all.end(), derived.begin(), derived.end());
  EXPECT_EQ(g->edges, all);
  // With false, only the 3 × 2 = 6 derived edges remain, under the given relation names and
  // prefix.
  const auto only = materialize_pair_nodes(in, "s", "t", "p", false);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->edges.size(), 6u);
  EXPECT_EQ(only->edges[0], (LabelledEdge{"A", "p:A:B", "s"}));
}

TEST(PairNodes, Refusals) {
  const std::vector<LabelledEdge> in{{"A", "B", "flow"}};
  const std::vector<LabelledEdge> colon_source{{"a:b", "c", "flow"}};
  const std::vector<LabelledEdge> colon_target{{"a", "b:c", "flow"}};
  struct Case {
    NeuralResult<PairNodeGraph> got;
    const char* text;
  };
  const Case cases[] = {
      {materialize_pair_nodes(in, "", "", "", true), "invalid argument: source_to_pair_relation must be non-empty"},
      {materialize_pair_nodes(in, "s", "", "", true), "invalid argument: pair_to_target_relation must be non-empty"},
      {materialize_pair_nodes(in, "s", "t", "", true), "invalid argument: pair_node_prefix must be non-empty"},
      {materialize_pair_nodes(colon_source, "s", "t", "p", true),
       "invalid argument: pair node sources and targets must not contain \":\""},
      {materialize_pair_nodes(colon_target, "s", "t", "p", true),
       "invalid argument: pair node sources and targets must not contain \":\""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.text;
    EXPECT_EQ(c.got.error().display(), c.text);
  }
}

}  // namespace
}  // namespace ostrel::neural
