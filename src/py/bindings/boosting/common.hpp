// Conversions shared by the boosting classes: paths, feature inputs (rows,
// arrays, sparse sets), the pooled run with the interpreter lock released,
// the parameter rows every booster shares, and the attributes and
// model-file methods they have alike. Included by the boosting binding
// files only; what needs no template lives in common.cpp, compiled once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boosting/data/dense_matrix.hpp"
#include "boosting/error.hpp"
#include "boosting/io/artifact_json.hpp"
#include "boosting/params/booster_params.hpp"
#include "boosting/params/feature_inputs.hpp"
#include "boosting/booster/classifier.hpp"
#include "boosting/booster/models.hpp"
#include "boosting/booster/ranker.hpp"
#include "boosting/booster/regressor.hpp"
#include "py/runtime/params.hpp"
#include "py/runtime/path.hpp"
#include "py/runtime/numpy_array.hpp"
#include "py/runtime/runtime.hpp"
#include "py/runtime/thread_pool_cache.hpp"

namespace ostrel::py {

namespace boosting_bindings {

using Rows = std::vector<std::vector<double>>;
using SparseSets = std::vector<boosting::SparseSetColumn>;
using OffsetColumns = std::vector<std::vector<std::uint64_t>>;
using boosting::BoosterArguments;
using boosting::fill_tree_config;
using boosting::GraphArguments;

// Runs job() in the pool of `n_threads` with the interpreter lock released;
// the job returns a result with an error type and owns (or borrows from the
// caller's frame) everything it reads.
template <class F>
auto run_in_pool_without_lock(std::optional<std::uint64_t> n_threads, F&& job) {
  return release_gil([&] { return run_in_thread_pool(n_threads, std::forward<F>(job)); });
}

// A two-dimensional float64 array as the engine's row-major values.
struct ArrayInput {
  ArrayView view;
  RowMajorF64 values;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};
PyResult<ArrayInput> array_input(ArrayF64x2 array);
// The matrix of an array input (values copied once).
PyResult<boosting::DenseMatrix> matrix_from_array(const ArrayInput& in, const std::optional<OffsetColumns>& offsets,
                                                  const std::optional<OffsetColumns>& ids,
                                                  const std::optional<std::string>& schema);
PyResult<boosting::DenseMatrix> matrix_from_rows(Rows rows, std::optional<SparseSets> sparse,
                                                 const std::optional<std::string>& schema);
// A one-dimensional float64 array copied in index order.
PyResult<std::vector<double>> vector_from_array(std::string_view name, ArrayF64x1 array);

// ---- constructor parameters ----

// Checked before every other constructor check.
PyResult<void> check_n_threads(const std::optional<std::uint64_t>& n_threads);

// The parameter runs every booster shares, at the member path `P...` of
// its BoosterArguments (or GraphArguments); their positions differ between
// the classes, so each table splices them in between its own rows.
template <auto... P>
constexpr auto tree_size_rows() {
  return std::tuple(row<P..., &BoosterArguments::n_estimators>("n_estimators"),
                    row<P..., &BoosterArguments::learning_rate>("learning_rate"),
                    row<P..., &BoosterArguments::max_depth>("max_depth"),
                    row<P..., &BoosterArguments::min_samples_leaf>("min_samples_leaf"),
                    row<P..., &BoosterArguments::min_gain>("min_gain"));
}
template <auto... P>
constexpr auto leaf_rows() {
  return std::tuple(row<P..., &BoosterArguments::splitters>("splitters"),
                    row<P..., &BoosterArguments::leaf_predictor>("leaf_predictor"),
                    row<P..., &BoosterArguments::linear_leaf_features>("linear_leaf_features"),
                    row<P..., &BoosterArguments::l2_regularization>("l2_regularization"),
                    row<P..., &BoosterArguments::constant_l2_regularization>("constant_l2_regularization"),
                    row<P..., &BoosterArguments::fuzzy>("fuzzy"),
                    row<P..., &BoosterArguments::fuzzy_bandwidth>("fuzzy_bandwidth"),
                    row<P..., &BoosterArguments::fuzzy_kernel>("fuzzy_kernel"));
}
template <auto... P>
constexpr auto graph_rows() {
  return std::tuple(row<P..., &GraphArguments::indptr>("graph_indptr"),
                    row<P..., &GraphArguments::indices>("graph_indices"),
                    row<P..., &GraphArguments::weights>("graph_weights"),
                    row<P..., &GraphArguments::smoothing>("graph_smoothing"),
                    row<P..., &GraphArguments::iterations>("graph_smoothing_iterations"));
}

// validate_booster_params on the shared arguments; only the regressor has
// its own loss parameters, the other classes pass the defaults.
PyResult<void> validate_booster(const BoosterArguments& g, double quantile_alpha = 0.5, double huber_delta = 1.0,
                                double log_offset = 1.0);
// The last constructor checks of every class, after its own.
PyResult<void> check_tree_arguments(const BoosterArguments& g, const GraphArguments& graph);

// ---- restore from a model file ----

// The shared arguments of a model read from a file: from its training
// configuration when it has one, else those of a single-split model. The
// rest keeps the signature defaults the restore starts from.
// (Instantiated in common.cpp for the three configuration records.)
template <class Config>
void booster_arguments_from_config(const std::optional<Config>& config, BoosterArguments& g, GraphArguments& graph,
                                   std::string& backend);

// The state of class `C` holding every default of its constructor's
// signature (the class exists: a restore runs in one of its methods).
template <class C, class Table>
PyResult<typename C::state_type> default_state(const Table& table) {
  const ArgumentDescription* d = DescriptionCell<&C::construct>::value;
  if (!d) internal_fault("restore before the class was created");
  return defaults_state(table, *d);
}

// ---- fitting ----


// The inputs of a fit: features, targets, optional sample weights and,
// for a ranker, the query groups.
struct FitInputs {
  boosting::DenseMatrix x;
  std::vector<double> y;
  std::optional<std::vector<double>> w;
  std::vector<std::uint64_t> groups;

  std::optional<std::span<const double>> weights() const {
    if (!w) return std::nullopt;
    return std::span<const double>(*w);
  }
};

// Where a fit's arguments sit in its signature (kNoSlot: the signature has
// no such parameter; groups is a ranker's, the sparse inputs and schema are
// absent from the quantile set's).
struct FitSlots {
  std::size_t x, y, groups, sample_weight, sparse_a, sparse_b, schema;
};
inline constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
// fit(x, y, [groups,] sample_weight, sparse_sets, feature_schema_json): rows
// (sparse_a: sparse_sets).
PyResult<FitInputs> fit_inputs_from_rows(Args& a, const FitSlots& at);
// fit_arrays(x, y, [groups,] sample_weight, sparse_offsets, sparse_ids,
// feature_schema_json): all arguments first, then the matrix, y, the weights.
PyResult<FitInputs> fit_inputs_from_arrays(Args& a, const FitSlots& at);

// Whether every parameter of `sig` is one of `known`: optional slots are
// looked up with find(), so a misspelt name must still fail to compile.
template <std::size_t N>
consteval bool names_within(const Signature& sig, const std::array<std::string_view, N>& known) {
  for (std::size_t i = 0; i < sig.size(); ++i) {
    bool found = false;
    for (auto k : known) found = found || sig.name(i) == k;
    if (!found) return false;
  }
  return true;
}
inline constexpr std::array<std::string_view, 8> kFitNames = {
    "x", "y", "groups", "sample_weight", "sparse_sets", "sparse_offsets", "sparse_ids", "feature_schema_json"};

template <const Signature& Sig>
PyResult<FitInputs> fit_inputs_from_rows(Args& a) {
  static_assert(names_within(Sig, kFitNames), "a fit signature names a parameter the fit readers do not know");
  static constexpr FitSlots at{Sig["x"], Sig["y"], Sig.find("groups"), Sig["sample_weight"], Sig["sparse_sets"],
                               kNoSlot, Sig["feature_schema_json"]};
  return fit_inputs_from_rows(a, at);
}
template <const Signature& Sig>
PyResult<FitInputs> fit_inputs_from_arrays(Args& a) {
  static_assert(names_within(Sig, kFitNames), "a fit signature names a parameter the fit readers do not know");
  static_assert(Sig.has("sparse_offsets") == Sig.has("sparse_ids"), "sparse offsets and ids come together");
  static constexpr FitSlots at{Sig["x"],                 Sig["y"],
                               Sig.find("groups"),       Sig["sample_weight"],
                               Sig.find("sparse_offsets"), Sig.find("sparse_ids"),
                               Sig.find("feature_schema_json")};
  return fit_inputs_from_arrays(a, at);
}

// fit and fit_arrays: the inputs of signature `Sig` (rows when it has
// sparse_sets, else arrays), then the class's own `Fit(state, inputs)`.
template <const Signature& Sig, auto Fit>
PyResult<Ref> fit_from(typename detail::BodyTraits<decltype(Fit)>::first s, Args& a) {
  FitInputs in;
  if constexpr (Sig.has("sparse_sets")) {
    OSTREL_TRY(in, fit_inputs_from_rows<Sig>(a));
  } else {
    OSTREL_TRY(in, fit_inputs_from_arrays<Sig>(a));
  }
  return Fit(s, std::move(in));
}

// ---- the signatures every class has alike ----

inline constexpr Signature kPredictDoc = "predict($self, x, sparse_sets=None)\n--\n\n";
inline constexpr Signature kPredictArraysDoc = "predict_arrays($self, x, sparse_offsets=None, sparse_ids=None)\n--\n\n";
inline constexpr Signature kSaveDoc = "save($self, path)\n--\n\n";
inline constexpr Signature kSaveWeightsDoc = "save_weights($self, path)\n--\n\n";
inline constexpr Signature kLoadDoc = "load(path)\n--\n\n";
inline constexpr Signature kLoadWeightsDoc = "load_weights(path)\n--\n\n";

// ---- attributes and model files every class has alike ----
// `State` has `backend` and an optional fitted `model`. Kept in their own
// namespace so files with bodies of the same names are not affected.
namespace shared {

// The backend the fitted model ran on, else the one asked for.
template <class State>
PyResult<Ref> get_selected_backend(const State& s) {
  if (s.model && s.model->training_config && s.model->training_config->backend)
    return to_py(s.model->training_config->backend->selected);
  return to_py(s.backend);
}
template <class State>
PyResult<Ref> get_is_fitted(const State& s) { return to_py(s.model.has_value()); }
template <class State>
PyResult<Ref> get_feature_count(const State& s) {
  return to_py(s.model ? s.model->feature_count : std::uint64_t{0});
}
template <class State>
PyResult<Ref> get_feature_schema_json(const State& s) {
  if (!s.model || !s.model->feature_schema) return none();
  return to_py(boosting::serialize_feature_schema_json(*s.model->feature_schema));
}
template <class State>
PyResult<Ref> get_metadata_json(const State& s) {
  if (!s.model || !s.model->metadata) return none();
  return to_py(boosting::serialize_model_metadata_json(*s.model->metadata));
}
template <class State>
PyResult<Ref> get_training_history_json(const State& s) {
  if (!s.model) return to_py("[]");
  return to_py(boosting::serialize_training_history_json(s.model->training_history));
}
// requires_sparse_sets through the model kind's own test.
template <auto Requires, class State>
PyResult<Ref> get_requires_sparse_sets(const State& s) {
  return to_py(s.model ? Requires(*s.model) : false);
}
// training_config_json through the model kind's own serialiser.
template <auto Serialize, class State>
PyResult<Ref> get_training_config_json(const State& s) {
  if (!s.model || !s.model->training_config) return none();
  return to_py(Serialize(*s.model->training_config));
}

// feature_count and requires_sparse_sets (through the model kind's own test).
template <class C, auto Requires>
constexpr std::array<MemberDef, 2> model_shape_attributes() {
  using S = typename C::state_type;
  return {property<C, &get_feature_count<S>>("feature_count"),
          property<C, &get_requires_sparse_sets<Requires, S>>("requires_sparse_sets")};
}
// feature_schema_json, metadata_json, training_config_json (through the
// model kind's own serialiser) and training_history_json.
template <class C, auto Serialize>
constexpr std::array<MemberDef, 4> model_text_attributes() {
  using S = typename C::state_type;
  return {property<C, &get_feature_schema_json<S>>("feature_schema_json"),
          property<C, &get_metadata_json<S>>("metadata_json"),
          property<C, &get_training_config_json<Serialize, S>>("training_config_json"),
          property<C, &get_training_history_json<S>>("training_history_json")};
}

// The features of predict(x, sparse_sets=None) and of
// predict_arrays(x, sparse_offsets=None, sparse_ids=None): arguments are
// converted before the fitted check (`not_fitted` null: fitted).
PyResult<boosting::DenseMatrix> prediction_rows_matrix(Args& a, std::size_t x, std::size_t sparse,
                                                       const char* not_fitted);
PyResult<boosting::DenseMatrix> prediction_arrays_matrix(Args& a, std::size_t x, std::size_t offsets,
                                                         std::size_t ids, const char* not_fitted);
template <const Signature& Sig, class State>
PyResult<boosting::DenseMatrix> prediction_rows_matrix(const State& s, Args& a, const char* not_fitted) {
  return prediction_rows_matrix(a, Sig["x"], Sig["sparse_sets"], s.model ? nullptr : not_fitted);
}
template <const Signature& Sig, class State>
PyResult<boosting::DenseMatrix> prediction_arrays_matrix(const State& s, Args& a, const char* not_fitted) {
  return prediction_arrays_matrix(a, Sig["x"], Sig["sparse_offsets"], Sig["sparse_ids"],
                                  s.model ? nullptr : not_fitted);
}

// The array inputs of predict_arrays(x, sparse_offsets=None, sparse_ids=None)
// kept as given, for the engine's PredictionArrays view.
struct PredictionArraysInput {
  ArrayInput x;
  std::optional<OffsetColumns> offsets;
  std::optional<OffsetColumns> ids;

  boosting::PredictionArrays view() const;
};
PyResult<PredictionArraysInput> prediction_arrays_input(Args& a, std::size_t x, std::size_t offsets, std::size_t ids,
                                                        const char* not_fitted);
template <const Signature& Sig, class State>
PyResult<PredictionArraysInput> prediction_arrays_input(const State& s, Args& a, const char* not_fitted) {
  return prediction_arrays_input(a, Sig["x"], Sig["sparse_offsets"], Sig["sparse_ids"],
                                 s.model ? nullptr : not_fitted);
}

// The path of save(path), then the fitted check.
PyResult<FsPath> save_path(Args& a, const char* not_fitted);
// save(path): the file is written without the interpreter lock; a file
// error raises OSError for its I/O case, ValueError otherwise. (`Sig` makes
// save and save_weights two bodies, each with its own description.)
template <auto Save, const Signature& Sig, const auto& NotFitted, class State>
PyResult<Ref> save_model(const State& s, Args& a) {
  OSTREL_TRY(auto path, save_path(a, s.model ? nullptr : NotFitted));
  OSTREL_TRY_VOID(release_gil([&] { return Save(*s.model, path.text); }));
  return none();
}

// load(path): a new instance of `Class` holding the model read.
template <class Class, auto Load, auto FromModel, const Signature& Sig>
PyResult<Ref> load_model(Args& a) {
  OSTREL_TRY(auto path, a.get<FsPath>(Sig["path"]));
  OSTREL_TRY(auto model, release_gil([&] { return Load(path.text); }));
  OSTREL_TRY(auto state, FromModel(std::move(model)));
  return Class::create_instance(std::move(state));
}

// save, save_weights, load and load_weights of class `C`.
template <class C, auto Save, auto SaveWeights, auto Load, auto LoadWeights, auto FromModel, const auto& NotFitted>
std::array<MemberDef, 4> model_file_methods() {
  using S = typename C::state_type;
  return {method<C, &save_model<Save, kSaveDoc, NotFitted, S>>("save", kSaveDoc.doc),
          method<C, &save_model<SaveWeights, kSaveWeightsDoc, NotFitted, S>>("save_weights", kSaveWeightsDoc.doc),
          staticmethod<&load_model<C, Load, FromModel, kLoadDoc>>("load", kLoadDoc.doc),
          staticmethod<&load_model<C, LoadWeights, FromModel, kLoadWeightsDoc>>("load_weights", kLoadWeightsDoc.doc)};
}

}  // namespace shared

}  // namespace boosting_bindings
}  // namespace ostrel::py
