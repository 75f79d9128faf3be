// The three whole-graph functions behind the Python graph_* module
// functions: directional node features of a directed, weighted,
// time-stamped graph (neighbour means through the compute service's CSR
// diffusion, then the 23 per-node values of graph/features.*), the check of
// a node/relation/node metapath against a schema of typed edges, and the
// rewrite of source-target edges through pair nodes.
//
// Checks run in a fixed order and the first failure decides the message;
// nothing is returned beside an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/matrix.hpp"
#include "neural/error.hpp"
#include "neural/feature_block.hpp"

namespace ostrel::neural {

// ---- directional features ---------------------------------------------------

using DirectedEdge = std::pair<std::uint64_t, std::uint64_t>;

// One row per node listing its neighbours in edge order (duplicates kept),
// each weighted 1 / (entries in the row).
struct MeanNeighborCsr {
  std::vector<std::uint32_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> weights;
};

// Forward: row v lists the targets of v's outgoing edges; reverse: the
// sources of its incoming edges. "edge endpoint must be in [0, node_count)",
// "graph node index exceeds u32", "graph edge count exceeds u32".
NeuralResult<MeanNeighborCsr> build_mean_neighbor_csr(std::uint64_t node_count, std::span<const DirectedEdge> edges,
                                                      bool reverse);

// Whether diffusion of edges x width values moves from `selected` to the
// CPU: small workloads (at most 16383, saturating) never leave it.
bool directional_diffusion_stays_on_cpu(std::string_view selected, std::uint64_t edge_count, std::uint64_t width);

struct DirectionalFeatureTable {
  common::Matrix<float> rows;       // one per node, in node order; one column per name
  std::vector<std::string> names;   // "{prefix}_{name}", selection order
};

// `requested_features` empty: all 23 columns; otherwise the columns whose
// full names match, in request order (unknown texts skipped, repeats kept).
// `backend` absent: the automatic choice.
NeuralResult<DirectionalFeatureTable> compute_directional_features(
    std::uint64_t node_count, std::span<const DirectedEdge> edges, const FeatureBlock& embeddings,
    std::optional<std::span<const float>> edge_weights, std::optional<std::span<const float>> edge_timestamps,
    std::string_view feature_prefix, std::span<const std::string> requested_features,
    std::optional<std::string_view> backend);

// ---- metapaths ----------------------------------------------------------------

// (source type, relation, target type).
struct TypedEdgeSchema {
  std::string source;
  std::string relation;
  std::string target;
  friend bool operator==(const TypedEdgeSchema&, const TypedEdgeSchema&) = default;
};

// steps: node, relation, node, relation, ..., node; every consecutive
// (node, relation, node) must be a schema edge.
NeuralResult<void> validate_directed_metapath(std::span<const std::string> steps,
                                              std::span<const TypedEdgeSchema> edge_types);

// The text as a debug-quoted string: "a\"b" (quotes, backslashes and
// control characters escaped).
std::string debug_quoted(std::string_view text);

// ---- pair nodes ---------------------------------------------------------------

struct LabelledEdge {
  std::string source;
  std::string target;
  std::string relation;
  friend bool operator==(const LabelledEdge&, const LabelledEdge&) = default;
};

struct PairNodeRewrite {
  std::vector<LabelledEdge> edges;
  std::vector<std::string> pair_nodes;  // distinct, first-appearance order
};

inline constexpr std::string_view kDefaultSourceToPairRelation = "source_to_pair";
inline constexpr std::string_view kDefaultPairToTargetRelation = "pair_to_target";
inline constexpr std::string_view kDefaultPairNodePrefix = "od_pair";

// Each edge (s, t, r) becomes (s, P, source_to_pair) and (P, t,
// pair_to_target) with P = "{prefix}:{s}:{t}", after a copy of the input
// when include_original_edges. Two different (source, target) pairs whose
// names coincide (possible once an id holds ':') are refused, naming both.
NeuralResult<PairNodeRewrite> materialize_pair_nodes(std::span<const LabelledEdge> edges,
                                                     std::string_view source_to_pair_relation,
                                                     std::string_view pair_to_target_relation,
                                                     std::string_view pair_node_prefix, bool include_original_edges);

}  // namespace ostrel::neural
