// OstrelRanker: boosted trees that rank rows within query groups (pairwise
// logistic or LambdaRank objective), with NDCG, MAP and MRR evaluation.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boosting/io/artifact_json.hpp"
#include "boosting/io/model_files.hpp"
#include "py/bindings/boosting_common.hpp"
#include "boosting/booster/ranker.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::boosting_bindings;
using namespace ostrel::py::boosting_bindings::shared;
namespace boosting = ostrel::boosting;

// Everything one OstrelRanker holds: the constructor's arguments as they were read, and the fitted
// model. model stays empty until fit succeeds or load fills it. Methods that need a model are
// given kNotFitted for the empty case. objective keeps its text form and is parsed again on each
// fit, so the stored string is what the objective property reports.
struct RankerState {
  // Left empty when n_threads is None; passed unchanged to check_n_threads and to each pool run.
  std::optional<std::uint64_t> n_threads;
  std::string backend = "cpu";
  std::string objective = "lambdarank";
  boosting::BoosterArguments args;
  boosting::GraphArguments graph;
  std::optional<boosting::RankerModel> model;
};

// Message for calls that need a model before one exists; it is also handed to the shared
// prediction and save helpers.
constexpr const char* kNotFitted = "OstrelRanker is not fitted";

// PyClass pairs this type with RankerState. construct builds the state from the constructor's
// arguments, and members supplies the method and property table.
struct Ranker : PyClass<Ranker, RankerState> {
  static constexpr const char* name = "OstrelRanker";
  static constexpr const char* doc =
      "OstrelRanker(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, "
      "objective=\"lambdarank\", splitters=None, leaf_predictor=\"constant\", linear_leaf_features=None, "
      "l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, "
      "fuzzy_kernel=\"linear\", n_threads=None, graph_indptr=None, graph_indices=None, graph_weights=None, "
      "graph_smoothing=0.0, graph_smoothing_iterations=4, backend=\"cpu\")\n--\n\n";
  static PyResult<RankerState> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Arguments are read by position, in the order of the doc signature: tree sizes from the first
// five slots, objective at 5, leaf and thread arguments from 6 (n_threads is slot 14), and graph
// arguments and backend from 15. Every read comes before any value check, so a wrongly typed
// argument is reported before an out-of-range one.
PyResult<RankerState> Ranker::construct(Args& a) {
  RankerState s;
  auto& g = s.args;
  OSTREL_TRY_VOID(read_tree_size_arguments(a, g));
  OSTREL_TRY(s.objective, a.get<std::string>(5));
  OSTREL_TRY_VOID(read_leaf_arguments(a, 6, g, s.n_threads));
  OSTREL_TRY_VOID(read_graph_and_backend(a, 15, s.graph, s.backend));

  OSTREL_TRY_VOID(check_n_threads(s.n_threads));
  // The three trailing constants are fixed here and are not constructor arguments.
  OSTREL_TRY_VOID(checked(boosting::validate_booster_params(g.n_estimators, g.min_samples_leaf, g.learning_rate,
                                                        g.min_gain, g.l2_regularization,
                                                        g.constant_l2_regularization, g.fuzzy_bandwidth, 0.5, 1.0,
                                                        1.0)));
  // The parsed result is discarded, so this line only makes an unknown objective fail at
  // construction instead of at fit; ranker_training_config parses the same string again.
  OSTREL_TRY_VOID(checked(boosting::parse_ranking_objective_is_lambdarank(s.objective)));
  // Checks the tree arguments and the graph arguments together, after both have been read.
  OSTREL_TRY_VOID(check_tree_arguments(g, s.graph));
  return s;
}

// Any objective other than LambdaRank reads as "pairwise_logit".
std::string ranker_objective_name(boosting::RankerObjective o) {
  return o == boosting::RankerObjective::LambdaRank ? "lambdarank" : "pairwise_logit";
}

// Rebuilds a state from a loaded model so the properties answer as they would for a constructed
// ranker. n_estimators is the number of stored trees, learning_rate comes from the model, and the
// other arguments come from training_config when it is present. n_threads is left unset.
RankerState ranker_from_model(boosting::RankerModel model) {
  RankerState s;
  auto& g = s.args;
  g.n_estimators = model.trees.size();
  g.learning_rate = model.learning_rate;
  booster_arguments_from_config(model.training_config, g, s.graph, s.backend);
  // When a training config exists, its objective wins over the model's own objective field.
  s.objective = ranker_objective_name(model.training_config ? model.training_config->objective : model.objective);
  // Moved last because every field above is read from model first; reading those fields after the
  // move would see a moved-from value.
  s.model = std::move(model);
  return s;
}

// ---- fitting ----

PyResult<boosting::RankerTrainingConfigMetadata> ranker_training_config(const RankerState& s) {
  // Turns the stored argument strings into the training config, parsing each one afresh. The first
  // parse that fails is returned, and the rest are skipped.
  const auto& g = s.args;
  OSTREL_TRY(auto splitters, checked(boosting::parse_splitters(g.splitters)));
  OSTREL_TRY(auto leaf, checked(boosting::parse_leaf_predictor(g.leaf_predictor)));
  OSTREL_TRY(auto kernel, checked(boosting::parse_fuzzy_kernel(g.fuzzy_kernel)));
  OSTREL_TRY(auto lambdarank, checked(boosting::parse_ranking_objective_is_lambdarank(s.objective)));
  OSTREL_TRY(auto smoothing, checked(boosting::graph_leaf_smoothing_from_arguments(s.graph)));
  boosting::RankerTrainingConfigMetadata c;
  fill_tree_config(c, g, std::move(splitters), leaf, kernel);
  c.objective = lambdarank ? boosting::RankerObjective::LambdaRank : boosting::RankerObjective::PairwiseLogit;
  c.graph_leaf_smoothing = std::move(smoothing);
  return c;
}

// Shared tail of fit and fit_arrays. The config is built with the lock held, so a bad argument
// string fails before any pool work. Training then runs in the pool without the lock; x, y, groups
// and w are captured by reference and live in this frame until it returns.
PyResult<Ref> fit_common(RankerState& s, boosting::DenseMatrix x, std::vector<double> y, std::vector<std::uint64_t> groups,
                         std::optional<std::vector<double>> w) {
  OSTREL_TRY(auto config, ranker_training_config(s));
  const std::string backend = s.backend;
  auto fitted = run_in_pool_without_lock(s.n_threads, [&] {
    std::optional<std::span<const double>> ws;
    // When no weights are given, fit_ranker receives an empty optional, not an empty span.
    if (w) ws = std::span<const double>(*w);
    return boosting::fit_ranker(std::move(config), backend, x, y, groups, ws);
  });
  // On failure s.model is left untouched, so an earlier fitted model survives a failed refit.
  if (!fitted) return fail(core_error_to_py(fitted.error()));
  // A successful fit replaces any earlier model, and the Python call returns None.
  s.model = std::move(*fitted);
  return none();
}

// Slots are x, y, groups, sample_weight, sparse_sets and feature_schema_json. All conversions and
// the matrix build run with the lock held, before fit_common.
PyResult<Ref> fit(RankerState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(0));
  OSTREL_TRY(auto y, a.get<std::vector<double>>(1));
  OSTREL_TRY(auto groups, a.get<std::vector<std::uint64_t>>(2));
  OSTREL_TRY(auto w, a.get<std::optional<std::vector<double>>>(3));
  OSTREL_TRY(auto sparse, a.get<std::optional<SparseSets>>(4));
  OSTREL_TRY(auto schema, a.get<std::optional<std::string>>(5));
  OSTREL_TRY(auto matrix, matrix_from_rows(std::move(x), std::move(sparse), schema));
  return fit_common(s, std::move(matrix), std::move(y), std::move(groups), std::move(w));
}

// Array form of fit. Sparse features come as offset and id columns instead of sets, and
// fit_inputs_from_arrays converts x, y and the weights together; groups is still read as a plain
// list.
PyResult<Ref> fit_arrays(RankerState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(0));
  OSTREL_TRY(auto y, a.get<ArrayF64x1>(1));
  OSTREL_TRY(auto groups, a.get<std::vector<std::uint64_t>>(2));
  OSTREL_TRY(auto w, a.get<std::optional<ArrayF64x1>>(3));
  OSTREL_TRY(auto offsets, a.get<std::optional<OffsetColumns>>(4));
  OSTREL_TRY(auto ids, a.get<std::optional<OffsetColumns>>(5));
  OSTREL_TRY(auto schema, a.get<std::optional<std::string>>(6));
  OSTREL_TRY(auto in, fit_inputs_from_arrays(std::move(x), std::move(y), std::move(w), offsets, ids, schema));
  return fit_common(s, std::move(in.x), std::move(in.y), std::move(groups), std::move(in.w));
}

// ---- scores and metrics ----

PyResult<Ref> scores(const RankerState& s, const boosting::DenseMatrix& m) {
  // s.model is dereferenced without a check, so it must hold a model here. Prediction runs in the
  // pool without the lock, and the scores are converted once it returns.
  auto p = run_in_pool_without_lock(s.n_threads, [&] { return as_core(boosting::predict_ranker(*s.model, m)); });
  if (!p) return fail(core_error_to_py(p.error()));
  return to_py(*p);
}

PyResult<Ref> predict(const RankerState& s, Args& a) {
  // The helper builds the rows matrix and is given kNotFitted for the unfitted case.
  OSTREL_TRY(auto m, prediction_rows_matrix(s, a, kNotFitted));
  return scores(s, m);
}

PyResult<Ref> predict_arrays(const RankerState& s, Args& a) {
  OSTREL_TRY(auto m, prediction_arrays_matrix(s, a, kNotFitted));
  return scores(s, m);
}

// Computes the three ranking metrics in the pool. Once the lock is back, it returns them as a dict
// keyed map, mrr and ndcg. Like scores, it needs s.model to hold a model.
PyResult<Ref> metrics_of(const RankerState& s, const boosting::DenseMatrix& m, const std::vector<double>& y,
                         const std::vector<std::uint64_t>& groups) {
  auto r = run_in_pool_without_lock(s.n_threads, [&] { return as_core(boosting::ranker_metrics(*s.model, m, y, groups)); });
  if (!r) return fail(core_error_to_py(r.error()));
  Ref d = Ref::steal(PyDict_New());
  // PyDict_New returns null with a Python error set; that pending error is fetched and returned.
  if (!d) return fail(PendingPyError::fetch());
  const std::pair<const char*, double> items[] = {{"map", r->map}, {"mrr", r->mrr}, {"ndcg", r->ndcg}};
  for (const auto& [k, v] : items) {
    OSTREL_TRY(auto value, to_py(v));
    // PyDict_SetItemString does not take over the value's reference, so each value is released by
    // its own Ref after the insert. On a failed insert, d is released as well.
    if (PyDict_SetItemString(d.get(), k, value.get()) < 0) return fail(PendingPyError::fetch());
  }
  return d;
}

// The model check comes after the argument conversions, so a wrongly typed argument is reported
// even on an unfitted ranker. No feature schema is taken here, so nullopt is passed for it.
PyResult<Ref> metrics(const RankerState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(0));
  OSTREL_TRY(auto y, a.get<std::vector<double>>(1));
  OSTREL_TRY(auto groups, a.get<std::vector<std::uint64_t>>(2));
  OSTREL_TRY(auto sparse, a.get<std::optional<SparseSets>>(3));
  if (!s.model) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto m, matrix_from_rows(std::move(x), std::move(sparse), std::nullopt));
  return metrics_of(s, m, y, groups);
}

// Array form of metrics. x goes through array_input and then matrix_from_array with the sparse
// offset and id columns, and y becomes a vector before the shared metrics_of.
PyResult<Ref> metrics_arrays(const RankerState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(0));
  OSTREL_TRY(auto y, a.get<ArrayF64x1>(1));
  OSTREL_TRY(auto groups, a.get<std::vector<std::uint64_t>>(2));
  OSTREL_TRY(auto offsets, a.get<std::optional<OffsetColumns>>(3));
  OSTREL_TRY(auto ids, a.get<std::optional<OffsetColumns>>(4));
  if (!s.model) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto xin, array_input(std::move(x)));
  OSTREL_TRY(auto m, matrix_from_array(xin, offsets, ids, std::nullopt));
  OSTREL_TRY(auto yv, vector_from_array("y", std::move(y)));
  return metrics_of(s, m, yv, groups);
}

// ---- files ----

PyResult<Ref> save(const RankerState& s, Args& a) {
  // Writes the model through the shared save_model helper, which is given the ranker's file writer
  // and the not-fitted message.
  return save_model<&boosting::save_ranker_model_file>(s, a, kNotFitted);
}
// Same file and format as save.
PyResult<Ref> save_weights(const RankerState& s, Args& a) { return save(s, a); }

// Static method that reads a ranker file and rebuilds the object's state through
// ranker_from_model; load_weights makes the same call.
PyResult<Ref> load(Args& a) { return load_model<Ranker, &boosting::load_ranker_file, &ranker_from_model>(a); }
PyResult<Ref> load_weights(Args& a) { return load(a); }

// ---- attributes ----

PyResult<Ref> get_objective(const RankerState& s) { return to_py(s.objective); }
// An unfitted ranker reports false.
PyResult<Ref> get_requires_sparse_sets(const RankerState& s) {
  return to_py(s.model ? boosting::ranker_requires_sparse_sets(*s.model) : false);
}
PyResult<Ref> get_training_config_json(const RankerState& s) {
  // Returns None both before fit and for a model that carries no training config.
  if (!s.model || !s.model->training_config) return none();
  return to_py(boosting::serialize_ranker_training_config_json(*s.model->training_config));
}

// The table is a function-local static, built on the first call and kept for the program's life,
// so the returned span stays valid. Only objective, requires_sparse_sets and training_config_json
// use getters defined in this file; the rest come from the shared templates.
std::span<const MemberDef> Ranker::members() {
  using R = Ranker;
  static const MemberDef m[] = {
      method<R, &fit>("fit",
                      "fit($self, x, y, groups, sample_weight=None, sparse_sets=None, feature_schema_json=None)\n--\n\n"),
      method<R, &fit_arrays>("fit_arrays",
                             "fit_arrays($self, x, y, groups, sample_weight=None, sparse_offsets=None, "
                             "sparse_ids=None, feature_schema_json=None)\n--\n\n"),
      method<R, &predict>("predict", "predict($self, x, sparse_sets=None)\n--\n\n"),
      method<R, &predict_arrays>("predict_arrays",
                                 "predict_arrays($self, x, sparse_offsets=None, sparse_ids=None)\n--\n\n"),
      method<R, &metrics>("metrics", "metrics($self, x, y, groups, sparse_sets=None)\n--\n\n"),
      method<R, &metrics_arrays>("metrics_arrays",
                                 "metrics_arrays($self, x, y, groups, sparse_offsets=None, sparse_ids=None)\n--\n\n"),
      method<R, &save>("save", "save($self, path)\n--\n\n"),
      method<R, &save_weights>("save_weights", "save_weights($self, path)\n--\n\n"),
      staticmethod<&load>("load", "load(path)\n--\n\n"),
      staticmethod<&load_weights>("load_weights", "load_weights(path)\n--\n\n"),
      property<R, &get_backend<RankerState>>("backend"),
      property<R, &get_selected_backend<RankerState>>("selected_backend"),
      property<R, &get_n_estimators<RankerState>>("n_estimators"),
      property<R, &get_learning_rate<RankerState>>("learning_rate"),
      property<R, &get_max_depth<RankerState>>("max_depth"),
      property<R, &get_min_samples_leaf<RankerState>>("min_samples_leaf"),
      property<R, &get_min_gain<RankerState>>("min_gain"),
      property<R, &get_objective>("objective"),
      property<R, &get_graph_indptr<RankerState>>("graph_indptr"),
      property<R, &get_graph_indices<RankerState>>("graph_indices"),
      property<R, &get_graph_weights<RankerState>>("graph_weights"),
      property<R, &get_graph_smoothing<RankerState>>("graph_smoothing"),
      property<R, &get_graph_smoothing_iterations<RankerState>>("graph_smoothing_iterations"),
      property<R, &get_splitters<RankerState>>("splitters"),
      property<R, &get_feature_count<RankerState>>("feature_count"),
      property<R, &get_requires_sparse_sets>("requires_sparse_sets"),
      property<R, &get_feature_schema_json<RankerState>>("feature_schema_json"),
      property<R, &get_metadata_json<RankerState>>("metadata_json"),
      property<R, &get_training_config_json>("training_config_json"),
      property<R, &get_training_history_json<RankerState>>("training_history_json"),
  };
  return m;
}

}  // namespace

// Registers Ranker as the Python class OstrelRanker.
OSTREL_PY_EXPORT_CLASS(OstrelRanker, Ranker)
