// The four standalone link predictors: an unsupervised encoder fit, then
// sigmoid(E[a] . E[b]) per pair on the compute service's pair scoring.
//
// A fit trains a fresh encoder aside and commits it with the edges and
// node types only on success. A GraphSAGE-family predictor that was never
// fitted refuses to score, also after a save and load: its encoder would be
// untrained.
#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/size_math.hpp"
#include "neural/standalone/detail.hpp"
#include "neural/standalone/standalone.hpp"

namespace ostrel::neural {

namespace {

// Only the selected name is checked: any name the accelerator layer knows passes, and an unknown
// one fails through neural_invalid with the name in the message. The three GraphSAGE-family
// constructors call it before building an encoder, so an unusable name fails before any encoder
// exists. Loading a node2vec predictor calls it on the restored selection.
NeuralResult<void> check_pair_scoring_name(std::string_view selected) {
  if (!accelerator::is_known_backend_name(selected))
    return neural_invalid(fmt::format("backend {} does not implement link-prediction pair scoring", selected));
  return {};
}

// One backend must serve both pair scoring and the scalar graph training the node2vec encoder
// runs, so the choice made at construction covers both the fit and the scores. When no name is
// given, select_backend_for_operations decides. A failed selection's error is wrapped in
// NeuralError and returned.
NeuralResult<accelerator::BackendSelection> node2vec_link_backend(std::optional<std::string_view> backend) {
  using accelerator::AcceleratorOperation;
  const AcceleratorOperation ops[] = {AcceleratorOperation::PairScoring, AcceleratorOperation::ScalarGraphTraining};
  auto selection = accelerator::select_backend_for_operations(backend, ops);
  if (!selection) return std::unexpected(NeuralError(selection.error()));
  return std::move(*selection);
}

// This is the gate for the three GraphSAGE-family score paths, which keep an explicit fitted flag.
// The node2vec path does not use it and checks for embeddings instead.
NeuralResult<void> check_link_fitted(bool fitted) {
  if (!fitted) return neural_invalid("model is not fitted");
  return {};
}

// A saved predictor was fitted when its encoder trained (a loss per epoch)
// or it holds the edges of a fit: one saved before any fit is still unfitted
// once loaded, and refuses to score as it did before the save.
template <class Predictor>
bool saved_fitted(const Predictor& p) {
  // Both members are read from the assembled predictor, so each loader must move the edges into p
  // before calling this. Called any earlier, a fitted artifact whose encoder does not report
  // itself fitted would load as unfitted.
  return p.encoder.is_fitted() || !p.edges.empty();
}

}  // namespace

// ---- scoring ------------------------------------------------------------------------

bool link_scoring_stays_on_cpu(std::string_view selected, std::uint64_t width, std::uint64_t pair_count) {
  // The work size is width times pair count. It is saturated, so a huge pair list cannot wrap
  // around to a small size. For example, width 64 with 1,000 pairs gives 64,000. The function
  // returns true exactly when is_accelerated declines that size for the selected backend.
  return !accelerator::is_accelerated(selected, common::saturating_mul(width, pair_count));
}

NeuralResult<std::vector<double>> score_link_pairs(common::MatrixView<const float> embeddings,
                                                   std::span<const Edge> pairs,
                                                   const accelerator::BackendSelection& selection) {
  // An empty embedding matrix counts as width 0, which makes the work size 0 for any number of
  // pairs.
  const std::uint64_t width = embeddings.empty() ? 0 : embeddings.columns();
  accelerator::BackendSelection chosen;
  // When the work stays on the CPU, a fresh CPU selection for PairScoring is made instead of
  // reusing the caller's. Small jobs therefore run on the CPU even for a predictor built for an
  // accelerator. Otherwise the caller's selection is used unchanged.
  if (link_scoring_stays_on_cpu(selection.selected, width, pairs.size())) {
    auto cpu = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::PairScoring);
    if (!cpu) return std::unexpected(NeuralError(cpu.error()));
    chosen = std::move(*cpu);
  } else {
    chosen = selection;
  }
  auto scores = accelerator::pair_sigmoid_scores(chosen, embeddings, pairs);
  if (!scores) {
    NeuralError error(scores.error());
    // The accelerator's out-of-range node id error is recognised only by its message text and
    // replaced with this module's wording, so callers see one message whichever backend ran. If
    // the accelerator's wording changes, the original error passes through instead. Every other
    // error is returned unchanged.
    if (error.kind == NeuralError::Kind::InvalidArgument &&
        error.message.find("pair scoring node ids must be within") != std::string::npos)
      return neural_invalid("source or target node id exceeds node count");
    return std::unexpected(std::move(error));
  }
  return std::move(*scores);
}

// The type is checked before the version, so a document of the wrong kind reports its type even
// when its version is also wrong. The version must equal kStandaloneArtifactVersion exactly: older
// and newer versions are both rejected.
NeuralResult<void> check_artifact_header(std::string_view artifact_type, std::string_view expected,
                                         std::uint32_t artifact_version) {
  if (artifact_type != expected) return neural_invalid(fmt::format("unexpected artifact type: {}", artifact_type));
  if (artifact_version != kStandaloneArtifactVersion)
    return neural_invalid(fmt::format("unsupported artifact version: {}", artifact_version));
  return {};
}

// Only the selected name of a loaded selection is validated. Its other members are kept as stored.
NeuralResult<void> check_link_predictor_backend(const accelerator::BackendSelection& selection) {
  return check_pair_scoring_name(selection.selected);
}

// ---- construction ---------------------------------------------------------------------

NeuralResult<StandaloneNode2VecLinkPredictor> new_standalone_node2vec_link_predictor(
    Node2VecConfig config, std::optional<std::string_view> backend) {
  // The backend is chosen first, and its selected name goes to the encoder, so the encoder trains
  // on the same backend the predictor later scores on.
  OSTREL_TRY(accelerator::BackendSelection selection, node2vec_link_backend(backend));
  OSTREL_TRY(Node2VecEncoder encoder, new_node2vec_encoder(config, selection.selected));
  // The config is kept so that each fit can build a fresh encoder from it. Until a fit succeeds
  // the encoder has no embeddings, so scoring refuses.
  StandaloneNode2VecLinkPredictor p;
  p.encoder_config = std::move(config);
  p.encoder = std::move(encoder);
  p.backend = std::move(selection);
  return p;
}

NeuralResult<StandaloneGraphSageLinkPredictor> new_standalone_graphsage_link_predictor(GraphSageConfig config,
                                                                                      std::uint64_t input_dim) {
  // The input_dim is kept so each fit can rebuild an encoder of the same shape, and so a load can
  // compare the stored value with the encoder's own.
  OSTREL_TRY_VOID(check_pair_scoring_name(config.backend.selected));
  OSTREL_TRY(GraphSageEncoder encoder, new_graphsage_encoder(config, input_dim));
  StandaloneGraphSageLinkPredictor p;
  p.encoder_config = std::move(config);
  p.encoder = std::move(encoder);
  p.input_dim = input_dim;
  return p;
}

NeuralResult<StandaloneHeteroGraphSageLinkPredictor> new_standalone_hetero_graphsage_link_predictor(
    HeteroGraphSageConfig config, std::uint64_t input_dim, std::uint64_t relation_count) {
  // Same order as the homogeneous constructor. The relation_count stays fixed for the predictor's
  // life and is reused by every fit, every score and every save.
  OSTREL_TRY_VOID(check_pair_scoring_name(config.backend.selected));
  OSTREL_TRY(HeteroGraphSageEncoder encoder, new_hetero_graphsage_encoder(config, input_dim, relation_count));
  StandaloneHeteroGraphSageLinkPredictor p;
  p.encoder_config = std::move(config);
  p.encoder = std::move(encoder);
  p.input_dim = input_dim;
  p.relation_count = relation_count;
  return p;
}

NeuralResult<StandaloneHinSageLinkPredictor> new_standalone_hinsage_link_predictor(
    HinSageConfig config, std::uint64_t input_dim, std::uint64_t node_type_count,
    std::vector<EdgeTypeTriple> edge_type_triples) {
  // The triples are passed to the encoder by lvalue before they are moved into p. Moving them
  // first would hand the encoder an emptied vector.
  OSTREL_TRY_VOID(check_pair_scoring_name(config.backend.selected));
  OSTREL_TRY(HinSageEncoder encoder, new_hinsage_encoder(config, input_dim, node_type_count, edge_type_triples));
  StandaloneHinSageLinkPredictor p;
  p.encoder_config = std::move(config);
  p.encoder = std::move(encoder);
  p.input_dim = input_dim;
  p.node_type_count = node_type_count;
  p.edge_type_triples = std::move(edge_type_triples);
  return p;
}

// ---- fits -------------------------------------------------------------------------------

NeuralResult<void> fit_standalone_node2vec_link_predictor(StandaloneNode2VecLinkPredictor& p,
                                                          std::uint64_t node_count, std::span<const Edge> edges,
                                                          std::optional<std::span<const float>> edge_weights) {
  // A new encoder is built from the stored config and trained on its own, and p.encoder is
  // replaced only after training succeeds. A failed fit therefore leaves the previous encoder and
  // its embeddings in place. No edges or fitted flag are stored here: node2vec scoring works from
  // the encoder's embeddings alone.
  OSTREL_TRY(Node2VecEncoder encoder, new_node2vec_encoder(p.encoder_config, p.backend.selected));
  OSTREL_TRY_VOID(fit_node2vec_encoder(encoder, node_count, edges, edge_weights));
  p.encoder = std::move(encoder);
  return {};
}

NeuralResult<void> fit_standalone_graphsage_link_predictor(StandaloneGraphSageLinkPredictor& p,
                                                           const FeatureBlock& node_features,
                                                           std::span<const Edge> edges) {
  // The node count comes from the feature rows, so the graph, the training and the later encoding
  // all share one size. Only after training succeeds are the encoder, the edges and the fitted
  // flag committed. The edges are kept because scoring rebuilds this same graph from them.
  OSTREL_TRY(HomogeneousGraph graph, build_homogeneous_graph(node_features.rows(), edges));
  OSTREL_TRY(GraphSageEncoder encoder, new_graphsage_encoder(p.encoder_config, p.input_dim));
  OSTREL_TRY_VOID(train_graphsage_encoder(encoder, graph, node_features));
  p.encoder = std::move(encoder);
  p.edges.assign(edges.begin(), edges.end());
  p.fitted = true;
  return {};
}

NeuralResult<void> fit_standalone_hetero_graphsage_link_predictor(StandaloneHeteroGraphSageLinkPredictor& p,
                                                                  const FeatureBlock& node_features,
                                                                  std::span<const HeteroTypedEdge> edges) {
  // The graph uses the relation_count fixed at construction, not one derived from the edges. The
  // commit order matches the homogeneous fit: nothing in p changes unless training succeeds.
  OSTREL_TRY(HeteroGraph graph, build_hetero_graph(node_features.rows(), p.relation_count, edges));
  OSTREL_TRY(HeteroGraphSageEncoder encoder,
             new_hetero_graphsage_encoder(p.encoder_config, p.input_dim, p.relation_count));
  OSTREL_TRY_VOID(train_hetero_graphsage_encoder(encoder, graph, node_features));
  p.encoder = std::move(encoder);
  p.edges.assign(edges.begin(), edges.end());
  p.fitted = true;
  return {};
}

NeuralResult<void> fit_standalone_hinsage_link_predictor(StandaloneHinSageLinkPredictor& p,
                                                         const FeatureBlock& node_features,
                                                         std::span<const std::uint64_t> node_types,
                                                         std::span<const HeteroTypedEdge> edges) {
  // The relation count passed to build_hinsage_graph is the number of edge type triples. The node
  // types and edges are copied into vectors because the graph takes them by value.
  OSTREL_TRY(HinSageGraph graph,
             build_hinsage_graph({node_types.begin(), node_types.end()}, p.node_type_count,
                                 p.edge_type_triples.size(), p.edge_type_triples, {edges.begin(), edges.end()}));
  OSTREL_TRY(HinSageEncoder encoder,
             new_hinsage_encoder(p.encoder_config, p.input_dim, p.node_type_count, p.edge_type_triples));
  OSTREL_TRY_VOID(train_hinsage_encoder(encoder, graph, node_features));
  p.encoder = std::move(encoder);
  // The graph's own node types and edges are moved in, not the caller's spans. Scoring later
  // rebuilds the graph from exactly the form the builder produced.
  p.node_types = std::move(graph.node_types);
  p.edges = std::move(graph.edges);
  p.fitted = true;
  return {};
}

// ---- scores -------------------------------------------------------------------------------

NeuralResult<std::vector<double>> predict_standalone_node2vec_link_scores(const StandaloneNode2VecLinkPredictor& p,
                                                                          std::span<const Edge> pairs) {
  // Node2vec scoring needs no features: it scores straight from the embeddings learned in the fit.
  // Empty embeddings are taken to mean the encoder has not been fitted. Scoring uses the backend
  // chosen at construction.
  if (p.encoder.embeddings().empty()) return neural_invalid("Node2VecEncoder must be fitted before encode");
  return score_link_pairs(p.encoder.embeddings().view(), pairs, p.backend);
}

NeuralResult<std::vector<double>> predict_standalone_graphsage_link_scores(
    const StandaloneGraphSageLinkPredictor& p, const FeatureBlock& node_features,
    std::span<const Edge> pairs) {
  // The fitted check comes first. Then the graph is rebuilt from the stored edges, sized by the
  // rows of the features passed now. All nodes are encoded, and only then are the pairs scored.
  // The backend comes from the encoder's config, since this predictor keeps no selection of its
  // own.
  OSTREL_TRY_VOID(check_link_fitted(p.fitted));
  OSTREL_TRY(HomogeneousGraph graph, build_homogeneous_graph(node_features.rows(), p.edges));
  OSTREL_TRY(common::Matrix<float> embeddings, graphsage_encode_graph(p.encoder, graph, node_features));
  return score_link_pairs(embeddings.view(), pairs, p.encoder.config.backend);
}

NeuralResult<std::vector<double>> predict_standalone_hetero_graphsage_link_scores(
    const StandaloneHeteroGraphSageLinkPredictor& p, const FeatureBlock& node_features,
    std::span<const Edge> pairs) {
  // Same sequence as the homogeneous path, rebuilding with the relation_count fixed at
  // construction.
  OSTREL_TRY_VOID(check_link_fitted(p.fitted));
  OSTREL_TRY(HeteroGraph graph, build_hetero_graph(node_features.rows(), p.relation_count, p.edges));
  OSTREL_TRY(common::Matrix<float> embeddings, hetero_graphsage_encode_graph(p.encoder, graph, node_features));
  return score_link_pairs(embeddings.view(), pairs, p.encoder.config.backend);
}

NeuralResult<std::vector<double>> predict_standalone_hinsage_link_scores(
    const StandaloneHinSageLinkPredictor& p, const FeatureBlock& node_features,
    std::span<const Edge> pairs) {
  // The HinSAGE graph is rebuilt from the stored node types, not from the feature rows. The
  // features are used only for encoding.
  OSTREL_TRY_VOID(check_link_fitted(p.fitted));
  OSTREL_TRY(HinSageGraph graph, build_hinsage_graph(p.node_types, p.node_type_count, p.edge_type_triples.size(),
                                                     p.edge_type_triples, p.edges));
  OSTREL_TRY(common::Matrix<float> embeddings, hinsage_encode_graph(p.encoder, graph, node_features));
  return score_link_pairs(embeddings.view(), pairs, p.encoder.config.backend);
}

// ---- artifacts ----------------------------------------------------------------------------

template <class Artifact>
static Artifact link_envelope(std::string_view type) {
  // Every artifact is stamped with the current kStandaloneArtifactVersion, so
  // check_artifact_header accepts what this code writes.
  Artifact a;
  a.artifact_type = std::string(type);
  a.artifact_version = kStandaloneArtifactVersion;
  return a;
}

Node2VecLinkPredictorArtifact link_predictor_to_artifact(const StandaloneNode2VecLinkPredictor& p) {
  // Only the encoder and the backend selection are written. The loaded predictor's readiness
  // depends on the encoder bringing back its embeddings.
  auto a = link_envelope<Node2VecLinkPredictorArtifact>(kStandaloneNode2VecLinkPredictorType);
  a.encoder = node2vec_encoder_to_artifact(p.encoder);
  a.backend = p.backend;
  return a;
}

GraphSageLinkPredictorArtifact link_predictor_to_artifact(const StandaloneGraphSageLinkPredictor& p) {
  // No fitted flag is written. On load it is recovered by saved_fitted from the encoder and the
  // stored edges.
  auto a = link_envelope<GraphSageLinkPredictorArtifact>(kStandaloneGraphSageLinkPredictorType);
  a.input_dim = p.input_dim;
  a.encoder = graphsage_encoder_to_artifact(p.encoder);
  a.edges = standalone_detail::stored_edges(p.edges);
  return a;
}

HeteroGraphSageLinkPredictorArtifact link_predictor_to_artifact(const StandaloneHeteroGraphSageLinkPredictor& p) {
  auto a = link_envelope<HeteroGraphSageLinkPredictorArtifact>(kStandaloneHeteroGraphSageLinkPredictorType);
  a.input_dim = p.input_dim;
  a.relation_count = p.relation_count;
  a.encoder = hetero_graphsage_encoder_to_artifact(p.encoder);
  a.edges = standalone_detail::stored_edges(p.edges);
  return a;
}

HinSageLinkPredictorArtifact link_predictor_to_artifact(const StandaloneHinSageLinkPredictor& p) {
  // The node types are written as held. The triples and edges are converted to their stored forms.
  auto a = link_envelope<HinSageLinkPredictorArtifact>(kStandaloneHinSageLinkPredictorType);
  a.input_dim = p.input_dim;
  a.node_type_count = p.node_type_count;
  a.edge_type_triples = standalone_detail::stored_triples(p.edge_type_triples);
  a.node_types = p.node_types;
  a.encoder = hinsage_encoder_to_artifact(p.encoder);
  a.edges = standalone_detail::stored_edges(p.edges);
  return a;
}

NeuralResult<StandaloneNode2VecLinkPredictor> link_predictor_from_artifact(Node2VecLinkPredictorArtifact a) {
  // The checks run in this order: header, encoder, then backend name. The encoder_config is copied
  // from the loaded encoder so that a later fit rebuilds the saved configuration.
  OSTREL_TRY_VOID(check_artifact_header(a.artifact_type, kStandaloneNode2VecLinkPredictorType, a.artifact_version));
  OSTREL_TRY(Node2VecEncoder encoder, node2vec_encoder_from_artifact(std::move(a.encoder)));
  OSTREL_TRY_VOID(check_link_predictor_backend(a.backend));
  StandaloneNode2VecLinkPredictor p;
  p.encoder_config = encoder.config();
  p.encoder = std::move(encoder);
  p.backend = std::move(a.backend);
  return p;
}

NeuralResult<StandaloneGraphSageLinkPredictor> link_predictor_from_artifact(GraphSageLinkPredictorArtifact a) {
  OSTREL_TRY_VOID(check_artifact_header(a.artifact_type, kStandaloneGraphSageLinkPredictorType, a.artifact_version));
  OSTREL_TRY(GraphSageEncoder encoder, graphsage_encoder_from_artifact(std::move(a.encoder)));
  // The document's input_dim must agree with the encoder's own. This rejects a file whose two
  // values were changed apart.
  OSTREL_TRY_VOID(standalone_detail::check_stored_count("input_dim", a.input_dim, encoder.input_dim));
  StandaloneGraphSageLinkPredictor p;
  p.encoder_config = encoder.config;
  p.encoder = std::move(encoder);
  p.input_dim = a.input_dim;
  p.edges = std::move(a.edges);
  // This runs after the edges are moved in, as saved_fitted requires.
  p.fitted = saved_fitted(p);
  return p;
}

NeuralResult<StandaloneHeteroGraphSageLinkPredictor> link_predictor_from_artifact(
    HeteroGraphSageLinkPredictorArtifact a) {
  OSTREL_TRY_VOID(
      check_artifact_header(a.artifact_type, kStandaloneHeteroGraphSageLinkPredictorType, a.artifact_version));
  OSTREL_TRY(HeteroGraphSageEncoder encoder, hetero_graphsage_encoder_from_artifact(std::move(a.encoder)));
  OSTREL_TRY_VOID(standalone_detail::check_stored_count("input_dim", a.input_dim, encoder.input_dim));
  // Both counts must match the encoder, because scoring rebuilds the graph with the predictor's
  // relation_count and encodes with the encoder's.
  OSTREL_TRY_VOID(standalone_detail::check_stored_count("relation_count", a.relation_count, encoder.relation_count));
  StandaloneHeteroGraphSageLinkPredictor p;
  p.encoder_config = encoder.config;
  p.encoder = std::move(encoder);
  p.input_dim = a.input_dim;
  p.relation_count = a.relation_count;
  p.edges = standalone_detail::typed_edges(a.edges);
  p.fitted = saved_fitted(p);
  return p;
}

NeuralResult<StandaloneHinSageLinkPredictor> link_predictor_from_artifact(HinSageLinkPredictorArtifact a) {
  OSTREL_TRY_VOID(check_artifact_header(a.artifact_type, kStandaloneHinSageLinkPredictorType, a.artifact_version));
  OSTREL_TRY(HinSageEncoder encoder, hinsage_encoder_from_artifact(std::move(a.encoder)));
  // All cross-checks between the encoder and the stored members happen here, before any part of p
  // is filled in.
  OSTREL_TRY_VOID(standalone_detail::check_loaded_hinsage_members(encoder, a.input_dim, a.node_type_count,
                                                                  a.edge_type_triples, a.node_types, a.edges));
  StandaloneHinSageLinkPredictor p;
  p.encoder_config = encoder.config;
  // The triples are taken from the encoder, not the artifact, and must be copied before the
  // encoder is moved out on the next line.
  p.edge_type_triples = encoder.edge_type_triples;
  p.encoder = std::move(encoder);
  p.input_dim = a.input_dim;
  p.node_type_count = a.node_type_count;
  p.node_types = std::move(a.node_types);
  p.edges = standalone_detail::typed_edges(a.edges);
  p.fitted = saved_fitted(p);
  return p;
}

}  // namespace ostrel::neural
