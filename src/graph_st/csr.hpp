// The compressed-sparse-row adjacency of the graph forecasters and the small
// numeric operators they share: row normalisation, the normalised reverse
// graph, sparse products, the dense row transform that may run on the
// compute service, the Gauss-Jordan solver of every ridge readout and hop
// distances. Hop distances come one breadth-first row per source
// (hop_distance_row), so a caller that only walks the table never holds the
// N x N counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/error.hpp"

namespace ostrel::graph_st {

// Row i holds the edges that leave node i: positions indptr[i] up to but not
// including indptr[i + 1] of `indices` (the node each edge points to) and
// `data` (its weight). Built only by new_csr_adjacency, which guarantees
// indptr[0] = 0, indptr[N] = edge count, nondecreasing indptr, indices below
// N and finite weights. Self loops, repeated edges, zero or negative weights
// and unsorted rows are allowed and keep their order. Member order is the
// JSON order.
struct CsrAdjacency {
  std::vector<std::uint64_t> indptr;
  std::vector<std::uint64_t> indices;
  std::vector<double> data;

  std::size_t node_count() const { return indptr.empty() ? 0 : indptr.size() - 1; }
  std::size_t edge_count() const { return indices.size(); }
  bool operator==(const CsrAdjacency&) const = default;
};

// The adjacency in the compute service's 32-bit layout (offsets, columns,
// float weights).
struct NarrowGraph {
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<float> weights;
};

// The adjacency narrowed for the service. A graph too large for 32-bit
// offsets keeps empty arrays; the service then refuses the call with its own
// text.
NarrowGraph narrow_graph_of(const CsrAdjacency& g);

// The checks of new_csr_adjacency, in their order, without taking the lists.
GraphResult<void> check_csr_adjacency(std::span<const std::uint64_t> indptr, std::span<const std::uint64_t> indices,
                                      std::span<const double> data, std::size_t node_count);

// Checks in the documented order and takes the three lists unchanged.
GraphResult<CsrAdjacency> new_csr_adjacency(std::vector<std::uint64_t> indptr, std::vector<std::uint64_t> indices,
                                            std::vector<double> data, std::size_t node_count);

// Each row divided by the sum of its absolute weights; rows whose sum is not
// positive (empty, all zero, NaN) stay as they are.
CsrAdjacency row_normalize_csr(const CsrAdjacency& adjacency);

// The transpose (rows by increasing source node, ties in stored order),
// row-normalised.
CsrAdjacency reverse_normalized_adjacency(const CsrAdjacency& adjacency, std::size_t node_count);

// y[i] = sum over row i's edges, in stored order, of data * x[index], for
// every row i below y.size(); y is zeroed first.
void csr_matvec(const CsrAdjacency& adjacency, std::span<const double> x, std::span<double> y);

// Gauss-Jordan elimination with partial pivoting (the first of equal pivots
// wins) on the n x n system a x = b, n = b.size(); a column whose pivot is
// below 1e-12 in magnitude is skipped and its entry is what b holds at the
// end. Never fails. `a` must hold n rows of n values.
std::vector<double> solve_normal_equations(std::vector<std::vector<double>> a, std::vector<double> b);

// The same on a row-major n x n matrix, in place; the solution is left in b.
void solve_normal_equations_in_place(std::span<double> a, std::span<double> b);

// y[i] = bias[i] + sum over k < in_width of x[k] * weights[k * out_width + i],
// for each of `row_count` rows x of in_width values stored one after
// another; the result is row_count x out_width, row-major. With a selection
// that is not "cpu" and a workload (rows x in_width x out_width) of at least
// 16384, runs on the compute service in 32-bit floats and widens the result.
// `weights` must hold in_width x out_width values and `bias` out_width.
GraphResult<std::vector<double>> dense_rows_flat(std::span<const double> rows, std::size_t row_count,
                                                 std::span<const double> weights, std::span<const double> bias,
                                                 std::size_t in_width, std::size_t out_width,
                                                 const ComputeBackendSelection* selection);

// dense_rows_flat writing into `out` (row_count x out_width), so loops that
// run it many times reuse one buffer.
GraphResult<void> dense_rows_into(std::span<const double> rows, std::size_t row_count,
                                  std::span<const double> weights, std::span<const double> bias,
                                  std::size_t in_width, std::size_t out_width,
                                  const ComputeBackendSelection* selection, std::span<double> out);

// The hop count of a node that a source cannot reach (2^62 - 1).
inline constexpr std::uint64_t kUnreachableHops = 0x3fffffffffffffffULL;

// Least number of edges on a directed path from `source` to every node (the
// row has one entry per node), kUnreachableHops where there is none; edge
// weights are ignored. `queue` is scratch space reused between calls.
void hop_distance_row(const CsrAdjacency& graph, std::size_t source, std::span<std::uint64_t> row,
                      std::vector<std::size_t>& queue);

// The N x N table of hop_distance_row for every source.
std::vector<std::vector<std::uint64_t>> hop_distances(const CsrAdjacency& graph, std::size_t node_count);

// The row length of every node in [begin, end), as 64-bit floats.
std::vector<double> out_degrees(const CsrAdjacency& graph, std::size_t begin, std::size_t end);

}  // namespace ostrel::graph_st
