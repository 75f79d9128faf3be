/*
 * Builds and reads the checked feature matrix. Every matrix is made through
 * dense_matrix_from_parts (or dense_matrix_from_rows, which flattens and forwards to it);
 * attach_sparse_sets and attach_feature_schema then take the matrix by value and return it with a
 * part added. Each builder checks shape and finiteness before any field is set, so a returned
 * matrix always meets those rules. A schema and the sparse columns are checked against each other
 * whichever of the two is attached last.
 */
#include "boosting/data/dense_matrix.hpp"
#include "common/size_math.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace ostrel::boosting {

std::vector<std::size_t> DenseMatrix::finite_rows(std::size_t column, std::size_t first, std::size_t end) const {
  std::vector<std::size_t> out;
  // Clamping `end` to the row count lets callers pass any upper bound; for example first 2 and end
  // 100 on a 5-row matrix scans rows 2 to 4.
  end = std::min(end, rows_);
  // An empty or inverted range, or a column past the last one, yields an empty list instead of
  // reading outside the values.
  if (first >= end || column >= cols_) return out;
  out.reserve(end - first);
  for (std::size_t r = first; r < end; ++r) {
    if (std::isfinite(values_[r * cols_ + column])) out.push_back(r);
  }
  return out;
}

std::vector<std::vector<double>> dense_matrix_rows(const DenseMatrix& matrix) {
  const std::size_t rows = matrix.rows(), cols = matrix.cols();
  const auto values = matrix.values();
  std::vector<std::vector<double>> out(rows);
  // Row r is the slice from r*cols to (r+1)*cols of the row-major values, copied into its own
  // vector.
  for (std::size_t r = 0; r < rows; ++r) out[r].assign(values.begin() + r * cols, values.begin() + (r + 1) * cols);
  return out;
}

CoreResult<DenseMatrix> dense_matrix_from_rows(std::vector<std::vector<double>> rows) {
  // Only the first row sets the width; every later row must match it, so a ragged input fails
  // before anything is copied.
  if (rows.empty()) return invalid_input("dataset must contain at least one row");
  const std::size_t cols = rows.front().size();
  if (cols == 0) return invalid_input("dataset must contain at least one column");
  for (const auto& row : rows) {
    if (row.size() != cols) return invalid_input("all rows must have the same number of columns");
  }
  std::vector<double> values;
  // Reserving the full size once keeps the vector from reallocating while rows are appended.
  values.reserve(rows.size() * cols);
  for (auto& row : rows) {
    values.insert(values.end(), row.begin(), row.end());
    std::vector<double>().swap(row);  // release as we go: peak memory stays near one copy
  }
  return dense_matrix_from_parts(rows.size(), cols, std::move(values));
}

CoreResult<DenseMatrix> dense_matrix_from_parts(std::uint64_t rows, std::uint64_t cols, std::vector<double> values) {
  if (rows == 0) return invalid_input("dataset must contain at least one row");
  if (cols == 0) return invalid_input("dataset must contain at least one column");
  // checked_mul returns nothing on overflow, so a shape whose product does not fit also fails as a
  // mismatch; for example 3x4 with 11 values fails because 12 differs from 11.
  if (const auto total = common::checked_mul(rows, cols); !total || *total != values.size()) {
    return invalid_input(fmt::format("matrix shape {}x{} does not match {} values", rows, cols, values.size()));
  }
  // Any NaN or infinity rejects the whole matrix, so later code may read values without checking
  // them.
  for (double v : values) {
    if (!std::isfinite(v)) return invalid_input("dataset values must be finite");
  }
  DenseMatrix m;
  m.values_ = std::move(values);
  m.rows_ = rows;
  m.cols_ = cols;
  return m;
}

void normalize_sparse_set_column(SparseSetColumn& column) {
  for (auto& entry : column) {
    std::sort(entry.begin(), entry.end());
    entry.erase(std::unique(entry.begin(), entry.end()), entry.end());
  }
}

SparseSetColumn normalized_sparse_set_column(SparseSetColumn column) {
  normalize_sparse_set_column(column);
  return column;
}

CoreResult<DenseMatrix> attach_sparse_sets(DenseMatrix matrix, std::vector<SparseSetColumn> columns) {
  // Ids are sorted and de-duplicated before packing, which gives each stored row the ascending,
  // repeat-free order that sparse_set() promises.
  for (auto& column : columns) normalize_sparse_set_column(column);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    // Every column must have one entry per matrix row; the first column that differs stops the
    // build and names its index.
    if (columns[j].size() != matrix.rows_) {
      return invalid_input(fmt::format("sparse set column {} has {} rows but dense matrix has {} rows", j,
                                       columns[j].size(), matrix.rows_));
    }
  }
  std::vector<CompressedSparseSetColumn> packed;
  packed.reserve(columns.size());
  for (auto& column : columns) {
    CompressedSparseSetColumn c;
    // Packing example: rows {3,1,3}, {} and {2} normalize to {1,3}, {}, {2} and pack to offsets
    // 0,2,2,3 and ids 1,3,2.
    c.offsets.reserve(column.size() + 1);
    c.offsets.push_back(0);
    std::size_t total = 0;
    for (const auto& entry : column) total += entry.size();
    c.ids.reserve(total);
    for (auto& entry : column) {
      c.ids.insert(c.ids.end(), entry.begin(), entry.end());
      c.offsets.push_back(c.ids.size());
      // Swapping with an empty vector frees each row's ids once they are copied, so input and
      // packed copies do not both stay at full size.
      std::vector<std::uint64_t>().swap(entry);
    }
    packed.push_back(std::move(c));
  }
  // The new columns replace any sparse columns attached earlier.
  matrix.sparse_ = std::move(packed);
  // An attached schema counts sparse-set columns, so it is checked again against the new count.
  if (matrix.schema_) {
    OSTREL_TRY_VOID(validate_schema_for_matrix(*matrix.schema_, matrix.cols_, matrix.sparse_.size()));
  }
  return matrix;
}

CoreResult<DenseMatrix> attach_feature_schema(DenseMatrix matrix, FeatureSchema schema) {
  // The schema is first checked by itself, which gives equal lengths before the matrix check
  // indexes kinds.
  OSTREL_TRY_VOID(validate_feature_schema(schema));
  OSTREL_TRY_VOID(validate_schema_for_matrix(schema, matrix.cols_, matrix.sparse_.size()));
  matrix.schema_ = std::move(schema);
  return matrix;
}

FeatureSchema effective_feature_schema(const DenseMatrix& matrix) {
  // A stored schema is returned as it is; the generated names below are used only when none is
  // attached.
  if (matrix.schema()) return *matrix.schema();
  FeatureSchema s;
  // Dense names come first and sparse-set names after them, matching the column order the schema
  // checks expect.
  s.names.reserve(matrix.cols() + matrix.sparse_set_count());
  for (std::size_t i = 0; i < matrix.cols(); ++i) {
    s.names.push_back(fmt::format("feature_{}", i));
    s.kinds.push_back(FeatureKind::numeric());
  }
  for (std::size_t j = 0; j < matrix.sparse_set_count(); ++j) {
    s.names.push_back(fmt::format("sparse_set_{}", j));
    s.kinds.push_back(FeatureKind::sparse_set());
  }
  return s;
}

}  // namespace ostrel::boosting
