// Standalone graph models: five regressors that feed learned embeddings
// (plus optional dense side features) to the boosting engine, and four link
// predictors that score node pairs as sigmoid(dot) of encoder embeddings.
//
//   regressor                 embedding producer            one row stands for
//   embedding                 table trained on the targets  one u64 id
//   node2vec                  node2vec encoder              a node or a node pair
//   GraphSAGE / hetero / HinSAGE   the GraphSAGE family     a node or a node pair
//
// Every fit starts from a freshly built encoder (seed included), trains it
// and the booster aside and commits encoder, model, mode, dense width, edges
// and node types together: a failed or interrupted fit leaves the model as
// it was. Feature rows are built on the pool, one task per row block, in row
// order; the first failing row (in row order) decides the error.
//
// Files (standalone/files.cpp): one JSON document per model, written
// through the atomic writer and refused when any number is not finite;
// loads read, check tag and version, rebuild the nested part with its own
// checks, then check that the stored counts agree with it before anything
// indexes with them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "boosting/artifacts/models.hpp"
#include "boosting/config/training_config.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/error.hpp"
#include "common/json/fwd.hpp"
#include "neural/embedding/node2vec.hpp"
#include "neural/embedding/table.hpp"
#include "neural/error.hpp"
#include "neural/graph/sage.hpp"

namespace ostrel::neural {

// ---- shared pieces ------------------------------------------------------------

// Declaration order is the JSON key order under "booster_config".
struct StandaloneBoosterConfig {
  std::uint64_t n_estimators = 80;
  double learning_rate = 0.07;
  std::uint64_t max_depth = 4;
  std::uint64_t min_samples_leaf = 2;
  double min_gain = 0.0;
  std::string backend = "cpu";  // the boosting core's backend name
  friend bool operator==(const StandaloneBoosterConfig&, const StandaloneBoosterConfig&) = default;
};

// "node": one target per node; "pair": one per ordered (row node, row target).
enum class EmbeddingRegressionMode : std::uint8_t { Node = 0, Pair = 1 };

using DenseRows = std::vector<std::vector<double>>;
using OptionalIds = std::optional<std::span<const std::uint64_t>>;
// Dense side features: one row per training or prediction row, or none.
using OptionalDense = const DenseRows*;

// "n_estimators must be positive", "learning_rate must be positive and
// finite", "max_depth must be positive", "min_samples_leaf must be
// positive", then "min_gain must be finite" (a NaN gain threshold would
// silently refuse every split).
NeuralResult<void> validate_standalone_booster_config(const StandaloneBoosterConfig& config);

// The boosting defaults with the five booster settings and one 256-bin
// histogram splitter.
boosting::TrainingConfig standalone_training_config(const StandaloneBoosterConfig& config);

// Interrupted stays an interruption; every other kind becomes
// InvalidArgument carrying the core error's display text.
NeuralError core_error_to_neural_error(const boosting::CoreError& error);

// The width of the first dense row (0 when absent or empty); "dense rows
// must have a consistent width" when another row differs.
NeuralResult<std::uint64_t> dense_feature_width(const OptionalDense& dense);

// One booster row per row node: dense[i], then E[n] (node mode), or dense[i],
// E[n], E[t], |E[n] - E[t]|, E[n] * E[t] (pair mode; the last two over the
// shorter row, in f32, then widened). Refuses a matrix plainly beyond the
// machine before allocating it.
NeuralResult<DenseRows> build_embedding_feature_rows(common::MatrixView<const float> embeddings,
                                                     std::span<const std::uint64_t> row_nodes,
                                                     OptionalIds row_targets, OptionalDense dense);

// The embedding regressor's booster matrix: dense[a] (when given), then the
// row (or fallback) of ids[a], in id order, written once into one row-major
// block. "dense length {} does not match ids length {}" first, then the
// matrix reader's refusals (no rows, uneven rows, a value not finite).
NeuralResult<boosting::DenseMatrix> build_embedding_design_matrix(const EmbeddingTable& table,
                                                                  std::span<const std::uint64_t> ids,
                                                                  OptionalDense dense);

// ---- regressors ---------------------------------------------------------------

struct StandaloneEmbeddingRegressor {
  std::uint64_t dim = 0;
  ArtifactFallbackKind fallback;
  std::optional<std::uint64_t> random_state;
  double support_prior_strength = 1.0;
  StandaloneBoosterConfig booster_config;
  std::optional<EmbeddingTable> table;
  std::optional<boosting::Model> model;
  std::uint64_t dense_width = 0;
};

struct StandaloneNode2VecRegressor {
  Node2VecConfig encoder_config;
  StandaloneBoosterConfig booster_config;
  Node2VecEncoder encoder;
  std::optional<boosting::Model> model;
  std::uint64_t dense_width = 0;
  EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
};

struct StandaloneGraphSageRegressor {
  GraphSageConfig encoder_config;
  StandaloneBoosterConfig booster_config;
  GraphSageEncoder encoder;
  std::uint64_t input_dim = 0;
  std::optional<boosting::Model> model;
  std::vector<Edge> edges;
  std::uint64_t dense_width = 0;
  EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
};

struct StandaloneHeteroGraphSageRegressor {
  HeteroGraphSageConfig encoder_config;
  StandaloneBoosterConfig booster_config;
  HeteroGraphSageEncoder encoder;
  std::uint64_t input_dim = 0;
  std::uint64_t relation_count = 0;
  std::optional<boosting::Model> model;
  std::vector<HeteroTypedEdge> edges;
  std::uint64_t dense_width = 0;
  EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
};

struct StandaloneHinSageRegressor {
  HinSageConfig encoder_config;
  StandaloneBoosterConfig booster_config;
  HinSageEncoder encoder;
  std::uint64_t input_dim = 0;
  std::uint64_t node_type_count = 0;
  std::vector<EdgeTypeTriple> edge_type_triples;
  std::optional<boosting::Model> model;
  std::vector<std::uint64_t> node_types;
  std::vector<HeteroTypedEdge> edges;
  std::uint64_t dense_width = 0;
  EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
};

// Construction: "dim must be positive" (embedding member, first), the
// booster checks, then the encoder constructor's own errors.
NeuralResult<StandaloneEmbeddingRegressor> new_standalone_embedding_regressor(
    std::uint64_t dim, ArtifactFallbackKind fallback, std::optional<std::uint64_t> random_state,
    double support_prior_strength, StandaloneBoosterConfig booster_config);
NeuralResult<StandaloneNode2VecRegressor> new_standalone_node2vec_regressor(Node2VecConfig config,
                                                                            StandaloneBoosterConfig booster_config);
NeuralResult<StandaloneGraphSageRegressor> new_standalone_graphsage_regressor(GraphSageConfig config,
                                                                              std::uint64_t input_dim,
                                                                              StandaloneBoosterConfig booster_config);
NeuralResult<StandaloneHeteroGraphSageRegressor> new_standalone_hetero_graphsage_regressor(
    HeteroGraphSageConfig config, std::uint64_t input_dim, std::uint64_t relation_count,
    StandaloneBoosterConfig booster_config);
NeuralResult<StandaloneHinSageRegressor> new_standalone_hinsage_regressor(HinSageConfig config,
                                                                          std::uint64_t input_dim,
                                                                          std::uint64_t node_type_count,
                                                                          std::vector<EdgeTypeTriple> edge_type_triples,
                                                                          StandaloneBoosterConfig booster_config);

// Fits. Node features are one f32 row per node (the graph's node count is
// their number); `row_targets` given means pair mode.
NeuralResult<void> fit_standalone_embedding_regressor(StandaloneEmbeddingRegressor& r,
                                                      std::span<const std::uint64_t> ids, std::span<const double> y,
                                                      OptionalDense dense = nullptr);
NeuralResult<void> fit_standalone_node2vec_regressor(StandaloneNode2VecRegressor& r, std::uint64_t node_count,
                                                     std::span<const Edge> edges,
                                                     std::span<const std::uint64_t> row_nodes,
                                                     std::span<const double> y, OptionalIds row_targets = std::nullopt,
                                                     OptionalDense dense = nullptr,
                                                     std::optional<std::span<const float>> edge_weights = std::nullopt);
NeuralResult<void> fit_standalone_graphsage_regressor(StandaloneGraphSageRegressor& r,
                                                      const FeatureBlock& node_features,
                                                      std::span<const Edge> edges,
                                                      std::span<const std::uint64_t> row_nodes,
                                                      std::span<const double> y, OptionalIds row_targets = std::nullopt,
                                                      OptionalDense dense = nullptr);
NeuralResult<void> fit_standalone_hetero_graphsage_regressor(
    StandaloneHeteroGraphSageRegressor& r, const FeatureBlock& node_features,
    std::span<const HeteroTypedEdge> edges, std::span<const std::uint64_t> row_nodes, std::span<const double> y,
    OptionalIds row_targets = std::nullopt, OptionalDense dense = nullptr);
NeuralResult<void> fit_standalone_hinsage_regressor(StandaloneHinSageRegressor& r,
                                                    const FeatureBlock& node_features,
                                                    std::span<const std::uint64_t> node_types,
                                                    std::span<const HeteroTypedEdge> edges,
                                                    std::span<const std::uint64_t> row_nodes,
                                                    std::span<const double> y, OptionalIds row_targets = std::nullopt,
                                                    OptionalDense dense = nullptr);

// Predictions, one per row in row order.
NeuralResult<std::vector<double>> predict_standalone_embedding_regressor(const StandaloneEmbeddingRegressor& r,
                                                                         std::span<const std::uint64_t> ids,
                                                                         OptionalDense dense = nullptr);
NeuralResult<std::vector<double>> predict_standalone_node2vec_regressor(const StandaloneNode2VecRegressor& r,
                                                                        std::span<const std::uint64_t> row_nodes,
                                                                        OptionalIds row_targets = std::nullopt,
                                                                        OptionalDense dense = nullptr);
NeuralResult<std::vector<double>> predict_standalone_graphsage_regressor(
    const StandaloneGraphSageRegressor& r, const FeatureBlock& node_features,
    std::span<const std::uint64_t> row_nodes, OptionalIds row_targets = std::nullopt,
    OptionalDense dense = nullptr);
NeuralResult<std::vector<double>> predict_standalone_hetero_graphsage_regressor(
    const StandaloneHeteroGraphSageRegressor& r, const FeatureBlock& node_features,
    std::span<const std::uint64_t> row_nodes, OptionalIds row_targets = std::nullopt,
    OptionalDense dense = nullptr);
NeuralResult<std::vector<double>> predict_standalone_hinsage_regressor(
    const StandaloneHinSageRegressor& r, const FeatureBlock& node_features,
    std::span<const std::uint64_t> row_nodes, OptionalIds row_targets = std::nullopt,
    OptionalDense dense = nullptr);

// ---- link predictors ------------------------------------------------------------

struct StandaloneNode2VecLinkPredictor {
  Node2VecConfig encoder_config;
  Node2VecEncoder encoder;
  accelerator::BackendSelection backend;  // pair scoring and scalar graph training
};

// The GraphSAGE-family predictors score with their configuration's backend.
// `fitted`: trained, or loaded from a fitted one; an unfitted one refuses to
// score.
struct StandaloneGraphSageLinkPredictor {
  GraphSageConfig encoder_config;
  GraphSageEncoder encoder;
  std::uint64_t input_dim = 0;
  std::vector<Edge> edges;
  bool fitted = false;
};

struct StandaloneHeteroGraphSageLinkPredictor {
  HeteroGraphSageConfig encoder_config;
  HeteroGraphSageEncoder encoder;
  std::uint64_t input_dim = 0;
  std::uint64_t relation_count = 0;
  std::vector<HeteroTypedEdge> edges;
  bool fitted = false;
};

struct StandaloneHinSageLinkPredictor {
  HinSageConfig encoder_config;
  HinSageEncoder encoder;
  std::uint64_t input_dim = 0;
  std::uint64_t node_type_count = 0;
  std::vector<EdgeTypeTriple> edge_type_triples;
  std::vector<std::uint64_t> node_types;
  std::vector<HeteroTypedEdge> edges;
  bool fitted = false;
};

NeuralResult<StandaloneNode2VecLinkPredictor> new_standalone_node2vec_link_predictor(
    Node2VecConfig config, std::optional<std::string_view> backend);
NeuralResult<StandaloneGraphSageLinkPredictor> new_standalone_graphsage_link_predictor(GraphSageConfig config,
                                                                                      std::uint64_t input_dim);
NeuralResult<StandaloneHeteroGraphSageLinkPredictor> new_standalone_hetero_graphsage_link_predictor(
    HeteroGraphSageConfig config, std::uint64_t input_dim, std::uint64_t relation_count);
NeuralResult<StandaloneHinSageLinkPredictor> new_standalone_hinsage_link_predictor(
    HinSageConfig config, std::uint64_t input_dim, std::uint64_t node_type_count,
    std::vector<EdgeTypeTriple> edge_type_triples);

NeuralResult<void> fit_standalone_node2vec_link_predictor(StandaloneNode2VecLinkPredictor& p,
                                                          std::uint64_t node_count, std::span<const Edge> edges,
                                                          std::optional<std::span<const float>> edge_weights =
                                                              std::nullopt);
NeuralResult<void> fit_standalone_graphsage_link_predictor(StandaloneGraphSageLinkPredictor& p,
                                                           const FeatureBlock& node_features,
                                                           std::span<const Edge> edges);
NeuralResult<void> fit_standalone_hetero_graphsage_link_predictor(StandaloneHeteroGraphSageLinkPredictor& p,
                                                                  const FeatureBlock& node_features,
                                                                  std::span<const HeteroTypedEdge> edges);
NeuralResult<void> fit_standalone_hinsage_link_predictor(StandaloneHinSageLinkPredictor& p,
                                                         const FeatureBlock& node_features,
                                                         std::span<const std::uint64_t> node_types,
                                                         std::span<const HeteroTypedEdge> edges);

NeuralResult<std::vector<double>> predict_standalone_node2vec_link_scores(const StandaloneNode2VecLinkPredictor& p,
                                                                          std::span<const Edge> pairs);
NeuralResult<std::vector<double>> predict_standalone_graphsage_link_scores(
    const StandaloneGraphSageLinkPredictor& p, const FeatureBlock& node_features,
    std::span<const Edge> pairs);
NeuralResult<std::vector<double>> predict_standalone_hetero_graphsage_link_scores(
    const StandaloneHeteroGraphSageLinkPredictor& p, const FeatureBlock& node_features,
    std::span<const Edge> pairs);
NeuralResult<std::vector<double>> predict_standalone_hinsage_link_scores(
    const StandaloneHinSageLinkPredictor& p, const FeatureBlock& node_features,
    std::span<const Edge> pairs);

// Whether scoring `pair_count` pairs of `width`-wide rows on `selected`
// runs on the CPU instead: "cpu" itself, or a workload below 16384
// (a product that overflows counts as large).
bool link_scoring_stays_on_cpu(std::string_view selected, std::uint64_t width, std::uint64_t pair_count);

// sigmoid(E[a] . E[b]) per pair on the chosen backend; an id beyond the
// rows: "source or target node id exceeds node count".
NeuralResult<std::vector<double>> score_link_pairs(common::MatrixView<const float> embeddings,
                                                   std::span<const Edge> pairs,
                                                   const accelerator::BackendSelection& selection);

// "unexpected artifact type: {}", then "unsupported artifact version: {}".
NeuralResult<void> check_artifact_header(std::string_view artifact_type, std::string_view expected,
                                         std::uint32_t artifact_version);
// "backend {} does not implement link-prediction pair scoring".
NeuralResult<void> check_link_predictor_backend(const accelerator::BackendSelection& selection);

// ---- artifacts ----------------------------------------------------------------

inline constexpr std::string_view kStandaloneEmbeddingRegressorType = "ostrel.neural.standalone_embedding_regressor";
inline constexpr std::string_view kStandaloneNode2VecRegressorType = "ostrel.neural.standalone_node2vec_regressor";
inline constexpr std::string_view kStandaloneGraphSageRegressorType = "ostrel.neural.standalone_graphsage_regressor";
inline constexpr std::string_view kStandaloneHeteroGraphSageRegressorType =
    "ostrel.neural.standalone_hetero_graphsage_regressor";
inline constexpr std::string_view kStandaloneHinSageRegressorType = "ostrel.neural.standalone_hinsage_regressor";
inline constexpr std::string_view kStandaloneNode2VecLinkPredictorType =
    "ostrel.neural.standalone_node2vec_link_predictor";
inline constexpr std::string_view kStandaloneGraphSageLinkPredictorType =
    "ostrel.neural.standalone_graphsage_link_predictor";
inline constexpr std::string_view kStandaloneHeteroGraphSageLinkPredictorType =
    "ostrel.neural.standalone_hetero_graphsage_link_predictor";
inline constexpr std::string_view kStandaloneHinSageLinkPredictorType =
    "ostrel.neural.standalone_hinsage_link_predictor";
inline constexpr std::uint32_t kStandaloneArtifactVersion = 1;

// A stored [a, b, c] of counts ("a tuple of size 3"): typed edges as
// [source, target, relation], edge type triples as [source type, relation,
// target type].
struct StoredTriple {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  friend bool operator==(const StoredTriple&, const StoredTriple&) = default;
};

// The first two members of every document; loads read them first (other
// members skipped) so that a file of another class is named by its tag.
struct StandaloneArtifactHeader {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
};

// Member order is the document's order.
struct NeuralEmbeddingRegressorArtifact {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  std::uint64_t dim = 0;
  StandaloneBoosterConfig booster_config;
  std::uint64_t dense_width = 0;
  EmbeddingTableArtifact table;
  boosting::Model model;
};

struct Node2VecRegressorArtifact {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
  std::uint64_t dense_width = 0;
  StandaloneBoosterConfig booster_config;
  Node2VecEncoderArtifact encoder;
  boosting::Model model;
};

struct GraphSageRegressorArtifact {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
  std::uint64_t dense_width = 0;
  std::uint64_t input_dim = 0;
  StandaloneBoosterConfig booster_config;
  GraphSageEncoderArtifact encoder;
  boosting::Model model;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
};

struct HeteroGraphSageRegressorArtifact {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
  std::uint64_t dense_width = 0;
  std::uint64_t input_dim = 0;
  std::uint64_t relation_count = 0;
  StandaloneBoosterConfig booster_config;
  GraphSageEncoderArtifact encoder;
  boosting::Model model;
  std::vector<StoredTriple> edges;
};

struct HinSageRegressorArtifact {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
  std::uint64_t dense_width = 0;
  std::uint64_t input_dim = 0;
  std::uint64_t node_type_count = 0;
  std::vector<StoredTriple> edge_type_triples;
  StandaloneBoosterConfig booster_config;
  GraphSageEncoderArtifact encoder;
  boosting::Model model;
  std::vector<std::uint64_t> node_types;
  std::vector<StoredTriple> edges;
};

struct Node2VecLinkPredictorArtifact {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  Node2VecEncoderArtifact encoder;
  accelerator::BackendSelection backend;  // absent: the reading machine's automatic selection
};

struct GraphSageLinkPredictorArtifact {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  std::uint64_t input_dim = 0;
  GraphSageEncoderArtifact encoder;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
};

struct HeteroGraphSageLinkPredictorArtifact {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  std::uint64_t input_dim = 0;
  std::uint64_t relation_count = 0;
  GraphSageEncoderArtifact encoder;
  std::vector<StoredTriple> edges;
};

struct HinSageLinkPredictorArtifact {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  std::uint64_t input_dim = 0;
  std::uint64_t node_type_count = 0;
  std::vector<StoredTriple> edge_type_triples;
  std::vector<std::uint64_t> node_types;
  GraphSageEncoderArtifact encoder;
  std::vector<StoredTriple> edges;
};

// To artifact: "model is not fitted" before a fit. From artifact: the
// header, the nested rebuild, then the agreement of the stored counts with
// the nested parts (see the file comment).
NeuralResult<NeuralEmbeddingRegressorArtifact> standalone_embedding_regressor_to_artifact(
    const StandaloneEmbeddingRegressor& r);
NeuralResult<Node2VecRegressorArtifact> standalone_node2vec_regressor_to_artifact(const StandaloneNode2VecRegressor& r);
NeuralResult<GraphSageRegressorArtifact> standalone_graphsage_regressor_to_artifact(
    const StandaloneGraphSageRegressor& r);
NeuralResult<HeteroGraphSageRegressorArtifact> standalone_hetero_graphsage_regressor_to_artifact(
    const StandaloneHeteroGraphSageRegressor& r);
NeuralResult<HinSageRegressorArtifact> standalone_hinsage_regressor_to_artifact(const StandaloneHinSageRegressor& r);

NeuralResult<StandaloneEmbeddingRegressor> standalone_embedding_regressor_from_artifact(
    NeuralEmbeddingRegressorArtifact a);
NeuralResult<StandaloneNode2VecRegressor> standalone_node2vec_regressor_from_artifact(Node2VecRegressorArtifact a);
NeuralResult<StandaloneGraphSageRegressor> standalone_graphsage_regressor_from_artifact(GraphSageRegressorArtifact a);
NeuralResult<StandaloneHeteroGraphSageRegressor> standalone_hetero_graphsage_regressor_from_artifact(
    HeteroGraphSageRegressorArtifact a);
NeuralResult<StandaloneHinSageRegressor> standalone_hinsage_regressor_from_artifact(HinSageRegressorArtifact a);

Node2VecLinkPredictorArtifact link_predictor_to_artifact(const StandaloneNode2VecLinkPredictor& p);
GraphSageLinkPredictorArtifact link_predictor_to_artifact(const StandaloneGraphSageLinkPredictor& p);
HeteroGraphSageLinkPredictorArtifact link_predictor_to_artifact(const StandaloneHeteroGraphSageLinkPredictor& p);
HinSageLinkPredictorArtifact link_predictor_to_artifact(const StandaloneHinSageLinkPredictor& p);

NeuralResult<StandaloneNode2VecLinkPredictor> link_predictor_from_artifact(Node2VecLinkPredictorArtifact a);
NeuralResult<StandaloneGraphSageLinkPredictor> link_predictor_from_artifact(GraphSageLinkPredictorArtifact a);
NeuralResult<StandaloneHeteroGraphSageLinkPredictor> link_predictor_from_artifact(
    HeteroGraphSageLinkPredictorArtifact a);
NeuralResult<StandaloneHinSageLinkPredictor> link_predictor_from_artifact(HinSageLinkPredictorArtifact a);

// ---- files (standalone/files.cpp) -------------------------------------------

// Pretty JSON text of a record; a non-finite number anywhere is refused
// with InvalidArgument naming its member path.
template <class Artifact>
NeuralResult<std::string> standalone_artifact_text(const Artifact& artifact);

NeuralResult<void> save_standalone_regressor_artifact(const StandaloneEmbeddingRegressor& r, std::string_view path);
NeuralResult<void> save_standalone_regressor_artifact(const StandaloneNode2VecRegressor& r, std::string_view path);
NeuralResult<void> save_standalone_regressor_artifact(const StandaloneGraphSageRegressor& r, std::string_view path);
NeuralResult<void> save_standalone_regressor_artifact(const StandaloneHeteroGraphSageRegressor& r,
                                                      std::string_view path);
NeuralResult<void> save_standalone_regressor_artifact(const StandaloneHinSageRegressor& r, std::string_view path);
NeuralResult<StandaloneEmbeddingRegressor> load_standalone_embedding_regressor(std::string_view path);
NeuralResult<StandaloneNode2VecRegressor> load_standalone_node2vec_regressor(std::string_view path);
NeuralResult<StandaloneGraphSageRegressor> load_standalone_graphsage_regressor(std::string_view path);
NeuralResult<StandaloneHeteroGraphSageRegressor> load_standalone_hetero_graphsage_regressor(std::string_view path);
NeuralResult<StandaloneHinSageRegressor> load_standalone_hinsage_regressor(std::string_view path);

NeuralResult<void> save_link_predictor_artifact(const StandaloneNode2VecLinkPredictor& p, std::string_view path);
NeuralResult<void> save_link_predictor_artifact(const StandaloneGraphSageLinkPredictor& p, std::string_view path);
NeuralResult<void> save_link_predictor_artifact(const StandaloneHeteroGraphSageLinkPredictor& p,
                                                std::string_view path);
NeuralResult<void> save_link_predictor_artifact(const StandaloneHinSageLinkPredictor& p, std::string_view path);
NeuralResult<StandaloneNode2VecLinkPredictor> load_standalone_node2vec_link_predictor(std::string_view path);
NeuralResult<StandaloneGraphSageLinkPredictor> load_standalone_graphsage_link_predictor(std::string_view path);
NeuralResult<StandaloneHeteroGraphSageLinkPredictor> load_standalone_hetero_graphsage_link_predictor(
    std::string_view path);
NeuralResult<StandaloneHinSageLinkPredictor> load_standalone_hinsage_link_predictor(std::string_view path);

// ---- JSON declarations (standalone/records.cpp) ---------------------------------

const common::json::RecordDesc& json_record(const StandaloneBoosterConfig*);
const common::json::RecordDesc& json_record(const StandaloneArtifactHeader*);
const common::json::EnumDesc& json_enum(const EmbeddingRegressionMode*);
const common::json::TypeOps& json_codec(const StoredTriple*);
const common::json::RecordDesc& json_record(const NeuralEmbeddingRegressorArtifact*);
const common::json::RecordDesc& json_record(const Node2VecRegressorArtifact*);
const common::json::RecordDesc& json_record(const GraphSageRegressorArtifact*);
const common::json::RecordDesc& json_record(const HeteroGraphSageRegressorArtifact*);
const common::json::RecordDesc& json_record(const HinSageRegressorArtifact*);
const common::json::RecordDesc& json_record(const Node2VecLinkPredictorArtifact*);
const common::json::RecordDesc& json_record(const GraphSageLinkPredictorArtifact*);
const common::json::RecordDesc& json_record(const HeteroGraphSageLinkPredictorArtifact*);
const common::json::RecordDesc& json_record(const HinSageLinkPredictorArtifact*);

}  // namespace ostrel::neural
