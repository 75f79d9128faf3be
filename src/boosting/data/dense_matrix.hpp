// The checked, immutable feature table every fit and prediction reads: a
// row-major grid of finite doubles, optional sparse-set columns (stored
// compressed: one offsets list and one contiguous id list per column) and an
// optional schema. Worker threads read it without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boosting/data/feature_schema.hpp"
#include "boosting/error.hpp"

namespace ostrel::boosting {

// Builder input: one entry per row, each a list of ids.
using SparseSetColumn = std::vector<std::vector<std::uint64_t>>;

// A sparse-set column as stored: the ids of row r are
// ids[offsets[r] .. offsets[r + 1]), ascending without repeats.
struct CompressedSparseSetColumn {
  std::vector<std::uint64_t> offsets;  // rows + 1 entries, from 0
  std::vector<std::uint64_t> ids;

  std::size_t rows() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const std::uint64_t> row(std::size_t r) const {
    return {ids.data() + offsets[r], static_cast<std::size_t>(offsets[r + 1] - offsets[r])};
  }
};

class DenseMatrix {
 public:
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  double value(std::size_t row, std::size_t col) const { return values_[row * cols_ + col]; }
  std::span<const double> row(std::size_t r) const { return {values_.data() + r * cols_, cols_}; }
  std::span<const double> values() const { return values_; }

  std::size_t sparse_set_count() const { return sparse_.size(); }
  const std::vector<CompressedSparseSetColumn>& sparse_set_columns() const { return sparse_; }
  // The ascending ids of row r in sparse-set column j.
  std::span<const std::uint64_t> sparse_set(std::size_t j, std::size_t r) const { return sparse_[j].row(r); }

  const std::optional<FeatureSchema>& schema() const { return schema_; }

  // Rows first <= r < end whose value in dense column `column` is finite, ascending.
  std::vector<std::size_t> finite_rows(std::size_t column, std::size_t first, std::size_t end) const;

 private:
  friend CoreResult<DenseMatrix> dense_matrix_from_parts(std::uint64_t, std::uint64_t, std::vector<double>);
  friend CoreResult<DenseMatrix> attach_sparse_sets(DenseMatrix, std::vector<SparseSetColumn>);
  friend CoreResult<DenseMatrix> attach_feature_schema(DenseMatrix, FeatureSchema);

  std::vector<double> values_;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<CompressedSparseSetColumn> sparse_;
  std::optional<FeatureSchema> schema_;
};

CoreResult<DenseMatrix> dense_matrix_from_rows(std::vector<std::vector<double>> rows);
CoreResult<DenseMatrix> dense_matrix_from_parts(std::uint64_t rows, std::uint64_t cols, std::vector<double> values);
// The inverse of dense_matrix_from_rows: one owned vector per row.
std::vector<std::vector<double>> dense_matrix_rows(const DenseMatrix& matrix);

// Sorts every entry ascending and drops repeated ids; idempotent.
void normalize_sparse_set_column(SparseSetColumn& column);
SparseSetColumn normalized_sparse_set_column(SparseSetColumn column);

CoreResult<DenseMatrix> attach_sparse_sets(DenseMatrix matrix, std::vector<SparseSetColumn> columns);
CoreResult<DenseMatrix> attach_feature_schema(DenseMatrix matrix, FeatureSchema schema);

// The stored schema, or feature_i (Numeric) then sparse_set_j (SparseSet).
FeatureSchema effective_feature_schema(const DenseMatrix& matrix);

}  // namespace ostrel::boosting
