// OstrelRegressor: the boosted regression model as a Python class. The
// object keeps its hyper-parameters as given, rebuilds the configuration at
// every fit, and holds at most one fitted model with its flattened form for
// fast dense prediction.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "boosting/artifacts/structure_checks.hpp"
#include "boosting/explain/tree_shap.hpp"
#include "boosting/explain/tree_shap_json.hpp"
#include "boosting/io/artifact_json.hpp"
#include "boosting/io/model_files.hpp"
#include "py/bindings/boosting/common.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::boosting_bindings;
using namespace ostrel::py::boosting_bindings::shared;
namespace boosting = ostrel::boosting;

// Holds the constructor arguments exactly as given, plus the fitted model and its flattened form.
// Both are empty until a fit or a file restore, and store() always sets them together.
struct RegressorState {
  // The backend that was asked for. selected_backend reports the one the fitted model's training
  // configuration records, and falls back to this value.
  std::string backend = "cpu";
  boosting::RegressorArguments args;
  // nullopt leaves the thread count to the pool. Zero is rejected when the parameter is read,
  // because its table row goes through check_n_threads.
  std::optional<std::uint64_t> n_threads;
  std::optional<boosting::Model> model;
  // Built only by store(), so it always describes the trees in model. A restored model gets one as
  // well.
  std::optional<boosting::FlatTreeEnsemble> flat;

  // The model is moved in first, because flatten_tree_ensemble reads *model. A later fit replaces
  // both members, so a stale flattened form never outlives its model.
  void store(boosting::Model m) {
    model = std::move(m);
    flat = boosting::flatten_tree_ensemble(*model);
  }
};
using S = RegressorState;
using A = boosting::RegressorArguments;

// Message of the RuntimeError raised by every method that needs a fitted model.
constexpr const char* kNotFitted = "OstrelRegressor is not fitted";

struct Regressor : PyClass<Regressor, RegressorState> {
  static constexpr const char* name = "OstrelRegressor";
  // The part before "\n--\n\n" is CPython's text-signature convention, so Python shows it as the
  // constructor's signature. Its argument order matches the row order of kParams.
  static constexpr const char* doc =
      "OstrelRegressor(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, "
      "loss=\"l2\", quantile_alpha=0.5, huber_delta=1.0, log_offset=1.0, splitters=None, "
      "leaf_predictor=\"constant\", linear_leaf_features=None, l2_regularization=1.0, "
      "constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, fuzzy_kernel=\"linear\", n_threads=None, "
      "monotonic_constraints=None, graph_indptr=None, graph_indices=None, graph_weights=None, graph_smoothing=0.0, "
      "graph_smoothing_iterations=4, backend=\"cpu\")\n--\n\n";
  static PyResult<RegressorState> construct(Args& a);
  static std::span<const char* const> parameter_names();
  static std::span<const MemberDef> members();
};

// The rows follow the doc signature's order: tree size, the four loss fields, the leaf arguments,
// n_threads and monotonic_constraints, the graph arguments, then backend. Every row but backend
// writes into S::args. n_threads is the only checked row.
constexpr auto kParams = parameter_table<Regressor>(std::tuple_cat(
    tree_size_rows<&S::args>(),
    std::tuple(row<&S::args, &A::loss>("loss"), row<&S::args, &A::quantile_alpha>("quantile_alpha"),
               row<&S::args, &A::huber_delta>("huber_delta"), row<&S::args, &A::log_offset>("log_offset")),
    leaf_rows<&S::args>(),
    std::tuple(checked_row<&check_n_threads, &S::n_threads>("n_threads"),
               row<&S::args, &A::monotonic_constraints>("monotonic_constraints")),
    graph_rows<&S::args, &A::graph>(), std::tuple(row<&S::backend>("backend"))));
OSTREL_PY_CHECK_PARAMETERS(kParams, Regressor::doc);
std::span<const char* const> Regressor::parameter_names() { return kParams.parameter_names(); }

// Every argument is read before any cross-field check runs. The checks then go in a fixed order:
// the booster ranges, the loss name with its parameters, and the splitter, leaf, fuzzy and graph
// arguments last. The first failure is returned, and no state is built.
PyResult<RegressorState> Regressor::construct(Args& a) {
  RegressorState s;
  // This is a const view for the checks only. read_parameters writes through s.
  const auto& g = s.args;
  OSTREL_TRY_VOID(read_parameters(kParams, a, s));
  // The regressor passes its real quantile_alpha, huber_delta and log_offset here.
  OSTREL_TRY_VOID(validate_booster(g, g.quantile_alpha, g.huber_delta, g.log_offset));
  // The parsed loss is thrown away, so an unknown loss name or bad loss parameter fails
  // construction instead of the later fit.
  OSTREL_TRY_VOID(boosting::parse_regression_loss(g.loss, g.quantile_alpha, g.huber_delta, g.log_offset));
  OSTREL_TRY_VOID(check_tree_arguments(g, g.graph));
  return s;
}

// ---- restore from a model file ----

PyResult<RegressorState> regressor_from_model(boosting::Model model) {
  // Starts from the table defaults, so any argument the file cannot supply keeps its constructor
  // default.
  OSTREL_TRY(auto s, default_state<Regressor>(kParams));
  auto& g = s.args;
  // Reports the number of trees actually stored. For example, a file holding 37 trees gives
  // n_estimators 37.
  g.n_estimators = model.trees.size();
  g.learning_rate = model.learning_rate;
  // Without a training configuration, this sets max_depth 1, min_samples_leaf 1, min_gain 0 and
  // splitters ["axis"].
  booster_arguments_from_config(model.training_config, g, g.graph, s.backend);
  // When the file has no configuration, the loss fields keep their defaults.
  if (const auto& c = model.training_config) {
    g.loss = std::string(boosting::loss_name(c->loss));
    // Only the parameter of the active loss variant is overwritten. For example, a Huber model
    // updates huber_delta and leaves quantile_alpha at 0.5.
    if (auto* q = std::get_if<boosting::QuantileLossConfig>(&c->loss)) g.quantile_alpha = q->alpha;
    if (auto* h = std::get_if<boosting::HuberLossConfig>(&c->loss)) g.huber_delta = h->delta;
    if (auto* l = std::get_if<boosting::LogL2LossConfig>(&c->loss)) g.log_offset = l->offset;
    g.monotonic_constraints = c->monotonic_constraints;
  }
  // Stored through store(), so a loaded model also gets the flattened form that predict_arrays
  // uses.
  s.store(std::move(model));
  return s;
}

// ---- fitting ----

constexpr Signature kFit = "fit($self, x, y, sample_weight=None, sparse_sets=None, feature_schema_json=None)\n--\n\n";
constexpr Signature kFitArrays =
    "fit_arrays($self, x, y, sample_weight=None, sparse_offsets=None, sparse_ids=None, feature_schema_json=None)\n--\n\n";
// Unlike fit, sparse_sets is required here, and sample_weight comes after the schema.
constexpr Signature kFitMixed =
    "fit_mixed($self, x, y, sparse_sets, feature_schema_json=None, sample_weight=None)\n--\n\n";

// Splitters and the leaf predictor are parsed again from the stored strings at every fit, and the
// configuration is rebuilt from args. If parsing or fitting fails, the function returns before
// store(), so the previous model stays.
PyResult<Ref> fit_common(RegressorState& s, FitInputs in) {
  OSTREL_TRY(auto splitters, boosting::parse_splitters(s.args.splitters));
  OSTREL_TRY(auto leaf, boosting::parse_leaf_predictor(s.args.leaf_predictor));
  OSTREL_TRY(auto config, boosting::regressor_training_config(s.args, std::move(splitters), leaf));
  // The job reads this local copy, not the state, while the interpreter lock is released.
  const std::string backend = s.backend;
  OSTREL_TRY(auto fitted, run_in_pool_without_lock(s.n_threads, [&] {
               return boosting::fit_regressor(config, backend, in.x, in.y, in.weights());
             }));
  s.store(std::move(fitted));
  return none();
}

// All five arguments are converted before the matrix is built, so a conversion error is raised
// before any sparse-set or schema check.
PyResult<Ref> fit_mixed(RegressorState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(kFitMixed["x"]));
  OSTREL_TRY(auto y, a.get<std::vector<double>>(kFitMixed["y"]));
  OSTREL_TRY(auto sparse, a.get<SparseSets>(kFitMixed["sparse_sets"]));
  OSTREL_TRY(auto schema, a.get<std::optional<std::string>>(kFitMixed["feature_schema_json"]));
  OSTREL_TRY(auto w, a.get<std::optional<std::vector<double>>>(kFitMixed["sample_weight"]));
  OSTREL_TRY(auto matrix, matrix_from_rows(std::move(x), std::move(sparse), schema));
  return fit_common(s, FitInputs{std::move(matrix), std::move(y), std::move(w), {}});
}

// ---- prediction ----

constexpr Signature kPredictMixed = "predict_mixed($self, x, sparse_sets)\n--\n\n";
constexpr Signature kPredictAdditive = "predict_additive($self, x, sparse_sets=None)\n--\n\n";
constexpr Signature kPredictAdditiveArrays =
    "predict_additive_arrays($self, x, sparse_offsets=None, sparse_ids=None)\n--\n\n";
constexpr Signature kContributions =
    "predict_feature_contributions_arrays($self, x)\n--\n\n"
    "Return exact path-dependent TreeSHAP values followed by the base value.";

// A rows matrix must have the model's column count.
PyResult<boosting::DenseMatrix> with_model_columns(const boosting::Model& model, boosting::DenseMatrix matrix) {
  // Checks the column count. For example, a 5-column X against a 4-feature model fails with "X has
  // 5 features, but model expects 4".
  if (matrix.cols() != model.feature_count)
    return fail(to_py_error(boosting::CoreError::invalid_input(
        fmt::format("X has {} features, but model expects {}", matrix.cols(), model.feature_count))));
  return matrix;
}

// predict_mixed(x, sparse_sets): the sparse sets are required.
PyResult<boosting::DenseMatrix> mixed_matrix(const RegressorState& s, Args& a) {
  // Arguments are converted before the fitted check, so a bad argument is reported even on an
  // unfitted model.
  OSTREL_TRY(auto x, a.get<Rows>(kPredictMixed["x"]));
  OSTREL_TRY(auto sparse, a.get<SparseSets>(kPredictMixed["sparse_sets"]));
  if (!s.model) return fail(runtime_error(kNotFitted));
  // No schema is passed at prediction time.
  return matrix_from_rows(std::move(x), std::move(sparse), std::nullopt);
}

// predict, predict_mixed and predict_additive: the engine's `Predict` on rows.
template <auto Predict, const Signature& Sig>
PyResult<Ref> rows_prediction(const RegressorState& s, Args& a) {
  // Default-constructed here so both compile-time branches can assign it through OSTREL_TRY.
  boosting::DenseMatrix rows;
  // Chosen at compile time by the signature's address. predict_mixed takes required sparse sets,
  // while predict and predict_additive share the optional-sets reader.
  if constexpr (&Sig == &kPredictMixed) {
    OSTREL_TRY(rows, mixed_matrix(s, a));
  } else {
    OSTREL_TRY(rows, prediction_rows_matrix<Sig>(s, a, kNotFitted));
  }
  // Both branches have already rejected an unfitted state, so *s.model is set here.
  OSTREL_TRY(auto matrix, with_model_columns(*s.model, std::move(rows)));
  // matrix lives in this frame until the pooled run returns, so the job borrows it by reference.
  OSTREL_TRY(auto p, run_in_pool_without_lock(s.n_threads, [&] { return Predict(*s.model, matrix); }));
  return to_py(p);
}

// This is the only prediction path that may use the flattened ensemble. Its result goes through
// vector_to_array, while the rows methods use to_py.
PyResult<Ref> predict_arrays(const RegressorState& s, Args& a) {
  OSTREL_TRY(auto in, prediction_arrays_input<kPredictArraysDoc>(s, a, kNotFitted));
  const auto arrays = in.view();
  OSTREL_TRY(auto p, run_in_pool_without_lock(s.n_threads, [&] {
               // The flattened path is taken only when the model does not require sparse sets.
               // Otherwise, or without a flattened form, the general engine prediction runs.
               if (s.flat && !boosting::model_requires_sparse_sets(*s.model)) return boosting::predict_flat(*s.model, *s.flat, arrays);
               return boosting::predict_regressor_arrays(*s.model, arrays);
             }));
  return vector_to_array(std::move(p));
}

// The additive form always takes the engine path; the flattened ensemble is not used.
PyResult<Ref> predict_additive_arrays(const RegressorState& s, Args& a) {
  OSTREL_TRY(auto in, prediction_arrays_input<kPredictAdditiveArrays>(s, a, kNotFitted));
  const auto arrays = in.view();
  OSTREL_TRY(auto p, run_in_pool_without_lock(s.n_threads, [&] {
               return boosting::predict_regressor_additive_arrays(*s.model, arrays);
             }));
  return to_py(p);
}

// ---- explanations ----

PyResult<Ref> predict_feature_contributions_arrays(const RegressorState& s, Args& a) {
  // Only a dense two-dimensional array is accepted; there are no sparse-set arguments.
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(kContributions["x"]));
  if (!s.model) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto in, array_input(std::move(x)));
  OSTREL_TRY(auto p, run_in_pool_without_lock(s.n_threads, [&] {
               // The engine gets the row and column counts with the row-major values.
               return boosting::predict_feature_contributions(*s.model, in.rows, in.cols, in.values.values());
             }));
  return to_py(p);
}

// Reports the base value that the contribution rows end with, without needing any input.
PyResult<Ref> feature_contribution_base_value(const RegressorState& s) {
  if (!s.model) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto v, boosting::contribution_base_value(*s.model));
  return to_py(v);
}

PyResult<Ref> tree_shap_ensemble_json(const RegressorState& s) {
  if (!s.model) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto e, boosting::tree_shap_ensemble_value(*s.model));
  // The engine's ensemble value is serialized in its compact form.
  return to_py(e.to_compact());
}

// The table is built once, on the first call, and reused after that.
std::span<const MemberDef> Regressor::members() {
  using R = Regressor;
  // model_file_methods supplies the save and load methods. Its loaders go through
  // regressor_from_model, so loaded instances get their arguments and flattened form from the
  // file.
  static const auto m = member_list(
      method<R, &fit_from<kFit, &fit_common>>("fit", kFit.doc),
      method<R, &fit_from<kFitArrays, &fit_common>>("fit_arrays", kFitArrays.doc),
      method<R, &fit_mixed>("fit_mixed", kFitMixed.doc),
      method<R, &rows_prediction<&boosting::predict_regressor, kPredictDoc>>("predict", kPredictDoc.doc),
      method<R, &predict_arrays>("predict_arrays", kPredictArraysDoc.doc),
      method<R, &rows_prediction<&boosting::predict_regressor, kPredictMixed>>("predict_mixed", kPredictMixed.doc),
      method<R, &rows_prediction<&boosting::predict_regressor_additive, kPredictAdditive>>("predict_additive",
                                                                                           kPredictAdditive.doc),
      method<R, &predict_additive_arrays>("predict_additive_arrays", kPredictAdditiveArrays.doc),
      method<R, &predict_feature_contributions_arrays>("predict_feature_contributions_arrays", kContributions.doc),
      noargs_method<R, &feature_contribution_base_value>("feature_contribution_base_value",
                                                         "feature_contribution_base_value($self)\n--\n\n"),
      noargs_method<R, &tree_shap_ensemble_json>(
          "tree_shap_ensemble_json",
          "tree_shap_ensemble_json($self)\n--\n\n"
          "Serialize the exact axis-tree ensemble accepted by SHAP's TreeExplainer."),
      model_file_methods<R, &boosting::save_model_file, &boosting::save_weights_artifact, &boosting::load_regressor_file,
                         &boosting::load_weights_file, &regressor_from_model, kNotFitted>(),
      kParams.properties("backend"), property<R, &get_selected_backend<S>>("selected_backend"),
      kParams.properties("n_estimators", "learning_rate", "max_depth", "min_samples_leaf", "min_gain", "splitters",
                         "loss", "quantile_alpha", "huber_delta", "log_offset", "leaf_predictor",
                         "linear_leaf_features", "l2_regularization", "constant_l2_regularization", "fuzzy",
                         "fuzzy_bandwidth", "fuzzy_kernel", "n_threads", "monotonic_constraints", "graph_indptr",
                         "graph_indices", "graph_weights", "graph_smoothing", "graph_smoothing_iterations"),
      property<R, &get_is_fitted<S>>("is_fitted"), model_shape_attributes<R, &boosting::model_requires_sparse_sets>(),
      model_text_attributes<R, &boosting::serialize_training_config_metadata_json>());
  return m;
}

}  // namespace

// Registers Regressor under the Python name OstrelRegressor.
OSTREL_PY_EXPORT_CLASS(OstrelRegressor, Regressor)
