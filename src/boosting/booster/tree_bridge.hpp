// The booster's one door to the tree builder: a grower that owns the split
// context of a fit, and leaf smoothing. Keeps the builder's types out of the
// estimators' headers.
#pragma once

#include <memory>
#include <span>

#include "accelerator/backend.hpp"
#include "boosting/config/training_config.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/error.hpp"
#include "boosting/tree/node.hpp"

namespace ostrel::boosting::booster_detail {

class TreeGrower {
 public:
  // Builds the split context of the fit from the matrix and the splitters.
  TreeGrower(const TrainingConfig& params, const DenseMatrix& x);
  ~TreeGrower();
  TreeGrower(const TreeGrower&) = delete;
  TreeGrower& operator=(const TreeGrower&) = delete;

  Tree grow(std::span<const double> targets, std::span<const double> weights);
  // Also writes, per training row, the value of the leaf the row reached.
  Tree grow_with_outputs(std::span<const double> targets, std::span<const double> weights,
                         std::span<double> row_values);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Growth indexes rows with 32 bits; larger matrices are refused up front.
CoreResult<void> check_tree_rows(const DenseMatrix& x);

CoreResult<void> smooth_leaves(Tree& tree, const DenseMatrix& x, const GraphLeafSmoothing& smoothing,
                               const accelerator::BackendSelection& selection);

}  // namespace ostrel::boosting::booster_detail
