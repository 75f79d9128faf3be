// OstrelClassifier: boosted trees on class ids 0, 1, ..., K - 1 with the
// binary or multiclass log loss. Parameters are kept as given and parsed
// again at every fit; every prediction result is a Python list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "boosting/io/artifact_json.hpp"
#include "boosting/io/model_files.hpp"
#include "py/bindings/boosting_common.hpp"
#include "boosting/booster/classifier.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::boosting_bindings;
using namespace ostrel::py::boosting_bindings::shared;
namespace boosting = ostrel::boosting;

// Unlike the regressor, this state keeps the graph arguments outside args and holds no flattened
// form. Every prediction runs through the engine.
struct ClassifierState {
  std::optional<std::uint64_t> n_threads;
  std::string backend = "cpu";
  // "auto" is kept as given, and is resolved together with class_count whenever the objective is
  // parsed.
  std::string objective = "auto";
  // Must be at least 2. A restored model sets it to the number of class values.
  std::uint64_t class_count = 2;
  // Empty means no weights were given. Otherwise it holds exactly class_count finite, non-negative
  // entries.
  std::vector<double> class_weights;
  boosting::BoosterArguments args;
  boosting::GraphArguments graph;
  // Empty until fit or load. A failed fit leaves the previous model in place.
  std::optional<boosting::ClassifierModel> model;
};

constexpr const char* kNotFitted = "OstrelClassifier is not fitted";

struct Classifier : PyClass<Classifier, ClassifierState> {
  static constexpr const char* name = "OstrelClassifier";
  static constexpr const char* doc =
      "OstrelClassifier(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, "
      "objective=\"auto\", class_count=2, class_weights=None, splitters=None, leaf_predictor=\"constant\", "
      "linear_leaf_features=None, l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, "
      "fuzzy_bandwidth=0.0, fuzzy_kernel=\"linear\", n_threads=None, graph_indptr=None, graph_indices=None, "
      "graph_weights=None, graph_smoothing=0.0, graph_smoothing_iterations=4, backend=\"cpu\")\n--\n\n";
  static PyResult<ClassifierState> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Reads by fixed position in the doc signature: 0-4 tree size, 5 objective, 6 class_count, 7
// class_weights, 8-16 leaf arguments through n_threads, and 17-22 graph and backend. All reads
// happen before any check.
PyResult<ClassifierState> Classifier::construct(Args& a) {
  ClassifierState s;
  auto& g = s.args;
  OSTREL_TRY_VOID(read_tree_size_arguments(a, g));
  OSTREL_TRY(s.objective, a.get<std::string>(5));
  OSTREL_TRY(s.class_count, a.get<std::uint64_t>(6));
  OSTREL_TRY(auto weights, a.get<std::optional<std::vector<double>>>(7));
  OSTREL_TRY_VOID(read_leaf_arguments(a, 8, g, s.n_threads));
  OSTREL_TRY_VOID(read_graph_and_backend(a, 17, s.graph, s.backend));
  // A missing class_weights becomes an empty vector.
  s.class_weights = weights ? std::move(*weights) : std::vector<double>();

  OSTREL_TRY_VOID(check_n_threads(s.n_threads));
  // The last three arguments are fixed at 0.5, 1.0 and 1.0. These are the values the regressor's
  // signature lists as defaults for quantile_alpha, huber_delta and log_offset.
  OSTREL_TRY_VOID(checked(boosting::validate_booster_params(g.n_estimators, g.min_samples_leaf, g.learning_rate,
                                                        g.min_gain, g.l2_regularization,
                                                        g.constant_l2_regularization, g.fuzzy_bandwidth, 0.5, 1.0,
                                                        1.0)));
  // Checked before the objective is parsed, so class_count=1 fails with this message whatever the
  // objective is.
  if (s.class_count < 2) return fail(value_error("class_count must be at least 2"));
  // Only the failure matters here. The multiclass flag is worked out again in
  // classifier_training_config.
  OSTREL_TRY_VOID(checked(boosting::parse_classification_objective_is_multiclass(s.objective, s.class_count)));
  // Zero weights pass the check. For example, class_count=3 with weights [1, 2] fails with
  // "class_weights has length 2, but class_count is 3", and [1, -1, 2] fails the sign check.
  if (!s.class_weights.empty()) {
    if (s.class_weights.size() != s.class_count)
      return fail(value_error(fmt::format("class_weights has length {}, but class_count is {}", s.class_weights.size(),
                                          s.class_count)));
    for (double w : s.class_weights)
      if (!std::isfinite(w) || w < 0.0) return fail(value_error("class_weights must be finite and non-negative"));
  }
  // The splitter, leaf, fuzzy and graph checks run last.
  OSTREL_TRY_VOID(check_tree_arguments(g, s.graph));
  return s;
}

// Has no error path. n_threads stays unset, and class weights come only from a training
// configuration.
ClassifierState classifier_from_model(boosting::ClassifierModel model) {
  ClassifierState s;
  auto& g = s.args;
  // Any non-multiclass objective is reported as "binary_logloss", so a restored classifier never
  // shows "auto".
  s.objective = model.objective == boosting::ClassifierObjective::MulticlassLogLoss ? "multiclass_logloss" : "binary_logloss";
  g.n_estimators = model.trees.size();
  g.learning_rate = model.learning_rate;
  s.class_count = model.class_values.size();
  booster_arguments_from_config(model.training_config, g, s.graph, s.backend);
  if (const auto& c = model.training_config) s.class_weights = c->class_weights;
  s.model = std::move(model);
  return s;
}

// ---- fitting ----

PyResult<boosting::ClassifierTrainingConfigMetadata> classifier_training_config(const ClassifierState& s) {
  const auto& g = s.args;
  OSTREL_TRY(auto splitters, checked(boosting::parse_splitters(g.splitters)));
  OSTREL_TRY(auto leaf, checked(boosting::parse_leaf_predictor(g.leaf_predictor)));
  OSTREL_TRY(auto kernel, checked(boosting::parse_fuzzy_kernel(g.fuzzy_kernel)));
  OSTREL_TRY(auto multiclass, checked(boosting::parse_classification_objective_is_multiclass(s.objective, s.class_count)));
  OSTREL_TRY(auto smoothing, checked(boosting::graph_leaf_smoothing_from_arguments(s.graph)));
  boosting::ClassifierTrainingConfigMetadata c;
  fill_tree_config(c, g, std::move(splitters), leaf, kernel);
  // The resolved objective replaces "auto" in the configuration only. s.objective keeps the given
  // text.
  c.objective = multiclass ? boosting::ClassifierObjective::MulticlassLogLoss : boosting::ClassifierObjective::BinaryLogLoss;
  c.class_count = s.class_count;
  c.class_weights = s.class_weights;
  c.graph_leaf_smoothing = std::move(smoothing);
  return c;
}

// On any failure, the function returns before s.model is assigned, so the previous model stays.
PyResult<Ref> fit_common(ClassifierState& s, boosting::DenseMatrix x, std::vector<double> y,
                         std::optional<std::vector<double>> w) {
  OSTREL_TRY(auto config, classifier_training_config(s));
  const std::string backend = s.backend;
  // x, y, w and config all live in this frame, which outlives the pooled run. The job borrows
  // them.
  auto fitted = run_in_pool_without_lock(s.n_threads, [&] {
    std::optional<std::span<const double>> ws;
    // The span views w's storage. Without weights, nullopt is passed.
    if (w) ws = std::span<const double>(*w);
    return boosting::fit_classifier(std::move(config), backend, x, y, ws);
  });
  if (!fitted) return fail(core_error_to_py(fitted.error()));
  s.model = std::move(*fitted);
  return none();
}

// Positions follow fit's signature: x, y, sample_weight, sparse_sets, feature_schema_json.
PyResult<Ref> fit(ClassifierState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(0));
  OSTREL_TRY(auto y, a.get<std::vector<double>>(1));
  OSTREL_TRY(auto w, a.get<std::optional<std::vector<double>>>(2));
  OSTREL_TRY(auto sparse, a.get<std::optional<SparseSets>>(3));
  OSTREL_TRY(auto schema, a.get<std::optional<std::string>>(4));
  OSTREL_TRY(auto matrix, matrix_from_rows(std::move(x), std::move(sparse), schema));
  return fit_common(s, std::move(matrix), std::move(y), std::move(w));
}

PyResult<Ref> fit_arrays(ClassifierState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(0));
  OSTREL_TRY(auto y, a.get<ArrayF64x1>(1));
  OSTREL_TRY(auto w, a.get<std::optional<ArrayF64x1>>(2));
  OSTREL_TRY(auto offsets, a.get<std::optional<OffsetColumns>>(3));
  OSTREL_TRY(auto ids, a.get<std::optional<OffsetColumns>>(4));
  OSTREL_TRY(auto schema, a.get<std::optional<std::string>>(5));
  // x is converted and built into a matrix before y and the weights are converted, so an x error
  // is reported first.
  OSTREL_TRY(auto in, fit_inputs_from_arrays(std::move(x), std::move(y), std::move(w), offsets, ids, schema));
  return fit_common(s, std::move(in.x), std::move(in.y), std::move(in.w));
}

// ---- prediction ----

PyResult<boosting::DenseMatrix> rows_matrix(const ClassifierState& s, Args& a) {
  // Both readers convert their arguments before the fitted check. Only arrays_matrix accepts
  // sparse offsets and ids.
  return prediction_rows_matrix(s, a, kNotFitted);
}
PyResult<boosting::DenseMatrix> arrays_matrix(const ClassifierState& s, Args& a) {
  return prediction_arrays_matrix(s, a, kNotFitted);
}

// Shared by every prediction method. Predict is chosen at compile time, and an engine error
// becomes a Python error after the run.
template <auto Predict>
PyResult<Ref> run_prediction(const ClassifierState& s, const boosting::DenseMatrix& matrix) {
  auto p = run_in_pool_without_lock(s.n_threads, [&] { return as_core(Predict(*s.model, matrix)); });
  if (!p) return fail(core_error_to_py(p.error()));
  return to_py(*p);
}

// predict and predict_arrays run the same engine call; only how the matrix is read differs.
PyResult<Ref> predict(const ClassifierState& s, Args& a) {
  OSTREL_TRY(auto m, rows_matrix(s, a));
  return run_prediction<&boosting::predict_classifier>(s, m);
}
PyResult<Ref> predict_arrays(const ClassifierState& s, Args& a) {
  OSTREL_TRY(auto m, arrays_matrix(s, a));
  return run_prediction<&boosting::predict_classifier>(s, m);
}
// predict_proba and predict_proba_arrays also differ only in the input reader.
PyResult<Ref> predict_proba(const ClassifierState& s, Args& a) {
  OSTREL_TRY(auto m, rows_matrix(s, a));
  return run_prediction<&boosting::predict_classifier_proba>(s, m);
}
PyResult<Ref> predict_proba_arrays(const ClassifierState& s, Args& a) {
  OSTREL_TRY(auto m, arrays_matrix(s, a));
  return run_prediction<&boosting::predict_classifier_proba>(s, m);
}
// decision_function has no arrays form.
PyResult<Ref> decision_function(const ClassifierState& s, Args& a) {
  OSTREL_TRY(auto m, rows_matrix(s, a));
  return run_prediction<&boosting::classifier_decision_function>(s, m);
}

// ---- files ----

PyResult<Ref> save(const ClassifierState& s, Args& a) {
  // The path is converted before the fitted check. An I/O failure becomes IOError, and any other
  // failure becomes ValueError.
  return save_model<&boosting::save_classifier_model_file>(s, a, kNotFitted);
}
// A static method. It returns a new instance built by classifier_from_model and leaves no existing
// object changed.
PyResult<Ref> load(Args& a) {
  return load_model<Classifier, &boosting::load_classifier_file, &classifier_from_model>(a);
}

// Writes the same file as save.
PyResult<Ref> save_weights(const ClassifierState& s, Args& a) { return save(s, a); }
// Reads through the same loader as load.
PyResult<Ref> load_weights(Args& a) { return load(a); }

// ---- attributes ----

PyResult<Ref> get_objective(const ClassifierState& s) { return to_py(s.objective); }
PyResult<Ref> get_class_count(const ClassifierState& s) { return to_py(s.class_count); }
PyResult<Ref> get_class_weights(const ClassifierState& s) { return to_py(s.class_weights); }
// False for an unfitted classifier.
PyResult<Ref> get_requires_sparse_sets(const ClassifierState& s) {
  return to_py(s.model ? boosting::classifier_requires_sparse_sets(*s.model) : false);
}
// An empty list when unfitted.
PyResult<Ref> get_class_values(const ClassifierState& s) {
  return to_py(s.model ? s.model->class_values : std::vector<double>());
}
// None when unfitted or when the model carries no training configuration.
PyResult<Ref> get_training_config_json(const ClassifierState& s) {
  if (!s.model || !s.model->training_config) return none();
  return to_py(boosting::serialize_classifier_training_config_json(*s.model->training_config));
}

// The array is built once, on the first call, and reused. Getters taken from shared read args,
// backend and model. The graph getters read the state's separate graph member.
std::span<const MemberDef> Classifier::members() {
  using C = Classifier;
  static const MemberDef m[] = {
      method<C, &fit>("fit", "fit($self, x, y, sample_weight=None, sparse_sets=None, feature_schema_json=None)\n--\n\n"),
      method<C, &fit_arrays>("fit_arrays",
                             "fit_arrays($self, x, y, sample_weight=None, sparse_offsets=None, sparse_ids=None, "
                             "feature_schema_json=None)\n--\n\n"),
      method<C, &predict>("predict", "predict($self, x, sparse_sets=None)\n--\n\n"),
      method<C, &predict_arrays>("predict_arrays",
                                 "predict_arrays($self, x, sparse_offsets=None, sparse_ids=None)\n--\n\n"),
      method<C, &predict_proba>("predict_proba", "predict_proba($self, x, sparse_sets=None)\n--\n\n"),
      method<C, &predict_proba_arrays>("predict_proba_arrays",
                                       "predict_proba_arrays($self, x, sparse_offsets=None, sparse_ids=None)\n--\n\n"),
      method<C, &decision_function>("decision_function", "decision_function($self, x, sparse_sets=None)\n--\n\n"),
      method<C, &save>("save", "save($self, path)\n--\n\n"),
      method<C, &save_weights>("save_weights", "save_weights($self, path)\n--\n\n"),
      staticmethod<&load>("load", "load(path)\n--\n\n"),
      staticmethod<&load_weights>("load_weights", "load_weights(path)\n--\n\n"),
      property<C, &get_backend<ClassifierState>>("backend"),
      property<C, &get_selected_backend<ClassifierState>>("selected_backend"),
      property<C, &get_n_estimators<ClassifierState>>("n_estimators"),
      property<C, &get_learning_rate<ClassifierState>>("learning_rate"),
      property<C, &get_max_depth<ClassifierState>>("max_depth"),
      property<C, &get_min_samples_leaf<ClassifierState>>("min_samples_leaf"),
      property<C, &get_min_gain<ClassifierState>>("min_gain"),
      property<C, &get_objective>("objective"),
      property<C, &get_class_count>("class_count"),
      property<C, &get_class_weights>("class_weights"),
      property<C, &get_graph_indptr<ClassifierState>>("graph_indptr"),
      property<C, &get_graph_indices<ClassifierState>>("graph_indices"),
      property<C, &get_graph_weights<ClassifierState>>("graph_weights"),
      property<C, &get_graph_smoothing<ClassifierState>>("graph_smoothing"),
      property<C, &get_graph_smoothing_iterations<ClassifierState>>("graph_smoothing_iterations"),
      property<C, &get_splitters<ClassifierState>>("splitters"),
      property<C, &get_feature_count<ClassifierState>>("feature_count"),
      property<C, &get_requires_sparse_sets>("requires_sparse_sets"),
      property<C, &get_class_values>("class_values"),
      property<C, &get_feature_schema_json<ClassifierState>>("feature_schema_json"),
      property<C, &get_metadata_json<ClassifierState>>("metadata_json"),
      property<C, &get_training_config_json>("training_config_json"),
      property<C, &get_training_history_json<ClassifierState>>("training_history_json"),
  };
  return m;
}

}  // namespace

// Registers Classifier under the Python name OstrelClassifier.
OSTREL_PY_EXPORT_CLASS(OstrelClassifier, Classifier)
