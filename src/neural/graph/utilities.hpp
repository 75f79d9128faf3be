// Graph utilities the graph models are prepared with: the directional
// feature table of a directed, weighted, timed graph (per node, how its
// embedding relates to the means of its out- and in-neighbours, and how its
// outbound and inbound flow compare), the check of a node/relation/node
// path against declared edge types, and the rewrite of labelled
// source-target edges through one pair node per origin-destination pair.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/error.hpp"
#include "neural/graph/sage.hpp"

namespace ostrel::neural {

struct DirectionalFeatureTable {
  std::vector<std::vector<float>> rows;  // one per node, in node order
  std::vector<std::string> names;        // one per column
};

// Below this many edge-width products the diffusion runs on the CPU
// whatever backend was selected.
inline constexpr std::uint64_t kDirectionalDeviceMinimumWork = 16384;

// Checks in order: "directional feature prefix must be non-empty", the row
// count (InvalidRowCount node_count / rows), "embedding rows must be finite
// with a consistent positive width", "edge_weights length must match edge
// count", "edge_timestamps length must match edge count", "edge endpoint
// must be in [0, node_count)", the csr_diffusion selection for `backend`
// (automatic when none), then "directional_features contains no recognized
// feature names" when `requested` is not empty and names no column. Absent
// weights are 1, absent timestamps 0. Timestamps are centred on the middle
// of their finite range in f64 before they are narrowed to f32: Unix
// seconds as f32 move in steps of 128 s, and the drift features depend only
// on differences of times. `requested` selects full column names ("{prefix}_{name}")
// in request order, repeats included; empty selects all 23.
NeuralResult<DirectionalFeatureTable> compute_directional_features(
    std::uint64_t node_count, std::span<const Edge> edges, std::span<const std::vector<float>> embeddings,
    std::optional<std::span<const float>> edge_weights, std::optional<std::span<const double>> edge_timestamps,
    std::string_view feature_prefix, std::span<const std::string> requested, std::optional<std::string_view> backend);

// A declared (source node type, relation, target node type).
struct TypedEdgeText {
  std::string source_type;
  std::string relation;
  std::string target_type;
};

// "directed metapath must contain node, relation, node" (fewer than three
// steps), "directed metapath must alternate node/relation/node" (an even
// count), "directed metapath steps must be non-empty", then the first hop in
// path order that is not declared: "metapath edge (\"a\", \"b\", \"c\") is
// not in schema".
NeuralResult<void> validate_directed_metapath(std::span<const std::string> steps,
                                              std::span<const TypedEdgeText> edge_types);

// (source, target, relation).
struct LabelledEdge {
  std::string source;
  std::string target;
  std::string relation;
  friend bool operator==(const LabelledEdge&, const LabelledEdge&) = default;
};

struct PairNodeGraph {
  std::vector<LabelledEdge> edges;
  std::vector<std::string> pair_nodes;  // distinct, in order of first appearance
};

// Checks in order: "source_to_pair_relation must be non-empty",
// "pair_to_target_relation must be non-empty", "pair_node_prefix must be
// non-empty", then "pair node sources and targets must not contain \":\"":
// the pair node "{prefix}:{source}:{target}" would otherwise give a:b -> c
// and a -> b:c one shared node. Result: the input edges first when
// `include_original_edges`, then per input edge (source, pair,
// source_to_pair_relation) and (pair, target, pair_to_target_relation).
NeuralResult<PairNodeGraph> materialize_pair_nodes(std::span<const LabelledEdge> edges,
                                                   std::string_view source_to_pair_relation,
                                                   std::string_view pair_to_target_relation,
                                                   std::string_view pair_node_prefix, bool include_original_edges);

}  // namespace ostrel::neural
