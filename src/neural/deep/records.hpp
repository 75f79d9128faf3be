// The deep tabular models' records: their fitted artifacts, input rows and
// output rows, each declared once for the JSON engine (deep/records.cpp).
// Artifacts are read with members in any order, unknown members skipped;
// the network members may be absent (empty: linear scoring), and an absent
// "backend" reads as the automatic selection. Readers check JSON kinds only:
// the shape rules of a loaded artifact belong to the model that scores it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/fwd.hpp"
#include "neural/error.hpp"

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

// Text maps are ordered by the bytes of their keys; a key repeated in one
// JSON object keeps the later value.
using FloatMap = std::map<std::string, double>;
using IndexMap = std::map<std::string, std::uint64_t>;

// The directional-pair model's architecture and loss when none is named.
std::string default_pair_architecture();  // "shrinkage_effects"
std::string default_pair_loss();          // "squared_error"

struct DeepDirectionalPairArtifact {
  std::string model_class;
  std::string model_version;
  std::string architecture = "shrinkage_effects";
  FloatMap pair_weights;  // keyed "{source}->{target}"
  FloatMap source_weights;
  FloatMap target_weights;
  std::vector<double> feature_means;
  std::vector<double> feature_weights;
  double intercept = 0.0;
  double global_mean = 0.0;
  std::string schema_hash;
  std::string loss;  // absent from a stored artifact: empty, not the fit's default
  std::uint64_t seed = 0;
  IndexMap source_id_map;
  IndexMap target_id_map;
  std::uint64_t pair_bucket_count = 0;
  std::uint64_t pair_global_bucket = 0;
  std::uint64_t embedding_dim = 0;
  Matrix source_embeddings;
  Matrix target_embeddings;
  Matrix pair_bucket_embeddings;
  Matrix dense_projection;
  Matrix hidden_weights;
  std::vector<double> hidden_biases;
  std::vector<double> output_weights;
  FloatMap train_metrics;
  accelerator::BackendSelection backend;
  friend bool operator==(const DeepDirectionalPairArtifact&, const DeepDirectionalPairArtifact&) = default;
};

struct DeepTemporalEntityArtifact {
  std::string model_class;
  std::string model_version;
  std::uint64_t lookback = 0;
  std::uint64_t horizon = 0;
  std::uint64_t entity_count = 0;
  std::uint64_t attention_heads = 0;
  Matrix attention_queries;
  Matrix attention_keys;
  std::vector<Matrix> decoder_weights;
  Matrix intercepts;
  std::vector<double> residual_scales;
  Matrix last_window;
  std::string schema_hash;
  accelerator::BackendSelection backend;
  friend bool operator==(const DeepTemporalEntityArtifact&, const DeepTemporalEntityArtifact&) = default;
};

// The training options of the directional-pair fit; every member has a
// default, so "{}" and "[]" read as default_directional_pair_options().
struct DirectionalPairFitOptions {
  std::string architecture = "shrinkage_effects";
  std::uint64_t embedding_dim = 4;
  std::uint64_t pair_bucket_count = 64;
  std::uint64_t hidden_dim = 12;
  std::uint64_t epochs = 700;
  double learning_rate = 0.018;
  double weight_decay = 0.0001;
  double gradient_clip = 1.0;
  std::uint64_t early_stopping_rounds = 80;
  std::uint64_t seed = 0;
  std::string loss = "squared_error";
  friend bool operator==(const DirectionalPairFitOptions&, const DirectionalPairFitOptions&) = default;
};

DirectionalPairFitOptions default_directional_pair_options();

struct DeepDirectionalPairRow {
  std::string source_id;
  std::string target_id;
  std::optional<std::int64_t> timestamp;  // a whole number; no unit
  std::vector<double> features;
  std::optional<double> target;
  friend bool operator==(const DeepDirectionalPairRow&, const DeepDirectionalPairRow&) = default;
};

struct DeepResponseRow {
  std::vector<double> features;
  double candidate_value = 0.0;
  std::optional<double> response;
  std::optional<std::string> group_id;
  std::optional<std::string> candidate_id;
  friend bool operator==(const DeepResponseRow&, const DeepResponseRow&) = default;
};

struct DeepServiceResidualRow {
  double baseline_value = 0.0;
  std::optional<double> actual_value;
  std::vector<double> features;
  friend bool operator==(const DeepServiceResidualRow&, const DeepServiceResidualRow&) = default;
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
const common::json::RecordDesc& json_record(const DeepDirectionalPairArtifact*);
const common::json::RecordDesc& json_record(const DeepTemporalEntityArtifact*);
const common::json::RecordDesc& json_record(const DirectionalPairFitOptions*);
const common::json::RecordDesc& json_record(const DeepDirectionalPairRow*);
const common::json::RecordDesc& json_record(const DeepResponseRow*);
const common::json::RecordDesc& json_record(const DeepServiceResidualRow*);
const common::json::RecordDesc& json_record(const DeepEventOutput*);
const common::json::RecordDesc& json_record(const DeepResponseOutputRow*);
const common::json::RecordDesc& json_record(const DeepResidualOutput*);
const common::json::RecordDesc& json_record(const ConstrainedDecisionRow*);

// Text entry points. Readers take exactly one JSON value with white space
// around it and give the JSON reader's error as the Json case. A rows text
// is an array of rows; the first row that fails ends the read and no rows
// are returned.
NeuralResult<DeepResponseArtifact> read_deep_response_artifact(std::string_view text);
NeuralResult<DeepEventArtifact> read_deep_event_artifact(std::string_view text);
NeuralResult<DeepDirectionalPairArtifact> read_deep_directional_pair_artifact(std::string_view text);
NeuralResult<DeepServiceResidualArtifact> read_deep_service_residual_artifact(std::string_view text);
NeuralResult<DeepTemporalEntityArtifact> read_deep_temporal_entity_artifact(std::string_view text);
NeuralResult<DirectionalPairFitOptions> read_directional_pair_options(std::string_view text);
NeuralResult<std::vector<DeepResponseRow>> read_response_rows(std::string_view text);
NeuralResult<std::vector<DeepDirectionalPairRow>> read_directional_pair_rows(std::string_view text);
NeuralResult<std::vector<DeepServiceResidualRow>> read_service_residual_rows(std::string_view text);

// Compact artifact texts. A member holding a NaN or an infinity would be
// written null and could not be read back, so it is refused:
// "deep artifact member {key} holds a non-finite number".
NeuralResult<std::string> write_deep_artifact(const DeepResponseArtifact& artifact);
NeuralResult<std::string> write_deep_artifact(const DeepEventArtifact& artifact);
NeuralResult<std::string> write_deep_artifact(const DeepDirectionalPairArtifact& artifact);
NeuralResult<std::string> write_deep_artifact(const DeepServiceResidualArtifact& artifact);
NeuralResult<std::string> write_deep_artifact(const DeepTemporalEntityArtifact& artifact);

// Compact output row texts, one array. They are results, never read back:
// a non-finite or absent value is written null.
std::string write_output_rows(const std::vector<DeepResponseOutputRow>& rows);
std::string write_output_rows(const std::vector<DeepEventOutput>& rows);
std::string write_output_rows(const std::vector<DeepResidualOutput>& rows);
std::string write_output_rows(const std::vector<ConstrainedDecisionRow>& rows);

}  // namespace ostrel::neural

OSTREL_JSON_EXTERN(ostrel::neural::DeepDirectionalPairArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::DeepTemporalEntityArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::DirectionalPairFitOptions);
OSTREL_JSON_EXTERN(std::vector<ostrel::neural::DeepDirectionalPairRow>);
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
