/*
 * Connects the booster to the tree builder. A TreeGrower prepares the split context once, from the
 * matrix and the configured splitters, then reuses it and one set of growth buffers for every tree
 * it grows. check_tree_rows refuses row counts that growth cannot index, and smooth_leaves
 * forwards graph leaf smoothing, keeping only its error.
 */
#include "boosting/booster/tree_bridge.hpp"

#include <fmt/core.h>

#include "boosting/graph_regularization/graph.hpp"
#include "boosting/tree/builder/builder.hpp"

namespace ostrel::boosting::booster_detail {

struct TreeGrower::Impl {
  // The config and matrix are held by reference, so both must outlive the grower.
  const TrainingConfig& params;
  const DenseMatrix& x;
  SplitContext context;
  GrowthBuffers buffers;
};

TreeGrower::TreeGrower(const TrainingConfig& params, const DenseMatrix& x)
    : impl_(std::make_unique<Impl>(Impl{params, x, prepare_split_context(x, params.splitters), {}})) {}

TreeGrower::~TreeGrower() = default;

Tree TreeGrower::grow(std::span<const double> targets, std::span<const double> weights) {
  return grow_tree(impl_->params, impl_->x, targets, weights, impl_->context, impl_->buffers);
}

Tree TreeGrower::grow_with_outputs(std::span<const double> targets, std::span<const double> weights,
                                   std::span<double> row_values) {
  return grow_tree_into(impl_->params, impl_->x, targets, weights, impl_->context, row_values, impl_->buffers);
}

CoreResult<void> check_tree_rows(const DenseMatrix& x) {
  if (tree_rows_supported(x)) return {};
  return invalid_input(fmt::format("X has {} rows, but tree growth supports at most {}", x.rows(), kMaxTreeRows));
}

CoreResult<void> smooth_leaves(Tree& tree, const DenseMatrix& x, const GraphLeafSmoothing& smoothing,
                               const accelerator::BackendSelection& selection) {
  auto done = smooth_tree_leaf_values(tree.root, x, smoothing, selection);
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

}  // namespace ostrel::boosting::booster_detail
