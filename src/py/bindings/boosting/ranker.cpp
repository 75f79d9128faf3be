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
#include "py/bindings/boosting/common.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::boosting_bindings;
using namespace ostrel::py::boosting_bindings::shared;
namespace boosting = ostrel::boosting;

// The constructor arguments are kept as given in `args` and `graph`. The engine configuration is
// built from them again at each fit by ranker_training_config. `model` and `flat` change only
// together, through store.
struct RankerState {
  std::optional<std::uint64_t> n_threads;
  std::string backend = "cpu";
  std::string objective = "lambdarank";
  BoosterArguments args;
  GraphArguments graph;
  std::optional<boosting::RankerModel> model;
  // The model's trees in the CPU predictor's layout, built once per model.
  std::optional<boosting::FlatTreeEnsemble> flat;

  // Every fit and load goes through here, so the flattened trees always match the current model.
  // Assigning `model` directly would leave `flat` describing an older model.
  void store(boosting::RankerModel m) {
    model = std::move(m);
    flat = boosting::flatten_ranker_trees(*model);
  }
  // A null pointer when nothing is flattened. It is passed unchanged to the engine's predict and
  // metrics calls.
  const boosting::FlatTreeEnsemble* flat_or_null() const { return flat ? &*flat : nullptr; }
};
using S = RankerState;

// The RuntimeError text raised by predict, metrics and save when no model is held.
constexpr const char* kNotFitted = "OstrelRanker is not fitted";

struct Ranker : PyClass<Ranker, RankerState> {
  static constexpr const char* name = "OstrelRanker";
  static constexpr const char* doc =
      "OstrelRanker(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, "
      "objective=\"lambdarank\", splitters=None, leaf_predictor=\"constant\", linear_leaf_features=None, "
      "l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, "
      "fuzzy_kernel=\"linear\", n_threads=None, graph_indptr=None, graph_indices=None, graph_weights=None, "
      "graph_smoothing=0.0, graph_smoothing_iterations=4, backend=\"cpu\")\n--\n\n";
  static PyResult<RankerState> construct(Args& a);
  static std::span<const char* const> parameter_names();
  static std::span<const MemberDef> members();
};

// The table reads straight into the state, and its rows follow the docstring order: tree sizes,
// objective, leaf rows, n_threads, graph rows, backend. OSTREL_PY_CHECK_PARAMETERS below holds
// that order to the docstring.
constexpr auto kParams = parameter_table<Ranker>(std::tuple_cat(
    tree_size_rows<&S::args>(), std::tuple(row<&S::objective>("objective")), leaf_rows<&S::args>(),
    std::tuple(checked_row<&check_n_threads, &S::n_threads>("n_threads")), graph_rows<&S::graph>(),
    std::tuple(row<&S::backend>("backend"))));
OSTREL_PY_CHECK_PARAMETERS(kParams, Ranker::doc);
std::span<const char* const> Ranker::parameter_names() { return kParams.parameter_names(); }

// The checks run in a fixed order: the shared booster check with default loss values, then the
// objective text, then check_tree_arguments, which comes last for every class.
PyResult<RankerState> Ranker::construct(Args& a) {
  RankerState s;
  OSTREL_TRY_VOID(read_parameters(kParams, a, s));
  OSTREL_TRY_VOID(validate_booster(s.args));
  OSTREL_TRY_VOID(boosting::parse_ranking_objective_is_lambdarank(s.objective));
  OSTREL_TRY_VOID(check_tree_arguments(s.args, s.graph));
  return s;
}

// Any objective other than LambdaRank is named "pairwise_logit".
std::string ranker_objective_name(boosting::RankerObjective o) {
  return o == boosting::RankerObjective::LambdaRank ? "lambdarank" : "pairwise_logit";
}

// The state starts from the constructor's signature defaults. The tree count and learning rate
// come from the model itself. booster_arguments_from_config then fills the shared arguments from
// the training configuration, or from a single-split model when there is none. For the objective,
// the training configuration's value wins over the model's.
PyResult<RankerState> ranker_from_model(boosting::RankerModel model) {
  OSTREL_TRY(auto s, default_state<Ranker>(kParams));
  auto& g = s.args;
  g.n_estimators = model.trees.size();
  g.learning_rate = model.learning_rate;
  booster_arguments_from_config(model.training_config, g, s.graph, s.backend);
  s.objective = ranker_objective_name(model.training_config ? model.training_config->objective : model.objective);
  s.store(std::move(model));
  return s;
}

// ---- fitting ----

constexpr Signature kFit =
    "fit($self, x, y, groups, sample_weight=None, sparse_sets=None, feature_schema_json=None)\n--\n\n";
constexpr Signature kFitArrays =
    "fit_arrays($self, x, y, groups, sample_weight=None, sparse_offsets=None, sparse_ids=None, "
    "feature_schema_json=None)\n--\n\n";

// Each text argument is parsed again here, so a fit reports the same parse errors construction
// would. The boolean objective parse selects LambdaRank when true and PairwiseLogit otherwise.
PyResult<boosting::RankerTrainingConfigMetadata> ranker_training_config(const RankerState& s) {
  const auto& g = s.args;
  OSTREL_TRY(auto splitters, boosting::parse_splitters(g.splitters));
  OSTREL_TRY(auto leaf, boosting::parse_leaf_predictor(g.leaf_predictor));
  OSTREL_TRY(auto kernel, boosting::parse_fuzzy_kernel(g.fuzzy_kernel));
  OSTREL_TRY(auto lambdarank, boosting::parse_ranking_objective_is_lambdarank(s.objective));
  OSTREL_TRY(auto smoothing, boosting::graph_leaf_smoothing_from_arguments(s.graph));
  boosting::RankerTrainingConfigMetadata c;
  fill_tree_config(c, g, std::move(splitters), leaf, kernel);
  c.objective = lambdarank ? boosting::RankerObjective::LambdaRank : boosting::RankerObjective::PairwiseLogit;
  c.graph_leaf_smoothing = std::move(smoothing);
  return c;
}

// The configuration is built while the lock is still held. Only then does the job run, with the
// lock released, reading `in` from this frame and a copy of the backend. The model is stored only
// after the fit succeeds.
PyResult<Ref> fit_common(RankerState& s, FitInputs in) {
  OSTREL_TRY(auto config, ranker_training_config(s));
  const std::string backend = s.backend;
  OSTREL_TRY(auto fitted, run_in_pool_without_lock(s.n_threads, [&] {
               // The job runs once, so moving `config` into the engine call is done only once.
               return boosting::fit_ranker(std::move(config), backend, in.x, in.y, in.groups, in.weights());
             }));
  s.store(std::move(fitted));
  return none();
}

// ---- scores and metrics ----

constexpr Signature kMetrics = "metrics($self, x, y, groups, sparse_sets=None)\n--\n\n";
constexpr Signature kMetricsArrays =
    "metrics_arrays($self, x, y, groups, sparse_offsets=None, sparse_ids=None)\n--\n\n";

// Scores one value per row, in the pool sized by `n_threads`, using the flattened trees store
// prepared.
PyResult<Ref> scores(const RankerState& s, const boosting::DenseMatrix& m) {
  OSTREL_TRY(auto p, run_in_pool_without_lock(s.n_threads, [&] { return boosting::predict_ranker(*s.model, m, s.flat_or_null()); }));
  return to_py(p);
}

// Arguments are converted before the fitted check, and only the check's outcome is passed down.
PyResult<Ref> predict(const RankerState& s, Args& a) {
  OSTREL_TRY(auto m, prediction_rows_matrix<kPredictDoc>(s, a, kNotFitted));
  return scores(s, m);
}

PyResult<Ref> predict_arrays(const RankerState& s, Args& a) {
  OSTREL_TRY(auto m, prediction_arrays_matrix<kPredictArraysDoc>(s, a, kNotFitted));
  return scores(s, m);
}

// The metrics are computed without the lock, then returned as a new dict with the keys "map",
// "mrr" and "ndcg". A failure to create the dict or to set an item returns the pending Python
// error.
PyResult<Ref> metrics_of(const RankerState& s, const boosting::DenseMatrix& m, const std::vector<double>& y,
                         const std::vector<std::uint64_t>& groups) {
  OSTREL_TRY(auto r, run_in_pool_without_lock(s.n_threads, [&] {
               return boosting::ranker_metrics(*s.model, m, y, groups, s.flat_or_null());
             }));
  Ref d = Ref::steal(PyDict_New());
  if (!d) return fail(PendingPyError::fetch());
  const std::pair<const char*, double> items[] = {{"map", r.map}, {"mrr", r.mrr}, {"ndcg", r.ndcg}};
  for (const auto& [k, v] : items) {
    OSTREL_TRY(auto value, to_py(v));
    if (PyDict_SetItemString(d.get(), k, value.get()) < 0) return fail(PendingPyError::fetch());
  }
  return d;
}

// Arguments are converted before the fitted check. No feature schema is taken, so the matrix is
// built without one.
PyResult<Ref> metrics(const RankerState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(kMetrics["x"]));
  OSTREL_TRY(auto y, a.get<std::vector<double>>(kMetrics["y"]));
  OSTREL_TRY(auto groups, a.get<std::vector<std::uint64_t>>(kMetrics["groups"]));
  OSTREL_TRY(auto sparse, a.get<std::optional<SparseSets>>(kMetrics["sparse_sets"]));
  if (!s.model) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto m, matrix_from_rows(std::move(x), std::move(sparse), std::nullopt));
  return metrics_of(s, m, y, groups);
}

// The array variant of metrics. y is copied in index order, under the name "y" for its error
// messages.
PyResult<Ref> metrics_arrays(const RankerState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(kMetricsArrays["x"]));
  OSTREL_TRY(auto y, a.get<ArrayF64x1>(kMetricsArrays["y"]));
  OSTREL_TRY(auto groups, a.get<std::vector<std::uint64_t>>(kMetricsArrays["groups"]));
  OSTREL_TRY(auto offsets, a.get<std::optional<OffsetColumns>>(kMetricsArrays["sparse_offsets"]));
  OSTREL_TRY(auto ids, a.get<std::optional<OffsetColumns>>(kMetricsArrays["sparse_ids"]));
  if (!s.model) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto xin, array_input(std::move(x)));
  OSTREL_TRY(auto m, matrix_from_array(xin, offsets, ids, std::nullopt));
  OSTREL_TRY(auto yv, vector_from_array("y", std::move(y)));
  return metrics_of(s, m, yv, groups);
}

// save and save_weights both use save_ranker_model_file, and load and load_weights both use
// load_ranker_file, so for this class each pair writes and reads files the same way. Both loads go
// through ranker_from_model.
std::span<const MemberDef> Ranker::members() {
  using R = Ranker;
  static const auto m = member_list(
      method<R, &fit_from<kFit, &fit_common>>("fit", kFit.doc),
      method<R, &fit_from<kFitArrays, &fit_common>>("fit_arrays", kFitArrays.doc),
      method<R, &predict>("predict", kPredictDoc.doc), method<R, &predict_arrays>("predict_arrays", kPredictArraysDoc.doc),
      method<R, &metrics>("metrics", kMetrics.doc), method<R, &metrics_arrays>("metrics_arrays", kMetricsArrays.doc),
      model_file_methods<R, &boosting::save_ranker_model_file, &boosting::save_ranker_model_file,
                         &boosting::load_ranker_file, &boosting::load_ranker_file, &ranker_from_model, kNotFitted>(),
      kParams.properties("backend"), property<R, &get_selected_backend<S>>("selected_backend"),
      kParams.properties("n_estimators", "learning_rate", "max_depth", "min_samples_leaf", "min_gain", "objective",
                         "graph_indptr", "graph_indices", "graph_weights", "graph_smoothing",
                         "graph_smoothing_iterations", "splitters"),
      model_shape_attributes<R, &boosting::ranker_requires_sparse_sets>(),
      model_text_attributes<R, &boosting::serialize_ranker_training_config_json>());
  return m;
}

}  // namespace

OSTREL_PY_EXPORT_CLASS(OstrelRanker, Ranker)
