// In-memory records of a fitted boosting regressor and its single-split
// prediction form (flattened trees: flat_ensemble.hpp). Member names follow
// the model artifact's keys so its serialisation maps onto them directly.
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
