// Sparse, weighted, directed neighbour graphs in compressed sparse rows: row
// i lists the nodes that i links to and the weight of each link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/fwd.hpp"
#include "geo/error.hpp"

namespace ostrel::geo {

struct GeoSpatialWeights {
  std::uint64_t n_nodes = 0;
  std::vector<std::uint64_t> indptr;   // n_nodes + 1 offsets, first 0, never decreasing
  std::vector<std::uint64_t> indices;  // column of each stored entry
  std::vector<double> data;            // finite, non-negative weight of each stored entry
  std::optional<std::vector<std::string>> node_ids;
  bool row_normalized = false;

  bool operator==(const GeoSpatialWeights&) const = default;
};

// (source, target, weight).
using WeightedEdge = std::tuple<std::uint64_t, std::uint64_t, double>;

// Validates the three arrays (and the ids' count) and keeps them unchanged.
GeoResult<GeoSpatialWeights> new_geo_spatial_weights(std::uint64_t n_nodes, std::vector<std::uint64_t> indptr,
                                                     std::vector<std::uint64_t> indices, std::vector<double> data,
                                                     std::optional<std::vector<std::string>> node_ids,
                                                     bool row_normalized);

// Sums repeated edges (and, with `symmetric`, each edge's mirror) into rows
// whose columns come out strictly ascending.
GeoResult<GeoSpatialWeights> geo_spatial_weights_from_edges(std::uint64_t n_nodes,
                                                            const std::vector<WeightedEdge>& edges, bool symmetric);

// The weights with every row of positive sum divided by that sum, marked
// normalised (pass an rvalue to normalise without a copy).
GeoSpatialWeights geo_spatial_weights_row_normalize(GeoSpatialWeights weights);

// Whether w(i, j) and w(j, i) differ by at most `tolerance` everywhere (a
// missing entry counts as 0; a repeated column's last value counts).
bool geo_spatial_weights_is_symmetric(const GeoSpatialWeights& weights, double tolerance);

// Rows without any stored entry, ascending.
std::vector<std::uint64_t> geo_spatial_weights_isolated_nodes(const GeoSpatialWeights& weights);

// Compact JSON in declaration order.
GeoResult<std::string> geo_spatial_weights_to_json(const GeoSpatialWeights& weights);
// Reads the record, then runs every constructor check on it.
GeoResult<GeoSpatialWeights> geo_spatial_weights_from_json(std::string_view text);

const common::json::RecordDesc& json_record(const GeoSpatialWeights*);

}  // namespace ostrel::geo
