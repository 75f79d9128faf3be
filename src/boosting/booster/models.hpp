// In-memory records the boosting estimators produce besides `Model` (whose
// stored configuration, `TrainingConfigMetadata`, lives with it): the
// classifier and ranker configurations and models and the quantile set (the
// artifact records use these definitions), and the helpers every fit shares
// (library stamp, sparse-list test, model structure check).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "boosting/config/training_config.hpp"
#include "boosting/data/feature_schema.hpp"
#include "boosting/error.hpp"
#include "boosting/model/model.hpp"
#include "boosting/tree/node.hpp"

namespace ostrel::boosting {

using accelerator::BackendSelection;

enum class ClassifierObjective : std::uint8_t { BinaryLogLoss = 0, MulticlassLogLoss = 1 };
enum class RankerObjective : std::uint8_t { PairwiseLogit = 0, LambdaRank = 1 };

struct ClassifierTrainingConfigMetadata {
  std::optional<BackendSelection> backend;
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.05;
  std::uint64_t max_depth = 4;
  std::uint64_t min_samples_leaf = 20;
  double min_gain = 1e-8;
  std::vector<SplitterKind> splitters{AutoSplitter{}};
  LeafPredictorKind leaf_predictor = LeafPredictorKind::Constant;
  std::vector<std::uint64_t> linear_leaf_features;
  double linear_lambda_l2 = 1.0;
  double constant_lambda_l2 = 0.0;
  bool fuzzy = false;
  double fuzzy_bandwidth = 0.0;
  FuzzyKernel fuzzy_kernel = FuzzyKernel::Linear;
  ClassifierObjective objective = ClassifierObjective::BinaryLogLoss;
  std::uint64_t class_count = 2;
  std::vector<double> class_weights;
  std::optional<GraphLeafSmoothing> graph_leaf_smoothing;
  bool operator==(const ClassifierTrainingConfigMetadata&) const = default;
};

struct RankerTrainingConfigMetadata {
  std::optional<BackendSelection> backend;
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.05;
  std::uint64_t max_depth = 4;
  std::uint64_t min_samples_leaf = 20;
  double min_gain = 1e-8;
  std::vector<SplitterKind> splitters{AutoSplitter{}};
  LeafPredictorKind leaf_predictor = LeafPredictorKind::Constant;
  std::vector<std::uint64_t> linear_leaf_features;
  double linear_lambda_l2 = 1.0;
  double constant_lambda_l2 = 0.0;
  bool fuzzy = false;
  double fuzzy_bandwidth = 0.0;
  FuzzyKernel fuzzy_kernel = FuzzyKernel::Linear;
  RankerObjective objective = RankerObjective::PairwiseLogit;
  std::optional<GraphLeafSmoothing> graph_leaf_smoothing;
  bool operator==(const RankerTrainingConfigMetadata&) const = default;
};

struct ClassifierModel {
  std::uint32_t artifact_version = 1;
  std::optional<ModelMetadata> metadata;
  ClassifierObjective objective = ClassifierObjective::BinaryLogLoss;
  std::vector<double> init_margins;
  double learning_rate = 0.0;
  std::uint64_t feature_count = 0;
  std::optional<FeatureSchema> feature_schema;
  std::vector<double> class_values;
  std::optional<ClassifierTrainingConfigMetadata> training_config;
  std::vector<TrainingMetric> training_history;
  std::vector<std::vector<Tree>> trees;  // per iteration, one tree per output
  bool operator==(const ClassifierModel&) const = default;
};

struct RankerModel {
  std::uint32_t artifact_version = 1;
  std::optional<ModelMetadata> metadata;
  RankerObjective objective = RankerObjective::PairwiseLogit;
  double init_score = 0.0;
  double learning_rate = 0.0;
  std::uint64_t feature_count = 0;
  std::optional<FeatureSchema> feature_schema;
  std::optional<RankerTrainingConfigMetadata> training_config;
  std::vector<TrainingMetric> training_history;
  std::vector<Tree> trees;
  bool operator==(const RankerModel&) const = default;
};

struct QuantileRegressorSet {
  std::vector<double> quantiles;
  std::vector<Model> models;
  std::optional<BackendSelection> backend;
};

// The stored backend of a model; none means the CPU.
inline std::optional<BackendSelection> stored_backend(const Model& model) {
  if (model.training_config && model.training_config->backend) return *model.training_config->backend;
  return std::nullopt;
}

// library_name "ostrel-core", library_version "0.3.11", no description.
ModelMetadata default_model_metadata();

// True when the subtree holds a list-valued sparse split (Fuzzy splits are
// looked through to their base).
bool node_requires_sparse_lists(const Node& node);
bool model_requires_sparse_sets(const Model& model);

// Refuses trees whose splits read a dense column at or beyond `dense_cols`
// or a sparse-set column at or beyond `sparse_cols` (a hand-edited or
// corrupt model), so evaluation never reads outside a row.
CoreResult<void> check_tree_features(const Tree& tree, std::uint64_t dense_cols, std::uint64_t sparse_cols);

}  // namespace ostrel::boosting
