// The training configurations stored in classifier and ranker models: the
// compute backend choice of the fit followed by the booster's
// hyper-parameters (the regressor's `TrainingConfigMetadata` is with `Model`).
//
// The estimators define these records beside the models they fit; where
// their header is in the tree it is the one definition, and the records
// below stand in for it otherwise (same members, same order).
#pragma once

#if __has_include("core/booster/models.hpp")
#include "core/booster/models.hpp"
#else
#include <cstdint>
#include <optional>
#include <vector>

#include "core/artifacts/backend_selection.hpp"
#include "core/config/training_config.hpp"
#include "core/graph_regularization/csr_graph.hpp"
#include "core/model/model.hpp"

namespace ostrel::core {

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

}  // namespace ostrel::core
#endif
