// Hierarchy checks, the allocation methods and the aggregation S b. The
// depth-first walks use explicit stacks, so a chain as deep as the node
// count cannot overflow the call stack.
#include "forecast/reconcile/hierarchy.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "forecast/numeric.hpp"

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/text/white_space.hpp"
#include "forecast/reconcile/aggregate_dense.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;
using boosting::invalid_input;

namespace {

// Fails when a walk along `children` from any node comes back to a node on
// its own path.
bool has_cycle(const std::vector<std::vector<std::size_t>>& children) {
  // Iterative depth-first search: on_path marks the walk in progress, and finished marks nodes
  // whose subtree was searched without meeting the path, so each node is expanded at most once.
  const std::size_t n = children.size();
  std::vector<std::uint8_t> on_path(n, 0), finished(n, 0);
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // node, next child position
  for (std::size_t start = 0; start < n; ++start) {
    if (finished[start]) continue;
    stack.emplace_back(start, 0);
    on_path[start] = 1;
    while (!stack.empty()) {
      // These names refer into the stack and are bound again on each pass because emplace_back
      // below may move its storage; next++ updates the frame in place, so a resumed node carries
      // on with its following child.
      auto& [node, next] = stack.back();
      if (next < children[node].size()) {
        const std::size_t child = children[node][next++];
        // Reaching a node that is still on the path closes a loop, and this includes a self-loop.
        if (on_path[child]) return true;
        if (!finished[child]) {
          on_path[child] = 1;
          stack.emplace_back(child, 0);
        }
      } else {
        // The node leaves the path, so reaching it later from another node is not mistaken for a
        // cycle.
        on_path[node] = 0;
        finished[node] = 1;
        stack.pop_back();
      }
    }
  }
  return false;
}

// Nodes ordered so that every node comes before its children (roots first).
std::vector<std::size_t> top_down_order(const Hierarchy& h) {
  // order doubles as a breadth-first queue and grows while k reads it. For example, if 0 is the
  // only root, 1 and 2 are children of 0 and 3 is a child of 1, the order is 0, 1, 2, 3. Only
  // nodes reachable from a root appear, and build_hierarchy makes sure every node is reachable by
  // rejecting cycles first.
  std::vector<std::size_t> order;
  order.reserve(h.nodes.size());
  for (std::size_t i = 0; i < h.nodes.size(); ++i) {
    if (!h.nodes[i].parent) order.push_back(i);
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    for (std::size_t child : h.children[order[k]]) order.push_back(child);
  }
  return order;
}

// A parent comes before its children in that order, so its depth is final before theirs is set
// from it.
std::vector<std::size_t> node_depths(const Hierarchy& h) {
  std::vector<std::size_t> depth(h.nodes.size(), 0);
  for (std::size_t node : top_down_order(h)) {
    for (std::size_t child : h.children[node]) depth[child] = depth[node] + 1;
  }
  return depth;
}

std::size_t leaf_count(const HierarchyReconciler& r) { return r.hierarchy.leaves.size(); }

// Each step's bottom vector is the leaves' own base forecasts, and aggregation then makes every
// parent the sum of its leaves. base.front() can be read because the rows were checked before
// dispatch.
CoreResult<NodeRows> reconcile_bottom_up(const HierarchyReconciler& r, const NodeRows& base) {
  const std::size_t horizon = base.front().size();
  std::vector<std::vector<double>> bottom(horizon, std::vector<double>(leaf_count(r)));
  for (std::size_t h = 0; h < horizon; ++h) {
    for (std::size_t c = 0; c < leaf_count(r); ++c) bottom[h][c] = base[r.hierarchy.leaves[c]][h];
  }
  return aggregate_bottom_values(r, bottom);
}

// With several roots there is no single total to split, so the call fails.
CoreResult<NodeRows> reconcile_top_down(const HierarchyReconciler& r, const NodeRows& base) {
  std::optional<std::size_t> root;
  std::size_t roots = 0;
  for (std::size_t i = 0; i < r.hierarchy.nodes.size(); ++i) {
    if (!r.hierarchy.nodes[i].parent) {
      ++roots;
      root = i;
    }
  }
  if (roots != 1) return invalid_input("top-down reconciliation requires exactly one hierarchy root");
  const std::size_t horizon = base.front().size(), m = leaf_count(r);
  std::vector<std::vector<double>> bottom(horizon, std::vector<double>(m));
  std::vector<double> basis(m);
  // For each step, the shares come from that step's leaf forecasts and scale the root's forecast:
  // a root at 10 over leaves at 1 and 3 gives 2.5 and 7.5. A negative leaf forecast or an all-zero
  // step fails the whole call.
  for (std::size_t h = 0; h < horizon; ++h) {
    for (std::size_t c = 0; c < m; ++c) basis[c] = base[r.hierarchy.leaves[c]][h];
    OSTREL_TRY(const auto shares, allocation_proportions(basis));
    for (std::size_t c = 0; c < m; ++c) bottom[h][c] = shares[c] * base[*root][h];
  }
  return aggregate_bottom_values(r, bottom);
}

// Each node at depth level splits its own base forecast over the leaves beneath it, in proportion
// to their base forecasts: a node at 6 over leaves at 1 and 2 gives them 2 and 4. Nodes at one
// depth have disjoint subtrees, so each bottom column is written at most once per step. Leaves
// under no such node keep 0.0.
CoreResult<NodeRows> reconcile_middle_out(const HierarchyReconciler& r, const NodeRows& base,
                                          std::uint64_t level) {
  const auto depth = node_depths(r.hierarchy);
  std::vector<std::size_t> middle;
  for (std::size_t i = 0; i < depth.size(); ++i) {
    if (depth[i] == level) middle.push_back(i);
  }
  if (middle.empty()) return invalid_input(fmt::format("hierarchy has no nodes at middle-out level {}", level));
  const std::size_t horizon = base.front().size(), m = leaf_count(r);
  std::vector<std::vector<double>> bottom(horizon, std::vector<double>(m, 0.0));
  std::vector<double> basis;
  for (std::size_t h = 0; h < horizon; ++h) {
    for (std::size_t v : middle) {
      const auto& entries = r.hierarchy.summing_rows[v].entries;
      basis.clear();
      for (const auto& [column, weight] : entries) basis.push_back(base[r.hierarchy.leaves[column]][h]);
      OSTREL_TRY(const auto shares, allocation_proportions(basis));
      for (std::size_t k = 0; k < entries.size(); ++k) bottom[h][entries[k].first] = base[v][h] * shares[k];
    }
  }
  return aggregate_bottom_values(r, bottom);
}

}  // namespace

// The checks run in this order and the first failure is returned: at least one node, non-blank
// unique ids, known parents other than the node itself, a root, and no cycle. Once they pass, each
// node has at most one parent and there is no loop, so the nodes form a forest.
CoreResult<Hierarchy> build_hierarchy(std::vector<HierarchyNode> nodes) {
  if (nodes.empty()) return invalid_input("hierarchy must contain at least one node");
  Hierarchy h;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (common::is_blank(nodes[i].id)) return invalid_input("hierarchy node ids must be non-empty");
    if (!h.node_index.emplace(nodes[i].id, i).second) {
      return invalid_input(fmt::format("duplicate hierarchy node id '{}'", nodes[i].id));
    }
  }
  h.children.assign(nodes.size(), {});
  bool has_root = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].parent) {
      has_root = true;
      continue;
    }
    const auto it = h.node_index.find(*nodes[i].parent);
    if (it == h.node_index.end()) {
      return invalid_input(
          fmt::format("hierarchy parent '{}' for node '{}' is missing", *nodes[i].parent, nodes[i].id));
    }
    if (it->second == i) return invalid_input(fmt::format("hierarchy node '{}' cannot be its own parent", nodes[i].id));
    h.children[it->second].push_back(i);
  }
  if (!has_root) return invalid_input("hierarchy must contain at least one root");
  if (has_cycle(h.children)) return invalid_input("hierarchy must be acyclic");
  // The nodes are moved in only after the checks, because the error messages above read them. The
  // move must come before top_down_order, which reads h.nodes.
  h.nodes = std::move(nodes);
  // Leaves are the childless nodes, numbered as bottom columns in ascending node index.
  for (std::size_t i = 0; i < h.nodes.size(); ++i) {
    if (h.children[i].empty()) {
      h.leaf_column.emplace(i, h.leaves.size());
      h.leaves.push_back(i);
    }
  }
  // A node's leaves are its children's leaves: fill the rows bottom-up.
  h.summing_rows.resize(h.nodes.size());
  // Walking that order backwards finishes every child before its parent, which then concatenates
  // the child rows. Subtrees are disjoint, so no column repeats and every weight stays 1.0. For
  // example, child rows {2} and {0, 1} give {2, 0, 1}, which is sorted to 0, 1, 2.
  const auto order = top_down_order(h);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    SummingRow& row = h.summing_rows[*it];
    row.node = *it;
    if (h.children[*it].empty()) {
      row.entries.emplace_back(h.leaf_column.at(*it), 1.0);
      continue;
    }
    for (std::size_t child : h.children[*it]) {
      const auto& more = h.summing_rows[child].entries;
      row.entries.insert(row.entries.end(), more.begin(), more.end());
    }
    std::sort(row.entries.begin(), row.entries.end());
  }
  return h;
}

CoreResult<HierarchyReconciler> create_hierarchy_reconciler(Hierarchy hierarchy, ReconciliationMethod method,
                                                            std::optional<std::string_view> backend) {
  // The dense backend is chosen once here. A selection error becomes InvalidInput carrying its
  // display text.
  auto selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
  if (!selection) return invalid_input(selection.error().display());
  return HierarchyReconciler{std::move(hierarchy), std::move(*selection), std::move(method)};
}

CoreResult<void> check_forecast_rows(std::size_t node_count, const NodeRows& rows) {
  if (rows.size() != node_count) {
    return invalid_input(fmt::format("expected {} forecast rows, got {}", node_count, rows.size()));
  }
  if (rows.front().empty()) return invalid_input("forecasts must contain at least one horizon");
  for (const auto& row : rows) {
    if (row.size() != rows.front().size()) return invalid_input("all forecast rows must have the same horizon length");
    if (!all_finite(row)) return invalid_input("forecasts must contain only finite values");
  }
  return {};
}

CoreResult<NodeRows> reconcile_hierarchy_forecasts(const HierarchyReconciler& reconciler, const NodeRows& base) {
  OSTREL_TRY_VOID(check_forecast_rows(reconciler.hierarchy.nodes.size(), base));
  using namespace reconciliation;
  // ols is wls with every variance set to 1. The final branch serves MinTrace, the one alternative
  // left.
  return std::visit(
      [&](const auto& method) -> CoreResult<NodeRows> {
        using M = std::decay_t<decltype(method)>;
        if constexpr (std::is_same_v<M, BottomUp>) {
          return reconcile_bottom_up(reconciler, base);
        } else if constexpr (std::is_same_v<M, TopDown>) {
          return reconcile_top_down(reconciler, base);
        } else if constexpr (std::is_same_v<M, MiddleOut>) {
          return reconcile_middle_out(reconciler, base, method.level);
        } else if constexpr (std::is_same_v<M, Ols>) {
          const std::vector<double> ones(reconciler.hierarchy.nodes.size(), 1.0);
          return reconcile_weighted_least_squares(reconciler, base, ones);
        } else if constexpr (std::is_same_v<M, Wls>) {
          return reconcile_weighted_least_squares(reconciler, base, method.variances);
        } else {
          return reconcile_min_trace(reconciler, base, method.residuals, method.shrinkage);
        }
      },
      reconciler.method);
}

// Each share is basis[i] / sum, so {1, 3} gives {0.25, 0.75}. Finite values can still overflow the
// sum to infinity, and an all-zero basis fails the positive test.
CoreResult<std::vector<double>> allocation_proportions(std::span<const double> basis) {
  if (basis.empty()) return invalid_input("reconciliation proportions require at least one value");
  for (double v : basis) {
    if (!std::isfinite(v) || v < 0.0) {
      return invalid_input("top-down and middle-out allocation bases must be finite and nonnegative");
    }
  }
  // -0.0 is the exact identity of IEEE addition, so the sum is the plain left-to-right total of
  // the values.
  double sum = -0.0;
  for (double v : basis) sum += v;
  if (!std::isfinite(sum) || !(sum > 0.0)) {
    return invalid_input("top-down and middle-out allocation bases must have a positive finite sum");
  }
  std::vector<double> shares(basis.size());
  for (std::size_t i = 0; i < basis.size(); ++i) shares[i] = basis[i] / sum;
  return shares;
}

bool reaches_dense_threshold(std::string_view selected, std::size_t a, std::size_t b, std::size_t c) {
  std::size_t ab = 0, abc = 0;
  // If a x b or ab x c overflows size_t, the product saturates to SIZE_MAX, so a huge workload is
  // never measured as a wrapped small one.
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) abc = SIZE_MAX;
  return accelerator::is_accelerated(selected, abc);
}

CoreResult<NodeRows> aggregate_bottom_values_dense(const HierarchyReconciler& reconciler,
                                                   const std::vector<std::vector<double>>& bottom) {
  const Hierarchy& h = reconciler.hierarchy;
  const std::size_t k = h.nodes.size(), m = h.leaves.size();
  // inputs holds one row of m leaf values per step. weights holds S transposed, with entry
  // (column, node) at column * k + node, and the biases are zero, so output row s is read back as
  // S b_s. Values are narrowed to float, so results can differ from the double path in the low
  // bits.
  std::vector<float> inputs(bottom.size() * m);
  for (std::size_t s = 0; s < bottom.size(); ++s) {
    for (std::size_t c = 0; c < m; ++c) inputs[s * m + c] = static_cast<float>(bottom[s][c]);
  }
  std::vector<float> weights(m * k, 0.0f);
  for (const SummingRow& row : h.summing_rows) {
    for (const auto& [column, weight] : row.entries) weights[column * k + row.node] = static_cast<float>(weight);
  }
  const std::vector<float> biases(k, 0.0f);
  auto out = accelerator::dense_layer(
      reconciler.backend, accelerator::MatrixView<const float>(inputs.data(), bottom.size(), m), weights, biases);
  if (!out) return invalid_input(out.error().display());
  NodeRows result(k, std::vector<double>(bottom.size()));
  for (std::size_t s = 0; s < bottom.size(); ++s) {
    for (std::size_t n = 0; n < k; ++n) result[n][s] = static_cast<double>((*out)[s][n]);
  }
  return result;
}

CoreResult<NodeRows> aggregate_bottom_values(const HierarchyReconciler& reconciler,
                                             const std::vector<std::vector<double>>& bottom) {
  const Hierarchy& h = reconciler.hierarchy;
  const std::size_t k = h.nodes.size(), m = h.leaves.size();
  // S b over all steps costs steps x m x k multiply-adds. When the backend's gate accepts that
  // count, the float path runs instead of the loop below.
  if (reaches_dense_threshold(reconciler.backend.selected, bottom.size(), m, k)) {
    return aggregate_bottom_values_dense(reconciler, bottom);
  }
  NodeRows result(k, std::vector<double>(bottom.size()));
  for (std::size_t s = 0; s < bottom.size(); ++s) {
    // A non-finite value at any step fails the call and discards the steps already summed.
    if (!all_finite(bottom[s])) return invalid_input("bottom values must be finite");
    for (const SummingRow& row : h.summing_rows) {
      // For example, leaves at 2 and 3 under one root give that root's row the entries (0, 1.0)
      // and (1, 1.0) and the sum 5.
      double sum = -0.0;
      for (const auto& [column, weight] : row.entries) sum += weight * bottom[s][column];
      result[row.node][s] = sum;
    }
  }
  return result;
}

// out[i] blends gamma of the scaled basis with 1 - gamma of the input, so gamma 1 meets the target
// total and gamma 0 returns the inputs. Base {1, 3} with total 8 gives ratio 2, which yields {2,
// 6} at gamma 1 and {1.5, 4.5} at gamma 0.5.
CoreResult<std::vector<double>> proportional_total_reconciliation(std::span<const double> base_values,
                                                                 double target_total, double gamma) {
  if (base_values.empty()) return invalid_input("proportional reconciliation requires at least one base value");
  if (!std::isfinite(target_total)) return invalid_input("proportional reconciliation target total must be finite");
  if (!std::isfinite(gamma) || gamma < 0.0 || gamma > 1.0) {
    return invalid_input("proportional reconciliation gamma must be finite and between 0 and 1");
  }
  if (!all_finite(base_values)) return invalid_input("proportional reconciliation base values must be finite");
  std::vector<double> basis(base_values.begin(), base_values.end());
  // For a nonnegative target, negative inputs get no share: base {-2, 4} with total 8 gives basis
  // {0, 4} and then {0, 8} at gamma 1. The blend still uses the unclipped input, so gamma 0.5
  // gives {-1, 6}.
  if (target_total >= 0.0) {
    for (double& v : basis) v = std::max(v, 0.0);
  }
  double sum = -0.0;
  for (double v : basis) sum += v;
  // A basis summing to within 1e-12 of zero would give a huge or infinite ratio. With a negative
  // target, mixed signs can cancel down to that.
  if (std::fabs(sum) <= 1e-12) {
    return invalid_input(
        "proportional reconciliation cannot allocate a target total when the allocation basis sums to zero");
  }
  const double ratio = target_total / sum;
  std::vector<double> out(basis.size());
  for (std::size_t i = 0; i < basis.size(); ++i) {
    out[i] = (basis[i] * ratio) * gamma + base_values[i] * (1.0 - gamma);
  }
  return out;
}

}  // namespace ostrel::forecast
