// Sparse spatial weights. from_edges accumulates through one ordered map per
// node, so rows come out sorted and merged without a separate sort.
#include "geo/weights/weights.hpp"

#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/json/json.hpp"
#include "common/memory.hpp"

namespace ostrel::geo {

namespace json = common::json;

namespace {

// Finite and not below zero; -0.0 counts as zero.
bool is_valid_weight(double w) { return std::isfinite(w) && w >= 0.0; }

// Wraps an invalid-input error so that each check below can return it directly from a function
// whose result is GeoResult.
std::unexpected<GeoCoreError> weights_refusal(const char* message) {
  return std::unexpected(GeoCoreError::invalid_input(message));
}

}  // namespace

// Checks the structure only: the columns inside a row need not be sorted or distinct. With the
// first offset at 0, the last equal to the entry count and no decrease, every row slice lies
// inside indices; indptr {0, 1, 1} with one entry passes, while {0, 2, 1} fails the ordering loop.
GeoResult<GeoSpatialWeights> new_geo_spatial_weights(std::uint64_t n_nodes, std::vector<std::uint64_t> indptr,
                                                     std::vector<std::uint64_t> indices, std::vector<double> data,
                                                     std::optional<std::vector<std::string>> node_ids,
                                                     bool row_normalized) {
  // Compared as n_nodes == size - 1 so that a huge n_nodes cannot wrap.
  if (indptr.empty() || n_nodes == 0 || n_nodes != indptr.size() - 1 || indptr.front() != 0 ||
      indptr.back() != indices.size())
    return weights_refusal("invalid CSR indptr for n_nodes/nnz");
  if (data.size() != indices.size()) return weights_refusal("invalid CSR shape");
  for (std::size_t k = 0; k + 1 < indptr.size(); ++k)
    if (indptr[k + 1] < indptr[k]) return weights_refusal("invalid CSR shape");
  for (std::uint64_t j : indices)
    if (j >= n_nodes) return weights_refusal("CSR indices and data must be valid");
  // NaN, infinities and negative weights are refused; -0.0 is kept as stored.
  for (double w : data)
    if (!is_valid_weight(w)) return weights_refusal("CSR indices and data must be valid");
  // node_ids is optional; only when it is present must its length equal n_nodes.
  if (node_ids && node_ids->size() != n_nodes) return weights_refusal("node_ids length must match n_nodes");
  return GeoSpatialWeights{n_nodes, std::move(indptr), std::move(indices), std::move(data), std::move(node_ids),
                           row_normalized};
}

GeoResult<GeoSpatialWeights> geo_spatial_weights_from_edges(std::uint64_t n_nodes,
                                                            const std::vector<WeightedEdge>& edges, bool symmetric) {
  if (n_nodes == 0) return weights_refusal("n_nodes must be positive");
  // The offsets are one word per node: a count the machine could never hold
  // is refused before anything is built.
  if (!common::fits_in_memory(n_nodes, sizeof(std::uint64_t)))
    return geo_invalid(fmt::format("n_nodes {} needs more memory than this machine has", n_nodes));
  // Every edge is checked before any row is allocated, so an enormous
  // n_nodes with a bad edge fails without building anything.
  for (const auto& [source, target, weight] : edges)
    if (source >= n_nodes || target >= n_nodes || !is_valid_weight(weight))
      return weights_refusal("edges must reference valid nodes with non-negative finite weights");
  // Rows with at least one edge, keyed by node; other rows stay empty.
  std::map<std::uint64_t, std::map<std::uint64_t, double>> rows;
  // Repeated edges add up, and the inner map keeps each row's columns ascending and unique. With
  // `symmetric`, the edges (0, 1, 2.0) and (0, 1, 0.5) give w(0,1) = w(1,0) = 2.5, while a
  // self-loop (2, 2, 1.0) is added once and not mirrored.
  for (const auto& [source, target, weight] : edges) {
    rows[source][target] += weight;
    if (symmetric && source != target) rows[target][source] += weight;
  }
  std::vector<std::uint64_t> indptr;
  indptr.reserve(n_nodes + 1);
  std::vector<std::uint64_t> indices;
  std::vector<double> data;
  indptr.push_back(0);
  // `next` walks the map's ascending keys in step with i; since every key is below n_nodes, each
  // row that has edges is met exactly once.
  auto next = rows.begin();
  for (std::uint64_t i = 0; i < n_nodes; ++i) {
    if (next != rows.end() && next->first == i) {
      for (const auto& [column, weight] : next->second) {
        indices.push_back(column);
        data.push_back(weight);
      }
      ++next;
    }
    // Pushed for every node, so a row without edges repeats the previous offset and indptr ends
    // with n_nodes + 1 entries.
    indptr.push_back(indices.size());
  }
  // The result carries no node ids and is not marked as normalised.
  return new_geo_spatial_weights(n_nodes, std::move(indptr), std::move(indices), std::move(data), std::nullopt,
                                 false);
}

GeoSpatialWeights geo_spatial_weights_row_normalize(GeoSpatialWeights out) {
  for (std::uint64_t i = 0; i < out.n_nodes; ++i) {
    // Starting at -0.0 leaves the sum of the weights unchanged by the start value. An empty row,
    // or a row of zero weights, keeps sum <= 0 and is left as it is; the row {2, 6} becomes {0.25,
    // 0.75}.
    double sum = -0.0;
    for (std::uint64_t k = out.indptr[i]; k < out.indptr[i + 1]; ++k) sum += out.data[k];
    if (sum > 0.0)
      for (std::uint64_t k = out.indptr[i]; k < out.indptr[i + 1]; ++k) out.data[k] /= sum;
  }
  // Set even when some rows were skipped because their sum was zero.
  out.row_normalized = true;
  return out;
}

bool geo_spatial_weights_is_symmetric(const GeoSpatialWeights& weights, double tolerance) {
  // A NaN or negative tolerance never holds, so the answer is false before any entry is read.
  if (!std::isfinite(tolerance) || tolerance < 0.0) return false;
  // insert_or_assign lets the last stored value of a repeated (row, column) pair replace the
  // earlier ones.
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> cells;
  for (std::uint64_t i = 0; i < weights.n_nodes; ++i)
    for (std::uint64_t k = weights.indptr[i]; k < weights.indptr[i + 1]; ++k)
      cells.insert_or_assign({i, weights.indices[k]}, weights.data[k]);
  // Each off-diagonal pair is checked from both sides. w(0,1) = 0.3 with no w(1,0) gives a diff of
  // 0.3, which passes at tolerance 0.5 and fails at 0.1.
  for (const auto& [key, w] : cells) {
    auto mirror = cells.find({key.second, key.first});
    const double other = mirror == cells.end() ? 0.0 : mirror->second;
    const double diff = std::fabs(w - other);
    if (!(diff <= tolerance)) return false;  // also for a NaN difference
  }
  return true;
}

// Only equal consecutive offsets mark a node as isolated; a row that stores zero weights is not
// isolated.
std::vector<std::uint64_t> geo_spatial_weights_isolated_nodes(const GeoSpatialWeights& weights) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < weights.n_nodes; ++i)
    if (weights.indptr[i] == weights.indptr[i + 1]) out.push_back(i);
  return out;
}

// Built once, on first use; the order of the fields here is the order of the JSON members.
const json::RecordDesc& json_record(const GeoSpatialWeights*) {
  using R = GeoSpatialWeights;
  // "SpatialWeights" is the name the readers' messages give this record.
  static const auto d = json::record<R>("SpatialWeights", {
                                                              json::field(&R::n_nodes, "n_nodes"),
                                                              json::field(&R::indptr, "indptr"),
                                                              json::field(&R::indices, "indices"),
                                                              json::field(&R::data, "data"),
                                                              json::field(&R::node_ids, "node_ids"),
                                                              json::field(&R::row_normalized, "row_normalized"),
                                                          });
  return d;
}

GeoResult<std::string> geo_spatial_weights_to_json(const GeoSpatialWeights& weights) {
  return json::to_text(weights, json::Layout::Compact);
}

// Text that does not parse becomes a serialization error; a parsed record then goes through the
// constructor, so bad CSR arrays come back as invalid input.
GeoResult<GeoSpatialWeights> geo_spatial_weights_from_json(std::string_view text) {
  auto read = json::from_text<GeoSpatialWeights>(text);
  if (!read) return std::unexpected(GeoCoreError::serialization(std::move(read).error()));
  GeoSpatialWeights& w = *read;
  return new_geo_spatial_weights(w.n_nodes, std::move(w.indptr), std::move(w.indices), std::move(w.data),
                                 std::move(w.node_ids), w.row_normalized);
}

}  // namespace ostrel::geo
