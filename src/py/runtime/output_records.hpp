// Output records: the text forms used in returned rows and reloaded
// settings, the lists of row tuples handed to Python, and the text-file
// write of the save bodies. The JSON record builders live in
// json_records.hpp.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.hpp"
#include "common/result.hpp"
#include "py/runtime/convert.hpp"
#include "py/runtime/error.hpp"
#include "py/runtime/timestamp.hpp"

namespace ostrel::py {

// ---- splitter kinds ----
// "axis_histogram:{bins}".
std::string axis_histogram_splitter_name(std::uint64_t bins);
// "periodic_time" when |period - 24| < 1e-12, else "periodic:{}" with the
// shortest fixed-notation decimal that reads back to period (7, 12.5).
std::string periodic_splitter_name(double period);
// The name of a splitter kind, a variant whose alternatives are, in order,
// Auto, Axis, AxisHistogram{bins}, Diagonal2D, Gaussian2D, Periodic{period},
// SparseSet.
template <class SplitterKind>
std::string splitter_kind_name(const SplitterKind& kind) {
  switch (kind.index()) {
    case 0: return "auto";
    case 1: return "axis";
    case 2: return axis_histogram_splitter_name(std::get<2>(kind).bins);
    case 3: return "diagonal_2d";
    case 4: return "gaussian_2d";
    case 5: return periodic_splitter_name(std::get<5>(kind).period);
    default: return "sparse_set";
  }
}

// ---- dense matrices ----
// The rows of a row-major matrix (the core library's DenseMatrix: rows(),
// cols(), values() with rows * cols entries), each an owned vector.
template <class Matrix>
std::vector<std::vector<double>> dense_matrix_to_rows(const Matrix& m) {
  const std::size_t rows = m.rows(), cols = m.cols();
  const auto values = m.values();
  std::vector<std::vector<double>> out(rows);
  for (std::size_t r = 0; r < rows; ++r) out[r].assign(values.begin() + r * cols, values.begin() + (r + 1) * cols);
  return out;
}

// ---- rows for Python ----
// A new list holding one tuple per row, in row order; to_tuple(row) gives
// the tuple (a PyResult<Ref>, usually tuple_of(to_py(...), ...)).
template <class Rows, class ToTuple>
PyResult<Ref> rows_to_list(const Rows& rows, ToTuple&& to_tuple) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(rows))));
  if (!list) return fail(PendingPyError::fetch());
  Py_ssize_t i = 0;
  for (const auto& row : rows) {
    auto item = to_tuple(row);
    if (!item) return fail(std::move(item).error());
    PyList_SET_ITEM(list.get(), i++, item->release());
  }
  return list;
}

// (series_id, side text, weight, actual return, predicted return) per
// decision: the rows of extreme_portfolio_decisions_value.
struct DecisionRow {
  std::string series_id;
  std::string side;
  double weight = 0.0;
  double actual_return = 0.0;
  double predicted_return = 0.0;
};
// `get(decision)` yields (series_id, short flag, weight, actual, predicted).
template <class Decisions, class Fields>
std::vector<DecisionRow> decision_rows_with_side_text(const Decisions& decisions, Fields&& get) {
  std::vector<DecisionRow> out;
  out.reserve(std::size(decisions));
  for (const auto& d : decisions) {
    auto [id, short_side, w, a, p] = get(d);
    out.push_back(DecisionRow{std::string(id), short_side ? "short" : "long", w, a, p});
  }
  return out;
}
PyResult<Ref> decision_rows_to_list(const std::vector<DecisionRow>& rows);

// Forecast predictions as (series_id, timestamp text, horizon, model, mean)
// and forecast rows as (series_id, timestamp text, target); the timestamp is
// written "%Y-%m-%dT%H:%M:%S". `get` yields the fields in that order with the
// timestamp as a DateTime.
template <class Predictions, class Fields>
PyResult<Ref> prediction_rows_with_text_timestamps(const Predictions& predictions, Fields&& get) {
  return rows_to_list(predictions, [&](const auto& p) {
    auto [series_id, timestamp, horizon, model, mean] = get(p);
    return tuple_of(to_py(std::string_view(series_id)), to_py(format_timestamp_seconds(timestamp)),
                    to_py(static_cast<std::uint64_t>(horizon)), to_py(std::string_view(model)),
                    to_py(static_cast<double>(mean)));
  });
}
template <class Rows, class Fields>
PyResult<Ref> frame_rows_with_text_timestamps(const Rows& rows, Fields&& get) {
  return rows_to_list(rows, [&](const auto& r) {
    auto [series_id, timestamp, target] = get(r);
    return tuple_of(to_py(std::string_view(series_id)), to_py(format_timestamp_seconds(timestamp)),
                    to_py(static_cast<double>(target)));
  });
}

// ---- files ----
// Puts `contents` into the file at `path` (created with 0666 less the
// umask, or replaced). All or nothing: on any failure (a missing folder, a
// failed write, close or sync) the old file stays as it was and no partial
// file is left behind. Returns the operating system's error.
common::Result<void, common::IoError> write_text_file(std::string path, std::string contents);

}  // namespace ostrel::py
