// The fitted boosting models as their artifacts hold them: the regressor
// (the evaluated `Model` plus its stored training configuration), the
// classifier, the ranker, the quantile regressor set and the weights
// artifact that wraps a regressor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/artifacts/backend_selection.hpp"
#include "core/artifacts/training_config_metadata.hpp"
#include "core/model/model.hpp"

namespace ostrel::core {

// A regressor model with its stored training configuration. Everything that
// evaluates a regressor takes the `Model` base.
struct RegressorModel : Model {
  std::optional<TrainingConfigMetadata> training_config;
};

bool same_model(const Model& a, const Model& b);
bool operator==(const RegressorModel& a, const RegressorModel& b);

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
  std::vector<RegressorModel> models;
  std::optional<BackendSelection> backend;

  bool operator==(const QuantileRegressorSet&) const = default;
};

inline constexpr std::string_view kWeightsArtifactType = "ostrel.weights";
inline constexpr std::uint32_t kWeightsArtifactVersion = 1;
// The backend word of a weights artifact whose model stores no backend choice.
inline constexpr std::string_view kNativeBackendWord = "native";

struct WeightsArtifact {
  std::string artifact_type{kWeightsArtifactType};
  std::uint32_t weights_artifact_version = kWeightsArtifactVersion;
  std::uint32_t model_artifact_version = 1;
  std::string backend;
  RegressorModel model;

  bool operator==(const WeightsArtifact&) const = default;
};

WeightsArtifact make_weights_artifact(const RegressorModel& model);

}  // namespace ostrel::core
