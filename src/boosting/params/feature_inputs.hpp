// The feature table of a boosting fit or prediction, built from what the
// caller passed: rows of numbers, or row-major array values, plus optional
// sparse-set columns (as per-row id lists or as offset and id columns) and
// an optional feature-schema JSON text. The input's own checks are
// InvalidArgument errors (shown without prefix); the matrix and schema
// checks keep their InvalidInput errors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/data/dense_matrix.hpp"
#include "boosting/data/feature_schema.hpp"
#include "boosting/error.hpp"

namespace ostrel::boosting {

// The schema JSON text, or "invalid feature_schema: <reader error>".
CoreResult<FeatureSchema> read_feature_schema_argument(std::string_view text);

CoreResult<DenseMatrix> build_feature_matrix(std::vector<std::vector<double>> rows,
                                              std::optional<std::vector<SparseSetColumn>> sparse_sets,
                                              const std::optional<std::string>& feature_schema_json);

// `values` holds rows x cols numbers in row-major order.
CoreResult<DenseMatrix> build_feature_matrix_from_arrays(
    std::uint64_t rows, std::uint64_t cols, std::vector<double> values,
    const std::optional<std::vector<std::vector<std::uint64_t>>>& sparse_offsets,
    const std::optional<std::vector<std::vector<std::uint64_t>>>& sparse_ids,
    const std::optional<std::string>& feature_schema_json);

}  // namespace ostrel::boosting
