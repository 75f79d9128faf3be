// The four standalone link predictors: an encoder trained without labels on
// a graph's edges, scoring candidate pairs as sigmoid(E[a] . E[b]) through
// the compute service's pair scoring. Arguments are copied into native
// vectors first; fit, predict_scores, save and load run without the
// interpreter lock. A fit trains a fresh encoder aside and installs it with
// the edges (node types) only on success, so a failed or interrupted fit
// leaves the object as it was.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "neural/standalone/standalone.hpp"
#include "py/bindings/neural/common.hpp"
#include "py/bindings/neural/standalone_files.hpp"

namespace ostrel::py::neural_bindings {

namespace {

namespace nn = ::ostrel::neural;
using accelerator::AcceleratorOperation;

// The GraphSAGE family selects one backend for training, encoding and
// pair scoring.
constexpr AcceleratorOperation kLinkSageOperations[] = {
    AcceleratorOperation::Dense, AcceleratorOperation::CsrDiffusion, AcceleratorOperation::CsrDiffusionBackward,
    AcceleratorOperation::PairScoring};

// Each of the four Python classes is a PyClass binding struct. Its construct reads the constructor
// arguments from Args by the names in its own doc signature, builds the native config, picks a
// backend and returns the native predictor. Its members passes predictor_members the fit and
// scoring wrappers plus the native loader. Every wrapper converts all Python arguments first, runs
// the native call inside release_gil, and turns the result into a Python object or None. Save,
// load and the backend property are shared templates instantiated per state type. The export
// macros at the end register the classes under their Python names.
constexpr Signature kSave = "save_artifact_json($self, path)\n--\n\n"
                            "Write the predictor (settings, encoder, training graph) as pretty JSON to path, a "
                            "str; an earlier file is replaced only by a complete one.";
// Shared by all four classes through predictor_members; the $cls marker in the text signature
// matches its registration there as a classmethod rather than a method.
constexpr Signature kLoad =
    "load_artifact_json($cls, path)\n--\n\nA new predictor from an artifact file (path a str). The stored backend\n"
    "is used as stored: on a machine without that device, scoring raises the device error.";

// The name of the selected backend.
template <class State>
PyResult<Ref> backend(const State& p) {
  // The requires-expression is checked at compile time for each state type: a state with an
  // encoder_config member reports encoder_config.backend.selected, and any other reports its own
  // backend.selected, so one template serves every class here.
  if constexpr (requires { p.encoder_config.backend; }) return to_py(p.encoder_config.backend.selected);
  else return to_py(p.backend.selected);
}

// Builds the five Python members for class C. Fit and Scores are the wrappers below, Load is the
// native loader, and FitSig and ScoresSig give their docstrings; save and the backend property are
// instantiated for C's state type.
template <class C, auto Fit, auto Scores, auto Load, const Signature& FitSig, const Signature& ScoresSig>
std::span<const MemberDef> predictor_members() {
  using S = typename C::state_type;
  // Function-local static, so each instantiation builds its table once, on the first call, and the
  // span returned below points at storage that outlives the call.
  static const MemberDef m[] = {
      method<C, Fit>("fit", FitSig.doc),
      method<C, Scores>("predict_scores", ScoresSig.doc),
      method<C, &save_artifact_json<S, kSave>>("save_artifact_json", kSave.doc),
      classmethod<&load_artifact_json<C, Load, kLoad>>("load_artifact_json", kLoad.doc),
      property<C, &backend<S>>("backend"),
  };
  return m;
}

// Appended by string-literal concatenation to the end of the three SAGE class docs; the Node2Vec
// doc writes its own size sentence because its arguments differ. The macro is undefined after the
// last class.
#define OSTREL_SIZE_LIMITS                                                                              \
  " Sizes: node ids, counts, dimensions, epochs and sample counts are unsigned 64-bit integers; node " \
  "features and weights are float32, scores float64; seed is 0..2**64-1."

// ---- StandaloneGraphSageLinkPredictor ----------------------------------------------------

struct SageLinkClass : PyClass<SageLinkClass, nn::StandaloneGraphSageLinkPredictor> {
  static constexpr const char* name = "StandaloneGraphSageLinkPredictor";
  static constexpr bool subclassable = true;
  // The part before the "--" separator is the Python text signature with its defaults. kSageInit
  // below reuses this whole string as the table construct looks argument names up in, so renaming
  // an argument here also changes the name construct asks for.
  static constexpr const char* doc =
      "StandaloneGraphSageLinkPredictor(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, "
      "negative_samples=4, seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, "
      "backend=None)\n--\n\n"
      "Link prediction with a GraphSAGE encoder trained on a graph's edges: a pair scores "
      "sigmoid(dot) of its two node embeddings." OSTREL_SIZE_LIMITS;
  static PyResult<nn::StandaloneGraphSageLinkPredictor> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kSageInit = SageLinkClass::doc;
// These signatures serve twice: the wrappers index them by argument name, and predictor_members
// takes their doc text as the method docstrings.
constexpr Signature kSageFit = "fit($self, node_features, edges)\n--\n\n"
                               "Train a fresh encoder on the graph of (source, target) edges.";
constexpr Signature kSageScores = "predict_scores($self, node_features, pairs)\n--\n\n"
                                  "One score in (0, 1) per (source, target) pair, over the training edges.";

PyResult<nn::StandaloneGraphSageLinkPredictor> SageLinkClass::construct(Args& a) {
  // Arguments are read in signature order: input_dim, then the shared GraphSAGE settings through
  // sage_config, then backend. Any conversion failure returns early through OSTREL_TRY, before a
  // predictor exists.
  OSTREL_TRY(auto input_dim, a.get<std::uint64_t>(kSageInit["input_dim"]));
  OSTREL_TRY(auto config, sage_config<nn::GraphSageConfig>(a));
  OSTREL_TRY(auto requested, a.get<std::optional<std::string>>(kSageInit["backend"]));
  // select_backend checks the requested name, None included, against the four operations the
  // GraphSAGE family needs. Its result is stored in the config before the config is moved into the
  // new predictor.
  OSTREL_TRY(config.backend, select_backend(requested, kLinkSageOperations));
  return nn::new_standalone_graphsage_link_predictor(std::move(config), input_dim);
}

PyResult<Ref> sage_fit(nn::StandaloneGraphSageLinkPredictor& p, Args& a) {
  // Both inputs are converted into native containers while the interpreter lock is still held,
  // because conversion reads Python objects; the lambda below touches only these copies.
  OSTREL_TRY(auto features, feature_block(a, kSageFit["node_features"]));
  OSTREL_TRY(auto edges, edge_list(a, kSageFit["edges"]));
  // The lambda captures the locals by reference, which holds because release_gil returns before
  // they go out of scope. A failed native fit comes back as an error result, which OSTREL_TRY_VOID
  // propagates instead of returning None.
  OSTREL_TRY_VOID(release_gil([&] { return nn::fit_standalone_graphsage_link_predictor(p, features, edges); }));
  return none();
}

// The predictor is taken as const: scoring reads the trained encoder, and the features passed here
// are the ones the pair embeddings are computed from.
PyResult<Ref> sage_scores(const nn::StandaloneGraphSageLinkPredictor& p, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kSageScores["node_features"]));
  OSTREL_TRY(auto pairs, edge_list(a, kSageScores["pairs"]));
  OSTREL_TRY(auto out,
             release_gil([&] { return nn::predict_standalone_graphsage_link_scores(p, features, pairs); }));
  // The scores vector is turned into a Python object only after release_gil has returned, when the
  // lock is held again.
  return to_py(out);
}

std::span<const MemberDef> SageLinkClass::members() {
  return predictor_members<SageLinkClass, &sage_fit, &sage_scores, &nn::load_standalone_graphsage_link_predictor,
                           kSageFit, kSageScores>();
}

// ---- StandaloneHeteroGraphSageLinkPredictor ----------------------------------------------

struct HeteroLinkClass : PyClass<HeteroLinkClass, nn::StandaloneHeteroGraphSageLinkPredictor> {
  static constexpr const char* name = "StandaloneHeteroGraphSageLinkPredictor";
  static constexpr bool subclassable = true;
  // Unlike the GraphSAGE signature, this one has relation_count and no add_self_loop, and
  // construct reads exactly the names written here.
  static constexpr const char* doc =
      "StandaloneHeteroGraphSageLinkPredictor(input_dim, relation_count, hidden_dims=None, epochs=20, "
      "learning_rate=0.05, negative_samples=4, seed=944113506060168831, l2_regularization=1e-5, "
      "backend=None)\n--\n\n"
      "Link prediction with a heterogeneous GraphSAGE encoder trained on relation-typed edges: a pair "
      "scores sigmoid(dot) of its two node embeddings." OSTREL_SIZE_LIMITS;
  static PyResult<nn::StandaloneHeteroGraphSageLinkPredictor> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kHeteroInit = HeteroLinkClass::doc;
constexpr Signature kHeteroFit = "fit($self, node_features, edges)\n--\n\n"
                                 "Train a fresh encoder on the graph of (source, target, relation) edges.";
constexpr Signature kHeteroScores = "predict_scores($self, node_features, pairs)\n--\n\n"
                                    "One score in (0, 1) per (source, target) pair, over the training edges.";

PyResult<nn::StandaloneHeteroGraphSageLinkPredictor> HeteroLinkClass::construct(Args& a) {
  OSTREL_TRY(auto input_dim, a.get<std::uint64_t>(kHeteroInit["input_dim"]));
  // relation_count is read before the shared settings, following signature order. It is passed to
  // the native constructor beside the config, not stored in it.
  OSTREL_TRY(auto relation_count, a.get<std::uint64_t>(kHeteroInit["relation_count"]));
  OSTREL_TRY(auto config, sage_config<nn::HeteroGraphSageConfig>(a));
  OSTREL_TRY(auto requested, a.get<std::optional<std::string>>(kHeteroInit["backend"]));
  OSTREL_TRY(config.backend, select_backend(requested, kLinkSageOperations));
  return nn::new_standalone_hetero_graphsage_link_predictor(std::move(config), input_dim, relation_count);
}

PyResult<Ref> hetero_fit(nn::StandaloneHeteroGraphSageLinkPredictor& p, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kHeteroFit["node_features"]));
  // Fit edges are relation-typed triples read by typed_edge_list. The scoring pairs below use
  // plain edge_list, because a pair is just (source, target) with no relation.
  OSTREL_TRY(auto edges, typed_edge_list(a, kHeteroFit["edges"]));
  OSTREL_TRY_VOID(
      release_gil([&] { return nn::fit_standalone_hetero_graphsage_link_predictor(p, features, edges); }));
  return none();
}

PyResult<Ref> hetero_scores(const nn::StandaloneHeteroGraphSageLinkPredictor& p, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kHeteroScores["node_features"]));
  OSTREL_TRY(auto pairs, edge_list(a, kHeteroScores["pairs"]));
  OSTREL_TRY(auto out, release_gil(
                           [&] { return nn::predict_standalone_hetero_graphsage_link_scores(p, features, pairs); }));
  return to_py(out);
}

std::span<const MemberDef> HeteroLinkClass::members() {
  return predictor_members<HeteroLinkClass, &hetero_fit, &hetero_scores,
                           &nn::load_standalone_hetero_graphsage_link_predictor, kHeteroFit, kHeteroScores>();
}

// ---- StandaloneHinSageLinkPredictor --------------------------------------------------------

struct HinLinkClass : PyClass<HinLinkClass, nn::StandaloneHinSageLinkPredictor> {
  static constexpr const char* name = "StandaloneHinSageLinkPredictor";
  static constexpr bool subclassable = true;
  // Adds node_type_count, edge_type_triples and neighbor_samples to the shared settings. As with
  // the other classes, this string is the name table construct reads from.
  static constexpr const char* doc =
      "StandaloneHinSageLinkPredictor(input_dim, node_type_count, edge_type_triples, hidden_dims=None, "
      "epochs=20, learning_rate=0.05, negative_samples=4, seed=11609406442174222900, "
      "l2_regularization=1e-5, neighbor_samples=None, backend=None)\n--\n\n"
      "Link prediction with a HinSAGE encoder trained on typed nodes and (source_type, relation, "
      "target_type) relations: a pair scores sigmoid(dot) of its two node embeddings; scoring needs a "
      "fit (or load) for the node types." OSTREL_SIZE_LIMITS;
  static PyResult<nn::StandaloneHinSageLinkPredictor> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kHinInit = HinLinkClass::doc;
constexpr Signature kHinFit = "fit($self, node_features, node_types, edges)\n--\n\n"
                              "Train a fresh encoder on the typed graph of (source, target, relation) edges.";
constexpr Signature kHinScores = "predict_scores($self, node_features, pairs)\n--\n\n"
                                 "One score in (0, 1) per (source, target) pair, over the training node types "
                                 "and edges.";

PyResult<nn::StandaloneHinSageLinkPredictor> HinLinkClass::construct(Args& a) {
  OSTREL_TRY(auto input_dim, a.get<std::uint64_t>(kHinInit["input_dim"]));
  OSTREL_TRY(auto node_type_count, a.get<std::uint64_t>(kHinInit["node_type_count"]));
  // The (source_type, relation, target_type) triples are read before sage_config and moved into
  // the predictor together with the type count.
  OSTREL_TRY(auto triples, edge_type_triples(a, kHinInit["edge_type_triples"]));
  OSTREL_TRY(auto config, sage_config<nn::HinSageConfig>(a));
  OSTREL_TRY(auto requested, a.get<std::optional<std::string>>(kHinInit["backend"]));
  OSTREL_TRY(config.backend, select_backend(requested, kLinkSageOperations));
  return nn::new_standalone_hinsage_link_predictor(std::move(config), input_dim, node_type_count,
                                                   std::move(triples));
}

PyResult<Ref> hin_fit(nn::StandaloneHinSageLinkPredictor& p, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kHinFit["node_features"]));
  // node_types is converted as a plain uint64 list and passed through unchanged. Scoring below
  // takes no node types, so, as the class doc says, it relies on the ones a fit or load provides.
  OSTREL_TRY(auto node_types, a.get<std::vector<std::uint64_t>>(kHinFit["node_types"]));
  OSTREL_TRY(auto edges, typed_edge_list(a, kHinFit["edges"]));
  OSTREL_TRY_VOID(
      release_gil([&] { return nn::fit_standalone_hinsage_link_predictor(p, features, node_types, edges); }));
  return none();
}

PyResult<Ref> hin_scores(const nn::StandaloneHinSageLinkPredictor& p, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kHinScores["node_features"]));
  OSTREL_TRY(auto pairs, edge_list(a, kHinScores["pairs"]));
  OSTREL_TRY(auto out,
             release_gil([&] { return nn::predict_standalone_hinsage_link_scores(p, features, pairs); }));
  return to_py(out);
}

std::span<const MemberDef> HinLinkClass::members() {
  return predictor_members<HinLinkClass, &hin_fit, &hin_scores, &nn::load_standalone_hinsage_link_predictor,
                           kHinFit, kHinScores>();
}

// ---- StandaloneNode2VecLinkPredictor -------------------------------------------------------

struct Node2VecLinkClass : PyClass<Node2VecLinkClass, nn::StandaloneNode2VecLinkPredictor> {
  static constexpr const char* name = "StandaloneNode2VecLinkPredictor";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "StandaloneNode2VecLinkPredictor(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, "
      "learning_rate=0.025, min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, "
      "seed=11723646991005258292, l2_regularization=0.0, normalize=True, backend=None)\n--\n\n"
      "Link prediction with node2vec embeddings of an undirected weighted graph: a pair scores "
      "sigmoid(dot) of its two node embeddings; scoring needs no features but a fit (or load). Sizes: node "
      "ids, counts, dim, walk and window lengths are unsigned 64-bit integers; rates, p, q and edge weights "
      "are float32, scores float64; seed is 0..2**64-1.";
  static PyResult<nn::StandaloneNode2VecLinkPredictor> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kN2vInit = Node2VecLinkClass::doc;
constexpr Signature kN2vFit = "fit($self, node_count, edges, edge_weights=None)\n--\n\n"
                              "Train fresh node2vec embeddings on the graph of (source, target) edges.";
constexpr Signature kN2vScores = "predict_scores($self, pairs)\n--\n\n"
                                 "One score in (0, 1) per (source, target) pair of trained node ids.";

PyResult<nn::StandaloneNode2VecLinkPredictor> Node2VecLinkClass::construct(Args& a) {
  // No select_backend here, because Node2Vec has no GraphSAGE operation list to check: the
  // requested name goes to the native constructor as it stands.
  OSTREL_TRY(auto config, node2vec_config(a));
  OSTREL_TRY(auto requested, a.get<std::optional<std::string>>(kN2vInit["backend"]));
  std::optional<std::string_view> name;
  // name is a view into requested's string. Both are locals, so the buffer lives until the
  // constructor call in the return statement has finished; None leaves name empty.
  if (requested) name = *requested;
  return nn::new_standalone_node2vec_link_predictor(std::move(config), name);
}

PyResult<Ref> n2v_fit(nn::StandaloneNode2VecLinkPredictor& p, Args& a) {
  OSTREL_TRY(auto node_count, a.get<std::uint64_t>(kN2vFit["node_count"]));
  OSTREL_TRY(auto edges, edge_list(a, kN2vFit["edges"]));
  // Weights arrive as float64 and are narrowed to float32 one element at a time by the vector
  // range constructor, e.g. [0.5, 2.0] becomes {0.5f, 2.0f}.
  OSTREL_TRY(auto weights64, a.get<std::optional<std::vector<double>>>(kN2vFit["edge_weights"]));
  std::optional<std::vector<float>> weights;
  if (weights64) weights.emplace(weights64->begin(), weights64->end());
  std::optional<std::span<const float>> weight_span;
  // weight_span views weights, which stays alive through the native call. edge_weights=None leaves
  // both empty, so the native fit receives std::nullopt.
  if (weights) weight_span = std::span<const float>(*weights);
  OSTREL_TRY_VOID(
      release_gil([&] { return nn::fit_standalone_node2vec_link_predictor(p, node_count, edges, weight_span); }));
  return none();
}

PyResult<Ref> n2v_scores(const nn::StandaloneNode2VecLinkPredictor& p, Args& a) {
  OSTREL_TRY(auto pairs, edge_list(a, kN2vScores["pairs"]));
  // Only the pairs are converted: scoring works from the trained embeddings, with no features or
  // graph.
  OSTREL_TRY(auto out, release_gil([&] { return nn::predict_standalone_node2vec_link_scores(p, pairs); }));
  return to_py(out);
}

std::span<const MemberDef> Node2VecLinkClass::members() {
  return predictor_members<Node2VecLinkClass, &n2v_fit, &n2v_scores, &nn::load_standalone_node2vec_link_predictor,
                           kN2vFit, kN2vScores>();
}

#undef OSTREL_SIZE_LIMITS

}  // namespace
}  // namespace ostrel::py::neural_bindings

// Each export pairs one Python class name with its binding struct, naming the struct through its
// full namespace path.
OSTREL_PY_EXPORT_CLASS(StandaloneGraphSageLinkPredictor, ::ostrel::py::neural_bindings::SageLinkClass)
OSTREL_PY_EXPORT_CLASS(StandaloneHeteroGraphSageLinkPredictor, ::ostrel::py::neural_bindings::HeteroLinkClass)
OSTREL_PY_EXPORT_CLASS(StandaloneHinSageLinkPredictor, ::ostrel::py::neural_bindings::HinLinkClass)
OSTREL_PY_EXPORT_CLASS(StandaloneNode2VecLinkPredictor, ::ostrel::py::neural_bindings::Node2VecLinkClass)
