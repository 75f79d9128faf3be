// The non-template conversions shared by the boosting classes (see common.hpp).
#include "py/bindings/boosting/common.hpp"

#include <fmt/format.h>

namespace ostrel::py {


namespace boosting_bindings {

// Takes the shape from the view's extents and copies the values in row-major order. A failed read
// returns before the view is moved into the result.
PyResult<ArrayInput> array_input(ArrayF64x2 array) {
  ArrayInput in;
  in.rows = array.view.extent(0);
  in.cols = array.view.extent(1);
  OSTREL_TRY(auto values, read_row_major_f64(array.view));
  in.values = std::move(values);
  in.view = std::move(array.view);
  return in;
}

// Copies the values into a new vector because the builder takes ownership, so in stays unchanged
// and can be reused.
PyResult<boosting::DenseMatrix> matrix_from_array(const ArrayInput& in, const std::optional<OffsetColumns>& offsets,
                                                  const std::optional<OffsetColumns>& ids,
                                                  const std::optional<std::string>& schema) {
  auto v = in.values.values();
  return boosting::build_feature_matrix_from_arrays(in.rows, in.cols, std::vector<double>(v.begin(), v.end()), offsets,
                                                    ids, schema);
}

PyResult<boosting::DenseMatrix> matrix_from_rows(Rows rows, std::optional<SparseSets> sparse,
                                                 const std::optional<std::string>& schema) {
  return boosting::build_feature_matrix(std::move(rows), std::move(sparse), schema);
}

PyResult<std::vector<double>> vector_from_array(std::string_view name, ArrayF64x1 array) {
  return array_to_vector_f64(name, std::move(array.view));
}

// An absent value is allowed and means the pool chooses. Only an explicit 0 is rejected, so for
// example 4 passes.
PyResult<void> check_n_threads(const std::optional<std::uint64_t>& n_threads) {
  if (n_threads && *n_threads == 0) return fail(value_error("n_threads must be positive"));
  return {};
}

// Forwards the booster fields and the objective-specific values to validate_booster_params, and
// passes its error through unchanged.
PyResult<void> validate_booster(const BoosterArguments& g, double quantile_alpha, double huber_delta,
                                double log_offset) {
  OSTREL_TRY_VOID(boosting::validate_booster_params(g.n_estimators, g.min_samples_leaf, g.learning_rate, g.min_gain,
                                                    g.l2_regularization, g.constant_l2_regularization,
                                                    g.fuzzy_bandwidth, quantile_alpha, huber_delta, log_offset));
  return {};
}

// Parses each string only to surface an error and discards the parsed values. Graph arguments are
// checked last.
PyResult<void> check_tree_arguments(const BoosterArguments& g, const GraphArguments& graph) {
  OSTREL_TRY_VOID(boosting::parse_splitters(g.splitters));
  OSTREL_TRY_VOID(boosting::parse_leaf_predictor(g.leaf_predictor));
  OSTREL_TRY_VOID(boosting::parse_fuzzy_kernel(g.fuzzy_kernel));
  OSTREL_TRY_VOID(boosting::validate_graph_arguments(graph));
  return {};
}

// Copies a model's stored training config back into the editable arguments. The backend comes from
// the recorded selection, or is "cpu" when the config has none.
template <class Config>
void booster_arguments_from_config(const std::optional<Config>& config, BoosterArguments& g, GraphArguments& graph,
                                   std::string& backend) {
  if (const auto& c = config) {
    backend = c->backend ? c->backend->selected : "cpu";
    g.max_depth = c->max_depth;
    g.min_samples_leaf = c->min_samples_leaf;
    g.min_gain = c->min_gain;
    // Cleared first so the names from the config replace the default list instead of being added
    // to it.
    g.splitters.clear();
    for (const auto& k : c->splitters) g.splitters.push_back(boosting::splitter_name(k));
    g.leaf_predictor = std::string(boosting::leaf_predictor_name(c->leaf_predictor));
    g.linear_leaf_features = c->linear_leaf_features;
    g.l2_regularization = c->linear_lambda_l2;
    g.constant_l2_regularization = c->constant_lambda_l2;
    g.fuzzy = c->fuzzy;
    g.fuzzy_bandwidth = c->fuzzy_bandwidth;
    g.fuzzy_kernel = std::string(boosting::fuzzy_kernel_name(c->fuzzy_kernel));
    graph = boosting::graph_arguments_from_smoothing(c->graph_leaf_smoothing);
  } else {
    g.max_depth = 1;
    g.min_samples_leaf = 1;
    g.min_gain = 0.0;
    g.splitters = {"axis"};
  }
}
// The template body lives in this file, so only these three config types can be used by other
// files.
template void booster_arguments_from_config(const std::optional<boosting::TrainingConfigMetadata>&,
                                            BoosterArguments&, GraphArguments&, std::string&);
template void booster_arguments_from_config(const std::optional<boosting::ClassifierTrainingConfigMetadata>&,
                                            BoosterArguments&, GraphArguments&, std::string&);
template void booster_arguments_from_config(const std::optional<boosting::RankerTrainingConfigMetadata>&,
                                            BoosterArguments&, GraphArguments&, std::string&);

namespace {
// A class without a groups slot (kNoSlot) gets an empty vector instead of reading an argument.
PyResult<std::vector<std::uint64_t>> fit_groups(Args& a, std::size_t at) {
  if (at == kNoSlot) return std::vector<std::uint64_t>();
  return a.get<std::vector<std::uint64_t>>(at);
}
// Returns an empty optional for a slot the class does not have, so shared code can read all slots
// the same way.
template <class T>
PyResult<std::optional<T>> optional_at(Args& a, std::size_t at) {
  if (at == kNoSlot) return std::optional<T>();
  return a.get<std::optional<T>>(at);
}
}  // namespace

// Reads every argument before building the matrix, and the first conversion error ends the call.
// Rows input always reads one sparse slot, sparse_a.
PyResult<FitInputs> fit_inputs_from_rows(Args& a, const FitSlots& at) {
  OSTREL_TRY(auto x, a.get<Rows>(at.x));
  OSTREL_TRY(auto y, a.get<std::vector<double>>(at.y));
  OSTREL_TRY(auto groups, fit_groups(a, at.groups));
  OSTREL_TRY(auto w, a.get<std::optional<std::vector<double>>>(at.sample_weight));
  OSTREL_TRY(auto sparse, a.get<std::optional<SparseSets>>(at.sparse_a));
  OSTREL_TRY(auto schema, a.get<std::optional<std::string>>(at.schema));
  OSTREL_TRY(auto matrix, matrix_from_rows(std::move(x), std::move(sparse), schema));
  return FitInputs{std::move(matrix), std::move(y), std::move(w), std::move(groups)};
}

// sample_weight is converted only when given, and it is reported under its own name if conversion
// fails. offsets and ids are optional and may also have no slot.
PyResult<FitInputs> fit_inputs_from_arrays(Args& a, const FitSlots& at) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(at.x));
  OSTREL_TRY(auto y, a.get<ArrayF64x1>(at.y));
  OSTREL_TRY(auto groups, fit_groups(a, at.groups));
  OSTREL_TRY(auto w, a.get<std::optional<ArrayF64x1>>(at.sample_weight));
  OSTREL_TRY(auto offsets, optional_at<OffsetColumns>(a, at.sparse_a));
  OSTREL_TRY(auto ids, optional_at<OffsetColumns>(a, at.sparse_b));
  OSTREL_TRY(auto schema, optional_at<std::string>(a, at.schema));
  OSTREL_TRY(auto xin, array_input(std::move(x)));
  OSTREL_TRY(auto matrix, matrix_from_array(xin, offsets, ids, schema));
  OSTREL_TRY(auto yv, vector_from_array("y", std::move(y)));
  std::optional<std::vector<double>> wv;
  if (w) {
    OSTREL_TRY(auto v, vector_from_array("sample_weight", std::move(*w)));
    wv = std::move(v);
  }
  return FitInputs{std::move(matrix), std::move(yv), std::move(wv), std::move(groups)};
}

namespace shared {

// Arguments are converted before the not-fitted check, so a badly typed x is reported ahead of
// "not fitted". A non-null not_fitted fails the call with that message. Prediction never takes a
// schema.
PyResult<boosting::DenseMatrix> prediction_rows_matrix(Args& a, std::size_t x_at, std::size_t sparse_at,
                                                       const char* not_fitted) {
  OSTREL_TRY(auto x, a.get<Rows>(x_at));
  OSTREL_TRY(auto sparse, a.get<std::optional<SparseSets>>(sparse_at));
  if (not_fitted) return fail(runtime_error(not_fitted));
  return matrix_from_rows(std::move(x), std::move(sparse), std::nullopt);
}

PyResult<boosting::DenseMatrix> prediction_arrays_matrix(Args& a, std::size_t x_at, std::size_t offsets_at,
                                                         std::size_t ids_at, const char* not_fitted) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(x_at));
  OSTREL_TRY(auto offsets, a.get<std::optional<OffsetColumns>>(offsets_at));
  OSTREL_TRY(auto ids, a.get<std::optional<OffsetColumns>>(ids_at));
  if (not_fitted) return fail(runtime_error(not_fitted));
  OSTREL_TRY(auto xin, array_input(std::move(x)));
  return matrix_from_array(xin, offsets, ids, std::nullopt);
}

// The spans point into x and the optional offset and id lists. When those are absent they point
// into the static empty kNone, so the result is valid only while this input lives.
boosting::PredictionArrays PredictionArraysInput::view() const {
  static const OffsetColumns kNone;
  boosting::PredictionArrays p;
  p.rows = x.rows;
  p.cols = x.cols;
  p.values = x.values.values();
  p.sparse_offsets = offsets ? std::span<const std::vector<std::uint64_t>>(*offsets) : kNone;
  p.sparse_ids = ids ? std::span<const std::vector<std::uint64_t>>(*ids) : kNone;
  return p;
}

// Keeps the converted arrays together with their offsets and ids, so that view can lend spans into
// them later.
PyResult<PredictionArraysInput> prediction_arrays_input(Args& a, std::size_t x_at, std::size_t offsets_at,
                                                        std::size_t ids_at, const char* not_fitted) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(x_at));
  OSTREL_TRY(auto offsets, a.get<std::optional<OffsetColumns>>(offsets_at));
  OSTREL_TRY(auto ids, a.get<std::optional<OffsetColumns>>(ids_at));
  if (not_fitted) return fail(runtime_error(not_fitted));
  OSTREL_TRY(auto in, array_input(std::move(x)));
  return PredictionArraysInput{std::move(in), std::move(offsets), std::move(ids)};
}

// Reads the path before the not-fitted check, so a bad path argument is reported first.
PyResult<FsPath> save_path(Args& a, const char* not_fitted) {
  OSTREL_TRY(auto path, a.get<FsPath>(kSaveDoc["path"]));
  if (not_fitted) return fail(runtime_error(not_fitted));
  return path;
}

}  // namespace shared
}  // namespace boosting_bindings
}  // namespace ostrel::py
