// OstrelClassifier: boosted trees on class ids 0, 1, ..., K - 1 with the
// binary or multiclass log loss. Parameters are kept as given and parsed
// again at every fit; every prediction result is a Python list.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "boosting/io/artifact_json.hpp"
#include "boosting/io/model_files.hpp"
#include "py/bindings/boosting/common.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::boosting_bindings;
using namespace ostrel::py::boosting_bindings::shared;
namespace boosting = ostrel::boosting;

// Holds the constructor arguments as given, the fitted model and its cached flat ensemble.
// construct checks the arguments, and classifier_training_config parses them again at each fit.
struct ClassifierState {
  // Empty when not given. check_n_threads rejects zero when the row is read, and the value is
  // passed to run_in_pool_without_lock for both fitting and prediction.
  std::optional<std::uint64_t> n_threads;
  // Passed by name to fit_classifier. After a load, classifier_from_model takes it from the
  // model's training config, or uses "cpu" when that config has no backend.
  std::string backend = "cpu";
  // Resolved together with class_count by parse_classification_objective_is_multiclass, both in
  // construct and at every fit.
  std::string objective = "auto";
  // construct rejects values below 2. After a load it is the size of the model's class_values.
  std::uint64_t class_count = 2;
  // Either empty or exactly class_count entries, each finite and at least zero. For example,
  // class_count 3 needs three weights such as [1.0, 2.0, 0.5].
  std::vector<double> class_weights;
  BoosterArguments args;
  GraphArguments graph;
  // Assigned only through store, so the model and flat change together.
  std::optional<boosting::ClassifierModel> model;
  // The model's trees in the CPU predictor's layout, built once per model.
  std::optional<boosting::FlatTreeEnsemble> flat;

  // Replaces the model and rebuilds the flat ensemble from the stored copy. The order matters
  // because m is moved into model first. Both fitting and loading go through here, so the cache
  // always belongs to the current model.
  void store(boosting::ClassifierModel m) {
    model = std::move(m);
    flat = boosting::flatten_classifier_trees(*model);
  }
  // Returns null when no flat ensemble is cached. Otherwise it returns a pointer into this state,
  // which stays valid only until the next store.
  const boosting::FlatTreeEnsemble* flat_or_null() const { return flat ? &*flat : nullptr; }
};
using S = ClassifierState;

// Passed to the shared prediction and save helpers, which raise it as a RuntimeError when they
// receive it.
constexpr const char* kNotFitted = "OstrelClassifier is not fitted";

// Binds ClassifierState to the Python class. The first line of doc is the Python signature, and it
// is given to OSTREL_PY_CHECK_PARAMETERS together with kParams.
struct Classifier : PyClass<Classifier, ClassifierState> {
  static constexpr const char* name = "OstrelClassifier";
  static constexpr const char* doc =
      "OstrelClassifier(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, "
      "objective=\"auto\", class_count=2, class_weights=None, splitters=None, leaf_predictor=\"constant\", "
      "linear_leaf_features=None, l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, "
      "fuzzy_bandwidth=0.0, fuzzy_kernel=\"linear\", n_threads=None, graph_indptr=None, graph_indices=None, "
      "graph_weights=None, graph_smoothing=0.0, graph_smoothing_iterations=4, backend=\"cpu\")\n--\n\n";
  static PyResult<ClassifierState> construct(Args& a);
  static std::span<const char* const> parameter_names();
  static std::span<const MemberDef> members();
};

// Maps each keyword to a state field. The n_threads row runs check_n_threads as it is read, and
// the tree, leaf and graph row groups come from the shared helpers.
constexpr auto kParams = parameter_table<Classifier>(std::tuple_cat(
    tree_size_rows<&S::args>(),
    std::tuple(row<&S::objective>("objective"), row<&S::class_count>("class_count"),
               row<&S::class_weights>("class_weights")),
    leaf_rows<&S::args>(), std::tuple(checked_row<&check_n_threads, &S::n_threads>("n_threads")),
    graph_rows<&S::graph>(), std::tuple(row<&S::backend>("backend"))));
OSTREL_PY_CHECK_PARAMETERS(kParams, Classifier::doc);
std::span<const char* const> Classifier::parameter_names() { return kParams.parameter_names(); }

// Reads every parameter first, then validates in order and returns the first failure. For example,
// class_count=3 with class_weights=[1, 2] fails with "class_weights has length 2, but class_count
// is 3".
PyResult<ClassifierState> Classifier::construct(Args& a) {
  ClassifierState s;
  OSTREL_TRY_VOID(read_parameters(kParams, a, s));
  OSTREL_TRY_VOID(validate_booster(s.args));
  if (s.class_count < 2) return fail(value_error("class_count must be at least 2"));
  // Only failure matters here, because the multiclass flag is discarded. An objective that does
  // not fit class_count is rejected at construction, not at fit.
  OSTREL_TRY_VOID(boosting::parse_classification_objective_is_multiclass(s.objective, s.class_count));
  if (!s.class_weights.empty()) {
    if (s.class_weights.size() != s.class_count)
      return fail(value_error(fmt::format("class_weights has length {}, but class_count is {}", s.class_weights.size(),
                                          s.class_count)));
    for (double w : s.class_weights)
      if (!std::isfinite(w) || w < 0.0) return fail(value_error("class_weights must be finite and non-negative"));
  }
  // Parses the splitter, leaf and kernel strings only to reject bad names early. The parsed values
  // are thrown away.
  OSTREL_TRY_VOID(check_tree_arguments(s.args, s.graph));
  return s;
}

// Rebuilds a state from a loaded model. It starts from the defaults in kParams and overwrites what
// the model records, for example n_estimators from the number of trees.
PyResult<ClassifierState> classifier_from_model(boosting::ClassifierModel model) {
  OSTREL_TRY(auto s, default_state<Classifier>(kParams));
  auto& g = s.args;
  // Stores a concrete objective name, so a state rebuilt from a model never holds "auto".
  s.objective = model.objective == boosting::ClassifierObjective::MulticlassLogLoss ? "multiclass_logloss" : "binary_logloss";
  g.n_estimators = model.trees.size();
  g.learning_rate = model.learning_rate;
  s.class_count = model.class_values.size();
  booster_arguments_from_config(model.training_config, g, s.graph, s.backend);
  // Without a training config, class_weights keeps its default and booster_arguments_from_config
  // uses its fallback values.
  if (const auto& c = model.training_config) s.class_weights = c->class_weights;
  // Runs last because it moves the model, and the fields above read from it.
  s.store(std::move(model));
  return s;
}

// ---- fitting ----

constexpr Signature kFit = "fit($self, x, y, sample_weight=None, sparse_sets=None, feature_schema_json=None)\n--\n\n";
constexpr Signature kFitArrays =
    "fit_arrays($self, x, y, sample_weight=None, sparse_offsets=None, sparse_ids=None, feature_schema_json=None)\n--\n\n";

// Turns the stored strings into a typed training config. Any parse failure returns before training
// starts.
PyResult<boosting::ClassifierTrainingConfigMetadata> classifier_training_config(const ClassifierState& s) {
  const auto& g = s.args;
  OSTREL_TRY(auto splitters, boosting::parse_splitters(g.splitters));
  OSTREL_TRY(auto leaf, boosting::parse_leaf_predictor(g.leaf_predictor));
  OSTREL_TRY(auto kernel, boosting::parse_fuzzy_kernel(g.fuzzy_kernel));
  OSTREL_TRY(auto multiclass, boosting::parse_classification_objective_is_multiclass(s.objective, s.class_count));
  OSTREL_TRY(auto smoothing, boosting::graph_leaf_smoothing_from_arguments(s.graph));
  boosting::ClassifierTrainingConfigMetadata c;
  fill_tree_config(c, g, std::move(splitters), leaf, kernel);
  c.objective = multiclass ? boosting::ClassifierObjective::MulticlassLogLoss : boosting::ClassifierObjective::BinaryLogLoss;
  c.class_count = s.class_count;
  c.class_weights = s.class_weights;
  c.graph_leaf_smoothing = std::move(smoothing);
  return c;
}

// The model is replaced only after fit_classifier succeeds. On failure, the error returns early
// and the earlier model and flat ensemble stay in place.
PyResult<Ref> fit_common(ClassifierState& s, FitInputs in) {
  OSTREL_TRY(auto config, classifier_training_config(s));
  const std::string backend = s.backend;
  OSTREL_TRY(auto fitted, run_in_pool_without_lock(s.n_threads, [&] {
               return boosting::fit_classifier(std::move(config), backend, in.x, in.y, in.weights());
             }));
  s.store(std::move(fitted));
  return none();
}

// ---- prediction ----

constexpr Signature kPredictProba = "predict_proba($self, x, sparse_sets=None)\n--\n\n";
constexpr Signature kPredictProbaArrays = "predict_proba_arrays($self, x, sparse_offsets=None, sparse_ids=None)\n--\n\n";
constexpr Signature kDecisionFunction = "decision_function($self, x, sparse_sets=None)\n--\n\n";

// The engine's predictions with the object's cached ensemble.
auto labels(const S& s, const boosting::DenseMatrix& m) { return boosting::predict_classifier(*s.model, m, s.flat_or_null()); }
auto proba(const S& s, const boosting::DenseMatrix& m) {
  return boosting::predict_classifier_proba(*s.model, m, s.flat_or_null());
}
auto margins(const S& s, const boosting::DenseMatrix& m) {
  return boosting::classifier_decision_function(*s.model, m, s.flat_or_null());
}

// A prediction of the engine on rows (Sig has sparse_sets) or arrays.
template <auto Predict, const Signature& Sig>
PyResult<Ref> prediction(const ClassifierState& s, Args& a) {
  boosting::DenseMatrix m;
  if constexpr (Sig.has("sparse_sets")) {
    OSTREL_TRY(m, prediction_rows_matrix<Sig>(s, a, kNotFitted));
  } else {
    OSTREL_TRY(m, prediction_arrays_matrix<Sig>(s, a, kNotFitted));
  }
  // Runs the chosen predictor with the same n_threads as fitting. to_py then turns the result into
  // a Python list.
  OSTREL_TRY(auto p, run_in_pool_without_lock(s.n_threads, [&] { return Predict(s, m); }));
  return to_py(p);
}

// ---- attributes ----

PyResult<Ref> get_class_values(const ClassifierState& s) {
  // Returns an empty list rather than an error when no model is stored.
  return to_py(s.model ? s.model->class_values : std::vector<double>());
}

// Built once into a function-local static. fit and fit_arrays share fit_common and differ only in
// how fit_from reads the inputs. predict and predict_arrays both use labels.
std::span<const MemberDef> Classifier::members() {
  using C = Classifier;
  static const auto m = member_list(
      method<C, &fit_from<kFit, &fit_common>>("fit", kFit.doc),
      method<C, &fit_from<kFitArrays, &fit_common>>("fit_arrays", kFitArrays.doc),
      method<C, &prediction<&labels, kPredictDoc>>("predict", kPredictDoc.doc),
      method<C, &prediction<&labels, kPredictArraysDoc>>("predict_arrays", kPredictArraysDoc.doc),
      method<C, &prediction<&proba, kPredictProba>>("predict_proba", kPredictProba.doc),
      method<C, &prediction<&proba, kPredictProbaArrays>>("predict_proba_arrays", kPredictProbaArrays.doc),
      method<C, &prediction<&margins, kDecisionFunction>>("decision_function", kDecisionFunction.doc),
      model_file_methods<C, &boosting::save_classifier_model_file, &boosting::save_classifier_model_file,
                         &boosting::load_classifier_file, &boosting::load_classifier_file, &classifier_from_model,
                         kNotFitted>(),
      kParams.properties("backend"), property<C, &get_selected_backend<S>>("selected_backend"),
      kParams.properties("n_estimators", "learning_rate", "max_depth", "min_samples_leaf", "min_gain", "objective",
                         "class_count", "class_weights", "graph_indptr", "graph_indices", "graph_weights",
                         "graph_smoothing", "graph_smoothing_iterations", "splitters"),
      model_shape_attributes<C, &boosting::classifier_requires_sparse_sets>(),
      property<C, &get_class_values>("class_values"),
      model_text_attributes<C, &boosting::serialize_classifier_training_config_json>());
  // The span refers to the static list, so it stays valid after the call returns.
  return m;
}

}  // namespace

OSTREL_PY_EXPORT_CLASS(OstrelClassifier, Classifier)
