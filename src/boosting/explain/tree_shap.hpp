// Exact path-dependent TreeSHAP contributions of regressor models with hard
// axis splits and constant leaves, and the per-tree array export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "boosting/error.hpp"
#include "boosting/model/model.hpp"
#include "boosting/tree/node.hpp"

namespace ostrel::boosting {

struct PathEntry {
  std::int64_t feature = -1;
  double zero_fraction = 0.0;
  double one_fraction = 0.0;
  double path_weight = 0.0;
};

CoreResult<double> expected_tree_value(const Node& node);
CoreResult<double> contribution_base_value(const Model& model);
// One row of feature_count + 1 values per input row (contributions, then the base value).
CoreResult<std::vector<std::vector<double>>> predict_feature_contributions(const Model& model, std::uint64_t rows,
                                                                              std::uint64_t cols,
                                                                              std::span<const double> values);

// The array form of one tree, in pre-order.
struct TreeShapExport {
  std::vector<std::int64_t> children_left;
  std::vector<std::int64_t> children_right;
  std::vector<std::int64_t> children_default;
  std::vector<std::int64_t> features;
  std::vector<double> thresholds;
  std::vector<double> values;  // one value per node ([value] in the JSON form)
  std::vector<double> node_sample_weight;
};

CoreResult<TreeShapExport> tree_shap_export(const Tree& tree, double scale);

struct TreeShapEnsemble {
  std::vector<TreeShapExport> trees;
  double base_offset = 0.0;
  std::string tree_output = "raw_value";
};

// The JSON value form is built from this once the JSON engine is available.
CoreResult<TreeShapEnsemble> tree_shap_ensemble(const Model& model);

}  // namespace ostrel::boosting
