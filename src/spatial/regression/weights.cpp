/*
 * Builds W from coordinate triplets and re-checks a built W before later steps index into it.
 * new_spatial_weights checks shape, memory, lengths, finiteness and the zero diagonal, drops zero
 * entries, then hands the edges to the geo builder and optionally row-normalises the result.
 * validate_spatial_weights re-checks the CSR arrays, so that loops reading indptr, indices and
 * data stay within bounds.
 */
#include "spatial/regression/weights.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "common/memory.hpp"

namespace ostrel::spatial {

SpatialResult<SpatialWeights> new_spatial_weights(std::uint64_t n_rows, std::uint64_t n_cols,
                                                  std::vector<std::uint64_t> rows, std::vector<std::uint64_t> cols,
                                                  std::vector<double> values, bool row_standardize) {
  // Equal dimensions are required before anything is allocated.
  if (n_rows != n_cols) return spatial_invalid("spatial weights must be square");
  // The row offsets are one word per row (standardised in place).
  if (!common::fits_in_memory(n_rows, sizeof(std::uint64_t)))
    return spatial_invalid(fmt::format("n_rows {} needs more memory than this machine has", n_rows));
  // The three triplet vectors pair up by position.
  if (rows.size() != cols.size() || rows.size() != values.size())
    return spatial_invalid("weights rows, cols, and values must have the same length");
  std::vector<geo::WeightedEdge> edges;
  edges.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = values[i];
    if (!std::isfinite(x)) return spatial_invalid("spatial weights must contain only finite values");
    // A zero on the diagonal is accepted and dropped by the next line.
    if (rows[i] == cols[i] && x != 0.0) return spatial_invalid("spatial econometric weights must have a zero diagonal");
    if (x != 0.0) edges.emplace_back(rows[i], cols[i], x);
  }
  // Errors from the geo builder keep their own kind.
  auto built = geo::geo_spatial_weights_from_edges(n_rows, edges, false);
  if (!built) return std::unexpected(SpatialError::geo_core(built.error().display()));
  if (row_standardize) return SpatialWeights{geo::geo_spatial_weights_row_normalize(std::move(*built))};
  return SpatialWeights{std::move(*built)};
}

SpatialResult<void> validate_spatial_weights(const SpatialWeights& weights) {
  const auto& w = weights.csr;
  const std::uint64_t n = w.n_nodes;
  // Example: n = 3 with 4 stored entries needs 4 offsets, starting at 0 and ending at 4, with 4
  // indices and 4 weights.
  bool well_formed = n >= 1 && !w.indptr.empty() && w.indptr.size() - 1 == n && w.indptr.front() == 0 &&
                     w.indptr.back() == w.indices.size() && w.indptr.back() == w.data.size();
  // Offsets must not decrease; this is checked before the loop below reads each row's range.
  for (std::size_t k = 0; well_formed && k + 1 < w.indptr.size(); ++k) well_formed = w.indptr[k] <= w.indptr[k + 1];
  if (!well_formed) return spatial_invalid("spatial weights must be a valid square CSR matrix");
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t k = w.indptr[i]; k < w.indptr[i + 1]; ++k) {
      const std::uint64_t j = w.indices[k];
      const double x = w.data[k];
      // Every column must lie below n and every weight must be finite and non-negative.
      if (j >= n || !std::isfinite(x) || x < 0.0)
        return spatial_invalid("spatial weights must have valid columns and non-negative finite values");
      if (j == i && x != 0.0) return spatial_invalid("spatial econometric weights must have a zero diagonal");
    }
  }
  return {};
}

}  // namespace ostrel::spatial
