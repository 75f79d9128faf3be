/*
 * Builds and checks compressed-sparse-row graphs and runs the numeric kernels the graph
 * forecasters share on them. Construction goes through check_csr_adjacency, and the normalisation,
 * transpose, product and degree routines rely on its guarantees when they index indptr, indices
 * and data. narrow_graph_of and the accelerated branch of dense_rows_into hand 32-bit data to the
 * compute service. dense_rows_into runs a plain double loop when the selection does not run
 * accelerated. The normal-equation solvers wrap common::gauss_jordan with one fixed pivot policy.
 */
#include "graph_st/csr.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "accelerator/operations.hpp"
#include "common/dense_solve.hpp"

namespace ostrel::graph_st {

NarrowGraph narrow_graph_of(const CsrAdjacency& g) {
  NarrowGraph out;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Every indptr value is at most the edge count, so these two bounds are enough for all offsets
  // and indices to fit 32 bits. The weights become floats and lose precision.
  if (g.edge_count() > kMax || g.node_count() > kMax) return out;
  out.indptr.assign(g.indptr.begin(), g.indptr.end());
  out.indices.assign(g.indices.begin(), g.indices.end());
  out.weights.assign(g.data.begin(), g.data.end());
  return out;
}

GraphResult<void> check_csr_adjacency(std::span<const std::uint64_t> indptr, std::span<const std::uint64_t> indices,
                                      std::span<const double> data, std::size_t node_count) {
  // The length check comes first because front() and back() below need at least one element.
  if (indptr.size() != node_count + 1) return graph_invalid("CSR indptr length must equal node_count + 1");
  if (indices.size() != data.size()) return graph_invalid("CSR indices and weights must have the same length");
  if (indptr.front() != 0 || indptr.back() != indices.size())
    return graph_invalid("CSR indptr must start at 0 and end at the edge count");
  for (std::size_t i = 1; i < indptr.size(); ++i)
    if (indptr[i] < indptr[i - 1]) return graph_invalid("CSR indptr must be nondecreasing");
  for (const std::uint64_t index : indices)
    if (index >= node_count) return graph_invalid("CSR edge index exceeds node count");
  for (const double w : data)
    if (!std::isfinite(w)) return graph_invalid("CSR weights must be finite");
  return {};
}

GraphResult<CsrAdjacency> new_csr_adjacency(std::vector<std::uint64_t> indptr, std::vector<std::uint64_t> indices,
                                            std::vector<double> data, std::size_t node_count) {
  OSTREL_TRY_VOID(check_csr_adjacency(indptr, indices, data, node_count));
  return CsrAdjacency{std::move(indptr), std::move(indices), std::move(data)};
}

CsrAdjacency row_normalize_csr(const CsrAdjacency& adjacency) {
  CsrAdjacency out = adjacency;
  for (std::size_t i = 0; i + 1 < out.indptr.size(); ++i) {
    const std::size_t begin = out.indptr[i], end = out.indptr[i + 1];
    double sum = 0.0;
    for (std::size_t e = begin; e < end; ++e) sum += std::fabs(out.data[e]);
    // The negated test also skips a NaN sum, since NaN compares false. A row with weights 2 and -2
    // has sum 4 and becomes 0.5 and -0.5, keeping its signs.
    if (!(sum > 0.0)) continue;
    for (std::size_t e = begin; e < end; ++e) out.data[e] /= sum;
  }
  return out;
}

CsrAdjacency reverse_normalized_adjacency(const CsrAdjacency& adjacency, std::size_t node_count) {
  CsrAdjacency t;
  t.indptr.assign(node_count + 1, 0);
  // Counting sort: each edge's target is counted into indptr[target + 1], and the prefix sum then
  // turns counts into row starts. With three nodes and edges 0->2, 1->2 and 2->0, the counts
  // 0,1,0,2 become 0,1,1,3, so reversed row 2 spans slots 1 to 3. Every index must be below
  // node_count.
  for (const std::uint64_t index : adjacency.indices) ++t.indptr[index + 1];
  for (std::size_t i = 0; i < node_count; ++i) t.indptr[i + 1] += t.indptr[i];
  t.indices.resize(adjacency.indices.size());
  t.data.resize(adjacency.data.size());
  // One write cursor per reversed row, starting at that row's start. Walking source rows in
  // increasing order keeps each reversed row sorted by source.
  std::vector<std::uint64_t> next(t.indptr.begin(), t.indptr.end() - 1);
  for (std::size_t row = 0; row + 1 < adjacency.indptr.size(); ++row) {
    for (std::size_t e = adjacency.indptr[row]; e < adjacency.indptr[row + 1]; ++e) {
      const std::uint64_t slot = next[adjacency.indices[e]]++;
      t.indices[slot] = row;
      t.data[slot] = adjacency.data[e];
    }
  }
  return row_normalize_csr(t);
}

void csr_matvec(const CsrAdjacency& adjacency, std::span<const double> x, std::span<double> y) {
  std::fill(y.begin(), y.end(), 0.0);
  // Rows past node_count stay zero; x must have an entry for every index these rows touch.
  const std::size_t rows = std::min(y.size(), adjacency.node_count());
  const std::uint64_t* indices = adjacency.indices.data();
  const double* data = adjacency.data.data();
  for (std::size_t i = 0; i < rows; ++i) {
    double acc = 0.0;
    for (std::uint64_t e = adjacency.indptr[i]; e < adjacency.indptr[i + 1]; ++e) acc += data[e] * x[indices[e]];
    y[i] = acc;
  }
}

void solve_normal_equations_in_place(std::span<double> a, std::span<double> b) {
  // Never fails: a column with a negligible pivot keeps what b holds there.
  constexpr common::PivotPolicy kNormalPivots{.tie = common::PivotTie::first,
                                            .threshold = 1e-12,
                                            .floor = common::PivotFloor::below,
                                            .on_singular = common::OnSingular::skip_column,
                                            .skip_zero_multipliers = true};
  // Both dimensions of a are taken from b.size(), matching an n x n system with b as the
  // right-hand side.
  common::gauss_jordan(a, b.size(), b.size(), b, 1, kNormalPivots);
}

std::vector<double> solve_normal_equations(std::vector<std::vector<double>> a, std::vector<double> b) {
  const std::size_t n = b.size();
  // Zero-filled, so missing or short rows of a contribute zero coefficients, and entries beyond n
  // are dropped.
  std::vector<double> flat(n * n, 0.0);
  for (std::size_t i = 0; i < n && i < a.size(); ++i)
    for (std::size_t j = 0; j < n && j < a[i].size(); ++j) flat[i * n + j] = a[i][j];
  solve_normal_equations_in_place(flat, b);
  return b;
}

namespace {

constexpr const char* kDenseShape = "dense layer weights length must equal input width times output width";

bool dense_shapes_fit(std::span<const double> weights, std::span<const double> bias, std::size_t in_width,
                      std::size_t out_width) {
  // Weights must hold exactly in_width x out_width values and bias exactly out_width. rows and out
  // are not measured here, so callers must size them as row_count x in_width and row_count x
  // out_width.
  return saturating_mul(in_width, out_width) == weights.size() && bias.size() == out_width;
}

}  // namespace

GraphResult<void> dense_rows_into(std::span<const double> rows, std::size_t row_count,
                                  std::span<const double> weights, std::span<const double> bias,
                                  std::size_t in_width, std::size_t out_width,
                                  const ComputeBackendSelection* selection, std::span<double> out) {
  // Shapes that would read outside the weights are refused with the text
  // the compute service gives them.
  if (!dense_shapes_fit(weights, bias, in_width, out_width))
    return std::unexpected(GraphForecastError::invalid_backend(kDenseShape));
  const std::uint64_t workload = saturating_mul(saturating_mul(row_count, in_width), out_width);
  if (runs_accelerated(selection, workload)) {
    // The service works in f32: narrowed copies of the block and the
    // parameters, the result widened back.
    const std::vector<float> x(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(row_count * in_width));
    const std::vector<float> w(weights.begin(), weights.end());
    const std::vector<float> b(bias.begin(), bias.end());
    auto wide =
        accelerator::dense_layer(*selection, common::MatrixView<const float>(x.data(), row_count, in_width), w, b);
    if (!wide) return std::unexpected(backend_error_to_graph_error(wide.error()));
    // Copies only the overlap of the returned matrix and the requested shape; cells of out outside
    // it keep their previous contents.
    for (std::size_t r = 0; r < wide->rows() && r < row_count; ++r)
      for (std::size_t i = 0; i < out_width && i < wide->columns(); ++i) out[r * out_width + i] = (*wide)(r, i);
    return {};
  }
  for (std::size_t r = 0; r < row_count; ++r) {
    const double* x = rows.data() + r * in_width;
    double* y = out.data() + r * out_width;
    // Each output row starts from the bias, then adds one weights row per input value, reading
    // weights row-major as in_width rows of out_width. For example, in_width 2, out_width 1,
    // weights 3 and 4, bias 0.5 and x = 1, 2 give 0.5 + 3 + 8 = 11.5.
    for (std::size_t i = 0; i < out_width; ++i) y[i] = bias[i];
    for (std::size_t k = 0; k < in_width; ++k) {
      const double xk = x[k];
      const double* wk = weights.data() + k * out_width;
      for (std::size_t i = 0; i < out_width; ++i) y[i] += xk * wk[i];
    }
  }
  return {};
}

GraphResult<std::vector<double>> dense_rows_flat(std::span<const double> rows, std::size_t row_count,
                                                 std::span<const double> weights, std::span<const double> bias,
                                                 std::size_t in_width, std::size_t out_width,
                                                 const ComputeBackendSelection* selection) {
  std::vector<double> out(row_count * out_width);
  OSTREL_TRY_VOID(dense_rows_into(rows, row_count, weights, bias, in_width, out_width, selection, out));
  return out;
}

void hop_distance_row(const CsrAdjacency& graph, std::size_t source, std::span<std::uint64_t> row,
                      std::vector<std::size_t>& queue) {
  std::fill(row.begin(), row.end(), kUnreachableHops);
  // An out-of-range source leaves the whole row unreachable, the source included.
  if (source >= row.size()) return;
  row[source] = 0;
  queue.clear();
  queue.push_back(source);
  // The queue grows while it is walked, and head is the read position. Nothing is popped, so the
  // queue ends holding every reached node in visit order.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t u = queue[head];
    // A node with no CSR row (when the row is longer than the graph) has no edges to follow.
    if (u + 1 >= graph.indptr.size()) continue;
    const std::uint64_t next = row[u] + 1;
    for (std::uint64_t e = graph.indptr[u]; e < graph.indptr[u + 1]; ++e) {
      const std::uint64_t v = graph.indices[e];
      // Breadth-first order assigns hops level by level, so a node's first value is its least and
      // this test lets each node enter the queue once. Neighbours outside the row are ignored.
      if (v < row.size() && next < row[v]) {
        row[v] = next;
        queue.push_back(v);
      }
    }
  }
}

std::vector<std::vector<std::uint64_t>> hop_distances(const CsrAdjacency& graph, std::size_t node_count) {
  // Memory grows with node_count squared; the rows are filled one call at a time, sharing one
  // queue.
  std::vector<std::vector<std::uint64_t>> table(node_count, std::vector<std::uint64_t>(node_count));
  std::vector<std::size_t> queue;
  queue.reserve(node_count);
  for (std::size_t s = 0; s < node_count; ++s) hop_distance_row(graph, s, table[s], queue);
  return table;
}

std::vector<double> out_degrees(const CsrAdjacency& graph, std::size_t begin, std::size_t end) {
  std::vector<double> out;
  out.reserve(end > begin ? end - begin : 0);
  // Counts stored edges, so self loops and repeated edges each add one. end must not exceed
  // node_count.
  for (std::size_t i = begin; i < end; ++i)
    out.push_back(static_cast<double>(graph.indptr[i + 1] - graph.indptr[i]));
  return out;
}

}  // namespace ostrel::graph_st
