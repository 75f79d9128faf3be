// The one CPU prediction layout of axis-only trees with constant leaves, for
// every booster: the regressor (one output), the classifier (one margin per
// class: each tree adds to its own output) and the ranker. Built once from a
// model (at fit or load, by whoever keeps the model) and read by the walks
// below; each row adds its trees' terms in model order, so the results are
// bit for bit those of the node walk.
//
// Layout: the nodes of all trees live in structure-of-arrays form, each
// tree's nodes contiguous. A leaf points to itself through both children and
// reads feature 0, so every row takes exactly the tree's depth in steps,
// without testing for leaves. Rows of a 256-row block are walked tree by
// tree, so a tree's nodes stay in cache while every row of the block passes
// through it, and 16 rows are walked together to keep independent loads in
// flight (branch-free steps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boosting/data/dense_matrix.hpp"
#include "boosting/model/model.hpp"
#include "boosting/tree/node.hpp"

namespace ostrel::boosting {

// One node of a flattened axis-only tree (root first, pre-order).
struct FlatTreeNode {
  std::uint64_t feature = 0;
  double threshold = 0.0;
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  double value = 0.0;
  bool is_leaf = false;
  bool operator==(const FlatTreeNode&) const = default;
};

// Pre-order node list of an axis-only tree with constant leaves; absent otherwise.
std::optional<std::vector<FlatTreeNode>> flatten_tree(const Tree& tree);
// Every tree flattened, in order; absent when one cannot be or when the
// nodes together do not fit 32-bit indices.
std::optional<std::vector<std::vector<FlatTreeNode>>> flatten_trees(std::span<const Tree* const> trees);

class FlatTreeEnsemble {
 public:
  FlatTreeEnsemble() = default;
  // One output: every tree adds to it.
  FlatTreeEnsemble(std::vector<std::vector<FlatTreeNode>> trees, double init_prediction, double learning_rate,
                   PredictionTransform prediction_transform);
  // Several outputs: tree t adds to output tree_output[t] (< output_count).
  // The initial values and any transform belong to the caller.
  FlatTreeEnsemble(std::vector<std::vector<FlatTreeNode>> trees, std::vector<std::uint32_t> tree_output,
                   std::size_t output_count, double learning_rate);

  const std::vector<std::vector<FlatTreeNode>>& trees() const { return trees_; }
  double init_prediction() const { return init_prediction_; }
  double learning_rate() const { return learning_rate_; }
  PredictionTransform prediction_transform() const { return prediction_transform_; }
  std::size_t output_count() const { return output_count_; }
  const std::vector<std::uint32_t>& tree_output() const { return tree_output_; }

  // Packed form read by the walks.
  std::size_t tree_count() const { return tree_begin_.empty() ? 0 : tree_begin_.size() - 1; }
  const std::vector<std::uint32_t>& tree_begin() const { return tree_begin_; }
  const std::vector<std::uint32_t>& tree_depth() const { return tree_depth_; }
  const std::vector<std::uint32_t>& node_feature() const { return feature_; }
  const std::vector<double>& node_threshold() const { return threshold_; }
  // child[2n] is the left child of node n, child[2n + 1] the right one.
  const std::vector<std::uint32_t>& node_child() const { return child_; }
  const std::vector<double>& node_value() const { return value_; }

 private:
  void pack();

  std::vector<std::vector<FlatTreeNode>> trees_;
  double init_prediction_ = 0.0;
  double learning_rate_ = 0.0;
  PredictionTransform prediction_transform_ = PredictionTransform::Identity;
  std::size_t output_count_ = 1;
  std::vector<std::uint32_t> tree_output_;
  std::vector<std::uint32_t> tree_begin_;
  std::vector<std::uint32_t> tree_depth_;
  std::vector<std::uint32_t> feature_;
  std::vector<double> threshold_;
  std::vector<std::uint32_t> child_;
  std::vector<double> value_;
};

// The general walk: for rows [first, end) of a row-major array with `cols`
// values per row, adds learning_rate x leaf value of every tree, in tree
// order, to out[(r - first) * output_count + output of the tree]. The caller
// initialises `out` and applies any transform.
void add_flat_ensemble_rows(const FlatTreeEnsemble& ensemble, const double* values, std::size_t cols,
                            std::size_t first, std::size_t end, double* out);

// ---- one-output ensembles ----

inline constexpr std::size_t kFlatPredictChunkRows = 16384;

double predict_flat_ensemble_row(const FlatTreeEnsemble& ensemble, const DenseMatrix& matrix, std::size_t row);
// Adds learning_rate x leaf value of every tree to outputs[i] for the rows of
// chunk `chunk` (row 16384 x chunk + i). Outputs are initialised and
// transformed by the caller.
void add_flat_ensemble_chunk(const FlatTreeEnsemble& ensemble, const DenseMatrix& matrix, std::size_t chunk,
                             std::span<double> outputs);
// Every row: init_prediction + the scaled trees, then the transform; chunks in parallel.
std::vector<double> predict_flat_ensemble(const FlatTreeEnsemble& ensemble, const DenseMatrix& matrix);
// The same over plain row-major values (rows x cols); the caller has checked
// them against the model.
std::vector<double> predict_flat_ensemble_values(const FlatTreeEnsemble& ensemble, std::size_t rows, std::size_t cols,
                                                 std::span<const double> values);

}  // namespace ostrel::boosting
