/*
 * Builds the dense feature matrix for a boosting fit or prediction, either from nested rows or
 * from a flat row-major array. Each entry point first runs its own input checks, which fail with
 * InvalidArgument. Its sparse-set input becomes one SparseSetColumn per column. It then hands off
 * to finish, which normalizes those columns, reads the optional schema text, and attaches the sets
 * and then the schema to the matrix. Errors from building the matrix and from attaching sets or
 * schema are passed on unchanged, while the schema reader's message gains the "invalid
 * feature_schema: " prefix.
 */
#include "boosting/params/feature_inputs.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "boosting/io/artifact_json.hpp"

namespace ostrel::boosting {

namespace {

// The schema text is read before anything is attached, so a bad schema is reported ahead of any
// sparse-set attachment error. With no sparse columns the set step is skipped and the matrix goes
// straight to schema attachment.
CoreResult<DenseMatrix> finish(DenseMatrix matrix, std::vector<SparseSetColumn> sparse,
                                const std::optional<std::string>& schema_json) {
  for (auto& column : sparse) normalize_sparse_set_column(column);
  std::optional<FeatureSchema> schema;
  if (schema_json) {
    auto parsed = read_feature_schema_argument(*schema_json);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    schema = std::move(*parsed);
  }
  if (!sparse.empty()) {
    auto with_sets = attach_sparse_sets(std::move(matrix), std::move(sparse));
    if (!with_sets) return std::unexpected(std::move(with_sets).error());
    matrix = std::move(*with_sets);
  }
  if (schema) {
    auto with_schema = attach_feature_schema(std::move(matrix), std::move(*schema));
    if (!with_schema) return std::unexpected(std::move(with_schema).error());
    matrix = std::move(*with_schema);
  }
  return matrix;
}

}  // namespace

CoreResult<FeatureSchema> read_feature_schema_argument(std::string_view text) {
  auto schema = deserialize_feature_schema_text(text);
  // The reader's own message is kept after the prefix, so the caller sees both the argument name
  // and the parse failure.
  if (!schema) return invalid_argument("invalid feature_schema: " + schema.error().display());
  return std::move(*schema);
}

CoreResult<DenseMatrix> build_feature_matrix(std::vector<std::vector<double>> rows,
                                              std::optional<std::vector<SparseSetColumn>> sparse_sets,
                                              const std::optional<std::string>& feature_schema_json) {
  // Only the first row's width is checked here; rows of differing length are left to
  // dense_matrix_from_rows.
  if (rows.empty()) return invalid_argument("X must not be empty");
  if (rows.front().empty()) return invalid_argument("X rows must contain at least one feature");
  // NaN or an infinity anywhere is refused before any matrix is built.
  for (const auto& row : rows)
    for (double v : row)
      if (!std::isfinite(v)) return invalid_argument("X must contain only finite values");
  auto matrix = dense_matrix_from_rows(std::move(rows));
  if (!matrix) return std::unexpected(std::move(matrix).error());
  // An absent sparse_sets becomes an empty vector, which makes finish skip attach_sparse_sets.
  return finish(std::move(*matrix), sparse_sets ? std::move(*sparse_sets) : std::vector<SparseSetColumn>(),
                feature_schema_json);
}

CoreResult<DenseMatrix> build_feature_matrix_from_arrays(
    std::uint64_t rows, std::uint64_t cols, std::vector<double> values,
    const std::optional<std::vector<std::vector<std::uint64_t>>>& sparse_offsets,
    const std::optional<std::vector<std::vector<std::uint64_t>>>& sparse_ids,
    const std::optional<std::string>& feature_schema_json) {
  // The dense values are checked first, so a malformed value array is reported before any
  // sparse-set problem.
  auto matrix = dense_matrix_from_parts(rows, cols, std::move(values));
  if (!matrix) return std::unexpected(std::move(matrix).error());
  // A missing offsets or ids argument reads as zero columns, so passing only one of them fails the
  // count check below unless it is empty.
  static const std::vector<std::vector<std::uint64_t>> kNone;
  const auto& offsets = sparse_offsets ? *sparse_offsets : kNone;
  const auto& ids = sparse_ids ? *sparse_ids : kNone;
  if (offsets.size() != ids.size())
    return invalid_argument("sparse_offsets and sparse_ids must contain the same number of columns");
  std::vector<SparseSetColumn> sparse;
  sparse.reserve(offsets.size());
  for (std::size_t c = 0; c < offsets.size(); ++c) {
    const auto& off = offsets[c];
    const auto& col_ids = ids[c];
    // Offsets r and r + 1 bound row r's ids in that column. For example, with rows = 2, offsets
    // {0, 2, 3} and ids {5, 7, 9} give row 0 {5, 7} and row 1 {9}.
    if (off.size() != rows + 1) return invalid_argument(fmt::format("sparse_offsets column {} must have rows + 1 entries", c));
    if (off.front() != 0) return invalid_argument(fmt::format("sparse_offsets column {} must start at 0", c));
    if (off.back() != col_ids.size())
      return invalid_argument(fmt::format("sparse_offsets column {} final offset must match sparse_ids length", c));
    // Starting at 0, ending at the ids length and never decreasing together keep every slice taken
    // below inside col_ids.
    for (std::size_t r = 1; r < off.size(); ++r)
      if (off[r] < off[r - 1]) return invalid_argument(fmt::format("sparse_offsets column {} must be non-decreasing", c));
    SparseSetColumn column(rows);
    for (std::size_t r = 0; r < rows; ++r)
      column[r].assign(col_ids.begin() + static_cast<std::ptrdiff_t>(off[r]),
                       col_ids.begin() + static_cast<std::ptrdiff_t>(off[r + 1]));
    sparse.push_back(std::move(column));
  }
  return finish(std::move(*matrix), std::move(sparse), feature_schema_json);
}

}  // namespace ostrel::boosting
