// The fitted boosting models as their artifacts hold them besides the
// regressor's `Model`: the classifier, the ranker, the quantile regressor
// set and the weights artifact that wraps a regressor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/artifacts/backend_selection.hpp"
#include "core/artifacts/training_config_metadata.hpp"
#include "core/model/model.hpp"

namespace ostrel::core {

// Member-wise equality of two regressor models (trees compared deeply).
bool same_model(const Model& a, const Model& b);

// Defined by the estimators with the models they fit when their header is
// in the tree (see training_config_metadata.hpp).
#if !__has_include("core/booster/models.hpp")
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
  std::vector<std::vector<Tree>> trees;  // one inner list per iteration; tree k adds to margin k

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
#endif

inline constexpr std::string_view kWeightsArtifactType = "ostrel.weights";
inline constexpr std::uint32_t kWeightsArtifactVersion = 1;
// The backend word of a weights artifact whose model stores no backend choice.
inline constexpr std::string_view kNativeBackendWord = "native";

struct WeightsArtifact {
  std::string artifact_type{kWeightsArtifactType};
  std::uint32_t weights_artifact_version = kWeightsArtifactVersion;
  std::uint32_t model_artifact_version = 1;
  std::string backend;
  Model model;
};

WeightsArtifact make_weights_artifact(const Model& model);

}  // namespace ostrel::core
