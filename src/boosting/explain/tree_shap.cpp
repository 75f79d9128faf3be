/*
 * Computes exact path-dependent TreeSHAP contributions for regressor models and exports their
 * trees as flat arrays. predict_feature_contributions checks the input's shape and finiteness. It
 * takes the base value from contribution_base_value, which is the init prediction plus each tree's
 * cover-weighted expected leaf value times the learning rate. It then walks every tree for each
 * row with tree_contributions, which grows a path with extend_path, drops repeated features with
 * unwind_path and credits leaves through unwound_sum. Only identity transforms, hard axis splits
 * and constant leaves are accepted, and tree_shap_ensemble lays each tree out in pre-order through
 * export_nodes.
 */
#include "boosting/explain/tree_shap.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "common/pool.hpp"
#include "common/size_math.hpp"

namespace ostrel::boosting {

namespace {

constexpr const char* kCoverMessage = "feature contributions require finite non-negative node cover";
constexpr const char* kLinearMessage =
    "feature contributions support constant leaves only; linear leaves need background-based SHAP";
constexpr const char* kSplitMessage =
    "feature contributions support hard axis-aligned splits only; structured, periodic, sparse, and fuzzy routing "
    "need background-based SHAP";

bool valid_cover(double c) { return std::isfinite(c) && !(c < 0.0); }

using Path = std::vector<PathEntry>;

// Writes entry d (feature pi, fractions pz and po), then rescales weights 0..d-1 from the top
// down. Each old weight w at i keeps (d-i)/(d+1) of w*pz and hands (i+1)/(d+1) of w*po to i+1.
// Example: d=1, weight 1 at 0, pz=0.5, po=1 gives entry 1 the weight 0.5 and entry 0 the weight
// 0.25. The path must already hold d+1 slots.
void extend_path(Path& path, std::size_t d, double pz, double po, std::int64_t pi) {
  path[d] = PathEntry{pi, pz, po, d == 0 ? 1.0 : 0.0};
  const double denom = static_cast<double>(d + 1);
  for (std::size_t i = d; i-- > 0;) {
    const double wi = path[i].path_weight;
    path[i + 1].path_weight += static_cast<double>(i + 1) * (po * wi) / denom;
    path[i].path_weight = static_cast<double>(d - i) * (wi * pz) / denom;
  }
}

// Returns, times d+1, the weight sum the path would have without entry i, by running unwind_path's
// recurrence without writing to the path; the zero one-fraction branch divides by z.
double unwound_sum(const Path& path, std::size_t i, std::size_t d) {
  const double z = path[i].zero_fraction;
  const double o = path[i].one_fraction;
  double total = 0.0;
  if (o != 0.0) {
    double n = path[d].path_weight;
    for (std::size_t k = d; k-- > 0;) {
      const double q = n / (static_cast<double>(k + 1) * o);
      total += q;
      n = path[k].path_weight - q * z * static_cast<double>(d - k);
    }
  } else {
    for (std::size_t k = d; k-- > 0;) total += path[k].path_weight / (z * static_cast<double>(d - k));
  }
  return total * static_cast<double>(d + 1);
}

// Inverts extend_path's recurrence in place over weights 0..d-1, then shifts features and
// fractions above i down one slot; slot d keeps stale data, so the caller must lower its depth.
void unwind_path(Path& path, std::size_t i, std::size_t d) {
  const double z = path[i].zero_fraction;
  const double o = path[i].one_fraction;
  const double dp1 = static_cast<double>(d + 1);
  if (o != 0.0) {
    double n = path[d].path_weight;
    for (std::size_t k = d; k-- > 0;) {
      const double t = path[k].path_weight;
      path[k].path_weight = n * dp1 / (static_cast<double>(k + 1) * o);
      n = t - path[k].path_weight * z * static_cast<double>(d - k) / dp1;
    }
  } else {
    for (std::size_t k = d; k-- > 0;) {
      path[k].path_weight = path[k].path_weight * dp1 / (z * static_cast<double>(d - k));
    }
  }
  for (std::size_t k = i; k < d; ++k) {
    path[k].feature = path[k + 1].feature;
    path[k].zero_fraction = path[k + 1].zero_fraction;
    path[k].one_fraction = path[k + 1].one_fraction;
  }
}

// Path-dependent contributions of one tree, depth first with an explicit
// stack (grown trees can be as deep as they have rows); the hot child's
// subtree is done before the cold one, as a recursion would.
CoreResult<void> tree_contributions(const Node& root, std::span<const double> x, std::vector<double>& b) {
  // Each frame owns its path because the cold sibling still needs the path as it stood at the
  // branch; pz, po and pi are the entry added on arrival.
  struct Frame {
    const Node* node;
    std::size_t d;
    Path path;
    double pz, po;
    std::int64_t pi;
  };
  std::vector<Frame> stack;
  // The root adds a placeholder entry with feature -1 and weight 1 at depth 0; leaves credit only
  // depths from 1 up, so it is never credited.
  stack.push_back(Frame{&root, 0, Path{PathEntry{0, 0.0, 0.0, 0.0}}, 1.0, 1.0, -1});
  while (!stack.empty()) {
    Frame fr = std::move(stack.back());
    stack.pop_back();
    const Node& node = *fr.node;
    std::size_t d = fr.d;
    Path& path = fr.path;
    // A path copied from the parent can be shorter than the new depth, so it grows before
    // extend_path writes slot d.
    if (path.size() < d + 1) path.resize(d + 1, PathEntry{0, 0.0, 0.0, 0.0});
    extend_path(path, d, fr.pz, fr.po, fr.pi);

    if (const auto* leaf = std::get_if<LeafNode>(&node.variant())) {
      // Each real entry gets its unwound weight times (one minus zero fraction) times the leaf
      // value; the width check at each split keeps the feature index inside b.
      for (std::size_t i = 1; i <= d; ++i) {
        const double w = unwound_sum(path, i, d);
        const auto& e = path[i];
        if (e.feature < 0) return invalid_input("feature contributions encountered an invalid path feature");
        b[static_cast<std::size_t>(e.feature)] += w * (e.one_fraction - e.zero_fraction) * leaf->value;
      }
      continue;
    }
    if (std::holds_alternative<LinearLeafNode>(node.variant())) return invalid_input(kLinearMessage);
    const auto& branch = std::get<BranchNode>(node.variant());
    const auto* axis = std::get_if<AxisSplit>(&branch.split.variant());
    if (axis == nullptr) return invalid_input(kSplitMessage);
    if (axis->feature >= x.size()) {
      return invalid_input(fmt::format("tree split feature {} exceeds the prediction width", axis->feature));
    }
    const double xf = x[axis->feature];
    // NaN follows the split's missing direction; other values at or below the threshold go left.
    const bool left_hot = std::isnan(xf) ? axis->missing_goes_left : xf <= axis->threshold;
    const Node& hot = left_hot ? *branch.left : *branch.right;
    const Node& cold = left_hot ? *branch.right : *branch.left;
    const double hot_cover = node_cover(hot);
    const double cold_cover = node_cover(cold);
    if (!valid_cover(hot_cover) || !valid_cover(cold_cover)) return invalid_input(kCoverMessage);

    // A feature already on the path is removed first, so each feature appears once: its old zero
    // fraction scales both new zero fractions and its old one fraction becomes the hot child's.
    double iz = 1.0, io = 1.0;
    const auto f = static_cast<std::int64_t>(axis->feature);
    for (std::size_t k = 0; k <= d; ++k) {
      if (path[k].feature == f) {
        iz = path[k].zero_fraction;
        io = path[k].one_fraction;
        unwind_path(path, k, d);
        --d;
        break;
      }
    }
    // A zero node cover can only pass validation with a vanishing child sum;
    // fall back to that sum so the fractions stay finite.
    double cover = branch.sample_weight_sum;
    if (!(cover > 0.0)) cover = hot_cover + cold_cover;
    // Example: cover 10, hot cover 7, cold cover 3, and a feature new to the path give the hot
    // child fractions 0.7 and 1, and the cold child 0.3 and 0.
    const double hot_zero = (hot_cover / cover) * iz;
    const double cold_zero = (cold_cover / cover) * iz;
    // A child reached with both fractions zero (a zero-cover child) has all
    // path weights zero: it contributes nothing, and descending into it would
    // divide by its zero fraction.
    const bool visit_hot = hot_zero != 0.0 || io != 0.0;
    if (cold_zero != 0.0) {
      // Cold is pushed first so that hot is popped first; cold gets a copy only when hot still
      // needs the path, which is moved otherwise.
      stack.push_back(Frame{&cold, d + 1, visit_hot ? path : std::move(path), cold_zero, 0.0, f});
    }
    if (visit_hot) stack.push_back(Frame{&hot, d + 1, std::move(path), hot_zero, io, f});
  }
  return {};
}

}  // namespace

// Returns the cover-weighted mean of the leaf values. Each branch is visited twice: first to
// validate it and queue its children, then with children_done to pop the right and left values and
// combine them. Example: left cover 3 with value 2 and right cover 1 with value 6 give (1*6+3*2)/4
// = 3.
CoreResult<double> expected_tree_value(const Node& root) {
  // Post-order with an explicit stack: a branch's checks come before its
  // subtrees (left, then right), its value after them.
  struct Item {
    const Node* node;
    bool children_done;
  };
  std::vector<Item> stack{{&root, false}};
  std::vector<double> values;
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    const Node& node = *it.node;
    if (const auto* leaf = std::get_if<LeafNode>(&node.variant())) {
      if (!valid_cover(leaf->sample_weight_sum)) return invalid_input(kCoverMessage);
      if (!std::isfinite(leaf->value)) {
        return invalid_input("feature contributions require finite constant leaf values");
      }
      values.push_back(leaf->value);
      continue;
    }
    if (std::holds_alternative<LinearLeafNode>(node.variant())) return invalid_input(kLinearMessage);
    const auto& branch = std::get<BranchNode>(node.variant());
    const double cl = node_cover(*branch.left);
    const double cr = node_cover(*branch.right);
    const double s = cl + cr;
    if (it.children_done) {
      const double er = values.back();
      values.pop_back();
      const double el = values.back();
      values.pop_back();
      values.push_back((cr * er + cl * el) / s);
      continue;
    }
    if (!std::holds_alternative<AxisSplit>(branch.split.variant())) return invalid_input(kSplitMessage);
    const double c = branch.sample_weight_sum;
    if (!valid_cover(c) || !valid_cover(cl) || !valid_cover(cr)) return invalid_input(kCoverMessage);
    if (!(s > 0.0)) return invalid_input("feature contributions require positive child node cover");
    // The tolerance is relative: a parent cover of 100 and children summing to 100.00000005 differ
    // by 5e-8, within 1e-7, and pass.
    if (std::fabs(s - c) > 1e-9 * std::max({std::fabs(c), s, 1.0})) {
      return invalid_input("feature contributions require child node covers to sum to the parent cover");
    }
    stack.push_back(Item{&node, true});
    stack.push_back(Item{branch.right.get(), false});
    stack.push_back(Item{branch.left.get(), false});
  }
  return values.back();
}

// Stops at the first tree whose expected value is refused, before any summing.
CoreResult<double> contribution_base_value(const Model& model) {
  if (model.prediction_transform != PredictionTransform::Identity) {
    return invalid_input(
        "feature contributions require an identity prediction transform; transformed-output models need "
        "background-based SHAP");
  }
  std::vector<double> expected;
  expected.reserve(model.trees.size());
  for (const auto& tree : model.trees) {
    OSTREL_TRY(const double e, expected_tree_value(tree.root));
    expected.push_back(e);
  }
  double sum = 0.0;
  for (double e : expected) sum += model.learning_rate * e;
  return model.init_prediction + sum;
}

CoreResult<std::vector<std::vector<double>>> predict_feature_contributions(const Model& model, std::uint64_t rows,
                                                                              std::uint64_t cols,
                                                                              std::span<const double> values) {
  // An overflowing rows*cols gives no product and is refused like any other mismatch.
  if (const auto total = common::checked_mul(rows, cols); !total || *total != values.size()) {
    return invalid_input(fmt::format("matrix shape {}x{} does not match {} values", rows, cols, values.size()));
  }
  if (cols != model.feature_count) {
    return invalid_input(fmt::format("X has {} features, but model expects {}", cols, model.feature_count));
  }
  // Keeps one flag per 65536-value block, indexed by b/65536, so block workers never write the
  // same slot; a worker stops at its first non-finite value.
  std::vector<char> bad_block((values.size() + 65535) / 65536, 0);
  common::for_blocks(values.size(), 65536, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (!std::isfinite(values[i])) {
        bad_block[b / 65536] = 1;
        return;
      }
    }
  });
  if (std::find(bad_block.begin(), bad_block.end(), 1) != bad_block.end()) {
    return invalid_input("dataset values must be finite");
  }
  OSTREL_TRY(const double base, contribution_base_value(model));

  const std::size_t width = static_cast<std::size_t>(cols);
  std::vector<std::vector<double>> out(static_cast<std::size_t>(rows));
  // Each row has its own error slot, so workers share no state; after the pass, the error of the
  // lowest failing row is returned, whatever order the rows ran in.
  std::vector<std::optional<CoreError>> errors(static_cast<std::size_t>(rows));
  common::for_each_index(
      static_cast<std::size_t>(rows),
      [&](std::size_t r) {
        const auto x = values.subspan(r * width, width);
        // Holds one contribution per feature and a last slot for the base value.
        std::vector<double> phi(width + 1, 0.0);
        std::vector<double> b(width);
        for (const auto& tree : model.trees) {
          // tree_contributions adds into b, so b is zeroed before each tree and its sums are then
          // scaled by the learning rate into phi.
          std::fill(b.begin(), b.end(), 0.0);
          auto res = tree_contributions(tree.root, x, b);
          if (!res) {
            errors[r] = std::move(res.error());
            return;
          }
          for (std::size_t j = 0; j < width; ++j) phi[j] = b[j] * model.learning_rate + phi[j];
        }
        phi[width] = base;
        out[r] = std::move(phi);
      },
      64);
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  return out;
}

namespace {
// Pre-order with an explicit stack; a branch learns its children's indices
// as they are placed.
CoreResult<void> export_nodes(const Node& root, double scale, TreeShapExport& ex) {
  struct Pending {
    const Node* node;
    std::int64_t parent;  // -1 for the root
    bool left;
    // Carries the parent's missing direction, so the child can tell whether it is the default
    // child.
    bool parent_missing_left;
  };
  std::vector<Pending> stack{{&root, -1, false, false}};
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    const Node& node = *p.node;
    // A node's index is the array length when it is reached, which gives pre-order numbering.
    const auto index = static_cast<std::int64_t>(ex.children_left.size());
    if (p.parent >= 0) {
      const auto up = static_cast<std::size_t>(p.parent);
      (p.left ? ex.children_left : ex.children_right)[up] = index;
      // The default child is the left one when missing values go left, and the right one
      // otherwise.
      if (p.left == p.parent_missing_left) ex.children_default[up] = index;
    }
    ex.children_left.push_back(-1);
    ex.children_right.push_back(-1);
    ex.children_default.push_back(-1);
    ex.features.push_back(-1);
    ex.thresholds.push_back(0.0);
    ex.values.push_back(0.0);
    ex.node_sample_weight.push_back(0.0);
    const auto at = static_cast<std::size_t>(index);
    if (const auto* leaf = std::get_if<LeafNode>(&node.variant())) {
      // Leaf values are multiplied by scale, so exported trees already carry the learning rate.
      ex.values[at] = scale * leaf->value;
      ex.node_sample_weight[at] = leaf->sample_weight_sum;
      continue;
    }
    const auto* branch = std::get_if<BranchNode>(&node.variant());
    const AxisSplit* axis = branch ? std::get_if<AxisSplit>(&branch->split.variant()) : nullptr;
    if (axis == nullptr) {
      return invalid_input("TreeSHAP feature export requires axis-aligned splits and constant leaves");
    }
    ex.features[at] = static_cast<std::int64_t>(axis->feature);
    ex.thresholds[at] = axis->threshold;
    ex.node_sample_weight[at] = branch->sample_weight_sum;
    // Right is pushed before left, so the left subtree is numbered first.
    stack.push_back(Pending{branch->right.get(), index, false, axis->missing_goes_left});
    stack.push_back(Pending{branch->left.get(), index, true, axis->missing_goes_left});
  }
  return {};
}
}  // namespace

CoreResult<TreeShapExport> tree_shap_export(const Tree& tree, double scale) {
  TreeShapExport ex;
  OSTREL_TRY_VOID(export_nodes(tree.root, scale, ex));
  return ex;
}

// Each tree is exported with the learning rate as its scale, and init_prediction becomes
// base_offset; a refusal from any tree aborts the whole ensemble.
CoreResult<TreeShapEnsemble> tree_shap_ensemble(const Model& model) {
  if (model.prediction_transform != PredictionTransform::Identity) {
    return invalid_input("TreeSHAP export requires an identity prediction transform");
  }
  TreeShapEnsemble ens;
  ens.base_offset = model.init_prediction;
  for (const auto& tree : model.trees) {
    OSTREL_TRY(auto ex, tree_shap_export(tree, model.learning_rate));
    ens.trees.push_back(std::move(ex));
  }
  return ens;
}

}  // namespace ostrel::boosting
