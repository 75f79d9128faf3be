// Validated CSR graphs over training rows, the graph split penalty and the
// Jacobi smoothing of a tree's leaf values over its rows' graph.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "accelerator/backend.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/error.hpp"
#include "boosting/graph_regularization/csr_graph.hpp"
#include "boosting/tree/node.hpp"

namespace ostrel::boosting {

struct LaplacianGraph {
  CsrGraph graph;
  std::vector<double> degrees;  // sum of each node's edge weights
};

struct GraphEdge {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  double weight = 0.0;
};

struct GraphNeighbors {
  std::span<const std::uint64_t> indices;
  std::span<const double> weights;
};

CoreResult<CsrGraph> csr_graph_from_parts(std::uint64_t node_count, std::vector<std::uint64_t> indptr,
                                           std::vector<std::uint64_t> indices, std::vector<double> weights);
CoreResult<CsrGraph> csr_graph_from_edges(std::uint64_t node_count, std::span<const GraphEdge> edges);
CoreResult<GraphNeighbors> graph_neighbors(const CsrGraph& graph, std::uint64_t node);
LaplacianGraph laplacian_graph_from_csr(const CsrGraph& graph);
CoreResult<double> graph_roughness(const LaplacianGraph& graph, std::span<const double> values);
CoreResult<double> graph_split_penalty(const GraphSplitRegularization& regularization,
                                        std::span<const double> assignment, std::uint64_t row_count);
CoreResult<GraphLeafSmoothing> graph_leaf_smoothing_from_parts(CsrGraph graph, std::uint64_t iterations,
                                                                double lambda);
CoreResult<void> validate_graph_leaf_smoothing(const GraphLeafSmoothing& smoothing, std::uint64_t row_count);
CoreResult<std::vector<double>> graph_smooth_values(double lambda, std::uint64_t iterations,
                                                     std::span<const double> values, const LaplacianGraph& graph,
                                                     std::optional<std::string_view> backend);
// Replaces the tree's constant leaf values by their smoothed values, in place.
CoreResult<void> smooth_tree_leaf_values(Node& root, const DenseMatrix& matrix, const GraphLeafSmoothing& smoothing,
                                          const accelerator::BackendSelection& fit_selection);

namespace graph_detail {
// Roughness straight from a CSR graph (the degrees are not needed for it).
CoreResult<double> csr_roughness(const CsrGraph& graph, std::span<const double> values);
// The neighbour sums of one smoothing iteration on the accelerated path.
CoreResult<std::vector<double>> accelerated_neighbor_sums(const accelerator::BackendSelection& selection,
                                                           std::span<const std::uint32_t> indptr,
                                                           std::span<const std::uint32_t> indices,
                                                           std::span<const float> weights,
                                                           std::span<const double> x);
}  // namespace graph_detail

}  // namespace ostrel::boosting
