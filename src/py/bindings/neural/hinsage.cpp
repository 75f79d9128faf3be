// HinSageEncoder: GraphSAGE over a typed information network, one relation
// per (source type, relation, target type) triple, with optional per-relation
// neighbour caps. Every fit trains a fresh encoder and swaps it in only on
// success.
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "py/bindings/neural/common.hpp"

namespace ostrel::py::neural_bindings {

namespace {

namespace nn = ::ostrel::neural;
using Triple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// Keeps the declared triples and node_type_count outside the encoder because every graph build and
// every new encoder needs them. The relation count is the number of triples, not a separate field.
struct HinState {
  nn::HinSageConfig config;
  std::vector<nn::EdgeTypeTriple> triples;
  nn::HinSageEncoder encoder;
  // Declared after encoder, and that order decides how load_artifact_json has to fill the state.
  std::uint64_t node_type_count = 0;
};

struct HinSageEncoderClass : PyClass<HinSageEncoderClass, HinState> {
  static constexpr const char* name = "HinSageEncoder";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "HinSageEncoder(input_dim, node_type_count, edge_type_triples, hidden_dims=None, epochs=20, "
      "learning_rate=0.05, negative_samples=4, seed=11609406442174222900, l2_regularization=1e-5, "
      "neighbor_samples=None, backend=None)\n--\n\n"
      "HinSAGE encoder over typed nodes and relations declared by (source_type, relation, target_type) "
      "triples; neighbor_samples caps each relation's neighbours (lowest ids kept, 0: all). Sizes: ids, "
      "counts and dimensions are unsigned 64-bit integers; features and weights are float32; seed is "
      "0..2**64-1. After load_artifact_json there is no training graph.";
  static PyResult<HinState> construct(Args& a);
  static std::span<const MemberDef> members();
};

// construct looks its arguments up by the names in this class doc's signature line.
constexpr Signature kInit = HinSageEncoderClass::doc;
constexpr Signature kFit = "fit($self, node_types, edges, node_features)\n--\n\n"
                           "Train a fresh encoder on the typed graph of (source, target, relation) edges.";
constexpr Signature kEncode = "encode($self, node_features)\n--\n\n"
                              "Embeddings over the training graph when the row count matches it, else over no "
                              "neighbours.";
constexpr Signature kEncodeGraph = "encode_graph($self, node_types, edges, node_features)\n--\n\n"
                                   "Embeddings over the given typed graph.";
constexpr Signature kLink = "link_embeddings($self, embeddings, pairs)\n--\n\n"
                            "Pair features [u, v, |u - v|, u * v] for each (u, v) row pair.";
constexpr Signature kSave = "save_artifact_json($self, path)\n--\n\nWrite the encoder's artifact JSON to path.";
constexpr Signature kLoad = "load_artifact_json($cls, path)\n--\n\nA new encoder from an artifact file.";

// node_type_count and the triples are read first and passed to new_hinsage_encoder along with the
// resolved backend. triples is then moved into the state, so the object keeps its own copy for
// later graph builds.
PyResult<HinState> HinSageEncoderClass::construct(Args& a) {
  OSTREL_TRY(auto input_dim, a.get<std::uint64_t>(kInit["input_dim"]));
  OSTREL_TRY(auto node_type_count, a.get<std::uint64_t>(kInit["node_type_count"]));
  OSTREL_TRY(auto triples, edge_type_triples(a, kInit["edge_type_triples"]));
  OSTREL_TRY(auto config, sage_config<nn::HinSageConfig>(a));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kInit["backend"]));
  OSTREL_TRY(config.backend, select_backend(backend, kSageOperations));
  OSTREL_TRY(auto encoder, nn::new_hinsage_encoder(config, input_dim, node_type_count, triples));
  return HinState{std::move(config), std::move(triples), std::move(encoder), node_type_count};
}

PyResult<Ref> fit(HinState& s, Args& a) {
  // fit takes a per-node type list in place of node_count; that list is the only node information
  // passed to the graph builder.
  OSTREL_TRY(auto node_types, a.get<std::vector<std::uint64_t>>(kFit["node_types"]));
  OSTREL_TRY(auto edges, typed_edge_list(a, kFit["edges"]));
  OSTREL_TRY(auto features, feature_block(a, kFit["node_features"]));
  // The relation count handed over is s.triples.size(). node_types and edges are moved in because
  // fit does not use them again.
  OSTREL_TRY(auto graph, nn::build_hinsage_graph(std::move(node_types), s.node_type_count, s.triples.size(),
                                                 s.triples, std::move(edges)));
  // Uses the accessor input_dim() rather than a field, with the same node type count and triples,
  // so refitting cannot change the input width or the type schema.
  OSTREL_TRY(auto fresh, nn::new_hinsage_encoder(s.config, s.encoder.input_dim(), s.node_type_count, s.triples));
  OSTREL_TRY(auto embeddings, release_gil([&] { return nn::train_hinsage_encoder(fresh, graph, features); }));
  // Reached only when training returned successfully; the returned embeddings are the ones
  // training produced.
  s.encoder = std::move(fresh);
  return rows_to_py(embeddings);
}

PyResult<Ref> encode(const HinState& s, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kEncode["node_features"]));
  // Uses the training graph held by the encoder. After load_artifact_json there is none, so nodes
  // are encoded without neighbours.
  OSTREL_TRY(auto out, release_gil([&] { return nn::hinsage_encode(s.encoder, features); }));
  return rows_to_py(out);
}

PyResult<Ref> encode_graph(const HinState& s, Args& a) {
  OSTREL_TRY(auto node_types, a.get<std::vector<std::uint64_t>>(kEncodeGraph["node_types"]));
  OSTREL_TRY(auto edges, typed_edge_list(a, kEncodeGraph["edges"]));
  OSTREL_TRY(auto features, feature_block(a, kEncodeGraph["node_features"]));
  // Built exactly as in fit, against the stored type count and triples, so a graph that fit would
  // reject is rejected here before encoding.
  OSTREL_TRY(auto graph, nn::build_hinsage_graph(std::move(node_types), s.node_type_count, s.triples.size(),
                                                 s.triples, std::move(edges)));
  OSTREL_TRY(auto out, release_gil([&] { return nn::hinsage_encode_graph(s.encoder, graph, features); }));
  return rows_to_py(out);
}

// Reads no encoder state, so it behaves the same before fit and after load. pairs goes through the
// same pair parser as homogeneous edge lists. Per its doc, 16-wide embedding rows give 64 values
// per pair.
PyResult<Ref> link_embeddings(const HinState&, Args& a) {
  OSTREL_TRY(auto rows, feature_block(a, kLink["embeddings"]));
  OSTREL_TRY(auto pairs, edge_list(a, kLink["pairs"]));
  OSTREL_TRY(auto out, release_gil([&] { return nn::hinsage_link_embeddings(rows, pairs); }));
  return rows_to_py(out);
}

// Here the loss curve lives on the encoder's inner member, not on the encoder itself.
PyResult<Ref> loss_curve(const HinState& s) { return floats_to_py(s.encoder.inner.loss_curve); }

PyResult<Ref> to_artifact_json(const HinState& s) {
  OSTREL_TRY(auto text, release_gil([&] { return nn::hinsage_encoder_to_artifact_json(s.encoder); }));
  return to_py(text);
}

PyResult<Ref> save_artifact_json(const HinState& s, Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(kSave["path"]));
  OSTREL_TRY_VOID(release_gil([&] { return nn::save_graph_encoder_artifact(s.encoder, path); }));
  return none();
}

PyResult<Ref> load_artifact_json(Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(kLoad["path"]));
  OSTREL_TRY(auto encoder, release_gil([&] { return nn::load_hinsage_encoder_artifact(path); }));
  // The encoder member starts as {} and is filled on the next line. It is declared before
  // node_type_count, so moving it inside the braces would leave encoder.node_type_count read from
  // a moved-from object.
  HinState s{encoder.config, encoder.edge_type_triples, {}, encoder.node_type_count};
  s.encoder = std::move(encoder);
  return HinSageEncoderClass::create_instance(std::move(s));
}

PyResult<Ref> node_type_count(const HinState& s) { return to_py(s.node_type_count); }
// Counts the declared triples; for example, three triples give 3 even when two of them share a
// relation id.
PyResult<Ref> relation_count(const HinState& s) { return to_py(static_cast<std::uint64_t>(s.triples.size())); }
PyResult<Ref> input_dim(const HinState& s) { return to_py(s.encoder.input_dim()); }
PyResult<Ref> output_dim(const HinState& s) { return to_py(s.encoder.output_dim()); }
// Converts the stored triples into a Python list of 3-tuples of ints, in declaration order.
PyResult<Ref> edge_type_triples(const HinState& s) {
  std::vector<Triple> out;
  for (const auto& t : s.triples) out.emplace_back(t.source_type, t.relation, t.target_type);
  // Ref::steal takes ownership of the new list. A null result from PyList_New means a Python error
  // is set, which fetch turns into the failure.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(out.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& [x, r, y] = out[i];
    // The K format expects unsigned long long, so each 64-bit id is cast to that type before the
    // tuple is built.
    Ref item = Ref::steal(Py_BuildValue("(KKK)", static_cast<unsigned long long>(x),
                                        static_cast<unsigned long long>(r), static_cast<unsigned long long>(y)));
    if (!item) return fail(PendingPyError::fetch());
    // PyList_SET_ITEM steals the reference, so item is released rather than decremented. If a
    // later item fails, the list is freed with its still-empty slots, which CPython list
    // deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}
// Read from the config, so after load_artifact_json it reports the caps stored in the artifact.
PyResult<Ref> neighbor_samples(const HinState& s) { return to_py(s.config.neighbor_samples); }
PyResult<Ref> is_fitted(const HinState& s) { return to_py(s.encoder.is_fitted()); }

// Built once, and the span refers to the static table. Two of the seven properties, relation_count
// and edge_type_triples, are derived from the stored triples.
std::span<const MemberDef> HinSageEncoderClass::members() {
  using C = HinSageEncoderClass;
  static const MemberDef m[] = {
      method<C, &fit>("fit", kFit.doc),
      method<C, &encode>("encode", kEncode.doc),
      method<C, &encode_graph>("encode_graph", kEncodeGraph.doc),
      method<C, &link_embeddings>("link_embeddings", kLink.doc),
      noargs_method<C, &loss_curve>("loss_curve", "loss_curve($self)\n--\n\nTraining loss per epoch."),
      method<C, &save_artifact_json>("save_artifact_json", kSave.doc),
      noargs_method<C, &to_artifact_json>("to_artifact_json",
                                          "to_artifact_json($self)\n--\n\nThe encoder's artifact JSON text."),
      classmethod<&load_artifact_json>("load_artifact_json", kLoad.doc),
      property<C, &node_type_count>("node_type_count"),
      property<C, &relation_count>("relation_count"),
      property<C, &input_dim>("input_dim"),
      property<C, &output_dim>("output_dim"),
      property<C, &edge_type_triples>("edge_type_triples"),
      property<C, &neighbor_samples>("neighbor_samples"),
      property<C, &is_fitted>("is_fitted"),
  };
  return m;
}

}  // namespace
}  // namespace ostrel::py::neural_bindings

// Registers the class under the Python name HinSageEncoder.
OSTREL_PY_EXPORT_CLASS(HinSageEncoder, ::ostrel::py::neural_bindings::HinSageEncoderClass)
