// GraphSageEncoder: unsupervised GraphSAGE over a homogeneous directed
// graph. Every fit trains a fresh encoder drawn from the configured seed
// and swaps it in only on success, so a failed or interrupted fit leaves
// the object as it was.
#include <optional>
#include <string>
#include <utility>

#include "py/bindings/neural/common.hpp"

namespace ostrel::py::neural_bindings {

namespace {

namespace nn = ::ostrel::neural;

// Serves as the Python object's state. config is kept beside the encoder because fit builds each
// new encoder from it, and the config_* properties read it rather than the encoder.
struct SageState {
  nn::GraphSageConfig config;
  nn::GraphSageEncoder encoder;
};

// Binds SageState to a Python type. subclassable lets Python code derive from it, and construct
// and members supply the initialiser and the table of methods and properties.
struct GraphSageEncoderClass : PyClass<GraphSageEncoderClass, SageState> {
  static constexpr const char* name = "GraphSageEncoder";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "GraphSageEncoder(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, "
      "seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, backend=None)\n--\n\n"
      "Unsupervised GraphSAGE node encoder (mean aggregation, link loss with negative sampling) over a "
      "directed graph. Sizes: node counts, dimensions, epochs and sample counts are unsigned 64-bit "
      "integers; features and weights are held as float32; seed is 0..2**64-1. After load_artifact_json "
      "the encoder has no training graph: encode then aggregates over empty neighbourhoods.";
  static PyResult<SageState> construct(Args& a);
  static std::span<const MemberDef> members();
};

// construct looks its arguments up in this Signature, which is made from the class doc, so every
// name read with kInit[...] must appear in the doc's signature line.
constexpr Signature kInit = GraphSageEncoderClass::doc;
constexpr Signature kFit = "fit($self, node_count, edges, node_features)\n--\n\n"
                           "Train a fresh encoder on the graph; returns the node embeddings.";
constexpr Signature kEncode = "encode($self, node_features)\n--\n\n"
                              "Embeddings over the training graph when the row count matches it, else over no "
                              "neighbours.";
constexpr Signature kEncodeGraph = "encode_graph($self, node_count, edges, node_features)\n--\n\n"
                                   "Embeddings over the given graph.";
constexpr Signature kSave = "save_artifact_json($self, path)\n--\n\nWrite the encoder's artifact JSON to path.";
constexpr Signature kLoad = "load_artifact_json($cls, path)\n--\n\nA new encoder from an artifact file.";

// Reads input_dim, then the shared GraphSAGE settings through sage_config, then the optional
// backend name. select_backend resolves that name against kSageOperations, and the result goes
// into config.backend before the encoder is created, so the encoder is built with the chosen
// backend. A failing step returns its error and no object is made.
PyResult<SageState> GraphSageEncoderClass::construct(Args& a) {
  OSTREL_TRY(auto input_dim, a.get<std::uint64_t>(kInit["input_dim"]));
  OSTREL_TRY(auto config, sage_config<nn::GraphSageConfig>(a));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kInit["backend"]));
  OSTREL_TRY(config.backend, select_backend(backend, kSageOperations));
  OSTREL_TRY(auto encoder, nn::new_graphsage_encoder(config, input_dim));
  return SageState{std::move(config), std::move(encoder)};
}

// Every Python argument is converted and the graph is built before training starts, so the
// training lambda touches only C++ values. The new encoder takes the stored config and the current
// encoder's input_dim, so refitting can never change the input width.
PyResult<Ref> fit(SageState& s, Args& a) {
  OSTREL_TRY(auto node_count, a.get<std::uint64_t>(kFit["node_count"]));
  OSTREL_TRY(auto edges, edge_list(a, kFit["edges"]));
  OSTREL_TRY(auto features, feature_block(a, kFit["node_features"]));
  OSTREL_TRY(auto graph, nn::build_homogeneous_graph(node_count, edges));
  OSTREL_TRY(auto fresh, nn::new_graphsage_encoder(s.config, s.encoder.input_dim));
  OSTREL_TRY(auto embeddings,
             release_gil([&] { return nn::train_graphsage_encoder(fresh, graph, features); }));
  // Reached only when train_graphsage_encoder returned successfully. The embeddings handed back
  // are the ones training produced, not recomputed through encode.
  s.encoder = std::move(fresh);
  return rows_to_py(embeddings);
}

PyResult<Ref> encode(const SageState& s, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kEncode["node_features"]));
  // Uses the graph the encoder holds from its last fit. s is only read here, so this runs on a
  // const state.
  OSTREL_TRY(auto out, release_gil([&] { return nn::graphsage_encode(s.encoder, features); }));
  return rows_to_py(out);
}

PyResult<Ref> encode_graph(const SageState& s, Args& a) {
  OSTREL_TRY(auto node_count, a.get<std::uint64_t>(kEncodeGraph["node_count"]));
  OSTREL_TRY(auto edges, edge_list(a, kEncodeGraph["edges"]));
  OSTREL_TRY(auto features, feature_block(a, kEncodeGraph["node_features"]));
  OSTREL_TRY(auto graph, nn::build_homogeneous_graph(node_count, edges));
  // The graph is built from node_count and edges before any encoding, so an invalid edge list
  // fails before the encoder runs.
  OSTREL_TRY(auto out, release_gil([&] { return nn::graphsage_encode_graph(s.encoder, graph, features); }));
  return rows_to_py(out);
}

PyResult<Ref> loss_curve(const SageState& s) { return floats_to_py(s.encoder.loss_curve); }

PyResult<Ref> to_artifact_json(const SageState& s) {
  // Only the encoder is serialised; the config in SageState is not passed. That is why
  // load_artifact_json takes its config back from the encoder.
  OSTREL_TRY(auto text, release_gil([&] { return nn::graphsage_encoder_to_artifact_json(s.encoder); }));
  return to_py(text);
}

PyResult<Ref> save_artifact_json(const SageState& s, Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(kSave["path"]));
  // OSTREL_TRY_VOID passes a write failure on as the Python error; on success the method returns
  // None.
  OSTREL_TRY_VOID(release_gil([&] { return nn::save_graph_encoder_artifact(s.encoder, path); }));
  return none();
}

PyResult<Ref> load_artifact_json(Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(kLoad["path"]));
  OSTREL_TRY(auto encoder, release_gil([&] { return nn::load_graphsage_encoder_artifact(path); }));
  // A braced initialiser evaluates its clauses in order, so encoder.config is copied before the
  // encoder is moved into the state.
  SageState s{encoder.config, std::move(encoder)};
  // The loaded state becomes a new Python object, so its config_* properties report the settings
  // stored in the artifact.
  return GraphSageEncoderClass::create_instance(std::move(s));
}

// input_dim and output_dim come from the encoder and the config_* properties from the stored
// config; after load, both come from the artifact.
PyResult<Ref> input_dim(const SageState& s) { return to_py(s.encoder.input_dim); }
PyResult<Ref> output_dim(const SageState& s) { return to_py(s.encoder.output_dim); }
PyResult<Ref> is_fitted(const SageState& s) { return to_py(s.encoder.is_fitted()); }
PyResult<Ref> config_seed(const SageState& s) { return to_py(s.config.seed); }
PyResult<Ref> config_epochs(const SageState& s) { return to_py(s.config.epochs); }
PyResult<Ref> config_learning_rate(const SageState& s) { return to_py(s.config.learning_rate); }
PyResult<Ref> config_negative_samples(const SageState& s) { return to_py(s.config.negative_samples); }
PyResult<Ref> config_add_self_loop(const SageState& s) { return to_py(s.config.add_self_loop); }
PyResult<Ref> config_l2_regularization(const SageState& s) { return to_py(s.config.l2_regularization); }
PyResult<Ref> hidden_dims(const SageState& s) { return to_py(s.config.hidden_dims); }

// The table is a function-local static built on the first call, so the returned span stays valid
// for the program's lifetime.
std::span<const MemberDef> GraphSageEncoderClass::members() {
  using C = GraphSageEncoderClass;
  static const MemberDef m[] = {
      method<C, &fit>("fit", kFit.doc),
      method<C, &encode>("encode", kEncode.doc),
      method<C, &encode_graph>("encode_graph", kEncodeGraph.doc),
      noargs_method<C, &loss_curve>("loss_curve", "loss_curve($self)\n--\n\nTraining loss per epoch."),
      method<C, &save_artifact_json>("save_artifact_json", kSave.doc),
      noargs_method<C, &to_artifact_json>("to_artifact_json",
                                          "to_artifact_json($self)\n--\n\nThe encoder's artifact JSON text."),
      classmethod<&load_artifact_json>("load_artifact_json", kLoad.doc),
      property<C, &input_dim>("input_dim"),
      property<C, &output_dim>("output_dim"),
      property<C, &is_fitted>("is_fitted"),
      property<C, &config_seed>("config_seed"),
      property<C, &config_epochs>("config_epochs"),
      property<C, &config_learning_rate>("config_learning_rate"),
      property<C, &config_negative_samples>("config_negative_samples"),
      property<C, &config_add_self_loop>("config_add_self_loop"),
      property<C, &config_l2_regularization>("config_l2_regularization"),
      property<C, &hidden_dims>("hidden_dims"),
  };
  return m;
}

}  // namespace
}  // namespace ostrel::py::neural_bindings

// Registers GraphSageEncoderClass under the Python name GraphSageEncoder.
OSTREL_PY_EXPORT_CLASS(GraphSageEncoder, ::ostrel::py::neural_bindings::GraphSageEncoderClass)
