// Top-down growth: every node becomes a leaf or splits by the best split the
// search finds, and its two children grow as one fork-join pair.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "boosting/tree/builder/builder.hpp"
#include "boosting/tree/builder/candidates.hpp"
#include "boosting/tree/builder/gain.hpp"
#include "common/pool.hpp"

namespace ostrel::boosting {
namespace {

struct Growth {
  const TrainingConfig& config;
  const DenseMatrix& matrix;
  std::span<const double> y;
  const SplitContext& context;
  std::span<double> outputs;
  // Side of each row in its node's latest split (1 left, 2 right); nodes
  // that grow at the same time own disjoint rows, so they never share bytes.
  std::span<std::uint8_t> side;
  std::span<const double> tree_weights;
  const double* weight_target = nullptr;  // (w, y) per row for tree_weights
  // Per-row terms and target groups of the quantile scans: nodes growing at
  // the same time own disjoint rows, so they share one buffer.
  std::span<TargetTerm> target_terms;
  // Every entry of tree_weights is 1.0 (an unweighted fit).
  bool unit_tree_weights = false;
};

using SortedLists = std::vector<std::vector<RowIndex>>;

struct NodeState {
  NodeRows rows;
  std::uint64_t depth = 0;
  double lower = -INFINITY;
  double upper = INFINITY;
  std::optional<NodeStats> known;
  std::optional<NodeHistogram> histogram;
  std::vector<std::uint64_t> used_features;
  SortedLists lists;  // per presorted column, the node's positions in its order
  bool has_lists = false;
  bool all_rows = false;  // the root: the context's orders are the node's
};

// The children's rows of every presorted column, in that column's order, by
// one stable pass over the parent's lists.
void derive_sorted_lists(const Growth& g, const NodeState& st, const NodeRows& left, const NodeRows& right,
                         NodeState& lstate, NodeState& rstate, bool want_left, bool want_right) {
  const auto& orders = g.context.sorted_orders;
  for (RowIndex r : st.rows.view()) g.side[r] = 0;
  for (RowIndex r : left.view()) g.side[r] = 1;
  for (RowIndex r : right.view()) g.side[r] = 2;
  if (want_left) lstate.lists.resize(orders.size());
  if (want_right) rstate.lists.resize(orders.size());
  common::parallel_for(orders.size(), [&](std::size_t f) {
    if (!orders[f]) return;
    const std::vector<RowIndex>& order = *orders[f];
    std::vector<RowIndex>* out[3] = {nullptr, want_left ? &lstate.lists[f] : nullptr,
                                     want_right ? &rstate.lists[f] : nullptr};
    if (out[1] != nullptr) out[1]->reserve(left.size);
    if (out[2] != nullptr) out[2]->reserve(right.size);
    auto route = [&](RowIndex p) {
      std::vector<RowIndex>* o = out[g.side[order[p]]];
      if (o != nullptr) o->push_back(p);
    };
    if (st.has_lists) {
      for (RowIndex p : st.lists[f]) route(p);
    } else {
      for (std::size_t p = 0; p < order.size(); ++p) route(static_cast<RowIndex>(p));
    }
  });
  lstate.has_lists = want_left;
  rstate.has_lists = want_right;
}

// Sums of the inherited histogram's first binned feature (the node totals).
std::optional<NodeStats> histogram_totals(const SplitContext& ctx, const std::optional<NodeHistogram>& hist) {
  if (!hist || !ctx.has_histogram || ctx.histogram_feature_indices.empty()) return std::nullopt;
  const std::size_t first = ctx.histogram_feature_indices[0] * ctx.bins;
  if (first + ctx.bins > hist->size()) return std::nullopt;
  NodeStats s;
  for (std::uint64_t b = 0; b < ctx.bins; ++b) s += (*hist)[first + b];
  return s;
}

void add_split_features(const Split& split, std::uint64_t cols, std::vector<std::uint64_t>& out) {
  const Split* s = &split;
  while (const auto* f = std::get_if<FuzzySplit>(s)) s = f->base.get();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AxisSplit> || std::is_same_v<T, PeriodicIntervalSplit> ||
                      std::is_same_v<T, SparseSetContainsAnySplit>) {
          out.push_back(v.feature);
        } else if constexpr (std::is_same_v<T, Diagonal2DSplit> || std::is_same_v<T, Gaussian2DSplit>) {
          out.push_back(v.x_feature);
          out.push_back(v.y_feature);
        } else if constexpr (std::is_same_v<T, SparseListContainsAnySplit>) {
          out.push_back(cols + v.sparse_feature);
        }
      },
      s->variant());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Buffers a split hands to its children that outlive the split's own step:
// the row lists of soft children (which can share rows) and their weights.
// Each holds its ancestors' buffers too, since a child's rows and weights
// can point into them.
struct ChildBuffers {
  std::vector<RowIndex> left, right, left_scratch, right_scratch;
  std::optional<std::vector<double>> left_weights, right_weights;
  std::shared_ptr<const ChildBuffers> parent;
};
using KeepAlive = std::shared_ptr<const ChildBuffers>;

// One node's step: a leaf, or a split with the states its children grow from.
struct Expansion {
  std::optional<Node> leaf;
  Split split;
  double gain = 0.0;
  double weight_sum = 0.0;
  std::optional<Node> left_leaf, right_leaf;  // both set: the children are final leaves
  NodeState left, right;
  std::span<const double> lw, rw;
  KeepAlive keep;
  bool soft = false;  // the children may share rows: left grows before right
};

Expansion expand_node(const Growth& g, std::span<const double> w, NodeState st, const KeepAlive& keep) {
  const TrainingConfig& c = g.config;
  const auto rows = st.rows.view();
  const std::optional<NodeStats> hist_sums = st.known ? std::nullopt : histogram_totals(g.context, st.histogram);
  auto leaf = [&] {
    Expansion e;
    e.leaf = build_leaf(c, g.matrix, g.y, w, rows, st.lower, st.upper, st.known ? st.known : hist_sums, g.outputs);
    return e;
  };
  if (st.depth >= c.max_depth) return leaf();
  if (rows.size() < 2 * c.min_samples_leaf) return leaf();

  SplitSearchState search{std::move(st.histogram), st.depth + 1 < c.max_depth, g.outputs, st.used_features,
                          st.has_lists ? &st.lists : nullptr, st.all_rows,
                          w.data() == g.tree_weights.data() ? g.weight_target : nullptr, g.target_terms,
                          w.data() == g.tree_weights.data() && w.size() == g.tree_weights.size() && g.unit_tree_weights};
  std::optional<SplitCandidate> cand = find_best_split(c, g.matrix, g.y, w, st.rows, g.context, search);
  search.histogram.reset();
  if (!cand || cand->gain < c.min_gain) return leaf();

  Expansion out;
  out.keep = keep;
  if (st.known) {
    out.weight_sum = st.known->weight_sum;
  } else if (hist_sums) {
    out.weight_sum = hist_sums->weight_sum;
  } else {
    for (RowIndex r : rows) out.weight_sum += w[r];
  }

  // Child row ranges: partitions land in the node's scratch range, and each
  // child uses the matching slice of the node's rows as its own scratch.
  std::shared_ptr<ChildBuffers> owned;
  auto own = [&]() -> ChildBuffers& {
    if (!owned) {
      owned = std::make_shared<ChildBuffers>();
      owned->parent = keep;
    }
    return *owned;
  };
  auto spill_at = [&](std::size_t offset) { return st.rows.spill != nullptr ? st.rows.spill + offset : nullptr; };
  NodeRows left_rows, right_rows;
  if (cand->in_place) {
    const auto [nl, nr] = *cand->in_place;
    left_rows = NodeRows{st.rows.scratch, st.rows.rows, nl, spill_at(0)};
    right_rows = NodeRows{st.rows.scratch + nl, st.rows.rows + nl, nr, spill_at(nl)};
  } else if (cand->left_rows.size() + cand->right_rows.size() <= st.rows.size) {
    const std::size_t nl = cand->left_rows.size(), nr = cand->right_rows.size();
    std::copy(cand->left_rows.begin(), cand->left_rows.end(), st.rows.scratch);
    std::copy(cand->right_rows.begin(), cand->right_rows.end(), st.rows.scratch + nl);
    left_rows = NodeRows{st.rows.scratch, st.rows.rows, nl, spill_at(0)};
    right_rows = NodeRows{st.rows.scratch + nl, st.rows.rows + nl, nr, spill_at(nl)};
  } else {
    // Soft splits can share rows between the children: own buffers.
    ChildBuffers& b = own();
    b.left = std::move(cand->left_rows);
    b.right = std::move(cand->right_rows);
    b.left_scratch.resize(b.left.size());
    b.right_scratch.resize(b.right.size());
    left_rows = NodeRows{b.left.data(), b.left_scratch.data(), b.left.size()};
    right_rows = NodeRows{b.right.data(), b.right_scratch.data(), b.right.size()};
  }
  std::span<const double> lw = w, rw = w;
  if (cand->left_weights) {
    ChildBuffers& b = own();
    b.left_weights = std::move(cand->left_weights);
    lw = *b.left_weights;
  }
  if (cand->right_weights) {
    ChildBuffers& b = own();
    b.right_weights = std::move(cand->right_weights);
    rw = *b.right_weights;
  }
  if (owned) out.keep = owned;

  NodeState left{left_rows, st.depth + 1, st.lower, st.upper, cand->left_stats, std::move(cand->left_histogram), {}, {}};
  NodeState right{right_rows, st.depth + 1, st.lower, st.upper, cand->right_stats, std::move(cand->right_histogram), {}, {}};
  if (const auto* axis = std::get_if<AxisSplit>(&cand->split)) {
    const std::uint64_t f = axis->feature;
    if (f < c.monotonic_constraints.size() && c.monotonic_constraints[f] != 0) {
      auto known = [](const std::optional<NodeStats>& s) {
        return s ? std::optional<KnownSums>(KnownSums{s->weight_sum, s->weighted_target_sum}) : std::nullopt;
      };
      const double vl = leaf_value_rule(c, g.y, lw, left_rows.view(), known(cand->left_stats));
      const double vr = leaf_value_rule(c, g.y, rw, right_rows.view(), known(cand->right_stats));
      const double mid = std::min(st.upper, std::max(st.lower, 0.5 * (vl + vr)));
      if (c.monotonic_constraints[f] > 0) {
        left.upper = mid;
        right.lower = mid;
      } else {
        left.lower = mid;
        right.upper = mid;
      }
    }
  }
  if (!g.context.sorted_orders.empty() && (st.has_lists || st.all_rows) && !std::holds_alternative<FuzzySplit>(cand->split) &&
      !(cand->left_leaf && cand->right_leaf)) {
    auto searches = [&](const NodeRows& r) { return st.depth + 1 < c.max_depth && r.size >= 2 * c.min_samples_leaf; };
    const bool wl = searches(left_rows), wr = searches(right_rows);
    if (wl || wr) derive_sorted_lists(g, st, left_rows, right_rows, left, right, wl, wr);
  }
  st.lists = {};  // the children hold their own now
  if (!c.interaction_constraints.empty()) {
    left.used_features = st.used_features;
    add_split_features(cand->split, g.matrix.cols(), left.used_features);
    right.used_features = left.used_features;
  }
  out.soft = !g.outputs.empty() && std::holds_alternative<FuzzySplit>(cand->split);
  if (cand->left_leaf && cand->right_leaf) {
    out.left_leaf = std::move(cand->left_leaf);
    out.right_leaf = std::move(cand->right_leaf);
  }
  out.split = std::move(cand->split);
  out.gain = cand->gain;
  out.left = std::move(left);
  out.right = std::move(right);
  out.lw = lw;
  out.rw = rw;
  return out;
}

Node branch_of(Expansion& e) {
  return Node(BranchNode{std::move(e.split), Box<Node>(), Box<Node>(), e.gain, e.weight_sum});
}

// Below this depth sibling subtrees grow as fork-join pairs; deeper ones
// (only pathological fits get there: depth is unlimited, so a chain can be as
// long as the rows) grow from an explicit stack, so no thread's stack grows
// with the depth of the tree.
constexpr std::uint64_t kForkDepth = 48;

void grow_iteratively(const Growth& g, std::span<const double> w, NodeState st, KeepAlive keep, Node& out) {
  struct Frame {
    NodeState st;
    std::span<const double> w;
    KeepAlive keep;
    Node* slot;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(st), w, std::move(keep), &out});
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    Expansion e = expand_node(g, f.w, std::move(f.st), f.keep);
    if (e.leaf) {
      *f.slot = std::move(*e.leaf);
      continue;
    }
    *f.slot = branch_of(e);
    auto& branch = std::get<BranchNode>(f.slot->variant());
    if (e.left_leaf && e.right_leaf) {
      *branch.left = std::move(*e.left_leaf);
      *branch.right = std::move(*e.right_leaf);
      continue;
    }
    // Right below left: the left subtree is done before the right starts,
    // the order soft children write their per-row outputs in.
    stack.push_back(Frame{std::move(e.right), e.rw, e.keep, branch.right.get()});
    stack.push_back(Frame{std::move(e.left), e.lw, e.keep, branch.left.get()});
  }
}

Node grow_node(const Growth& g, std::span<const double> w, NodeState st, const KeepAlive& keep) {
  if (st.depth >= kForkDepth) {
    Node out;
    grow_iteratively(g, w, std::move(st), keep, out);
    return out;
  }
  Expansion e = expand_node(g, w, std::move(st), keep);
  if (e.leaf) return std::move(*e.leaf);
  Node left_node, right_node;
  if (e.left_leaf && e.right_leaf) {
    left_node = std::move(*e.left_leaf);
    right_node = std::move(*e.right_leaf);
  } else if (e.soft) {
    // Soft children may share rows; their per-row outputs are written left
    // then right, so the right child's value stands.
    left_node = grow_node(g, e.lw, std::move(e.left), e.keep);
    right_node = grow_node(g, e.rw, std::move(e.right), e.keep);
  } else {
    // Hard children own disjoint rows (and, with per-row outputs, write
    // disjoint entries), so they grow in parallel.
    common::fork_join([&] { left_node = grow_node(g, e.lw, std::move(e.left), e.keep); },
                      [&] { right_node = grow_node(g, e.rw, std::move(e.right), e.keep); });
  }
  Node node = branch_of(e);
  auto& branch = std::get<BranchNode>(node.variant());
  *branch.left = std::move(left_node);
  *branch.right = std::move(right_node);
  return node;
}

Node grow_root(const TrainingConfig& config, const DenseMatrix& matrix, std::span<const double> y,
               std::span<const double> w, const SplitContext& context, std::span<double> outputs,
               GrowthBuffers& buffers) {
  const std::size_t n = matrix.rows();
  // Callers check tree_rows_supported() first; never index with a truncated row.
  if (n > kMaxTreeRows) throw std::length_error("the tree builder addresses at most 2^32 - 1 rows");
  // Scratch and spill are written before they are read: left uninitialised,
  // and kept from tree to tree, so later trees neither zero nor fault in
  // fresh pages.
  if (buffers.size != n) {
    buffers.rows.reset(new RowIndex[n]);
    buffers.scratch.reset(new RowIndex[n]);
    buffers.spill.reset(new RowIndex[n]);
    buffers.size = n;
  }
  RowIndex* rows = buffers.rows.get();
  common::parallel_blocks(n, 65536, [&](std::size_t, std::size_t b, std::size_t e) {
    std::iota(rows + b, rows + e, static_cast<RowIndex>(b));
  });
  std::vector<std::uint8_t> side(context.sorted_orders.empty() ? 0 : n);
  std::vector<double> weight_target;
  if (!context.sorted_orders.empty()) {
    weight_target.resize(2 * n);
    for (std::size_t r = 0; r < n; ++r) {
      weight_target[2 * r] = w[r];
      weight_target[2 * r + 1] = y[r];
    }
  }
  std::vector<TargetTerm> target_terms;
  if (!context.sorted_orders.empty() && (config.loss.index() == 1 || config.loss.index() == 4)) {
    target_terms.resize(n);
  }
  // Unweighted fits pass weights of 1.0: found once per tree, so histogram
  // sums skip one row-by-row stream (the same sums either way).
  bool unit = false;
  if (context.has_bin_matrix()) {
    const auto blocks = common::map_blocks<std::uint8_t>(n, 65536, [&](std::size_t, std::size_t b, std::size_t e) {
      return static_cast<std::uint8_t>(std::all_of(w.begin() + static_cast<std::ptrdiff_t>(b),
                                                   w.begin() + static_cast<std::ptrdiff_t>(e),
                                                   [](double v) { return v == 1.0; }));
    });
    unit = std::all_of(blocks.begin(), blocks.end(), [](std::uint8_t b) { return b != 0; });
  }
  const Growth g{config, matrix, y, context, outputs, side, w, weight_target.empty() ? nullptr : weight_target.data(),
                 target_terms, unit};
  NodeState root{NodeRows{rows, buffers.scratch.get(), n, buffers.spill.get()}, 0, -INFINITY, INFINITY, std::nullopt, std::nullopt, {}, {}};
  root.all_rows = true;
  return grow_node(g, w, std::move(root), nullptr);
}

}  // namespace

Tree grow_tree(const TrainingConfig& config, const DenseMatrix& matrix, std::span<const double> y,
               std::span<const double> w, const SplitContext& context) {
  GrowthBuffers buffers;
  return Tree{grow_root(config, matrix, y, w, context, {}, buffers)};
}

std::pair<Tree, std::vector<double>> grow_tree_with_outputs(const TrainingConfig& config, const DenseMatrix& matrix,
                                                            std::span<const double> y, std::span<const double> w,
                                                            const SplitContext& context) {
  std::vector<double> outputs(matrix.rows(), 0.0);
  GrowthBuffers buffers;
  Tree tree{grow_root(config, matrix, y, w, context, outputs, buffers)};
  return {std::move(tree), std::move(outputs)};
}

Tree grow_tree(const TrainingConfig& config, const DenseMatrix& matrix, std::span<const double> y,
               std::span<const double> w, const SplitContext& context, GrowthBuffers& buffers) {
  return Tree{grow_root(config, matrix, y, w, context, {}, buffers)};
}

Tree grow_tree_into(const TrainingConfig& config, const DenseMatrix& matrix, std::span<const double> y,
                    std::span<const double> w, const SplitContext& context, std::span<double> outputs,
                    GrowthBuffers& buffers) {
  // Rows no leaf writes (none today) read 0, as in a fresh output vector.
  common::parallel_blocks(outputs.size(), 65536, [&](std::size_t, std::size_t b, std::size_t e) {
    std::fill(outputs.begin() + static_cast<std::ptrdiff_t>(b), outputs.begin() + static_cast<std::ptrdiff_t>(e), 0.0);
  });
  return Tree{grow_root(config, matrix, y, w, context, outputs, buffers)};
}

}  // namespace ostrel::boosting
