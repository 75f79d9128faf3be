// Conversions shared by the boosting classes: paths, feature inputs (rows,
// arrays, sparse sets), engine errors, and the pooled run with the
// interpreter lock released. Included by the boosting binding files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/data/dense_matrix.hpp"
#include "core/error.hpp"
#include "core/params/booster_params.hpp"
#include "core/params/feature_inputs.hpp"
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

namespace boosting {

using Rows = std::vector<std::vector<double>>;
using SparseSets = std::vector<core::SparseSetColumn>;
using OffsetColumns = std::vector<std::vector<std::uint64_t>>;

// An engine refusal given as bare text: "invalid input: <text>".
inline PendingPyError invalid_input(std::string_view text) { return value_error("invalid input: " + std::string(text)); }
inline PendingPyError text_error(std::string text) { return value_error(std::move(text)); }
// The model-file methods: IOError for the I/O case, ValueError otherwise.
inline PendingPyError core_file_error(const core::CoreError& e) {
  return file_error_to_py(e, e.kind == core::CoreError::Kind::Io);
}

// Runs job() in the pool of `n_threads` with the interpreter lock released;
// the job returns CoreResult<T> and owns (or borrows from the caller's
// frame) everything it reads.
template <class F>
auto run_in_pool_without_lock(std::optional<std::uint64_t> n_threads, F&& job) {
  return release_gil([&] { return run_in_thread_pool(n_threads, std::forward<F>(job)); });
}

// Lifts an engine result with a bare-text error into the core error.
template <class T>
core::CoreResult<T> as_core(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(core::CoreError::invalid_input(std::move(r).error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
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
inline PyResult<core::DenseMatrix> matrix_from_array(const ArrayInput& in, const std::optional<OffsetColumns>& offsets,
                                                     const std::optional<OffsetColumns>& ids,
                                                     const std::optional<std::string>& schema) {
  auto v = in.values.values();
  auto m = core::build_feature_matrix_from_arrays(in.rows, in.cols, std::vector<double>(v.begin(), v.end()), offsets,
                                                  ids, schema);
  if (!m) return fail(text_error(std::move(m).error()));
  return std::move(*m);
}
inline PyResult<core::DenseMatrix> matrix_from_rows(Rows rows, std::optional<SparseSets> sparse,
                                                    const std::optional<std::string>& schema) {
  auto m = core::build_feature_matrix(std::move(rows), std::move(sparse), schema);
  if (!m) return fail(text_error(std::move(m).error()));
  return std::move(*m);
}
// A one-dimensional float64 array copied in index order.
inline PyResult<std::vector<double>> vector_from_array(std::string_view name, ArrayF64x1 array) {
  return array_to_vector_f64(name, std::move(array.view));
}

// The rows of a matrix as a list of lists.
inline PyResult<Ref> rows_to_py(const std::vector<std::vector<double>>& rows) { return to_py(rows); }

// Parser results to Python errors (bare text).
template <class T>
PyResult<T> checked(std::expected<T, std::string> r) {
  if (!r) return fail(text_error(std::move(r).error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// The common constructor steps 1-2 of every class.
inline PyResult<void> check_n_threads(const std::optional<std::uint64_t>& n_threads) {
  if (n_threads && *n_threads == 0) return fail(value_error("n_threads must be positive"));
  return {};
}

}  // namespace boosting
}  // namespace ostrel::py
