/*
 * Turns node trees into pre-order node lists, packs those lists into the ensemble's
 * structure-of-arrays form and walks rows through it. flatten_tree and flatten_trees build the
 * lists, and give nothing when a node is neither a leaf nor a branch, or a branch's split is not
 * an axis split. The constructors check the outputs and then call pack, which fills the node
 * arrays, tree_begin_ and tree_depth_ that every walk reads. The walks add leaf values scaled by
 * the learning rate, tree by tree in model order, into outputs the caller has set up.
 * predict_flat_ensemble_values starts each row at init_prediction, splits the rows into blocks for
 * the worker pool and applies expm1 per block.
 */
#include "boosting/model/flat_ensemble.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/pool.hpp"

namespace ostrel::boosting {

// ---- Flattening --------------------------------------------------------------

namespace {
// Pre-order with an explicit stack (grown trees can be as deep as they have
// rows): a node's right child is placed once its left subtree is complete.
bool flatten_into(const Node& root, std::vector<FlatTreeNode>& out) {
  // A node still to be placed, with the slot in its parent's list entry that must receive its
  // index once that index is known.
  struct Pending {
    const Node* node;
    std::size_t parent;  // index of the parent in out, or npos for the root
    bool left;
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<Pending> stack{{&root, kNone, false}};
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    // A node's index is fixed when it is popped: it is the next list position, written back into
    // the parent's left or right field.
    const std::size_t self = out.size();
    if (p.parent != kNone) (p.left ? out[p.parent].left : out[p.parent].right) = self;
    // Leaves keep only their value; feature, threshold and child indices stay 0, and is_leaf marks
    // them.
    if (const auto* leaf = std::get_if<LeafNode>(&p.node->variant())) {
      out.push_back(FlatTreeNode{0, 0.0, 0, 0, leaf->value, true});
      continue;
    }
    const auto* branch = std::get_if<BranchNode>(&p.node->variant());
    // A node that is neither a leaf nor a branch, or a branch with a non-axis split, makes the
    // whole tree unflattenable.
    if (branch == nullptr) return false;
    const auto* axis = std::get_if<AxisSplit>(&branch->split.variant());
    if (axis == nullptr) return false;
    out.push_back(FlatTreeNode{axis->feature, axis->threshold, 0, 0, 0.0, false});
    // Right is pushed before left, so the left child is popped next and the list is in pre-order,
    // with each child after its parent; pack's depth pass relies on that. Example: a root with two
    // leaf children becomes [branch(left=1, right=2), leaf, leaf].
    stack.push_back(Pending{branch->right.get(), self, false});
    stack.push_back(Pending{branch->left.get(), self, true});
  }
  return true;
}
}  // namespace

std::optional<std::vector<FlatTreeNode>> flatten_tree(const Tree& tree) {
  std::vector<FlatTreeNode> out;
  if (!flatten_into(tree.root, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::vector<FlatTreeNode>>> flatten_trees(std::span<const Tree* const> trees) {
  std::vector<std::vector<FlatTreeNode>> out;
  out.reserve(trees.size());
  std::size_t total = 0;
  for (const Tree* t : trees) {
    auto flat = flatten_tree(*t);
    if (!flat) return std::nullopt;
    // Counted the way pack counts: an empty list still takes one padding node.
    total += std::max<std::size_t>(flat->size(), 1);
    // Node indices and features are 32-bit in the packed form.
    for (const auto& n : *flat)
      if (!n.is_leaf && n.feature > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // The packed node count must stay below the largest 32-bit value, because pack casts node
    // offsets and tree_begin_ entries to uint32_t.
    if (total >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    out.push_back(std::move(*flat));
  }
  return out;
}

// ---- Packing -----------------------------------------------------------------

FlatTreeEnsemble::FlatTreeEnsemble(std::vector<std::vector<FlatTreeNode>> trees, double init_prediction,
                                   double learning_rate, PredictionTransform prediction_transform)
    : trees_(std::move(trees)),
      init_prediction_(init_prediction),
      learning_rate_(learning_rate),
      prediction_transform_(prediction_transform),
      tree_output_(trees_.size(), 0) {
  // One-output form: tree_output_ is all zeros and output_count_ keeps its default of 1.
  pack();
}

FlatTreeEnsemble::FlatTreeEnsemble(std::vector<std::vector<FlatTreeNode>> trees,
                                   std::vector<std::uint32_t> tree_output, std::size_t output_count,
                                   double learning_rate)
    : trees_(std::move(trees)),
      learning_rate_(learning_rate),
      output_count_(output_count),
      tree_output_(std::move(tree_output)) {
  // An output outside the range would write past a row: such a tree is
  // dropped (it adds 0 to output 0).
  tree_output_.resize(trees_.size(), 0);
  // Trees keep their slots, so tree indices still line up with tree_output_.
  for (std::size_t t = 0; t < trees_.size(); ++t)
    if (tree_output_[t] >= output_count_) {
      trees_[t].clear();
      tree_output_[t] = 0;
    }
  // With no outputs, the loop above has already cleared every tree; the result is one output and
  // no trees, and init_prediction_ stays 0.
  if (output_count_ == 0) {
    trees_.clear();
    tree_output_.clear();
    output_count_ = 1;
  }
  pack();
}

// Runs once, from a constructor, on empty packed arrays; total is the node count including one
// padding node for each empty list.
void FlatTreeEnsemble::pack() {
  std::size_t total = 0;
  for (const auto& t : trees_) total += std::max<std::size_t>(t.size(), 1);
  tree_begin_.reserve(trees_.size() + 1);
  tree_depth_.reserve(trees_.size());
  feature_.reserve(total);
  threshold_.reserve(total);
  child_.reserve(2 * total);
  value_.reserve(total);
  // tree_begin_ holds tree_count + 1 offsets: tree t spans [tree_begin_[t], tree_begin_[t + 1]).
  tree_begin_.push_back(0);
  for (const auto& t : trees_) {
    const auto base = static_cast<std::uint32_t>(feature_.size());
    const auto count = static_cast<std::uint32_t>(t.size());
    // The padding node loops to itself and its tree gets depth 0, so a walk stops on it at once
    // and adds 0.
    if (t.empty()) {  // an empty list contributes nothing
      feature_.push_back(0);
      threshold_.push_back(0.0);
      child_.insert(child_.end(), {base, base});
      value_.push_back(0.0);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto& n = t[i];
      // Child indices in the list are local to the tree; adding base turns them into indices into
      // the packed arrays.
      const std::uint32_t self = base + i;
      // Children outside the tree (never made by flatten_tree) end the walk as a leaf.
      if (n.is_leaf || n.left >= count || n.right >= count) {
        feature_.push_back(0);
        threshold_.push_back(0.0);
        // Self-loop: once a walk reaches this node, every further step stays on it, which lets a
        // walk run a fixed number of steps.
        child_.insert(child_.end(), {self, self});
        value_.push_back(n.is_leaf ? n.value : 0.0);
      } else {
        feature_.push_back(static_cast<std::uint32_t>(n.feature));
        threshold_.push_back(n.threshold);
        child_.insert(child_.end(), {base + static_cast<std::uint32_t>(n.left), base + static_cast<std::uint32_t>(n.right)});
        value_.push_back(0.0);
      }
    }
    // Depth: the longest root-to-leaf path (children follow their parent in the list).
    std::vector<std::uint32_t> depth(std::max<std::size_t>(t.size(), 1), 0);
    std::uint32_t max_depth = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Pre-order puts each child after its parent, so this single forward pass has depth[i] final
      // before passing it on; only forward links are followed, and self-loops are skipped.
      // Example: the list [branch(1,4), branch(2,3), leaf, leaf, leaf] gives depths 0, 1, 2, 2, 1
      // and max_depth 2.
      const std::uint32_t l = child_[2 * (base + i)] - base, r = child_[2 * (base + i) + 1] - base;
      if (l != i && l > i) depth[l] = std::max(depth[l], depth[i] + 1);
      if (r != i && r > i) depth[r] = std::max(depth[r], depth[i] + 1);
      max_depth = std::max(max_depth, depth[i]);
    }
    // The walk length for this tree; a leaf-only or padded tree gets 0 steps.
    tree_depth_.push_back(max_depth);
    tree_begin_.push_back(static_cast<std::uint32_t>(feature_.size()));
  }
}

// ---- Walks -------------------------------------------------------------------

namespace {
// Rows per block; each block passes through all trees before the next block starts.
constexpr std::size_t kWalkRowBlock = 256;
constexpr std::size_t kLanes = 16;
}  // namespace

void add_flat_ensemble_rows(const FlatTreeEnsemble& ens, const double* values, std::size_t cols, std::size_t first,
                            std::size_t end, double* out) {
  const std::uint32_t* feature = ens.node_feature().data();
  const double* threshold = ens.node_threshold().data();
  const std::uint32_t* child = ens.node_child().data();
  const double* value = ens.node_value().data();
  const auto& begin = ens.tree_begin();
  const auto& depth = ens.tree_depth();
  const auto& output = ens.tree_output();
  const std::size_t width = ens.output_count();
  const double lr = ens.learning_rate();
  for (std::size_t b = first; b < end; b += kWalkRowBlock) {
    const std::size_t e = std::min(end, b + kWalkRowBlock);
    // Trees run in model order inside each block, so each row receives its additions in tree order
    // whatever the block bounds are.
    for (std::size_t t = 0; t + 1 < begin.size(); ++t) {
      const std::uint32_t root = begin[t];
      const std::uint32_t steps = depth[t];
      // Each row has output_count slots; this tree writes the slot at its own output index.
      double* o = out + output[t];
      std::size_t r = b;
      for (; r + kLanes <= e; r += kLanes) {
        std::uint32_t n[kLanes];
        const double* x[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
          n[l] = root;
          x[l] = values + (r + l) * cols;
        }
        for (std::uint32_t d = 0; d < steps; ++d) {
          for (std::size_t l = 0; l < kLanes; ++l) {
            const std::uint32_t k = n[l];
            // Takes the left child (child 2k) when the value is at or below the threshold and the
            // right child otherwise; a NaN value fails the comparison and goes right. Example:
            // threshold 0.5 sends 0.5 left and 0.7 right.
            n[l] = child[2 * k + static_cast<std::uint32_t>(!(threshold[k] >= x[l][feature[k]]))];
          }
        }
        // out is indexed from first, so out[0] belongs to row first.
        for (std::size_t l = 0; l < kLanes; ++l) o[(r + l - first) * width] += lr * value[n[l]];
      }
      // The last rows of the block, fewer than 16, take the same walk one at a time.
      for (; r < e; ++r) {
        const double* xr = values + r * cols;
        std::uint32_t k = root;
        for (std::uint32_t d = 0; d < steps; ++d) k = child[2 * k + static_cast<std::uint32_t>(!(threshold[k] >= xr[feature[k]]))];
        o[(r - first) * width] += lr * value[k];
      }
    }
  }
}

// Single-row form for one-output ensembles: it ignores tree_output and output_count, starts from
// init_prediction and applies expm1 when that transform is set.
double predict_flat_ensemble_row(const FlatTreeEnsemble& ensemble, const DenseMatrix& matrix, std::size_t row) {
  const auto& feature = ensemble.node_feature();
  const auto& threshold = ensemble.node_threshold();
  const auto& child = ensemble.node_child();
  const auto& value = ensemble.node_value();
  const auto& depth = ensemble.tree_depth();
  const auto x = matrix.row(row);
  const double lr = ensemble.learning_rate();
  double sum = ensemble.init_prediction();
  const auto& begin = ensemble.tree_begin();
  for (std::size_t t = 0; t + 1 < begin.size(); ++t) {
    std::uint32_t n = begin[t];
    for (std::uint32_t d = 0; d < depth[t]; ++d) n = child[2 * n + (threshold[n] >= x[feature[n]] ? 0 : 1)];
    sum += lr * value[n];
  }
  return ensemble.prediction_transform() == PredictionTransform::Expm1 ? std::expm1(sum) : sum;
}

void add_flat_ensemble_chunk(const FlatTreeEnsemble& ensemble, const DenseMatrix& matrix, std::size_t chunk,
                             std::span<double> outputs) {
  // Chunk c covers rows [16384c, 16384c + 16384), clipped to the matrix and to the length of
  // outputs; a chunk past the last row changes nothing.
  const std::size_t first = chunk * kFlatPredictChunkRows;
  if (first >= matrix.rows()) return;
  const std::size_t end = std::min({matrix.rows(), first + kFlatPredictChunkRows, first + outputs.size()});
  // outputs.data() is passed as the base for row first, so outputs[i] receives row first + i.
  add_flat_ensemble_rows(ensemble, matrix.values().data(), matrix.cols(), first, end, outputs.data());
}

std::vector<double> predict_flat_ensemble(const FlatTreeEnsemble& ensemble, const DenseMatrix& matrix) {
  return predict_flat_ensemble_values(ensemble, matrix.rows(), matrix.cols(), matrix.values());
}

std::vector<double> predict_flat_ensemble_values(const FlatTreeEnsemble& ensemble, std::size_t rows, std::size_t cols,
                                                 std::span<const double> values) {
  // One slot per row, starting at init_prediction, as in the one-output form.
  std::vector<double> out(rows, ensemble.init_prediction());
  const bool expm1 = ensemble.prediction_transform() == PredictionTransform::Expm1;
  // About four blocks per worker (multiples of the 256-row walk block, at
  // most kFlatPredictChunkRows), so that every worker has rows to walk and a
  // slow one delays the end by a small block; a row's sum does not depend on
  // the blocks.
  const std::size_t workers = common::current_concurrency();
  std::size_t block = kFlatPredictChunkRows;
  if (workers > 1) {
    // Example: 8 workers and 100000 rows give per = ceil(100000 / 32) = 3125, rounded up to 3328
    // (13 × 256), which lies within [256, 16384]; with one worker the block stays 16384.
    const std::size_t per = (rows + 4 * workers - 1) / (4 * workers);
    block = std::clamp<std::size_t>((per + 255) / 256 * 256, 256, kFlatPredictChunkRows);
  }
  common::for_blocks(rows, block, [&](std::size_t b, std::size_t e) {
    // Offsetting out by b matches the walk's indexing from first = b.
    add_flat_ensemble_rows(ensemble, values.data(), cols, b, e, out.data() + b);
    // expm1 runs only after every tree has been added to the block's rows, since it applies to the
    // full sum.
    if (expm1) {
      for (std::size_t i = b; i < e; ++i) out[i] = std::expm1(out[i]);
    }
  });
  return out;
}

}  // namespace ostrel::boosting
