// The deep tabular models' records: their fitted artifacts, input rows and
// output rows, each declared once for the JSON engine (deep/records.cpp).
// Artifacts are read with members in any order, unknown members skipped;
// the network members may be absent (empty: linear scoring), and an absent
// "backend" reads as the automatic selection.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/fwd.hpp"

namespace ostrel::neural {

using Matrix = std::vector<std::vector<double>>;

struct DeepEventArtifact {
  std::string model_class;
  std::string model_version;
  std::vector<double> feature_means;
  std::vector<double> feature_weights;
  double intercept = 0.0;
  Matrix hidden_weights;
  std::vector<double> hidden_biases;
  std::vector<double> output_weights;
  double temperature = 1.0;
  std::map<std::string, double> calibration;
  std::string schema_hash;
  accelerator::BackendSelection backend;
  friend bool operator==(const DeepEventArtifact&, const DeepEventArtifact&) = default;
};

struct DeepResponseArtifact {
  std::string model_class;
  std::string model_version;
  std::string response_type;
  std::optional<std::string> monotone;
  std::vector<double> feature_means;
  std::vector<double> feature_weights;
  double intercept = 0.0;
  double candidate_slope = 0.0;
  Matrix hidden_weights;
  std::vector<double> hidden_biases;
  std::vector<double> output_weights;
  std::map<std::string, double> calibration;
  std::string schema_hash;
  accelerator::BackendSelection backend;
  friend bool operator==(const DeepResponseArtifact&, const DeepResponseArtifact&) = default;
};

struct DeepServiceResidualArtifact {
  std::string model_class;
  std::string model_version;
  std::vector<double> feature_means;
  std::vector<double> feature_weights;
  double intercept = 0.0;
  double baseline_weight = 1.0;
  Matrix hidden_weights;
  std::vector<double> hidden_biases;
  std::vector<double> output_weights;
  double residual_scale = 0.0;
  std::string schema_hash;
  accelerator::BackendSelection backend;
  friend bool operator==(const DeepServiceResidualArtifact&, const DeepServiceResidualArtifact&) = default;
};

struct DeepResponseRow {
  std::vector<double> features;
  double candidate_value = 0.0;
  std::optional<double> response;
  std::optional<std::string> group_id;
  std::optional<std::string> candidate_id;
};

struct DeepServiceResidualRow {
  double baseline_value = 0.0;
  std::optional<double> actual_value;
  std::vector<double> features;
};

struct DeepEventOutput {
  double logit = 0.0;
  double probability = 0.0;
  double calibrated_probability = 0.0;
};

struct DeepResponseOutputRow {
  std::optional<std::string> group_id;
  std::optional<std::string> candidate_id;
  double candidate_value = 0.0;
  double response_score = 0.0;
  std::optional<double> response_probability;
  std::optional<double> calibrated_probability;
};

struct DeepResidualOutput {
  double prediction = 0.0;
  double residual_mean = 0.0;
  double lower_quantile = 0.0;
  double upper_quantile = 0.0;
};

// One row per decision of the constrained selection.
struct ConstrainedDecisionRow {
  std::string decision_id;
  std::string candidate_id;
  double candidate_value = 0.0;
  double score = 0.0;
  std::string reason_code;
};

const common::json::RecordDesc& json_record(const DeepEventArtifact*);
const common::json::RecordDesc& json_record(const DeepResponseArtifact*);
const common::json::RecordDesc& json_record(const DeepServiceResidualArtifact*);
const common::json::RecordDesc& json_record(const DeepResponseRow*);
const common::json::RecordDesc& json_record(const DeepServiceResidualRow*);
const common::json::RecordDesc& json_record(const DeepEventOutput*);
const common::json::RecordDesc& json_record(const DeepResponseOutputRow*);
const common::json::RecordDesc& json_record(const DeepResidualOutput*);
const common::json::RecordDesc& json_record(const ConstrainedDecisionRow*);

}  // namespace ostrel::neural

OSTREL_JSON_EXTERN(ostrel::neural::DeepEventArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::DeepResponseArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::DeepServiceResidualArtifact);
OSTREL_JSON_EXTERN(std::vector<ostrel::neural::DeepResponseRow>);
OSTREL_JSON_EXTERN(std::vector<ostrel::neural::DeepServiceResidualRow>);
OSTREL_JSON_EXTERN(std::vector<ostrel::neural::DeepEventOutput>);
OSTREL_JSON_EXTERN(std::vector<ostrel::neural::DeepResponseOutputRow>);
OSTREL_JSON_EXTERN(std::vector<ostrel::neural::DeepResidualOutput>);
OSTREL_JSON_EXTERN(std::vector<ostrel::neural::ConstrainedDecisionRow>);
OSTREL_JSON_EXTERN(std::vector<std::vector<double>>);
