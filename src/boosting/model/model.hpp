// In-memory records of a fitted boosting regressor and the fast prediction
// forms built from it. Member names follow the model artifact's keys so its
// serialisation maps onto them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "boosting/config/training_config.hpp"
#include "boosting/data/feature_schema.hpp"
#include "boosting/tree/node.hpp"

namespace ostrel::boosting {

enum class PredictionTransform : std::uint8_t { Identity = 0, Expm1 = 1 };

struct ModelMetadata {
  std::string library_name;
  std::string library_version;
  std::optional<std::string> description;
  bool operator==(const ModelMetadata&) const = default;
};

struct TrainingMetric {
  std::uint64_t iteration = 0;
  std::string name;
  double value = 0.0;
  bool operator==(const TrainingMetric&) const = default;
};

// The configuration a model was fitted with: the compute-backend choice of
// the fit, then the eighteen training members (inherited, so every member
// keeps its record name).
struct TrainingConfigMetadata : TrainingConfig {
  std::optional<accelerator::BackendSelection> backend;
  bool operator==(const TrainingConfigMetadata&) const = default;
};

// The fitted regressor.
struct Model {
  std::uint32_t artifact_version = 1;
  std::optional<ModelMetadata> metadata;
  double init_prediction = 0.0;
  double learning_rate = 0.0;
  std::uint64_t feature_count = 0;
  std::optional<FeatureSchema> feature_schema;
  std::optional<std::string> target_name;
  std::optional<TrainingConfigMetadata> training_config;
  std::vector<TrainingMetric> training_history;
  PredictionTransform prediction_transform = PredictionTransform::Identity;
  std::vector<Tree> trees;
};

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

// Flattened trees of a model, packed for prediction: the nodes of all trees
// live in structure-of-arrays form, each tree's nodes contiguous.
class FlatTreeEnsemble {
 public:
  FlatTreeEnsemble() = default;
  FlatTreeEnsemble(std::vector<std::vector<FlatTreeNode>> trees, double init_prediction, double learning_rate,
                   PredictionTransform prediction_transform);

  const std::vector<std::vector<FlatTreeNode>>& trees() const { return trees_; }
  double init_prediction() const { return init_prediction_; }
  double learning_rate() const { return learning_rate_; }
  PredictionTransform prediction_transform() const { return prediction_transform_; }

  // Packed form read by the evaluation loops. A leaf points to itself through
  // both children and reads feature 0, so every row can take exactly
  // tree_depth steps through a tree without testing for leaves.
  std::size_t tree_count() const { return tree_begin_.empty() ? 0 : tree_begin_.size() - 1; }
  const std::vector<std::uint32_t>& tree_begin() const { return tree_begin_; }
  const std::vector<std::uint32_t>& tree_depth() const { return tree_depth_; }
  const std::vector<std::uint32_t>& node_feature() const { return feature_; }
  const std::vector<double>& node_threshold() const { return threshold_; }
  // child[2n] is the left child of node n, child[2n + 1] the right one.
  const std::vector<std::uint32_t>& node_child() const { return child_; }
  const std::vector<double>& node_value() const { return value_; }

 private:
  std::vector<std::vector<FlatTreeNode>> trees_;
  double init_prediction_ = 0.0;
  double learning_rate_ = 0.0;
  PredictionTransform prediction_transform_ = PredictionTransform::Identity;
  std::vector<std::uint32_t> tree_begin_;
  std::vector<std::uint32_t> tree_depth_;
  std::vector<std::uint32_t> feature_;
  std::vector<double> threshold_;
  std::vector<std::uint32_t> child_;
  std::vector<double> value_;
};

// A single-split tree reduced for prediction; both values already carry the
// learning rate.
struct TreeStump {
  std::uint64_t feature = 0;
  double threshold = 0.0;
  double left_value = 0.0;
  double right_value = 0.0;
  bool missing_goes_left = true;
  bool operator==(const TreeStump&) const = default;
};

}  // namespace ostrel::boosting
