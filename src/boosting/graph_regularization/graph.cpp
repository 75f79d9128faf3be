/*
 * Validates and builds compressed-sparse-row graphs, measures how much a vector varies across
 * their edges, and smooths values over them with an iteration that may run on an accelerator
 * backend. csr_graph_from_edges groups edges by source and hands the arrays to
 * csr_graph_from_parts, so both routes pass the same checks. laplacian_graph_from_csr adds the
 * per-node weight sums that graph_smooth_values divides by. smooth_tree_leaf_values ties these
 * together: it maps each row to a leaf, folds the row graph into a graph over the constant leaves,
 * smooths their values and writes them back into the tree.
 */
#include "boosting/graph_regularization/graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <variant>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "boosting/tree/evaluate.hpp"
#include "boosting/numeric.hpp"

namespace ostrel::boosting {
namespace {



}  // namespace

CoreResult<CsrGraph> csr_graph_from_parts(std::uint64_t node_count, std::vector<std::uint64_t> indptr,
                                           std::vector<std::uint64_t> indices, std::vector<double> weights) {
  // The zero check must come first: once node_count is at least 1, indptr has at least two
  // entries, so front() and back() below are valid.
  if (node_count == 0) return invalid_input("graph must contain at least one node");
  if (indptr.size() != node_count + 1) return invalid_input("CSR indptr length must equal node_count + 1");
  // Example: indptr {0,2,3} gives node 0 edges 0 and 1 and node 1 edge 2, so indices must hold
  // exactly 3 entries.
  if (indptr.front() != 0 || indptr.back() != indices.size()) {
    return invalid_input("CSR indptr must start at 0 and end at edge count");
  }
  if (weights.size() != indices.size()) return invalid_input("CSR indices and weights must have the same length");
  // Non-decreasing offsets plus the end check keep every range indptr[i]..indptr[i+1] inside
  // indices and weights, which graph_neighbors and every loop over a node's edges rely on.
  for (std::size_t i = 1; i < indptr.size(); ++i) {
    if (indptr[i] < indptr[i - 1]) return invalid_input("CSR indptr must be non-decreasing");
  }
  for (std::uint64_t k : indices) {
    if (k >= node_count) return invalid_input("CSR edge index out of node range");
  }
  for (double w : weights) {
    if (!finite_non_negative(w)) return invalid_input("CSR weights must be finite and non-negative");
  }
  return CsrGraph{node_count, std::move(indptr), std::move(indices), std::move(weights)};
}

// Every edge is checked before anything is allocated, so one bad edge rejects the whole list.
// Duplicate edges and self-loops are kept as separate entries, not merged.
CoreResult<CsrGraph> csr_graph_from_edges(std::uint64_t node_count, std::span<const GraphEdge> edges) {
  for (const GraphEdge& e : edges) {
    if (e.source >= node_count || e.target >= node_count || !finite_non_negative(e.weight)) {
      return invalid_input("graph edges must reference valid nodes with finite non-negative weights");
    }
  }
  std::vector<std::vector<std::pair<std::uint64_t, double>>> lists(node_count);
  for (const GraphEdge& e : edges) {
    // Zero-weight edges are dropped, so a node whose only edges weigh zero gets an empty range.
    if (e.weight > 0.0) lists[e.source].emplace_back(e.target, e.weight);
  }
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint64_t> indices;
  std::vector<double> weights;
  indptr.reserve(node_count + 1);
  for (auto& list : lists) {
    // Stable: repeated targets keep their input order.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [t, w] : list) {
      indices.push_back(t);
      weights.push_back(w);
    }
    // Offsets are running edge counts: lists of sizes 2, 0 and 1 give indptr {0,2,2,3}.
    indptr.push_back(indices.size());
  }
  // The edges are already checked, so in practice this rejects only node_count 0.
  return csr_graph_from_parts(node_count, std::move(indptr), std::move(indices), std::move(weights));
}

// The returned spans point into the graph's own vectors and are valid only while the graph lives
// unchanged.
CoreResult<GraphNeighbors> graph_neighbors(const CsrGraph& graph, std::uint64_t node) {
  if (node >= graph.node_count) return invalid_input("node index out of graph range");
  const std::size_t b = graph.indptr[node];
  const std::size_t e = graph.indptr[node + 1];
  return GraphNeighbors{std::span<const std::uint64_t>(graph.indices).subspan(b, e - b),
                        std::span<const double>(graph.weights).subspan(b, e - b)};
}

// The degree counts only edges stored under a node, so an edge listed once in one direction adds
// weight only to its source. The graph is copied into the result.
LaplacianGraph laplacian_graph_from_csr(const CsrGraph& graph) {
  LaplacianGraph out{graph, std::vector<double>(graph.node_count, 0.0)};
  for (std::uint64_t i = 0; i < graph.node_count; ++i) {
    double d = 0.0;
    for (std::uint64_t e = graph.indptr[i]; e < graph.indptr[i + 1]; ++e) d += graph.weights[e];
    out.degrees[i] = d;
  }
  return out;
}

namespace graph_detail {

// Each stored edge adds w·(v_j − v_k)²; the 0.5 halves the double count when each undirected edge
// is stored in both directions. Example: edges 0→1 and 1→0 of weight 2 with values 1 and 4 add 18
// each, giving 18. Self-loops add nothing.
CoreResult<double> csr_roughness(const CsrGraph& graph, std::span<const double> values) {
  if (values.size() != graph.node_count) return invalid_input("graph value count must match node_count");
  for (double v : values) {
    if (!std::isfinite(v)) return invalid_input("graph values must be finite");
  }
  double sum = 0.0;
  for (std::uint64_t j = 0; j < graph.node_count; ++j) {
    for (std::uint64_t e = graph.indptr[j]; e < graph.indptr[j + 1]; ++e) {
      const double d = values[j] - values[graph.indices[e]];
      sum += d * d * graph.weights[e];
    }
  }
  return 0.5 * sum;
}

// Inputs and weights run in float and the result is widened back, so these sums can differ
// slightly from the double-precision CPU sums. A backend failure is reported as invalid input
// carrying its text.
CoreResult<std::vector<double>> accelerated_neighbor_sums(const accelerator::BackendSelection& selection,
                                                           std::span<const std::uint32_t> indptr,
                                                           std::span<const std::uint32_t> indices,
                                                           std::span<const float> weights,
                                                           std::span<const double> x) {
  std::vector<float> x32(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) x32[i] = static_cast<float>(x[i]);
  auto out = accelerator::csr_diffusion(selection, indptr, indices, weights, 1, x32);
  if (!out) return invalid_input(out.error().display());
  std::vector<double> s(out->size());
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<double>((*out)[i]);
  return s;
}

}  // namespace graph_detail

CoreResult<double> graph_roughness(const LaplacianGraph& graph, std::span<const double> values) {
  return graph_detail::csr_roughness(graph.graph, values);
}

// Checks run in order: row count, then lambda. A zero lambda returns 0 before the assignment is
// looked at, so its length and finiteness are checked only when lambda is positive. Otherwise the
// penalty is lambda times the roughness.
CoreResult<double> graph_split_penalty(const GraphSplitRegularization& r, std::span<const double> assignment,
                                        std::uint64_t row_count) {
  if (row_count != r.graph.node_count) {
    return invalid_input(fmt::format("graph split regularization node_count {} must match training row count {}",
                                     r.graph.node_count, row_count));
  }
  if (!finite_non_negative(r.lambda))
    return invalid_input("graph split regularization lambda must be finite and non-negative");
  if (r.lambda == 0.0) return 0.0;
  auto rough = graph_detail::csr_roughness(r.graph, assignment);
  if (!rough) return std::unexpected(std::move(rough).error());
  return r.lambda * *rough;
}

// Only lambda is checked here; the graph is stored as given, and any iteration count, zero
// included, is accepted.
CoreResult<GraphLeafSmoothing> graph_leaf_smoothing_from_parts(CsrGraph graph, std::uint64_t iterations,
                                                                double lambda) {
  if (!finite_non_negative(lambda)) return invalid_input("graph leaf smoothing lambda must be finite and non-negative");
  return GraphLeafSmoothing{std::move(graph), lambda, iterations};
}

CoreResult<void> validate_graph_leaf_smoothing(const GraphLeafSmoothing& s, std::uint64_t row_count) {
  if (row_count != s.graph.node_count) {
    return invalid_input(fmt::format("graph leaf smoothing node_count {} must match training row count {}",
                                     s.graph.node_count, row_count));
  }
  if (!finite_non_negative(s.lambda))
    return invalid_input("graph leaf smoothing lambda must be finite and non-negative");
  return {};
}

// Each iteration computes x'[j] = (y[j] + lambda·Σ w·x[k]) / (1 + lambda·degree[j]) from the
// previous x only. Example: two nodes joined both ways with weight 1, y = (0, 2), lambda 1: step
// one gives (1, 1), step two (0.5, 1.5), heading toward the fixed point (2/3, 4/3).
CoreResult<std::vector<double>> graph_smooth_values(double lambda, std::uint64_t iterations,
                                                     std::span<const double> y, const LaplacianGraph& g,
                                                     std::optional<std::string_view> backend) {
  const CsrGraph& graph = g.graph;
  const std::size_t n = graph.node_count;
  if (y.size() != n) return invalid_input("graph value count must match node_count");
  for (double v : y) {
    if (!std::isfinite(v)) return invalid_input("graph values must be finite");
  }
  if (!finite_non_negative(lambda)) return invalid_input("graph smoothing lambda must be finite and non-negative");
  std::vector<double> x(y.begin(), y.end());
  // A zero lambda or zero iterations returns a copy of y without selecting a backend.
  if (lambda == 0.0 || iterations == 0) return x;

  auto selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::CsrDiffusion);
  if (!selection) return invalid_input(selection.error().display());
  const std::uint64_t edges = graph.indices.size();
  std::uint64_t work = 0;
  // The work estimate saturates at UINT64_MAX instead of wrapping, so an overflowing job still
  // counts as large when is_accelerated decides.
  if (__builtin_mul_overflow(edges, std::uint64_t{iterations}, &work)) work = UINT64_MAX;
  const bool cpu = !accelerator::is_accelerated(selection->selected, work);

  std::vector<std::uint32_t> indptr32, indices32;
  std::vector<float> weights32;
  // The 32-bit arrays are built only for the accelerated path; offsets or indices beyond 32 bits
  // are refused rather than truncated, and weights are narrowed to float.
  if (!cpu) {
    for (std::uint64_t v : graph.indptr) {
      if (v > 0xFFFFFFFFull) return invalid_input("graph is too large for accelerator CSR indices");
    }
    for (std::uint64_t v : graph.indices) {
      if (v > 0xFFFFFFFFull) return invalid_input("graph is too large for accelerator CSR indices");
    }
    indptr32.assign(graph.indptr.begin(), graph.indptr.end());
    indices32.assign(graph.indices.begin(), graph.indices.end());
    weights32.resize(graph.weights.size());
    for (std::size_t i = 0; i < weights32.size(); ++i) weights32[i] = static_cast<float>(graph.weights[i]);
  }

  // The buffers are allocated once and reused on every iteration.
  std::vector<double> next(n), sums(n);
  for (std::uint64_t it = 0; it < iterations; ++it) {
    // The interrupt check runs once per iteration, so a long smoothing can stop between steps with
    // that error.
    OSTREL_TRY_VOID(check_interrupt());
    if (cpu) {
      for (std::size_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (std::uint64_t e = graph.indptr[j]; e < graph.indptr[j + 1]; ++e) s += graph.weights[e] * x[graph.indices[e]];
        sums[j] = s;
      }
    } else {
      auto s = graph_detail::accelerated_neighbor_sums(*selection, indptr32, indices32, weights32, x);
      if (!s) return std::unexpected(std::move(s).error());
      // A result shorter than n is refused; any entries past n are ignored.
      if (s->size() < n) return invalid_input("graph value count must match node_count");
      std::copy(s->begin(), s->begin() + static_cast<std::ptrdiff_t>(n), sums.begin());
    }
    for (std::size_t j = 0; j < n; ++j) {
      const double d = g.degrees[j];
      // A node with no outgoing weight keeps its current value, and since x starts as y it stays
      // at its input.
      next[j] = d <= 0.0 ? x[j] : (sums[j] * lambda + y[j]) / (d * lambda + 1.0);
    }
    // The swap makes the new values current and reuses the old buffer as the next target.
    std::swap(x, next);
  }
  return x;
}

namespace {

// Leaves left to right: every leaf gets an index; constant leaves also get
// their position among the constant leaves (-1 for a linear leaf).
// (Explicit stacks: grown trees can be as deep as they have rows.)
void collect_leaves(Node& root, std::vector<LeafNode*>& constants, std::vector<std::int64_t>& constant_of_leaf) {
  // The right child is pushed before the left, so the left pops first and leaves come out left to
  // right, matching the numbering in row_leaf_index.
  std::vector<Node*> stack{&root};
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    if (auto* b = std::get_if<BranchNode>(&node->variant())) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else if (auto* l = std::get_if<LeafNode>(&node->variant())) {
      constant_of_leaf.push_back(static_cast<std::int64_t>(constants.size()));
      constants.push_back(l);
    } else {
      // Non-constant leaves still take a slot in constant_of_leaf, so its positions stay aligned
      // with the leaf indices.
      constant_of_leaf.push_back(-1);
    }
  }
}

// Counts every non-branch node, constant or not, in the same way collect_leaves numbers them.
std::size_t count_leaves(const Node& root) {
  std::size_t leaves = 0;
  std::vector<const Node*> stack{&root};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (const auto* b = std::get_if<BranchNode>(&node->variant())) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else {
      ++leaves;
    }
  }
  return leaves;
}

// Going right adds the leaf count of the skipped left subtree, so the result is the leaf's
// left-to-right position. Example: a root whose left subtree has 3 leaves and whose right child is
// a leaf sends a right-going row to index 3.
std::size_t row_leaf_index(const Node& root, const DenseMatrix& matrix, std::size_t row) {
  const Node* node = &root;
  std::size_t index = 0;
  while (const auto* b = std::get_if<BranchNode>(&node->variant())) {
    const Split* split = &b->split;
    while (const auto* f = std::get_if<FuzzySplit>(split)) split = f->base.get();
    if (split_goes_left(*split, matrix, row)) {
      node = b->left.get();
    } else {
      index += count_leaves(*b->left);
      node = b->right.get();
    }
  }
  return index;
}

}  // namespace

CoreResult<void> smooth_tree_leaf_values(Node& root, const DenseMatrix& matrix, const GraphLeafSmoothing& s,
                                          const accelerator::BackendSelection& fit_selection) {
  const std::size_t n = matrix.rows();
  if (n != s.graph.node_count) {
    return invalid_input(
        fmt::format("graph leaf smoothing node_count {} must match training row count {}", s.graph.node_count, n));
  }
  if (!finite_non_negative(s.lambda))
    return invalid_input("graph leaf smoothing lambda must be finite and non-negative");
  // With nothing to smooth, the tree is left untouched and success is returned.
  if (s.lambda == 0.0 || s.iterations == 0) return {};
  std::vector<LeafNode*> leaves;
  std::vector<std::int64_t> constant_of_leaf;
  collect_leaves(root, leaves, constant_of_leaf);
  // With fewer than two constant leaves no edge between distinct leaves can exist.
  if (leaves.size() < 2) return {};

  std::vector<std::size_t> assignment(n);
  for (std::size_t r = 0; r < n; ++r) assignment[r] = row_leaf_index(root, matrix, r);
  if (assignment.size() != s.graph.node_count)
    return invalid_input("row graph node_count must match row leaf assignment count");

  // Rows that end in a linear leaf (a tree mixing both kinds) take no part:
  // only constant leaves are smoothed, each under its own number.
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> pairs;
  // Row edges whose ends lie in the same leaf or touch a non-constant leaf are skipped; the rest
  // are summed per ordered leaf pair. Example: rows 0 and 1 in constant leaf 0, row 2 in constant
  // leaf 1, edges 0→2 of weight 1 and 1→2 of weight 2 give one edge 0→1 of weight 3.
  for (std::size_t h = 0; h < n; ++h) {
    for (std::uint64_t e = s.graph.indptr[h]; e < s.graph.indptr[h + 1]; ++e) {
      const std::int64_t a = constant_of_leaf[assignment[h]];
      const std::int64_t b = constant_of_leaf[assignment[s.graph.indices[e]]];
      if (a < 0 || b < 0 || a == b) continue;
      pairs[{static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b)}] += s.graph.weights[e];
    }
  }
  std::vector<GraphEdge> edges;
  edges.reserve(pairs.size());
  for (const auto& [key, w] : pairs) edges.push_back({key.first, key.second, w});
  auto leaf_graph = csr_graph_from_edges(leaves.size(), edges);
  if (!leaf_graph) return std::unexpected(std::move(leaf_graph).error());
  std::vector<double> values(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) values[i] = leaves[i]->value;
  // The fit's backend name is passed on, so the backend is chosen again for this diffusion.
  auto smoothed = graph_smooth_values(s.lambda, s.iterations, values, laplacian_graph_from_csr(*leaf_graph),
                                      std::string_view(fit_selection.selected));
  if (!smoothed) return std::unexpected(std::move(smoothed).error());
  // Leaf values are written only after every step succeeded, so any failure above leaves the tree
  // unchanged.
  for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i]->value = (*smoothed)[i];
  return {};
}

}  // namespace ostrel::boosting
