// The five standalone regressors: an embedding (GraphSAGE, heterogeneous
// GraphSAGE, HinSAGE, node2vec or an id table) feeding a boosting
// regressor. Arguments are copied into native vectors first; fit, predict,
// save and load then run without the interpreter lock. A fit trains
// encoder and booster aside and installs them together, so a failed or
// interrupted fit leaves the object as it was.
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

// ---- shared arguments ----------------------------------------------------------

// The booster settings every regressor takes, by name in signature order:
// n_estimators, the learning rate (`learning_rate_name`), max_depth,
// min_samples_leaf, min_gain, backend. The name is kept as written ("cpu"
// for None); `requested` is the backend as given, for the encoder.
struct BoosterSettings {
  // Five Python regressor classes are bound here. Each one's construct reads the encoder settings,
  // then the booster settings through booster_settings, and returns the native regressor; its
  // members passes the fit and predict wrappers to regressor_members. The wrappers convert graph
  // inputs first, then rows through row_inputs, whose RowInputs hands the native call views into
  // its own vectors. Only after that is the interpreter lock dropped. In the three SAGE
  // regressors, the one backend argument picks both the encoder backend and the booster backend.
  nn::StandaloneBoosterConfig config;
  std::optional<std::string> requested;
};

// Arguments are read by literal names rather than through a Signature, so every class using this
// must list them under exactly these names. Only the learning-rate name varies:
// "booster_learning_rate" for the graph regressors, whose learning_rate belongs to the encoder,
// and "learning_rate" for the embedding regressor.
PyResult<BoosterSettings> booster_settings(const Args& a, std::string_view learning_rate_name) {
  BoosterSettings s;
  OSTREL_TRY(s.config.n_estimators, a.get<std::uint64_t>("n_estimators"));
  OSTREL_TRY(s.config.learning_rate, a.get<double>(learning_rate_name));
  OSTREL_TRY(s.config.max_depth, a.get<std::uint64_t>("max_depth"));
  OSTREL_TRY(s.config.min_samples_leaf, a.get<std::uint64_t>("min_samples_leaf"));
  OSTREL_TRY(s.config.min_gain, a.get<double>("min_gain"));
  OSTREL_TRY(s.requested, a.get<std::optional<std::string>>("backend"));
  // backend=None gives config.backend the string "cpu" while requested stays empty, so
  // select_backend still sees None rather than "cpu".
  s.config.backend = s.requested ? *s.requested : std::string("cpu");
  return s;
}

// The rows of a fit or predict: row_nodes, y (fit only), row_targets and
// dense, converted in that order.
struct RowInputs {
  // One entry per row. y is filled only for fit signatures, and targets, when given, pair each row
  // node with a target so that rows become (node, target) pairs.
  std::vector<std::uint64_t> nodes;
  std::vector<double> y;
  std::optional<std::vector<std::uint64_t>> targets;
  std::optional<nn::DenseRows> dense;

  // Returns a span viewing targets rather than a copy, so the RowInputs must outlive every use of
  // the result; None gives an empty OptionalIds.
  nn::OptionalIds target_ids() const {
    if (!targets) return std::nullopt;
    return std::span<const std::uint64_t>(*targets);
  }
  // The same rule holds for dense: the result is a pointer into this object, or nullptr when dense
  // was None.
  nn::OptionalDense dense_rows() const { return dense ? &*dense : nullptr; }
};

// Sig is a fit or predict Signature. It must name row_nodes, row_targets and dense, and must name
// y only if it is a fit.
template <const Signature& Sig>
PyResult<RowInputs> row_inputs(const Args& a) {
  RowInputs in;
  OSTREL_TRY(in.nodes, a.get<std::vector<std::uint64_t>>(Sig["row_nodes"]));
  // Decided at compile time: predict signatures have no y, so row_inputs<kSagePredict>, for
  // example, leaves in.y empty and never asks Args for a y.
  if constexpr (Sig.has("y")) {
    OSTREL_TRY(in.y, a.get<std::vector<double>>(Sig["y"]));
  }
  OSTREL_TRY(in.targets, a.get<std::optional<std::vector<std::uint64_t>>>(Sig["row_targets"]));
  OSTREL_TRY(in.dense, a.get<std::optional<nn::DenseRows>>(Sig["dense"]));
  return in;
}

// All five predict wrappers return their native vector through this one conversion.
PyResult<Ref> predictions_to_py(const std::vector<double>& values) { return to_py(values); }

// ---- methods every regressor has alike -------------------------------------------

constexpr Signature kSave = "save_artifact_json($self, path)\n--\n\n"
                            "Write the fitted regressor (settings, encoder, booster, training graph) as pretty "
                            "JSON to path, a str; an earlier file is replaced only by a complete one.";
// The $cls marker matches its registration as a classmethod in regressor_members.
constexpr Signature kLoad = "load_artifact_json($cls, path)\n--\n\n"
                            "A new fitted regressor from an artifact file (path a str). The stored backend is\n"
                            "used as stored: on a machine without that device, predictions raise the device error.";

// The booster's backend name as given ("cpu" for None).
template <class State>
PyResult<Ref> backend(const State& r) {
  // Reports the booster config string, not the encoder's selected backend, so backend=None reads
  // back as "cpu" even for a graph regressor.
  return to_py(r.booster_config.backend);
}

template <class C, auto Fit, auto Predict, auto Load, const Signature& FitSig, const Signature& PredictSig>
std::span<const MemberDef> regressor_members() {
  using S = typename C::state_type;
  // Built on the first call and kept as a function-local static, so the returned span outlives the
  // call; each class's instantiation has its own table.
  static const MemberDef m[] = {
      method<C, Fit>("fit", FitSig.doc),
      method<C, Predict>("predict", PredictSig.doc),
      method<C, &save_artifact_json<S, kSave>>("save_artifact_json", kSave.doc),
      classmethod<&load_artifact_json<C, Load, kLoad>>("load_artifact_json", kLoad.doc),
      property<C, &backend<S>>("backend"),
  };
  return m;
}

// A separate definition from the link predictors' one. It is appended to the three SAGE regressor
// docs and undefined after the last class.
#define OSTREL_SIZE_LIMITS                                                                                 \
  " Sizes: node ids, counts, dimensions and booster sizes are unsigned 64-bit integers; node features "  \
  "are float32, targets, dense values and the booster rates float64; seed is 0..2**64-1."

// ---- StandaloneGraphSageRegressor ----------------------------------------------------

struct SageRegressorClass : PyClass<SageRegressorClass, nn::StandaloneGraphSageRegressor> {
  static constexpr const char* name = "StandaloneGraphSageRegressor";
  static constexpr bool subclassable = true;
  // This text signature also serves as kSageInit, the name table construct reads from. Here
  // learning_rate is the encoder's rate and booster_learning_rate the booster's.
  static constexpr const char* doc =
      "StandaloneGraphSageRegressor(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, "
      "negative_samples=4, seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, "
      "n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, "
      "backend=None)\n--\n\n"
      "GraphSAGE node embeddings (plus optional dense columns) fed to a boosting regressor, one row per "
      "node, or per (node, target) pair when row_targets are given." OSTREL_SIZE_LIMITS;
  static PyResult<nn::StandaloneGraphSageRegressor> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kSageInit = SageRegressorClass::doc;
constexpr Signature kSageFit = "fit($self, node_features, edges, row_nodes, y, row_targets=None, dense=None)\n--\n\n"
                               "Train a fresh encoder on the graph, then the booster on the rows.";
constexpr Signature kSagePredict = "predict($self, node_features, row_nodes, row_targets=None, dense=None)\n--\n\n"
                                   "One prediction per row, over the training edges.";

PyResult<nn::StandaloneGraphSageRegressor> SageRegressorClass::construct(Args& a) {
  OSTREL_TRY(auto input_dim, a.get<std::uint64_t>(kSageInit["input_dim"]));
  OSTREL_TRY(auto config, sage_config<nn::GraphSageConfig>(a));
  OSTREL_TRY(auto booster, booster_settings(a, "booster_learning_rate"));
  // The backend argument is read once, in booster_settings, and used twice: its raw value here
  // picks the encoder backend against kSageOperations, while its "cpu"-defaulted copy stays in the
  // booster config.
  OSTREL_TRY(config.backend, select_backend(booster.requested, kSageOperations));
  return nn::new_standalone_graphsage_regressor(std::move(config), input_dim, std::move(booster.config));
}

// Conversion order is node_features, then edges, then the rows. Any failure returns before the
// lock is released or the regressor is touched.
PyResult<Ref> sage_fit(nn::StandaloneGraphSageRegressor& r, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kSageFit["node_features"]));
  OSTREL_TRY(auto edges, edge_list(a, kSageFit["edges"]));
  OSTREL_TRY(auto rows, row_inputs<kSageFit>(a));
  // rows must outlive the lambda because target_ids and dense_rows return views into it. The
  // lambda runs inside release_gil, before rows is destroyed.
  OSTREL_TRY_VOID(release_gil([&] {
    return nn::fit_standalone_graphsage_regressor(r, features, edges, rows.nodes, rows.y, rows.target_ids(),
                                                  rows.dense_rows());
  }));
  return none();
}

PyResult<Ref> sage_predict(const nn::StandaloneGraphSageRegressor& r, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kSagePredict["node_features"]));
  OSTREL_TRY(auto rows, row_inputs<kSagePredict>(a));
  OSTREL_TRY(auto out, release_gil([&] {
               // Predict takes no edges: as its docstring says, it predicts over the training
               // edges, using the features given here.
               return nn::predict_standalone_graphsage_regressor(r, features, rows.nodes, rows.target_ids(),
                                                                 rows.dense_rows());
             }));
  return predictions_to_py(out);
}

std::span<const MemberDef> SageRegressorClass::members() {
  return regressor_members<SageRegressorClass, &sage_fit, &sage_predict, &nn::load_standalone_graphsage_regressor,
                           kSageFit, kSagePredict>();
}

// ---- StandaloneHeteroGraphSageRegressor ------------------------------------------------

struct HeteroRegressorClass : PyClass<HeteroRegressorClass, nn::StandaloneHeteroGraphSageRegressor> {
  static constexpr const char* name = "StandaloneHeteroGraphSageRegressor";
  static constexpr bool subclassable = true;
  // Booster arguments follow the encoder's in the same order as in the GraphSAGE regressor, so
  // booster_settings finds them under the same names.
  static constexpr const char* doc =
      "StandaloneHeteroGraphSageRegressor(input_dim, relation_count, hidden_dims=None, epochs=20, "
      "learning_rate=0.05, negative_samples=4, seed=944113506060168831, l2_regularization=1e-5, "
      "n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, "
      "backend=None)\n--\n\n"
      "Heterogeneous GraphSAGE embeddings over relation-typed edges (plus optional dense columns) fed to a "
      "boosting regressor, per node or per (node, target) pair." OSTREL_SIZE_LIMITS;
  static PyResult<nn::StandaloneHeteroGraphSageRegressor> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kHeteroInit = HeteroRegressorClass::doc;
constexpr Signature kHeteroFit =
    "fit($self, node_features, edges, row_nodes, y, row_targets=None, dense=None)\n--\n\n"
    "Train a fresh encoder on the (source, target, relation) edges, then the booster on the rows.";
constexpr Signature kHeteroPredict =
    "predict($self, node_features, row_nodes, row_targets=None, dense=None)\n--\n\n"
    "One prediction per row, over the training edges.";

PyResult<nn::StandaloneHeteroGraphSageRegressor> HeteroRegressorClass::construct(Args& a) {
  OSTREL_TRY(auto input_dim, a.get<std::uint64_t>(kHeteroInit["input_dim"]));
  // relation_count is passed to the native constructor beside the config, not stored in it.
  OSTREL_TRY(auto relation_count, a.get<std::uint64_t>(kHeteroInit["relation_count"]));
  OSTREL_TRY(auto config, sage_config<nn::HeteroGraphSageConfig>(a));
  OSTREL_TRY(auto booster, booster_settings(a, "booster_learning_rate"));
  OSTREL_TRY(config.backend, select_backend(booster.requested, kSageOperations));
  return nn::new_standalone_hetero_graphsage_regressor(std::move(config), input_dim, relation_count,
                                                       std::move(booster.config));
}

PyResult<Ref> hetero_fit(nn::StandaloneHeteroGraphSageRegressor& r, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kHeteroFit["node_features"]));
  // Edges here are (source, target, relation) triples, unlike the plain pairs the GraphSAGE
  // regressor reads.
  OSTREL_TRY(auto edges, typed_edge_list(a, kHeteroFit["edges"]));
  OSTREL_TRY(auto rows, row_inputs<kHeteroFit>(a));
  OSTREL_TRY_VOID(release_gil([&] {
    return nn::fit_standalone_hetero_graphsage_regressor(r, features, edges, rows.nodes, rows.y, rows.target_ids(),
                                                         rows.dense_rows());
  }));
  return none();
}

PyResult<Ref> hetero_predict(const nn::StandaloneHeteroGraphSageRegressor& r, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kHeteroPredict["node_features"]));
  OSTREL_TRY(auto rows, row_inputs<kHeteroPredict>(a));
  OSTREL_TRY(auto out, release_gil([&] {
               return nn::predict_standalone_hetero_graphsage_regressor(r, features, rows.nodes, rows.target_ids(),
                                                                        rows.dense_rows());
             }));
  return predictions_to_py(out);
}

std::span<const MemberDef> HeteroRegressorClass::members() {
  return regressor_members<HeteroRegressorClass, &hetero_fit, &hetero_predict,
                           &nn::load_standalone_hetero_graphsage_regressor, kHeteroFit, kHeteroPredict>();
}

// ---- StandaloneHinSageRegressor ---------------------------------------------------------

struct HinRegressorClass : PyClass<HinRegressorClass, nn::StandaloneHinSageRegressor> {
  static constexpr const char* name = "StandaloneHinSageRegressor";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "StandaloneHinSageRegressor(input_dim, node_type_count, edge_type_triples, hidden_dims=None, epochs=20, "
      "learning_rate=0.05, negative_samples=4, seed=11609406442174222900, l2_regularization=1e-5, "
      "neighbor_samples=None, n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, "
      "min_gain=0.0, backend=None)\n--\n\n"
      "HinSAGE embeddings over typed nodes and (source_type, relation, target_type) relations (plus optional "
      "dense columns) fed to a boosting regressor, per node or per (node, target) pair." OSTREL_SIZE_LIMITS;
  static PyResult<nn::StandaloneHinSageRegressor> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kHinInit = HinRegressorClass::doc;
constexpr Signature kHinFit =
    "fit($self, node_features, node_types, edges, row_nodes, y, row_targets=None, dense=None)\n--\n\n"
    "Train a fresh encoder on the typed graph, then the booster on the rows.";
constexpr Signature kHinPredict = "predict($self, node_features, row_nodes, row_targets=None, dense=None)\n--\n\n"
                                  "One prediction per row, over the training node types and edges.";

PyResult<nn::StandaloneHinSageRegressor> HinRegressorClass::construct(Args& a) {
  OSTREL_TRY(auto input_dim, a.get<std::uint64_t>(kHinInit["input_dim"]));
  OSTREL_TRY(auto node_type_count, a.get<std::uint64_t>(kHinInit["node_type_count"]));
  // The triples are read before the shared settings and moved into the native regressor together
  // with the node type count.
  OSTREL_TRY(auto triples, edge_type_triples(a, kHinInit["edge_type_triples"]));
  OSTREL_TRY(auto config, sage_config<nn::HinSageConfig>(a));
  OSTREL_TRY(auto booster, booster_settings(a, "booster_learning_rate"));
  OSTREL_TRY(config.backend, select_backend(booster.requested, kSageOperations));
  return nn::new_standalone_hinsage_regressor(std::move(config), input_dim, node_type_count, std::move(triples),
                                              std::move(booster.config));
}

PyResult<Ref> hin_fit(nn::StandaloneHinSageRegressor& r, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kHinFit["node_features"]));
  // node_types is passed to the native fit as read. Predict below takes none, and its docstring
  // says it works over the training node types.
  OSTREL_TRY(auto node_types, a.get<std::vector<std::uint64_t>>(kHinFit["node_types"]));
  OSTREL_TRY(auto edges, typed_edge_list(a, kHinFit["edges"]));
  OSTREL_TRY(auto rows, row_inputs<kHinFit>(a));
  OSTREL_TRY_VOID(release_gil([&] {
    return nn::fit_standalone_hinsage_regressor(r, features, node_types, edges, rows.nodes, rows.y,
                                                rows.target_ids(), rows.dense_rows());
  }));
  return none();
}

PyResult<Ref> hin_predict(const nn::StandaloneHinSageRegressor& r, Args& a) {
  OSTREL_TRY(auto features, feature_block(a, kHinPredict["node_features"]));
  OSTREL_TRY(auto rows, row_inputs<kHinPredict>(a));
  OSTREL_TRY(auto out, release_gil([&] {
               return nn::predict_standalone_hinsage_regressor(r, features, rows.nodes, rows.target_ids(),
                                                               rows.dense_rows());
             }));
  return predictions_to_py(out);
}

std::span<const MemberDef> HinRegressorClass::members() {
  return regressor_members<HinRegressorClass, &hin_fit, &hin_predict, &nn::load_standalone_hinsage_regressor,
                           kHinFit, kHinPredict>();
}

// ---- StandaloneNode2VecRegressor ----------------------------------------------------------

struct Node2VecRegressorClass : PyClass<Node2VecRegressorClass, nn::StandaloneNode2VecRegressor> {
  static constexpr const char* name = "StandaloneNode2VecRegressor";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "StandaloneNode2VecRegressor(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, "
      "learning_rate=0.025, min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, "
      "seed=11723646991005258292, l2_regularization=0.0, normalize=True, n_estimators=80, "
      "booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)\n--\n\n"
      "node2vec embeddings of an undirected weighted graph (plus optional dense columns) fed to a boosting "
      "regressor, per node or per (node, target) pair; predict needs no graph. Sizes: node ids, counts, dim, "
      "walk and window lengths and booster sizes are unsigned 64-bit integers; rates, p, q and edge weights "
      "are float32, targets, dense values and the booster rates float64; seed is 0..2**64-1.";
  static PyResult<nn::StandaloneNode2VecRegressor> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kN2vFit =
    "fit($self, node_count, edges, row_nodes, y, row_targets=None, dense=None, edge_weights=None)\n--\n\n"
    "Train fresh node2vec embeddings on the graph, then the booster on the rows.";
constexpr Signature kN2vPredict = "predict($self, row_nodes, row_targets=None, dense=None)\n--\n\n"
                                  "One prediction per row from the trained embeddings.";

PyResult<nn::StandaloneNode2VecRegressor> Node2VecRegressorClass::construct(Args& a) {
  // No select_backend here: the backend argument reaches the native regressor only through
  // booster.config, and booster.requested goes unused.
  OSTREL_TRY(auto config, node2vec_config(a));
  OSTREL_TRY(auto booster, booster_settings(a, "booster_learning_rate"));
  return nn::new_standalone_node2vec_regressor(std::move(config), std::move(booster.config));
}

PyResult<Ref> n2v_fit(nn::StandaloneNode2VecRegressor& r, Args& a) {
  OSTREL_TRY(auto node_count, a.get<std::uint64_t>(kN2vFit["node_count"]));
  OSTREL_TRY(auto edges, edge_list(a, kN2vFit["edges"]));
  OSTREL_TRY(auto rows, row_inputs<kN2vFit>(a));
  // edge_weights is read after the rows because it comes last in the fit signature. Its float64
  // values are narrowed to float32 one by one, and None passes std::nullopt on.
  OSTREL_TRY(auto weights64, a.get<std::optional<std::vector<double>>>(kN2vFit["edge_weights"]));
  std::optional<std::vector<float>> weights;
  if (weights64) weights.emplace(weights64->begin(), weights64->end());
  std::optional<std::span<const float>> weight_span;
  if (weights) weight_span = std::span<const float>(*weights);
  OSTREL_TRY_VOID(release_gil([&] {
    return nn::fit_standalone_node2vec_regressor(r, node_count, edges, rows.nodes, rows.y, rows.target_ids(),
                                                 rows.dense_rows(), weight_span);
  }));
  return none();
}

PyResult<Ref> n2v_predict(const nn::StandaloneNode2VecRegressor& r, Args& a) {
  // Only the rows are read, since predict needs neither features nor a graph.
  OSTREL_TRY(auto rows, row_inputs<kN2vPredict>(a));
  OSTREL_TRY(auto out, release_gil([&] {
               return nn::predict_standalone_node2vec_regressor(r, rows.nodes, rows.target_ids(), rows.dense_rows());
             }));
  return predictions_to_py(out);
}

std::span<const MemberDef> Node2VecRegressorClass::members() {
  return regressor_members<Node2VecRegressorClass, &n2v_fit, &n2v_predict, &nn::load_standalone_node2vec_regressor,
                           kN2vFit, kN2vPredict>();
}

// ---- StandaloneNeuralEmbeddingRegressor ---------------------------------------------------

struct EmbeddingRegressorClass : PyClass<EmbeddingRegressorClass, nn::StandaloneEmbeddingRegressor> {
  static constexpr const char* name = "StandaloneNeuralEmbeddingRegressor";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "StandaloneNeuralEmbeddingRegressor(dim, fallback=\"global_mean_vector\", random_state=None, "
      "support_prior_strength=1.0, n_estimators=80, learning_rate=0.07, max_depth=4, min_samples_leaf=2, "
      "min_gain=0.0, backend=None)\n--\n\n"
      "An embedding table of dim values per uint64 id, learned from the targets (the same targets the "
      "booster then fits), (plus optional dense "
      "columns) fed to a boosting regressor; unseen ids get the fallback row (\"zero_vector\" or "
      "\"global_mean_vector\"). Sizes: dim and booster sizes are unsigned 64-bit integers, random_state "
      "0..2**64-1; table values are float32, targets and dense values float64; ids x dim is limited to "
      "2**28 values.";
  static PyResult<nn::StandaloneEmbeddingRegressor> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kEmbInit = EmbeddingRegressorClass::doc;
constexpr Signature kEmbFit = "fit($self, ids, y, dense=None)\n--\n\n"
                              "Train a fresh table on the ids and targets, then the booster on the rows.";
constexpr Signature kEmbPredict = "predict($self, ids, dense=None)\n--\n\n"
                                  "One prediction per id; unseen ids take the fallback row.";

PyResult<nn::StandaloneEmbeddingRegressor> EmbeddingRegressorClass::construct(Args& a) {
  OSTREL_TRY(auto dim, a.get<std::uint64_t>(kEmbInit["dim"]));
  // fallback is a plain string matched against the names below; any value not accepted there fails
  // before a regressor is built.
  OSTREL_TRY(auto fallback, a.get<std::string>(kEmbInit["fallback"]));
  OSTREL_TRY(auto random_state, a.get<std::optional<std::uint64_t>>(kEmbInit["random_state"]));
  OSTREL_TRY(double support_prior_strength, a.get<double>(kEmbInit["support_prior_strength"]));
  // This class has no encoder learning rate, so the booster's rate takes the plain name
  // learning_rate.
  OSTREL_TRY(auto booster, booster_settings(a, "learning_rate"));
  // Default-constructed; the branches below set only its strategy.
  nn::ArtifactFallbackKind kind;
  if (fallback == "zero_vector") {
    kind.strategy = nn::FallbackStrategy::ZeroVector;
  } else if (fallback == "global_mean_vector") {
    kind.strategy = nn::FallbackStrategy::GlobalMeanVector;
  } else if (fallback == "parent_cell") {
    // The class has no parent resolution to resolve cells with.
    return fail(value_error("parent_resolution is required for parent_cell"));
  } else {
    return fail(value_error("fallback must be one of zero_vector, global_mean_vector, parent_cell"));
  }
  // random_state stays optional all the way into the native constructor, so None arrives there as
  // std::nullopt.
  return nn::new_standalone_embedding_regressor(dim, kind, random_state, support_prior_strength,
                                                std::move(booster.config));
}

PyResult<Ref> emb_fit(nn::StandaloneEmbeddingRegressor& r, Args& a) {
  OSTREL_TRY(auto ids, a.get<std::vector<std::uint64_t>>(kEmbFit["ids"]));
  OSTREL_TRY(auto y, a.get<std::vector<double>>(kEmbFit["y"]));
  // dense is passed as a pointer into this local, or nullptr for None, just as
  // RowInputs::dense_rows does for the other regressors.
  OSTREL_TRY(auto dense, a.get<std::optional<nn::DenseRows>>(kEmbFit["dense"]));
  OSTREL_TRY_VOID(release_gil(
      [&] { return nn::fit_standalone_embedding_regressor(r, ids, y, dense ? &*dense : nullptr); }));
  return none();
}

PyResult<Ref> emb_predict(const nn::StandaloneEmbeddingRegressor& r, Args& a) {
  // Ids need not have been seen in fit; as the class doc says, unseen ones take the fallback row.
  OSTREL_TRY(auto ids, a.get<std::vector<std::uint64_t>>(kEmbPredict["ids"]));
  OSTREL_TRY(auto dense, a.get<std::optional<nn::DenseRows>>(kEmbPredict["dense"]));
  OSTREL_TRY(auto out, release_gil([&] {
               return nn::predict_standalone_embedding_regressor(r, ids, dense ? &*dense : nullptr);
             }));
  return predictions_to_py(out);
}

std::span<const MemberDef> EmbeddingRegressorClass::members() {
  return regressor_members<EmbeddingRegressorClass, &emb_fit, &emb_predict,
                           &nn::load_standalone_embedding_regressor, kEmbFit, kEmbPredict>();
}

#undef OSTREL_SIZE_LIMITS

}  // namespace
}  // namespace ostrel::py::neural_bindings

// Each export registers one binding struct under its Python name. For the embedding regressor, the
// Python name differs from the native type name.
OSTREL_PY_EXPORT_CLASS(StandaloneGraphSageRegressor, ::ostrel::py::neural_bindings::SageRegressorClass)
OSTREL_PY_EXPORT_CLASS(StandaloneHeteroGraphSageRegressor, ::ostrel::py::neural_bindings::HeteroRegressorClass)
OSTREL_PY_EXPORT_CLASS(StandaloneHinSageRegressor, ::ostrel::py::neural_bindings::HinRegressorClass)
OSTREL_PY_EXPORT_CLASS(StandaloneNode2VecRegressor, ::ostrel::py::neural_bindings::Node2VecRegressorClass)
OSTREL_PY_EXPORT_CLASS(StandaloneNeuralEmbeddingRegressor, ::ostrel::py::neural_bindings::EmbeddingRegressorClass)
