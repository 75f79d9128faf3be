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
#include "py/bindings/boosting_common.hpp"
#include "boosting/booster/regressor.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::boosting_bindings;
using namespace ostrel::py::boosting_bindings::shared;
namespace boosting = ostrel::boosting;

// Per-object state. backend starts as "cpu" and args holds the hyper-parameters exactly as
// construct read them. model and flat are assigned only through store, so whenever model is set,
// flat holds the flattened form of that same model.
struct RegressorState {
  std::string backend = "cpu";
  boosting::RegressorArguments args;
  std::optional<std::uint64_t> n_threads;
  std::optional<boosting::Model> model;
  std::optional<boosting::FlatTreeEnsemble> flat;

  // The model is moved into the member first and then flattened from *model, not from m, because m
  // is empty after the move. A second fit or load replaces both fields together, so flat never
  // describes an older model.
  void store(boosting::Model m) {
    model = std::move(m);
    flat = boosting::flatten_tree_ensemble(*model);
  }
};

// The one error text that every method needing a fitted model raises, as a Python RuntimeError,
// when model is empty.
constexpr const char* kNotFitted = "OstrelRegressor is not fitted";

// Binds RegressorState to a Python class. construct reads and checks the constructor arguments,
// and members lists the methods and properties that operate on the state.
struct Regressor : PyClass<Regressor, RegressorState> {
  static constexpr const char* name = "OstrelRegressor";
  // The part before "\n--\n\n" is the text signature CPython shows for the class. Its positional
  // order is the order construct reads: loss at 5, quantile_alpha through log_offset at 6 to 8,
  // the leaf group from 9 with n_threads, monotonic_constraints at 18, and graph and backend from
  // 19.
  static constexpr const char* doc =
      "OstrelRegressor(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, "
      "loss=\"l2\", quantile_alpha=0.5, huber_delta=1.0, log_offset=1.0, splitters=None, "
      "leaf_predictor=\"constant\", linear_leaf_features=None, l2_regularization=1.0, "
      "constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, fuzzy_kernel=\"linear\", n_threads=None, "
      "monotonic_constraints=None, graph_indptr=None, graph_indices=None, graph_weights=None, graph_smoothing=0.0, "
      "graph_smoothing_iterations=4, backend=\"cpu\")\n--\n\n";
  static PyResult<RegressorState> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Every argument is read before any check runs, so a conversion error wins over a validation
// error. Validation then goes threads, booster parameters, loss, tree arguments, and the first
// failure returns an error so no object is made. No model is created here; the object starts
// unfitted.
PyResult<RegressorState> Regressor::construct(Args& a) {
  RegressorState s;
  auto& g = s.args;
  OSTREL_TRY_VOID(read_tree_size_arguments(a, g));
  OSTREL_TRY(g.loss, a.get<std::string>(5));
  OSTREL_TRY(g.quantile_alpha, a.get<double>(6));
  OSTREL_TRY(g.huber_delta, a.get<double>(7));
  OSTREL_TRY(g.log_offset, a.get<double>(8));
  OSTREL_TRY_VOID(read_leaf_arguments(a, 9, g, s.n_threads));
  // The constraints arrive as an optional list of int8. None is kept apart until all reads are
  // done.
  OSTREL_TRY(auto monotonic, a.get<std::optional<std::vector<std::int8_t>>>(18));
  OSTREL_TRY_VOID(read_graph_and_backend(a, 19, g.graph, s.backend));
  // None is stored as an empty vector, so the monotonic_constraints property later returns an
  // empty list, not None.
  g.monotonic_constraints = monotonic ? std::move(*monotonic) : std::vector<std::int8_t>();

  OSTREL_TRY_VOID(check_n_threads(s.n_threads));
  OSTREL_TRY_VOID(checked(boosting::validate_booster_params(g.n_estimators, g.min_samples_leaf, g.learning_rate,
                                                        g.min_gain, g.l2_regularization,
                                                        g.constant_l2_regularization, g.fuzzy_bandwidth,
                                                        g.quantile_alpha, g.huber_delta, g.log_offset)));
  // The parsed loss is thrown away. Only the error matters here, so an unknown loss name or a bad
  // parameter for the chosen loss fails at construction rather than at fit.
  OSTREL_TRY_VOID(checked(boosting::parse_regression_loss(g.loss, g.quantile_alpha, g.huber_delta, g.log_offset)));
  OSTREL_TRY_VOID(check_tree_arguments(g, g.graph));
  return s;
}

// ---- restore from a model file ----

RegressorState regressor_from_model(boosting::Model model) {
  // Rebuilds the hyper-parameters from a loaded model so the properties describe it. n_estimators
  // becomes the number of stored trees, so a model with 80 trees reports 80.
  RegressorState s;
  auto& g = s.args;
  g.n_estimators = model.trees.size();
  g.learning_rate = model.learning_rate;
  booster_arguments_from_config(model.training_config, g, g.graph, s.backend);
  // Without a training configuration, loss, the loss parameters and the constraints keep the
  // RegressorArguments defaults.
  if (const auto& c = model.training_config) {
    g.loss = std::string(boosting::loss_name(c->loss));
    // Only the parameter of the active loss kind is overwritten. With a quantile loss, for
    // example, huber_delta and log_offset stay at their defaults.
    if (auto* q = std::get_if<boosting::QuantileLossConfig>(&c->loss)) g.quantile_alpha = q->alpha;
    if (auto* h = std::get_if<boosting::HuberLossConfig>(&c->loss)) g.huber_delta = h->delta;
    if (auto* l = std::get_if<boosting::LogL2LossConfig>(&c->loss)) g.log_offset = l->offset;
    g.monotonic_constraints = c->monotonic_constraints;
  }
  // store goes last. It consumes the model, and every earlier read came from the model.
  s.store(std::move(model));
  return s;
}

// ---- fitting ----

PyResult<Ref> fit_common(RegressorState& s, FitInputs in) {
  // The training configuration is rebuilt from args on each fit. Any parse or configuration error
  // returns before training, leaving the current model and flat as they were.
  OSTREL_TRY(auto splitters, checked(boosting::parse_splitters(s.args.splitters)));
  OSTREL_TRY(auto leaf, checked(boosting::parse_leaf_predictor(s.args.leaf_predictor)));
  OSTREL_TRY(auto config, checked(boosting::regressor_training_config(s.args, std::move(splitters), leaf)));
  // The training call reads this local copy of the backend name, not s.backend.
  const std::string backend = s.backend;
  auto fitted = run_in_pool_without_lock(s.n_threads, [&]() -> boosting::CoreResult<boosting::Model> {
    // Weights become a span over the vector owned by in. Absent weights stay nullopt, and the span
    // stays valid because in outlives the pool call.
    std::optional<std::span<const double>> w;
    if (in.w) w = std::span<const double>(*in.w);
    return boosting::fit_regressor(config, backend, in.x, in.y, w);
  });
  // When training fails, the previous fitted model and its flat form stay in place.
  if (!fitted) return fail(core_error_to_py(fitted.error()));
  // Only a successful fit replaces the model, and flat is rebuilt along with it.
  s.store(std::move(*fitted));
  return none();
}

// Positional order is x, y, sample_weight, sparse_sets, feature_schema_json. Both row-based fits
// build the matrix the same way and share fit_common.
PyResult<Ref> fit(RegressorState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(0));
  OSTREL_TRY(auto y, a.get<std::vector<double>>(1));
  OSTREL_TRY(auto w, a.get<std::optional<std::vector<double>>>(2));
  OSTREL_TRY(auto sparse, a.get<std::optional<SparseSets>>(3));
  OSTREL_TRY(auto schema, a.get<std::optional<std::string>>(4));
  OSTREL_TRY(auto matrix, matrix_from_rows(std::move(x), std::move(sparse), schema));
  return fit_common(s, FitInputs{std::move(matrix), std::move(y), std::move(w)});
}

// Differs from fit only in argument layout. sparse_sets is required and comes third, and
// sample_weight moves to the end.
PyResult<Ref> fit_mixed(RegressorState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(0));
  OSTREL_TRY(auto y, a.get<std::vector<double>>(1));
  OSTREL_TRY(auto sparse, a.get<SparseSets>(2));
  OSTREL_TRY(auto schema, a.get<std::optional<std::string>>(3));
  OSTREL_TRY(auto w, a.get<std::optional<std::vector<double>>>(4));
  OSTREL_TRY(auto matrix, matrix_from_rows(std::move(x), std::move(sparse), schema));
  return fit_common(s, FitInputs{std::move(matrix), std::move(y), std::move(w)});
}

// NumPy-style entry. Dense values, optional sparse offset and id columns, and the schema are
// turned into FitInputs before training.
PyResult<Ref> fit_arrays(RegressorState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(0));
  OSTREL_TRY(auto y, a.get<ArrayF64x1>(1));
  OSTREL_TRY(auto w, a.get<std::optional<ArrayF64x1>>(2));
  OSTREL_TRY(auto offsets, a.get<std::optional<OffsetColumns>>(3));
  OSTREL_TRY(auto ids, a.get<std::optional<OffsetColumns>>(4));
  OSTREL_TRY(auto schema, a.get<std::optional<std::string>>(5));
  OSTREL_TRY(auto in, fit_inputs_from_arrays(std::move(x), std::move(y), std::move(w), offsets, ids, schema));
  return fit_common(s, std::move(in));
}

// ---- prediction ----

PyResult<boosting::DenseMatrix> prediction_matrix(const boosting::Model& model, Rows x,
                                              std::optional<SparseSets> sparse) {
  // No schema is passed when predicting. The column count must equal the model's feature_count;
  // for example, 5 columns against a 4-feature model fails with "X has 5 features, but model
  // expects 4".
  OSTREL_TRY(auto matrix, matrix_from_rows(std::move(x), std::move(sparse), std::nullopt));
  if (matrix.cols() != model.feature_count)
    return fail(core_error_to_py(boosting::CoreError::invalid_input(
        fmt::format("X has {} features, but model expects {}", matrix.cols(), model.feature_count))));
  return matrix;
}

// Shared by predict and predict_mixed. The fitted check comes before the matrix is built, so an
// unfitted object reports "not fitted" even for malformed rows.
PyResult<Ref> predict_rows(const RegressorState& s, Rows x, std::optional<SparseSets> sparse) {
  if (!s.model) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto matrix, prediction_matrix(*s.model, std::move(x), std::move(sparse)));
  auto p = run_in_pool_without_lock(s.n_threads, [&] { return as_core(boosting::predict_regressor(*s.model, matrix)); });
  if (!p) return fail(core_error_to_py(p.error()));
  return to_py(*p);
}

PyResult<Ref> predict(const RegressorState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(0));
  OSTREL_TRY(auto sparse, a.get<std::optional<SparseSets>>(1));
  return predict_rows(s, std::move(x), std::move(sparse));
}

// Same as predict, except that sparse_sets is required.
PyResult<Ref> predict_mixed(const RegressorState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(0));
  OSTREL_TRY(auto sparse, a.get<SparseSets>(1));
  return predict_rows(s, std::move(x), std::move(sparse));
}

// Owns the converted dense input and the optional sparse columns. The spans built by
// prediction_arrays point into it, so it must outlive them.
struct ArrayArgs {
  ArrayInput x;
  std::optional<OffsetColumns> offsets;
  std::optional<OffsetColumns> ids;
};

// All three arguments are read before the fitted check, so argument type errors take precedence
// over "not fitted".
PyResult<ArrayArgs> array_args(const RegressorState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(0));
  OSTREL_TRY(auto offsets, a.get<std::optional<OffsetColumns>>(1));
  OSTREL_TRY(auto ids, a.get<std::optional<OffsetColumns>>(2));
  if (!s.model) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto in, array_input(std::move(x)));
  return ArrayArgs{std::move(in), std::move(offsets), std::move(ids)};
}

// Builds non-owning views. p is valid only while in lives, and both array entry points keep in as
// a local across the prediction call.
boosting::PredictionArrays prediction_arrays(const ArrayArgs& in) {
  // A static empty set of columns, so absent offsets or ids become empty spans rather than views
  // of a temporary.
  static const OffsetColumns kNone;
  boosting::PredictionArrays p;
  p.rows = in.x.rows;
  p.cols = in.x.cols;
  p.values = in.x.values.values();
  p.sparse_offsets = in.offsets ? std::span<const std::vector<std::uint64_t>>(*in.offsets) : kNone;
  p.sparse_ids = in.ids ? std::span<const std::vector<std::uint64_t>>(*in.ids) : kNone;
  return p;
}

PyResult<Ref> predict_arrays(const RegressorState& s, Args& a) {
  OSTREL_TRY(auto in, array_args(s, a));
  const auto arrays = prediction_arrays(in);
  auto p = run_in_pool_without_lock(s.n_threads, [&]() -> boosting::CoreResult<std::vector<double>> {
    // The flat path is used only when the model does not require sparse sets. Because store always
    // sets flat next to model, the s.flat test holds whenever a model exists. Otherwise the
    // general array predictor runs.
    if (s.flat && !boosting::model_requires_sparse_sets(*s.model)) return as_core(boosting::predict_flat(*s.model, *s.flat, arrays));
    return as_core(boosting::predict_regressor_arrays(*s.model, arrays));
  });
  if (!p) return fail(core_error_to_py(p.error()));
  return vector_to_array(std::move(*p));
}

// Additive prediction from rows returns one row of values per input row, through rows_to_py. It
// never uses the flat form.
PyResult<Ref> predict_additive(const RegressorState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(0));
  OSTREL_TRY(auto sparse, a.get<std::optional<SparseSets>>(1));
  if (!s.model) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto matrix, prediction_matrix(*s.model, std::move(x), std::move(sparse)));
  auto p = run_in_pool_without_lock(s.n_threads, [&] { return as_core(boosting::predict_regressor_additive(*s.model, matrix)); });
  if (!p) return fail(core_error_to_py(p.error()));
  return rows_to_py(*p);
}

// Always uses the general array path. The flat form is not consulted, even for dense-only models.
PyResult<Ref> predict_additive_arrays(const RegressorState& s, Args& a) {
  OSTREL_TRY(auto in, array_args(s, a));
  const auto arrays = prediction_arrays(in);
  auto p = run_in_pool_without_lock(s.n_threads,
                                    [&] { return as_core(boosting::predict_regressor_additive_arrays(*s.model, arrays)); });
  if (!p) return fail(core_error_to_py(p.error()));
  return rows_to_py(*p);
}

// ---- explanations ----

PyResult<Ref> predict_feature_contributions_arrays(const RegressorState& s, Args& a) {
  // Takes only a dense array, with no sparse columns. Per its docstring, each returned row ends
  // with the base value after the per-feature contributions.
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(0));
  if (!s.model) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto in, array_input(std::move(x)));
  auto p = run_in_pool_without_lock(s.n_threads, [&] {
    return as_core(boosting::predict_feature_contributions(*s.model, in.rows, in.cols, in.values.values()));
  });
  if (!p) return fail(core_error_to_py(p.error()));
  return rows_to_py(*p);
}

// Returns the single base value on its own; errors from the core call become Python exceptions.
PyResult<Ref> feature_contribution_base_value(const RegressorState& s) {
  if (!s.model) return fail(runtime_error(kNotFitted));
  auto v = boosting::contribution_base_value(*s.model);
  if (!v) return fail(core_error_to_py(v.error()));
  return to_py(*v);
}

// Errors from building the ensemble are raised; on success its compact form is converted for
// Python.
PyResult<Ref> tree_shap_ensemble_json(const RegressorState& s) {
  if (!s.model) return fail(runtime_error(kNotFitted));
  auto e = boosting::tree_shap_ensemble_value(*s.model);
  if (!e) return fail(core_error_to_py(e.error()));
  return to_py(e->to_compact());
}

// ---- files ----

PyResult<Ref> save(const RegressorState& s, Args& a) { return save_model<&boosting::save_model_file>(s, a, kNotFitted); }
// Same not-fitted guard as save, but writes through the weights artifact writer.
PyResult<Ref> save_weights(const RegressorState& s, Args& a) {
  return save_model<&boosting::save_weights_artifact>(s, a, kNotFitted);
}
// Static: the loaded model goes through regressor_from_model, so the new object's properties
// reflect the file, not constructor defaults.
PyResult<Ref> load(Args& a) { return load_model<Regressor, &boosting::load_regressor_file, &regressor_from_model>(a); }
PyResult<Ref> load_weights(Args& a) {
  return load_model<Regressor, &boosting::load_weights_file, &regressor_from_model>(a);
}

// ---- attributes ----

PyResult<Ref> get_loss(const RegressorState& s) { return to_py(s.args.loss); }
PyResult<Ref> get_quantile_alpha(const RegressorState& s) { return to_py(s.args.quantile_alpha); }
PyResult<Ref> get_huber_delta(const RegressorState& s) { return to_py(s.args.huber_delta); }
PyResult<Ref> get_log_offset(const RegressorState& s) { return to_py(s.args.log_offset); }
PyResult<Ref> get_leaf_predictor(const RegressorState& s) { return to_py(s.args.leaf_predictor); }
PyResult<Ref> get_linear_leaf_features(const RegressorState& s) { return to_py(s.args.linear_leaf_features); }
PyResult<Ref> get_l2_regularization(const RegressorState& s) { return to_py(s.args.l2_regularization); }
PyResult<Ref> get_constant_l2_regularization(const RegressorState& s) {
  return to_py(s.args.constant_l2_regularization);
}
PyResult<Ref> get_fuzzy(const RegressorState& s) { return to_py(s.args.fuzzy); }
PyResult<Ref> get_fuzzy_bandwidth(const RegressorState& s) { return to_py(s.args.fuzzy_bandwidth); }
PyResult<Ref> get_fuzzy_kernel(const RegressorState& s) { return to_py(s.args.fuzzy_kernel); }
PyResult<Ref> get_n_threads(const RegressorState& s) { return to_py(s.n_threads); }
PyResult<Ref> get_monotonic_constraints(const RegressorState& s) {
  // The int8 constraints are widened to int64 element by element before conversion, keeping values
  // such as -1, 0 and 1 unchanged.
  std::vector<std::int64_t> v(s.args.monotonic_constraints.begin(), s.args.monotonic_constraints.end());
  return to_py(v);
}
PyResult<Ref> get_graph_indptr(const RegressorState& s) { return to_py(s.args.graph.indptr); }
PyResult<Ref> get_graph_indices(const RegressorState& s) { return to_py(s.args.graph.indices); }
PyResult<Ref> get_graph_weights(const RegressorState& s) { return to_py(s.args.graph.weights); }
PyResult<Ref> get_graph_smoothing(const RegressorState& s) { return to_py(s.args.graph.smoothing); }
PyResult<Ref> get_graph_smoothing_iterations(const RegressorState& s) { return to_py(s.args.graph.iterations); }
// True exactly when a model is held, after a successful fit or a load.
PyResult<Ref> get_is_fitted(const RegressorState& s) { return to_py(s.model.has_value()); }
PyResult<Ref> get_requires_sparse_sets(const RegressorState& s) {
  // Reports false for an unfitted object instead of raising.
  return to_py(s.model ? boosting::model_requires_sparse_sets(*s.model) : false);
}
PyResult<Ref> get_training_config_json(const RegressorState& s) {
  // Gives None both when unfitted and when the model carries no training configuration, for
  // example after loading a model without one.
  if (!s.model || !s.model->training_config) return none();
  return to_py(boosting::serialize_training_config_metadata_json(*s.model->training_config));
}

// The table of Python-visible members is built once, on first call. The getters templated on
// RegressorState come from the shared boosting bindings; the rest are defined above.
std::span<const MemberDef> Regressor::members() {
  using R = Regressor;
  static const MemberDef m[] = {
      method<R, &fit>("fit", "fit($self, x, y, sample_weight=None, sparse_sets=None, feature_schema_json=None)\n--\n\n"),
      method<R, &fit_arrays>("fit_arrays",
                             "fit_arrays($self, x, y, sample_weight=None, sparse_offsets=None, sparse_ids=None, "
                             "feature_schema_json=None)\n--\n\n"),
      method<R, &fit_mixed>("fit_mixed",
                            "fit_mixed($self, x, y, sparse_sets, feature_schema_json=None, sample_weight=None)\n--\n\n"),
      method<R, &predict>("predict", "predict($self, x, sparse_sets=None)\n--\n\n"),
      method<R, &predict_arrays>("predict_arrays",
                                 "predict_arrays($self, x, sparse_offsets=None, sparse_ids=None)\n--\n\n"),
      method<R, &predict_mixed>("predict_mixed", "predict_mixed($self, x, sparse_sets)\n--\n\n"),
      method<R, &predict_additive>("predict_additive", "predict_additive($self, x, sparse_sets=None)\n--\n\n"),
      method<R, &predict_additive_arrays>(
          "predict_additive_arrays", "predict_additive_arrays($self, x, sparse_offsets=None, sparse_ids=None)\n--\n\n"),
      method<R, &predict_feature_contributions_arrays>(
          "predict_feature_contributions_arrays",
          "predict_feature_contributions_arrays($self, x)\n--\n\n"
          "Return exact path-dependent TreeSHAP values followed by the base value."),
      noargs_method<R, &feature_contribution_base_value>("feature_contribution_base_value",
                                                         "feature_contribution_base_value($self)\n--\n\n"),
      noargs_method<R, &tree_shap_ensemble_json>(
          "tree_shap_ensemble_json",
          "tree_shap_ensemble_json($self)\n--\n\n"
          "Serialize the exact axis-tree ensemble accepted by SHAP's TreeExplainer."),
      method<R, &save>("save", "save($self, path)\n--\n\n"),
      method<R, &save_weights>("save_weights", "save_weights($self, path)\n--\n\n"),
      staticmethod<&load>("load", "load(path)\n--\n\n"),
      staticmethod<&load_weights>("load_weights", "load_weights(path)\n--\n\n"),
      property<R, &get_backend<RegressorState>>("backend"),
      property<R, &get_selected_backend<RegressorState>>("selected_backend"),
      property<R, &get_n_estimators<RegressorState>>("n_estimators"),
      property<R, &get_learning_rate<RegressorState>>("learning_rate"),
      property<R, &get_max_depth<RegressorState>>("max_depth"),
      property<R, &get_min_samples_leaf<RegressorState>>("min_samples_leaf"),
      property<R, &get_min_gain<RegressorState>>("min_gain"),
      property<R, &get_splitters<RegressorState>>("splitters"),
      property<R, &get_loss>("loss"),
      property<R, &get_quantile_alpha>("quantile_alpha"),
      property<R, &get_huber_delta>("huber_delta"),
      property<R, &get_log_offset>("log_offset"),
      property<R, &get_leaf_predictor>("leaf_predictor"),
      property<R, &get_linear_leaf_features>("linear_leaf_features"),
      property<R, &get_l2_regularization>("l2_regularization"),
      property<R, &get_constant_l2_regularization>("constant_l2_regularization"),
      property<R, &get_fuzzy>("fuzzy"),
      property<R, &get_fuzzy_bandwidth>("fuzzy_bandwidth"),
      property<R, &get_fuzzy_kernel>("fuzzy_kernel"),
      property<R, &get_n_threads>("n_threads"),
      property<R, &get_monotonic_constraints>("monotonic_constraints"),
      property<R, &get_graph_indptr>("graph_indptr"),
      property<R, &get_graph_indices>("graph_indices"),
      property<R, &get_graph_weights>("graph_weights"),
      property<R, &get_graph_smoothing>("graph_smoothing"),
      property<R, &get_graph_smoothing_iterations>("graph_smoothing_iterations"),
      property<R, &get_is_fitted>("is_fitted"),
      property<R, &get_feature_count<RegressorState>>("feature_count"),
      property<R, &get_requires_sparse_sets>("requires_sparse_sets"),
      property<R, &get_feature_schema_json<RegressorState>>("feature_schema_json"),
      property<R, &get_metadata_json<RegressorState>>("metadata_json"),
      property<R, &get_training_config_json>("training_config_json"),
      property<R, &get_training_history_json<RegressorState>>("training_history_json"),
  };
  // The span views the static array, so it stays valid for the life of the program.
  return m;
}

}  // namespace

// Registers the class with Python under the name OstrelRegressor, using Regressor's construct and
// members.
OSTREL_PY_EXPORT_CLASS(OstrelRegressor, Regressor)
