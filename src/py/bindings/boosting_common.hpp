// Conversions shared by the boosting classes: paths, feature inputs (rows,
// arrays, sparse sets), engine errors, the pooled run with the interpreter
// lock released, the constructor arguments every booster shares, and the
// attributes and model-file methods they have alike. Included by the
// boosting binding files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boosting/booster/models.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/error.hpp"
#include "boosting/io/artifact_json.hpp"
#include "boosting/params/booster_params.hpp"
#include "boosting/params/feature_inputs.hpp"
#include "py/runtime/numpy_array.hpp"
#include "py/runtime/runtime.hpp"
#include "py/runtime/thread_pool_cache.hpp"

namespace ostrel::py {

// A file-system path argument: a str, or an object whose __fspath__ gives a str.
struct FsPath {
  std::string text;
};

template <>
struct FromPy<FsPath> {
  static PyResult<FsPath> convert(PyObject* object) {
    Ref path = Ref::borrow(object);
    if (!PyUnicode_Check(object)) {
      path = Ref::steal(PyOS_FSPath(object));
      if (!path) {
        PyErr_Clear();
        return fail(conversion_type_error(object, "PathBuf"));
      }
      if (!PyUnicode_Check(path.get())) return fail(conversion_type_error(path.get(), "PathBuf"));
    }
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(path.get(), &n);
    if (!data) return fail(PendingPyError::fetch());
    return FsPath{std::string(data, static_cast<std::size_t>(n))};
  }
  static PyResult<FsPath> from_default(const DefaultValue&) { bad_default("a path"); }
};

namespace boosting_bindings {

using Rows = std::vector<std::vector<double>>;
using SparseSets = std::vector<boosting::SparseSetColumn>;
using OffsetColumns = std::vector<std::vector<std::uint64_t>>;

// The model-file methods: IOError for the I/O case, ValueError otherwise.
inline PendingPyError core_file_error(const boosting::CoreError& e) {
  return file_error_to_py(e, e.kind == boosting::CoreError::Kind::Io);
}

// Runs job() in the pool of `n_threads` with the interpreter lock released;
// the job returns CoreResult<T> and owns (or borrows from the caller's
// frame) everything it reads.
template <class F>
auto run_in_pool_without_lock(std::optional<std::uint64_t> n_threads, F&& job) {
  return release_gil([&] { return run_in_thread_pool(n_threads, std::forward<F>(job)); });
}

// Engine results already carry the boosting error; kept so the pooled runs
// read the same while the class files move to the shared error mapping.
template <class T>
boosting::CoreResult<T> as_core(boosting::CoreResult<T> r) {
  return r;
}

// A two-dimensional float64 array as the engine's row-major values.
struct ArrayInput {
  ArrayView view;
  RowMajorF64 values;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};
inline PyResult<ArrayInput> array_input(ArrayF64x2 array) {
  ArrayInput in;
  in.rows = array.view.extent(0);
  in.cols = array.view.extent(1);
  OSTREL_TRY(auto values, read_row_major_f64(array.view));
  in.values = std::move(values);
  in.view = std::move(array.view);
  return in;
}
// The matrix of an array input (values copied once).
inline PyResult<boosting::DenseMatrix> matrix_from_array(const ArrayInput& in, const std::optional<OffsetColumns>& offsets,
                                                     const std::optional<OffsetColumns>& ids,
                                                     const std::optional<std::string>& schema) {
  auto v = in.values.values();
  auto m = boosting::build_feature_matrix_from_arrays(in.rows, in.cols, std::vector<double>(v.begin(), v.end()), offsets,
                                                  ids, schema);
  if (!m) return fail(core_error_to_py(m.error()));
  return std::move(*m);
}
inline PyResult<boosting::DenseMatrix> matrix_from_rows(Rows rows, std::optional<SparseSets> sparse,
                                                    const std::optional<std::string>& schema) {
  auto m = boosting::build_feature_matrix(std::move(rows), std::move(sparse), schema);
  if (!m) return fail(core_error_to_py(m.error()));
  return std::move(*m);
}
// A one-dimensional float64 array copied in index order.
inline PyResult<std::vector<double>> vector_from_array(std::string_view name, ArrayF64x1 array) {
  return array_to_vector_f64(name, std::move(array.view));
}

// The rows of a matrix as a list of lists.
inline PyResult<Ref> rows_to_py(const std::vector<std::vector<double>>& rows) { return to_py(rows); }

// Parser results to Python errors (their display text).
template <class T>
PyResult<T> checked(boosting::CoreResult<T> r) {
  if (!r) return fail(core_error_to_py(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// The common constructor steps 1-2 of every class.
inline PyResult<void> check_n_threads(const std::optional<std::uint64_t>& n_threads) {
  if (n_threads && *n_threads == 0) return fail(value_error("n_threads must be positive"));
  return {};
}

// The constructor arguments every booster class shares. They stand in three
// runs whose positions differ between the classes, so each run is read on
// its own, in signature order, and a class reads its own arguments between
// them.

// n_estimators, learning_rate, max_depth, min_samples_leaf, min_gain at 0-4.
inline PyResult<void> read_tree_size_arguments(Args& a, boosting::BoosterArguments& g) {
  OSTREL_TRY(g.n_estimators, a.get<std::uint64_t>(0));
  OSTREL_TRY(g.learning_rate, a.get<double>(1));
  OSTREL_TRY(g.max_depth, a.get<std::uint64_t>(2));
  OSTREL_TRY(g.min_samples_leaf, a.get<std::uint64_t>(3));
  OSTREL_TRY(g.min_gain, a.get<double>(4));
  return {};
}

// splitters, leaf_predictor, linear_leaf_features, l2_regularization,
// constant_l2_regularization, fuzzy, fuzzy_bandwidth, fuzzy_kernel, n_threads
// from position `first` on.
inline PyResult<void> read_leaf_arguments(Args& a, std::size_t first, boosting::BoosterArguments& g,
                                          std::optional<std::uint64_t>& n_threads) {
  OSTREL_TRY(auto splitters, a.get<std::optional<std::vector<std::string>>>(first));
  OSTREL_TRY(g.leaf_predictor, a.get<std::string>(first + 1));
  OSTREL_TRY(auto linear, a.get<std::optional<std::vector<std::uint64_t>>>(first + 2));
  OSTREL_TRY(g.l2_regularization, a.get<double>(first + 3));
  OSTREL_TRY(g.constant_l2_regularization, a.get<double>(first + 4));
  OSTREL_TRY(g.fuzzy, a.get<bool>(first + 5));
  OSTREL_TRY(g.fuzzy_bandwidth, a.get<double>(first + 6));
  OSTREL_TRY(g.fuzzy_kernel, a.get<std::string>(first + 7));
  OSTREL_TRY(n_threads, a.get<std::optional<std::uint64_t>>(first + 8));
  g.splitters = splitters ? std::move(*splitters) : boosting::default_splitter_names();
  g.linear_leaf_features = linear ? std::move(*linear) : std::vector<std::uint64_t>();
  return {};
}

// graph_indptr, graph_indices, graph_weights, graph_smoothing,
// graph_smoothing_iterations, backend from position `first` on.
inline PyResult<void> read_graph_and_backend(Args& a, std::size_t first, boosting::GraphArguments& graph,
                                             std::string& backend) {
  OSTREL_TRY(graph.indptr, a.get<std::optional<std::vector<std::uint64_t>>>(first));
  OSTREL_TRY(graph.indices, a.get<std::optional<std::vector<std::uint64_t>>>(first + 1));
  OSTREL_TRY(graph.weights, a.get<std::optional<std::vector<double>>>(first + 2));
  OSTREL_TRY(graph.smoothing, a.get<double>(first + 3));
  OSTREL_TRY(graph.iterations, a.get<std::uint64_t>(first + 4));
  OSTREL_TRY(backend, a.get<std::string>(first + 5));
  return {};
}

// The last constructor checks of every class, after its own.
inline PyResult<void> check_tree_arguments(const boosting::BoosterArguments& g, const boosting::GraphArguments& graph) {
  OSTREL_TRY_VOID(checked(boosting::parse_splitters(g.splitters)));
  OSTREL_TRY_VOID(checked(boosting::parse_leaf_predictor(g.leaf_predictor)));
  OSTREL_TRY_VOID(checked(boosting::parse_fuzzy_kernel(g.fuzzy_kernel)));
  OSTREL_TRY_VOID(checked(boosting::validate_graph_arguments(graph)));
  return {};
}

// The shared arguments of a model read from a file: from its training
// configuration when it has one, else those of a single-split model.
template <class Config>
void booster_arguments_from_config(const std::optional<Config>& config, boosting::BoosterArguments& g,
                                   boosting::GraphArguments& graph, std::string& backend) {
  if (const auto& c = config) {
    backend = c->backend ? c->backend->selected : "cpu";
    g.max_depth = c->max_depth;
    g.min_samples_leaf = c->min_samples_leaf;
    g.min_gain = c->min_gain;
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

// The shared fields of a classifier or ranker configuration record, from
// the arguments and their parsed splitters, leaf predictor and fuzzy kernel.
template <class Config>
void fill_tree_config(Config& c, const boosting::BoosterArguments& g, auto splitters, auto leaf, auto kernel) {
  c.n_estimators = g.n_estimators;
  c.learning_rate = g.learning_rate;
  c.max_depth = g.max_depth;
  c.min_samples_leaf = g.min_samples_leaf;
  c.min_gain = g.min_gain;
  c.splitters = std::move(splitters);
  c.leaf_predictor = leaf;
  c.linear_leaf_features = g.linear_leaf_features;
  c.linear_lambda_l2 = g.l2_regularization;
  c.constant_lambda_l2 = g.constant_l2_regularization;
  c.fuzzy = g.fuzzy;
  c.fuzzy_bandwidth = g.fuzzy_bandwidth;
  c.fuzzy_kernel = kernel;
}

// The inputs of a fit: features, targets and optional sample weights.
struct FitInputs {
  boosting::DenseMatrix x;
  std::vector<double> y;
  std::optional<std::vector<double>> w;
};

// fit_arrays' inputs: the matrix first, then y, then the weights.
inline PyResult<FitInputs> fit_inputs_from_arrays(ArrayF64x2 x, ArrayF64x1 y, std::optional<ArrayF64x1> w,
                                                  const std::optional<OffsetColumns>& offsets,
                                                  const std::optional<OffsetColumns>& ids,
                                                  const std::optional<std::string>& schema) {
  OSTREL_TRY(auto xin, array_input(std::move(x)));
  OSTREL_TRY(auto matrix, matrix_from_array(xin, offsets, ids, schema));
  OSTREL_TRY(auto yv, vector_from_array("y", std::move(y)));
  std::optional<std::vector<double>> wv;
  if (w) {
    OSTREL_TRY(auto v, vector_from_array("sample_weight", std::move(*w)));
    wv = std::move(v);
  }
  return FitInputs{std::move(matrix), std::move(yv), std::move(wv)};
}

// ---- attributes and model files every class has alike ----
// `State` has `args`, `backend` and an optional fitted `model`. Kept in their
// own namespace so files with getters of the same names are not affected.
namespace shared {

template <class State>
PyResult<Ref> get_backend(const State& s) { return to_py(s.backend); }
// The backend the fitted model ran on, else the one asked for.
template <class State>
PyResult<Ref> get_selected_backend(const State& s) {
  if (s.model && s.model->training_config && s.model->training_config->backend)
    return to_py(s.model->training_config->backend->selected);
  return to_py(s.backend);
}
template <class State>
PyResult<Ref> get_n_estimators(const State& s) { return to_py(s.args.n_estimators); }
template <class State>
PyResult<Ref> get_learning_rate(const State& s) { return to_py(s.args.learning_rate); }
template <class State>
PyResult<Ref> get_max_depth(const State& s) { return to_py(s.args.max_depth); }
template <class State>
PyResult<Ref> get_min_samples_leaf(const State& s) { return to_py(s.args.min_samples_leaf); }
template <class State>
PyResult<Ref> get_min_gain(const State& s) { return to_py(s.args.min_gain); }
template <class State>
PyResult<Ref> get_splitters(const State& s) { return to_py(s.args.splitters); }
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
  return to_py(boosting::training_history_json(s.model->training_history));
}

// The graph arguments of a class that keeps them in `graph`.
template <class State>
PyResult<Ref> get_graph_indptr(const State& s) { return to_py(s.graph.indptr); }
template <class State>
PyResult<Ref> get_graph_indices(const State& s) { return to_py(s.graph.indices); }
template <class State>
PyResult<Ref> get_graph_weights(const State& s) { return to_py(s.graph.weights); }
template <class State>
PyResult<Ref> get_graph_smoothing(const State& s) { return to_py(s.graph.smoothing); }
template <class State>
PyResult<Ref> get_graph_smoothing_iterations(const State& s) { return to_py(s.graph.iterations); }

// The features of predict(x, sparse_sets=None) and of
// predict_arrays(x, sparse_offsets=None, sparse_ids=None): arguments are
// converted before the fitted check.
template <class State>
PyResult<boosting::DenseMatrix> prediction_rows_matrix(const State& s, Args& a, const char* not_fitted) {
  OSTREL_TRY(auto x, a.get<Rows>(0));
  OSTREL_TRY(auto sparse, a.get<std::optional<SparseSets>>(1));
  if (!s.model) return fail(runtime_error(not_fitted));
  return matrix_from_rows(std::move(x), std::move(sparse), std::nullopt);
}
template <class State>
PyResult<boosting::DenseMatrix> prediction_arrays_matrix(const State& s, Args& a, const char* not_fitted) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(0));
  OSTREL_TRY(auto offsets, a.get<std::optional<OffsetColumns>>(1));
  OSTREL_TRY(auto ids, a.get<std::optional<OffsetColumns>>(2));
  if (!s.model) return fail(runtime_error(not_fitted));
  OSTREL_TRY(auto xin, array_input(std::move(x)));
  return matrix_from_array(xin, offsets, ids, std::nullopt);
}

// save(path): the file is written without the interpreter lock.
template <auto Save, class State>
PyResult<Ref> save_model(const State& s, Args& a, const char* not_fitted) {
  OSTREL_TRY(auto path, a.get<FsPath>(0));
  if (!s.model) return fail(runtime_error(not_fitted));
  auto ok = release_gil([&] { return Save(*s.model, path.text); });
  if (!ok) return fail(core_file_error(ok.error()));
  return none();
}

// load(path): a new instance of `Class` holding the model read.
template <class Class, auto Load, auto FromModel>
PyResult<Ref> load_model(Args& a) {
  OSTREL_TRY(auto path, a.get<FsPath>(0));
  auto model = release_gil([&] { return Load(path.text); });
  if (!model) return fail(core_file_error(model.error()));
  return Class::create_instance(FromModel(std::move(*model)));
}

}  // namespace shared

}  // namespace boosting_bindings
}  // namespace ostrel::py
