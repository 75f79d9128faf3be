// HeteroGraphSageEncoder: GraphSAGE over a graph whose edges carry a
// relation id, one neighbour weight per relation. Like GraphSageEncoder,
// every fit trains a fresh encoder and swaps it in only on success.
#include <optional>
#include <string>
#include <utility>

#include "py/bindings/neural/common.hpp"

namespace ostrel::py::neural_bindings {

namespace {

namespace nn = ::ostrel::neural;

// relation_count is stored beside the encoder and handed both to the graph builder and to every
// new encoder, so each graph built here and the encoder share one relation count.
struct HeteroState {
  nn::HeteroGraphSageConfig config;
  nn::HeteroGraphSageEncoder encoder;
  // Zero only as a default; construct and load_artifact_json both set it.
  std::uint64_t relation_count = 0;
};

struct HeteroGraphSageEncoderClass : PyClass<HeteroGraphSageEncoderClass, HeteroState> {
  static constexpr const char* name = "HeteroGraphSageEncoder";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "HeteroGraphSageEncoder(input_dim, relation_count, hidden_dims=None, epochs=20, learning_rate=0.05, "
      "negative_samples=4, seed=944113506060168831, l2_regularization=1e-5, backend=None)\n--\n\n"
      "Unsupervised GraphSAGE over relation-typed edges (one neighbour weight per relation). Sizes: node "
      "counts, relation ids, dimensions and epochs are unsigned 64-bit integers; features and weights are "
      "float32; seed is 0..2**64-1. After load_artifact_json there is no training graph.";
  static PyResult<HeteroState> construct(Args& a);
  static std::span<const MemberDef> members();
};

// construct looks its arguments up by the names in this class doc's signature line.
constexpr Signature kInit = HeteroGraphSageEncoderClass::doc;
constexpr Signature kFit = "fit($self, node_count, edges, node_features)\n--\n\n"
                           "Train a fresh encoder on the graph of (source, target, relation) edges.";
constexpr Signature kEncode = "encode($self, node_features)\n--\n\n"
                              "Embeddings over the training graph when the row count matches it, else over no "
                              "neighbours.";
constexpr Signature kEncodeGraph = "encode_graph($self, node_count, edges, node_features)\n--\n\n"
                                   "Embeddings over the given graph.";
constexpr Signature kSave = "save_artifact_json($self, path)\n--\n\nWrite the encoder's artifact JSON to path.";
constexpr Signature kLoad = "load_artifact_json($cls, path)\n--\n\nA new encoder from an artifact file.";

// relation_count is read before the shared settings. As in GraphSageEncoder, the backend is
// resolved into config.backend before the encoder exists. The count is also kept in the state, so
// fit and encode_graph need not read it back from the encoder.
PyResult<HeteroState> HeteroGraphSageEncoderClass::construct(Args& a) {
  OSTREL_TRY(auto input_dim, a.get<std::uint64_t>(kInit["input_dim"]));
  OSTREL_TRY(auto relation_count, a.get<std::uint64_t>(kInit["relation_count"]));
  OSTREL_TRY(auto config, sage_config<nn::HeteroGraphSageConfig>(a));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kInit["backend"]));
  OSTREL_TRY(config.backend, select_backend(backend, kSageOperations));
  OSTREL_TRY(auto encoder, nn::new_hetero_graphsage_encoder(config, input_dim, relation_count));
  return HeteroState{std::move(config), std::move(encoder), relation_count};
}

PyResult<Ref> fit(HeteroState& s, Args& a) {
  OSTREL_TRY(auto node_count, a.get<std::uint64_t>(kFit["node_count"]));
  // typed_edge_list reads edges as (source, target, relation) triples, unlike the pair list of the
  // homogeneous encoder.
  OSTREL_TRY(auto edges, typed_edge_list(a, kFit["edges"]));
  OSTREL_TRY(auto features, feature_block(a, kFit["node_features"]));
  // The graph and the new encoder both use s.relation_count, so the relation count cannot change
  // between fits, while node_count may differ on each call.
  OSTREL_TRY(auto graph, nn::build_hetero_graph(node_count, s.relation_count, edges));
  // The input width is taken from the current encoder, so refitting keeps it.
  OSTREL_TRY(auto fresh, nn::new_hetero_graphsage_encoder(s.config, s.encoder.input_dim, s.relation_count));
  OSTREL_TRY(auto embeddings,
             release_gil([&] { return nn::train_hetero_graphsage_encoder(fresh, graph, features); }));
  // Reached only when training returned successfully. The embeddings returned are training's own
  // output.
  s.encoder = std::move(fresh);
  return rows_to_py(embeddings);
}

PyResult<Ref> encode(const HeteroState& s, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kEncode["node_features"]));
  // Relies on the training graph held by the encoder, so after load_artifact_json every node is
  // encoded with no neighbours.
  OSTREL_TRY(auto out, release_gil([&] { return nn::hetero_graphsage_encode(s.encoder, features); }));
  return rows_to_py(out);
}

PyResult<Ref> encode_graph(const HeteroState& s, Args& a) {
  OSTREL_TRY(auto node_count, a.get<std::uint64_t>(kEncodeGraph["node_count"]));
  OSTREL_TRY(auto edges, typed_edge_list(a, kEncodeGraph["edges"]));
  OSTREL_TRY(auto features, feature_block(a, kEncodeGraph["node_features"]));
  // The graph is built against the stored relation_count before encoding starts, so a malformed
  // edge list fails without running the encoder.
  OSTREL_TRY(auto graph, nn::build_hetero_graph(node_count, s.relation_count, edges));
  OSTREL_TRY(auto out,
             release_gil([&] { return nn::hetero_graphsage_encode_graph(s.encoder, graph, features); }));
  return rows_to_py(out);
}

PyResult<Ref> loss_curve(const HeteroState& s) { return floats_to_py(s.encoder.loss_curve); }

PyResult<Ref> to_artifact_json(const HeteroState& s) {
  OSTREL_TRY(auto text, release_gil([&] { return nn::hetero_graphsage_encoder_to_artifact_json(s.encoder); }));
  return to_py(text);
}

PyResult<Ref> save_artifact_json(const HeteroState& s, Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(kSave["path"]));
  // The same save_graph_encoder_artifact call the other encoders use, here given a hetero encoder.
  // A failed write becomes the Python error, and success returns None.
  OSTREL_TRY_VOID(release_gil([&] { return nn::save_graph_encoder_artifact(s.encoder, path); }));
  return none();
}

PyResult<Ref> load_artifact_json(Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(kLoad["path"]));
  OSTREL_TRY(auto encoder, release_gil([&] { return nn::load_hetero_graphsage_encoder_artifact(path); }));
  // Copied into a local first. Inside the braced initialiser, the encoder member is
  // move-initialised before relation_count, so reading encoder.relation_count there would read a
  // moved-from object.
  const std::uint64_t relation_count = encoder.relation_count;
  HeteroState s{encoder.config, std::move(encoder), relation_count};
  return HeteroGraphSageEncoderClass::create_instance(std::move(s));
}

// relation_count reports the stored count; the other properties read the encoder.
PyResult<Ref> relation_count(const HeteroState& s) { return to_py(s.relation_count); }
PyResult<Ref> input_dim(const HeteroState& s) { return to_py(s.encoder.input_dim); }
PyResult<Ref> output_dim(const HeteroState& s) { return to_py(s.encoder.output_dim); }
PyResult<Ref> is_fitted(const HeteroState& s) { return to_py(s.encoder.is_fitted()); }

// Built once on the first call, and the span points at the static table for the program's
// lifetime. The four properties expose no config settings, unlike GraphSageEncoder.
std::span<const MemberDef> HeteroGraphSageEncoderClass::members() {
  using C = HeteroGraphSageEncoderClass;
  static const MemberDef m[] = {
      method<C, &fit>("fit", kFit.doc),
      method<C, &encode>("encode", kEncode.doc),
      method<C, &encode_graph>("encode_graph", kEncodeGraph.doc),
      noargs_method<C, &loss_curve>("loss_curve", "loss_curve($self)\n--\n\nTraining loss per epoch."),
      method<C, &save_artifact_json>("save_artifact_json", kSave.doc),
      noargs_method<C, &to_artifact_json>("to_artifact_json",
                                          "to_artifact_json($self)\n--\n\nThe encoder's artifact JSON text."),
      classmethod<&load_artifact_json>("load_artifact_json", kLoad.doc),
      property<C, &relation_count>("relation_count"),
      property<C, &input_dim>("input_dim"),
      property<C, &output_dim>("output_dim"),
      property<C, &is_fitted>("is_fitted"),
  };
  return m;
}

}  // namespace
}  // namespace ostrel::py::neural_bindings

// Registers the class under the Python name HeteroGraphSageEncoder.
OSTREL_PY_EXPORT_CLASS(HeteroGraphSageEncoder, ::ostrel::py::neural_bindings::HeteroGraphSageEncoderClass)
