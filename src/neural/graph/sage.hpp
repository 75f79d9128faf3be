// The GraphSAGE family of unsupervised node encoders: homogeneous GraphSAGE,
// heterogeneous (relation-typed) GraphSAGE and HinSAGE (typed nodes, declared
// relation triples, neighbour sampling around a heterogeneous encoder).
//
// How callers use them (the Python classes, the standalone graph models and
// the market forecaster alike):
//
//   auto graph = build_homogeneous_graph(node_count, edges);          // validates ids
//   auto fresh = new_graphsage_encoder(config, input_dim);            // seeded weights
//   auto z     = train_graphsage_encoder(*fresh, *graph, features);   // link training
//   encoder = std::move(*fresh);            // commit only on success: a failed or
//                                           // interrupted fit leaves the old one
//   auto e1 = graphsage_encode_graph(encoder, graph, features);       // any graph
//   auto e2 = graphsage_encode(encoder, features);                    // fitted lists
//
// `fit_graphsage_encoder` (and its hetero and HinSAGE siblings) do exactly
// that: build a fresh encoder from a configuration, train it and return it
// with the final embeddings, so equal inputs always give equal models.
//
// Values are 32-bit floats; node features come as one row-major block
// (FeatureBlock) and embeddings go back as one block too (common::Matrix),
// one row per node in node order. Every layer is ReLU(b + [h, mean_neigh(h)] W)
// (ReLU after the last layer too, so embeddings are never negative); training
// pushes up sigmoid(z_u . z_v) for every edge and down for negatives drawn
// with SplitMix64 from the configured seed. Aggregation, ReLU, the pair
// scores and the gradients run in parallel; the draws are sequential, and
// every sum has a fixed order, so equal fits give equal bits at any thread
// count.
//
// Artifacts: one document type ("ostrel.neural.graphsage_encoder", version
// 1) whose "model" is tagged by "kind" (homogeneous, hetero, hin_sage).
// Saving runs the same structure checks as loading, so nothing is written
// that cannot be read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/fwd.hpp"
#include "common/matrix.hpp"
#include "neural/error.hpp"
#include "neural/feature_block.hpp"

namespace ostrel::neural {

using FeatureRows = std::vector<std::vector<float>>;

// ---- graphs -----------------------------------------------------------------

// Lists of node ids in compressed rows: list i is
// targets[offsets[i], offsets[i + 1]), ascending, without repeats.
struct NeighborLists {
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint64_t> targets;
  std::size_t list_count() const { return offsets.size() - 1; }
  std::span<const std::uint64_t> list(std::size_t i) const {
    return {targets.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
  friend bool operator==(const NeighborLists&, const NeighborLists&) = default;
};

using Edge = std::pair<std::uint64_t, std::uint64_t>;

// A directed graph: neighbours are the targets of each node's out-edges; the
// edges are kept as passed in (repeats and self pairs count in training).
struct HomogeneousGraph {
  std::uint64_t node_count = 0;
  NeighborLists neighbors;  // one list per node
  std::vector<Edge> edges;
};

// "node_count must be positive for a homogeneous graph", "node id {} exceeds
// graph size {}" (source tested before target).
NeuralResult<HomogeneousGraph> build_homogeneous_graph(std::uint64_t node_count, std::span<const Edge> edges);

// Each list with its own node id inserted (kept sorted and unique).
NeighborLists add_self_loops(const NeighborLists& lists);

struct HeteroTypedEdge {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::uint64_t relation = 0;
  friend bool operator==(const HeteroTypedEdge&, const HeteroTypedEdge&) = default;
};
// "HeteroTypedEdge { source: 3, target: 5, relation: 1 }"
std::string debug_text(const HeteroTypedEdge& edge);

// Typed lists node-major: list v * relation_count + r holds the targets of
// v's edges of relation r.
struct HeteroGraph {
  std::uint64_t node_count = 0;
  std::uint64_t relation_count = 0;
  NeighborLists neighbors;
  std::vector<HeteroTypedEdge> edges;
};

// "node_count must be positive for a heterogeneous graph", "relation_count
// must be positive for a heterogeneous graph", then per edge "node id {}
// exceeds graph size {}" and "relation id {} exceeds relation count {}".
NeuralResult<HeteroGraph> build_hetero_graph(std::uint64_t node_count, std::uint64_t relation_count,
                                             std::span<const HeteroTypedEdge> edges);

// (source node type, relation id, target node type).
struct EdgeTypeTriple {
  std::uint64_t source_type = 0;
  std::uint64_t relation = 0;
  std::uint64_t target_type = 0;
  friend bool operator==(const EdgeTypeTriple&, const EdgeTypeTriple&) = default;
};
// "(1, 1, 0)"
std::string debug_text(const EdgeTypeTriple& triple);

struct HinSageGraph {
  std::vector<std::uint64_t> node_types;  // one per node
  std::vector<EdgeTypeTriple> edge_type_triples;
  std::vector<HeteroTypedEdge> edges;
  std::uint64_t node_count = 0;
  std::uint64_t node_type_count = 0;
  std::uint64_t relation_count = 0;
};

NeuralResult<HinSageGraph> build_hinsage_graph(std::vector<std::uint64_t> node_types, std::uint64_t node_type_count,
                                               std::uint64_t relation_count,
                                               std::vector<EdgeTypeTriple> edge_type_triples,
                                               std::vector<HeteroTypedEdge> edges);

// ---- configurations and layers --------------------------------------------

inline constexpr std::uint64_t kGraphSageDefaultSeed = 6491827049810084062ULL;
inline constexpr std::uint64_t kHeteroGraphSageDefaultSeed = 944113506060168831ULL;
inline constexpr std::uint64_t kHinSageDefaultSeed = 11609406442174222900ULL;

struct GraphSageConfig {
  std::vector<std::uint64_t> hidden_dims{16};
  std::uint64_t epochs = 20;
  float learning_rate = 0.05f;
  std::uint64_t negative_samples = 4;
  std::uint64_t seed = kGraphSageDefaultSeed;
  bool add_self_loop = true;
  float l2_regularization = 1e-5f;
  accelerator::BackendSelection backend;
  friend bool operator==(const GraphSageConfig&, const GraphSageConfig&) = default;
};

// hidden [16], 20 epochs, rate 0.05, 4 negatives, the default seed, self
// loops, decay 1e-5, the automatic backend selection.
GraphSageConfig default_graphsage_config();

struct HeteroGraphSageConfig {
  std::vector<std::uint64_t> hidden_dims{16};
  std::uint64_t epochs = 20;
  float learning_rate = 0.05f;
  std::uint64_t negative_samples = 4;
  std::uint64_t seed = kHeteroGraphSageDefaultSeed;
  float l2_regularization = 1e-5f;
  accelerator::BackendSelection backend;
  friend bool operator==(const HeteroGraphSageConfig&, const HeteroGraphSageConfig&) = default;
};

struct HinSageConfig {
  std::vector<std::uint64_t> hidden_dims{16};
  std::uint64_t epochs = 20;
  float learning_rate = 0.05f;
  std::uint64_t negative_samples = 4;
  std::uint64_t seed = kHinSageDefaultSeed;
  float l2_regularization = 1e-5f;
  std::vector<std::uint64_t> neighbor_samples;  // empty, or one per relation (0: all)
  accelerator::BackendSelection backend;
  friend bool operator==(const HinSageConfig&, const HinSageConfig&) = default;
};

// Weights row-major by input feature: input k to output j at k * out_dim + j.
struct GraphSageLayer {
  std::uint64_t in_dim = 0;
  std::uint64_t out_dim = 0;
  std::vector<float> self_weight;
  std::vector<float> neigh_weight;
  std::vector<float> bias;
  friend bool operator==(const GraphSageLayer&, const GraphSageLayer&) = default;
};

struct HeteroGraphSageLayer {
  std::uint64_t in_dim = 0;
  std::uint64_t out_dim = 0;
  std::vector<float> self_weight;
  std::vector<std::vector<float>> relation_weights;  // one matrix per relation
  std::vector<float> bias;
  friend bool operator==(const HeteroGraphSageLayer&, const HeteroGraphSageLayer&) = default;
};

// ---- encoders ---------------------------------------------------------------

struct GraphSageEncoder {
  GraphSageConfig config;
  std::vector<GraphSageLayer> layers;
  std::vector<float> loss_curve;
  // The training graph's lists (self loops included); absent when new or loaded.
  std::optional<NeighborLists> fitted_neighbors;
  std::uint64_t input_dim = 0;
  std::uint64_t output_dim = 0;
  bool is_fitted() const { return !loss_curve.empty(); }
};

struct HeteroGraphSageEncoder {
  HeteroGraphSageConfig config;
  std::vector<HeteroGraphSageLayer> layers;
  std::vector<float> loss_curve;
  std::optional<NeighborLists> fitted_neighbors;  // node-major typed lists
  std::uint64_t input_dim = 0;
  std::uint64_t output_dim = 0;
  std::uint64_t relation_count = 0;
  bool is_fitted() const { return !loss_curve.empty(); }
};

struct HinSageEncoder {
  HinSageConfig config;
  std::vector<EdgeTypeTriple> edge_type_triples;
  HeteroGraphSageEncoder inner;  // its configuration repeats this one's
  std::uint64_t node_type_count = 0;
  std::uint64_t relation_count = 0;
  std::uint64_t input_dim() const { return inner.input_dim; }
  std::uint64_t output_dim() const { return inner.output_dim; }
  bool is_fitted() const { return inner.is_fitted(); }
};

// What one forward pass keeps for training. Matrices are flat, row-major.
struct SageLayerCache {
  std::vector<float> pre_activation;  // rows x out_dim, before ReLU
  std::vector<float> aggregated;      // rows x (relations x in_dim): node v's relation means
};
// The input is borrowed, not copied: the caller's block must outlive the
// cache (a pass, or one training epoch).
struct SageForwardCache {
  std::size_t rows = 0;
  std::span<const float> input;                 // rows x widths[0]
  std::vector<std::vector<float>> outputs;      // each layer's output (flat)
  std::vector<std::size_t> widths;              // width of the input, then of each output
  std::vector<SageLayerCache> layer_caches;
  // Activation l: the input (l = 0), then layer l's output.
  std::span<const float> activation(std::size_t l) const {
    return l == 0 ? input : std::span<const float>(outputs[l - 1]);
  }
  // The last activation as a block (a copy of the input when there are no layers).
  common::Matrix<float> last_rows() const&;
  common::Matrix<float> last_rows() &&;
};

// Homogeneous: "input feature dimension must be positive", "hidden_dims
// must contain only positive values", the backend checks; weights drawn
// from SplitMix64(seed), two draws per element (self, then neighbour).
NeuralResult<GraphSageEncoder> new_graphsage_encoder(GraphSageConfig config, std::uint64_t input_dim);
// Trains in place from the current weights; returns the final embeddings.
NeuralResult<common::Matrix<float>> train_graphsage_encoder(GraphSageEncoder& encoder, const HomogeneousGraph& graph,
                                                  const FeatureBlock& node_features);
NeuralResult<common::Matrix<float>> graphsage_encode_graph(const GraphSageEncoder& encoder, const HomogeneousGraph& graph,
                                                 const FeatureBlock& node_features);
// Uses the fitted lists when they hold one list per row, else no neighbours.
NeuralResult<common::Matrix<float>> graphsage_encode(const GraphSageEncoder& encoder,
                                           const FeatureBlock& node_features);
NeuralResult<SageForwardCache> graphsage_forward(const FeatureBlock& rows,
                                                 std::span<const GraphSageLayer> layers,
                                                 const NeighborLists& neighbors,
                                                 const accelerator::BackendSelection& backend);

// Heterogeneous: relation matrices drawn first (relation 0, 1, ...), then
// the self matrix, per layer.
NeuralResult<HeteroGraphSageEncoder> new_hetero_graphsage_encoder(HeteroGraphSageConfig config,
                                                                  std::uint64_t input_dim,
                                                                  std::uint64_t relation_count);
NeuralResult<common::Matrix<float>> train_hetero_graphsage_encoder(HeteroGraphSageEncoder& encoder, const HeteroGraph& graph,
                                                         const FeatureBlock& node_features);
NeuralResult<common::Matrix<float>> hetero_graphsage_encode_graph(const HeteroGraphSageEncoder& encoder,
                                                        const HeteroGraph& graph,
                                                        const FeatureBlock& node_features);
NeuralResult<common::Matrix<float>> hetero_graphsage_encode(const HeteroGraphSageEncoder& encoder,
                                                  const FeatureBlock& node_features);
// `neighbors` holds rows x relation_count lists (node-major).
NeuralResult<SageForwardCache> hetero_graphsage_forward(const FeatureBlock& rows,
                                                        std::span<const HeteroGraphSageLayer> layers,
                                                        const NeighborLists& neighbors,
                                                        std::uint64_t relation_count,
                                                        const accelerator::BackendSelection& backend);

// HinSAGE.
NeuralResult<HinSageEncoder> new_hinsage_encoder(HinSageConfig config, std::uint64_t input_dim,
                                                 std::uint64_t node_type_count,
                                                 std::vector<EdgeTypeTriple> edge_type_triples);
NeuralResult<void> check_hinsage_graph(const HinSageEncoder& encoder, const HinSageGraph& graph);
// Keeps, per node and relation, the smallest `neighbor_samples[r]` distinct
// targets (all when 0); an empty list keeps every edge as given.
NeuralResult<HeteroGraph> sample_hinsage_neighbors(const HinSageGraph& graph,
                                                   std::span<const std::uint64_t> neighbor_samples);
NeuralResult<common::Matrix<float>> train_hinsage_encoder(HinSageEncoder& encoder, const HinSageGraph& graph,
                                                const FeatureBlock& node_features);
NeuralResult<common::Matrix<float>> hinsage_encode_graph(const HinSageEncoder& encoder, const HinSageGraph& graph,
                                               const FeatureBlock& node_features);
NeuralResult<common::Matrix<float>> hinsage_encode(const HinSageEncoder& encoder,
                                         const FeatureBlock& node_features);
// [source, target, |source - target|, source * target] per pair, in parallel.
NeuralResult<common::Matrix<float>> hinsage_link_embeddings(const FeatureBlock& embeddings,
                                                  std::span<const Edge> pairs);

// A fresh encoder from `config`, trained; on any failure nothing is returned,
// so the caller's encoder stays as it was.
template <class Encoder>
struct FitResult {
  Encoder encoder;
  common::Matrix<float> embeddings;
};
NeuralResult<FitResult<GraphSageEncoder>> fit_graphsage_encoder(const GraphSageConfig& config,
                                                                std::uint64_t input_dim,
                                                                const HomogeneousGraph& graph,
                                                                const FeatureBlock& node_features);
NeuralResult<FitResult<HeteroGraphSageEncoder>> fit_hetero_graphsage_encoder(
    const HeteroGraphSageConfig& config, std::uint64_t input_dim, std::uint64_t relation_count,
    const HeteroGraph& graph, const FeatureBlock& node_features);
NeuralResult<FitResult<HinSageEncoder>> fit_hinsage_encoder(const HinSageConfig& config, std::uint64_t input_dim,
                                                            std::uint64_t node_type_count,
                                                            std::vector<EdgeTypeTriple> edge_type_triples,
                                                            const HinSageGraph& graph,
                                                            const FeatureBlock& node_features);

// ---- artifacts --------------------------------------------------------------

inline constexpr std::string_view kGraphSageEncoderArtifactType = "ostrel.neural.graphsage_encoder";

struct HomogeneousGraphSageEncoderArtifact {
  std::uint64_t input_dim = 0;
  std::uint64_t output_dim = 0;
  GraphSageConfig config;
  std::vector<GraphSageLayer> layers;
  std::vector<float> loss_curve;
};

struct HeteroGraphSageEncoderArtifact {
  std::uint64_t input_dim = 0;
  std::uint64_t output_dim = 0;
  std::uint64_t relation_count = 0;
  HeteroGraphSageConfig config;
  std::vector<HeteroGraphSageLayer> layers;
  std::vector<float> loss_curve;
};

struct HinSageEncoderArtifact {
  std::uint64_t input_dim = 0;
  std::uint64_t output_dim = 0;
  std::uint64_t node_type_count = 0;
  std::uint64_t relation_count = 0;
  std::vector<EdgeTypeTriple> edge_type_triples;
  std::vector<std::uint64_t> neighbor_samples;
  HinSageConfig config;
  HeteroGraphSageEncoderArtifact inner;
};

// Internally tagged by "kind": "homogeneous", "hetero", "hin_sage".
struct GraphSageModelArtifact {
  std::variant<HomogeneousGraphSageEncoderArtifact, HeteroGraphSageEncoderArtifact, HinSageEncoderArtifact> body;
};

struct GraphSageEncoderArtifact {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  GraphSageModelArtifact model;
};

GraphSageEncoderArtifact graphsage_encoder_to_artifact(const GraphSageEncoder& encoder);
GraphSageEncoderArtifact hetero_graphsage_encoder_to_artifact(const HeteroGraphSageEncoder& encoder);
GraphSageEncoderArtifact hinsage_encoder_to_artifact(const HinSageEncoder& encoder);

// Tag, version and kind, then the structure every encoder needs (layer
// count and chained widths, list lengths, finite values, HinSAGE triples in
// relation order): a hand-edited file is refused here, never read past.
NeuralResult<GraphSageEncoder> graphsage_encoder_from_artifact(GraphSageEncoderArtifact artifact);
NeuralResult<HeteroGraphSageEncoder> hetero_graphsage_encoder_from_artifact(GraphSageEncoderArtifact artifact);
NeuralResult<HinSageEncoder> hinsage_encoder_from_artifact(GraphSageEncoderArtifact artifact);

// Pretty JSON (two-space indent); an encoder holding a non-finite weight,
// loss or rate is refused with InvalidArgument naming it.
NeuralResult<std::string> graphsage_encoder_to_artifact_json(const GraphSageEncoder& encoder);
NeuralResult<std::string> hetero_graphsage_encoder_to_artifact_json(const HeteroGraphSageEncoder& encoder);
NeuralResult<std::string> hinsage_encoder_to_artifact_json(const HinSageEncoder& encoder);

// Saves go through the atomic writer (a failed save leaves the old file).
NeuralResult<void> save_graph_encoder_artifact(const GraphSageEncoder& encoder, std::string_view path);
NeuralResult<void> save_graph_encoder_artifact(const HeteroGraphSageEncoder& encoder, std::string_view path);
NeuralResult<void> save_graph_encoder_artifact(const HinSageEncoder& encoder, std::string_view path);
// Io (the file), Json (the text), then the from-artifact checks.
NeuralResult<GraphSageEncoder> load_graphsage_encoder_artifact(std::string_view path);
NeuralResult<HeteroGraphSageEncoder> load_hetero_graphsage_encoder_artifact(std::string_view path);
NeuralResult<HinSageEncoder> load_hinsage_encoder_artifact(std::string_view path);
// The same from a text (also the embedded "encoder" of the standalone models).
NeuralResult<GraphSageEncoderArtifact> read_graph_encoder_artifact_text(std::string_view text);

// JSON declarations (neural/graph/records.cpp).
const common::json::RecordDesc& json_record(const GraphSageConfig*);
const common::json::RecordDesc& json_record(const HeteroGraphSageConfig*);
const common::json::RecordDesc& json_record(const HinSageConfig*);
const common::json::RecordDesc& json_record(const GraphSageLayer*);
const common::json::RecordDesc& json_record(const HeteroGraphSageLayer*);
const common::json::RecordDesc& json_record(const HomogeneousGraphSageEncoderArtifact*);
const common::json::RecordDesc& json_record(const HeteroGraphSageEncoderArtifact*);
const common::json::RecordDesc& json_record(const HinSageEncoderArtifact*);
const common::json::RecordDesc& json_record(const GraphSageEncoderArtifact*);
const common::json::TypeOps& json_codec(const GraphSageModelArtifact*);
const common::json::TypeOps& json_codec(const EdgeTypeTriple*);

}  // namespace ostrel::neural
