// Node2VecEncoder: node embeddings of an undirected weighted graph from
// biased random walks and skip-gram training. Every fit trains a fresh
// encoder from the stored configuration and swaps it in only on success.
#include <optional>
#include <string>
#include <utility>

#include "neural/embedding/node2vec.hpp"
#include "py/bindings/neural/common.hpp"

namespace ostrel::py::neural_bindings {

namespace {

namespace nn = ::ostrel::neural;

// The stored configuration lets each fit build a fresh encoder with the same settings. It is also
// what the config_* properties report.
struct Node2VecState {
  nn::Node2VecConfig config;
  nn::Node2VecEncoder encoder;
};

struct Node2VecEncoderClass : PyClass<Node2VecEncoderClass, Node2VecState> {
  static constexpr const char* name = "Node2VecEncoder";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "Node2VecEncoder(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, learning_rate=0.025, "
      "min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, seed=11723646991005258292, "
      "l2_regularization=0.0, normalize=True, backend=\"cpu\")\n--\n\n"
      "node2vec embeddings from biased random walks over an undirected weighted graph. Sizes: node counts, "
      "dim, walk and window lengths, epochs and negative samples are unsigned 64-bit integers; rates, p, q "
      "and edge weights are float32; seed is 0..2**64-1.";
  static PyResult<Node2VecState> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kInit = Node2VecEncoderClass::doc;
constexpr Signature kFit = "fit($self, node_count, edges, edge_weights=None)\n--\n\n"
                           "Train a fresh encoder on the graph; returns one embedding row per node.";
constexpr Signature kSave = "save_artifact_json($self, path)\n--\n\nWrite the encoder's artifact JSON to path.";
constexpr Signature kLoad = "load_artifact_json($cls, path)\n--\n\nA new encoder from an artifact file.";

// Builds the encoder immediately, so an unknown backend name fails at construction rather than at
// fit.
PyResult<Node2VecState> Node2VecEncoderClass::construct(Args& a) {
  // node2vec_config reads the numeric and flag arguments. Its own checks fail here before the
  // backend is read.
  OSTREL_TRY(auto c, node2vec_config(a));
  OSTREL_TRY(auto backend, a.get<std::string>(kInit["backend"]));
  OSTREL_TRY(auto encoder, nn::new_node2vec_encoder(c, std::string_view(backend)));
  return Node2VecState{c, std::move(encoder)};
}

// Converts every argument, builds a fresh encoder, trains it with the lock released, then swaps it
// in. Any failure returns before the swap.
PyResult<Ref> fit(Node2VecState& s, Args& a) {
  OSTREL_TRY(auto node_count, a.get<std::uint64_t>(kFit["node_count"]));
  OSTREL_TRY(auto edges, edge_list(a, kFit["edges"]));
  std::optional<std::vector<float>> weights;
  {
    // Weights arrive as Python floats converted to doubles, then each is narrowed to float. None
    // leaves weights empty.
    OSTREL_TRY(auto weights64, a.get<std::optional<std::vector<double>>>(kFit["edge_weights"]));
    if (weights64) weights.emplace(weights64->begin(), weights64->end());
  }
  // The fresh encoder reuses the current encoder's backend name, which after load_artifact_json is
  // the artifact's backend.
  const std::string backend = s.encoder.backend_name();
  // A failure here returns while s still holds the previous encoder.
  OSTREL_TRY(auto fresh, nn::new_node2vec_encoder(s.config, std::string_view(backend)));
  // The span points into the local weights vector, which outlives the training call below.
  std::optional<std::span<const float>> weight_span;
  if (weights) weight_span = std::span<const float>(*weights);
  // The lambda reads only locals of this function, never a Python object.
  OSTREL_TRY_VOID(release_gil([&]() -> nn::NeuralResult<void> {
    OSTREL_TRY_VOID(nn::fit_node2vec_encoder(fresh, node_count, edges, weight_span));
    return {};
  }));
  // Replaced only after training succeeded, so a failed fit keeps the previous encoder, its
  // embeddings and its loss curve.
  s.encoder = std::move(fresh);
  // Returns the new embeddings, one row per node, as the fit docstring states.
  return rows_to_py(s.encoder.embeddings());
}

PyResult<Ref> encode(const Node2VecState& s) {
  // The embedding rows are computed with the lock released and converted to Python afterwards.
  OSTREL_TRY(auto rows, release_gil([&] { return nn::encode_node2vec_embeddings(s.encoder); }));
  return rows_to_py(rows);
}

// Returns a copy of the loss curve, taken with the lock held.
PyResult<Ref> loss_curve(const Node2VecState& s) { return floats_to_py(s.encoder.copy_loss_curve()); }

PyResult<Ref> to_artifact_json(const Node2VecState& s) {
  // The artifact text is produced without the lock. save_artifact_json writes the same artifact to
  // a file instead of returning it.
  OSTREL_TRY(auto text, release_gil([&] { return nn::node2vec_encoder_to_artifact_json(s.encoder); }));
  return to_py(text);
}

PyResult<Ref> save_artifact_json(const Node2VecState& s, Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(kSave["path"]));
  OSTREL_TRY_VOID(release_gil([&] { return nn::save_node2vec_artifact_json(s.encoder, path); }));
  return none();
}

// The stored config comes from the loaded encoder, so later fits and the config_* properties
// follow the artifact, not the constructor defaults.
PyResult<Ref> load_artifact_json(Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(kLoad["path"]));
  // The path string is copied before the lock is released, so the file is read without touching a
  // Python object.
  OSTREL_TRY(auto encoder, release_gil([&] { return nn::load_node2vec_artifact_json(path); }));
  Node2VecState s{encoder.config(), std::move(encoder)};
  return Node2VecEncoderClass::create_instance(std::move(s));
}

PyResult<Ref> backend(const Node2VecState& s) { return to_py(s.encoder.backend_name()); }
PyResult<Ref> output_dim(const Node2VecState& s) { return to_py(s.encoder.output_dim()); }
PyResult<Ref> node_count(const Node2VecState& s) { return to_py(s.encoder.node_count()); }
PyResult<Ref> is_fitted(const Node2VecState& s) { return to_py(s.encoder.is_fitted()); }
// The config_* properties read the stored configuration, not the encoder itself.
PyResult<Ref> config_seed(const Node2VecState& s) { return to_py(s.config.seed); }
PyResult<Ref> config_epochs(const Node2VecState& s) { return to_py(s.config.epochs); }
PyResult<Ref> config_negative_samples(const Node2VecState& s) { return to_py(s.config.negative_samples); }
PyResult<Ref> config_learning_rate(const Node2VecState& s) { return to_py(s.config.learning_rate); }
PyResult<Ref> config_p(const Node2VecState& s) { return to_py(s.config.p); }
PyResult<Ref> config_q(const Node2VecState& s) { return to_py(s.config.q); }

// A static table built on first call. load_artifact_json is a class method, and the last ten
// entries are read-only properties.
std::span<const MemberDef> Node2VecEncoderClass::members() {
  using C = Node2VecEncoderClass;
  static const MemberDef m[] = {
      method<C, &fit>("fit", kFit.doc),
      noargs_method<C, &encode>("encode", "encode($self)\n--\n\nThe embedding rows of the last fit."),
      noargs_method<C, &loss_curve>("loss_curve", "loss_curve($self)\n--\n\nTraining loss per epoch."),
      noargs_method<C, &to_artifact_json>("to_artifact_json",
                                          "to_artifact_json($self)\n--\n\nThe encoder's artifact JSON text."),
      method<C, &save_artifact_json>("save_artifact_json", kSave.doc),
      classmethod<&load_artifact_json>("load_artifact_json", kLoad.doc),
      property<C, &backend>("backend"),
      property<C, &output_dim>("output_dim"),
      property<C, &node_count>("node_count"),
      property<C, &is_fitted>("is_fitted"),
      property<C, &config_seed>("config_seed"),
      property<C, &config_epochs>("config_epochs"),
      property<C, &config_negative_samples>("config_negative_samples"),
      property<C, &config_learning_rate>("config_learning_rate"),
      property<C, &config_p>("config_p"),
      property<C, &config_q>("config_q"),
  };
  return m;
}

}  // namespace
}  // namespace ostrel::py::neural_bindings

OSTREL_PY_EXPORT_CLASS(Node2VecEncoder, ::ostrel::py::neural_bindings::Node2VecEncoderClass)
