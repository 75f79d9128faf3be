// The spatial weights matrix W of the spatial regressions: square, zero
// diagonal, strictly positive finite weights, columns ascending within a row,
// usually row-standardised. Built once from triplets; fits and predictions
// only read it.
#pragma once

#include <cstdint>
#include <vector>

#include "geo/weights/weights.hpp"
#include "spatial/regression/error.hpp"

namespace ostrel::spatial {

struct SpatialWeights {
  geo::GeoSpatialWeights csr;

  std::uint64_t n_rows() const { return csr.n_nodes; }
  // Rows without any stored entry, ascending.
  std::vector<std::uint64_t> isolated_rows() const { return geo::geo_spatial_weights_isolated_nodes(csr); }
};

// Zero triplets are dropped, repeated ones summed; with row_standardize every
// row of positive sum is divided by its sum.
SpatialResult<SpatialWeights> new_spatial_weights(std::uint64_t n_rows, std::uint64_t n_cols,
                                                  std::vector<std::uint64_t> rows, std::vector<std::uint64_t> cols,
                                                  std::vector<double> values, bool row_standardize);

// Checks the compressed form again, so that later steps may index with it.
SpatialResult<void> validate_spatial_weights(const SpatialWeights& weights);

}  // namespace ostrel::spatial
