/*
 * Compares regressor models member by member, wraps a regressor in a weights artifact, and
 * converts a booster TrainingConfig to and from the metadata record kept in a model. The metadata
 * record holds the backend choice first and then the hyper-parameters, and both conversions build
 * their target by positional brace initialization, so they depend on the member order of
 * TrainingConfig and TrainingConfigMetadata.
 */
#include "core/artifacts/models.hpp"

namespace ostrel::core {

namespace {
bool same_trees(const std::vector<Tree>& a, const std::vector<Tree>& b) { return a == b; }
}  // namespace

bool same_model(const Model& a, const Model& b) {
  // The && chain stops at the first differing member, so the deep tree comparison runs only when
  // all other members already match.
  return a.artifact_version == b.artifact_version && a.metadata == b.metadata &&
         a.init_prediction == b.init_prediction && a.learning_rate == b.learning_rate &&
         a.feature_count == b.feature_count && a.feature_schema == b.feature_schema &&
         a.target_name == b.target_name && a.training_history == b.training_history &&
         a.prediction_transform == b.prediction_transform && same_trees(a.trees, b.trees);
}

// Regressor equality is same_model plus the stored training configuration.
bool operator==(const RegressorModel& a, const RegressorModel& b) {
  return same_model(a, b) && a.training_config == b.training_config;
}

WeightsArtifact make_weights_artifact(const RegressorModel& model) {
  WeightsArtifact artifact;
  artifact.model_artifact_version = model.artifact_version;
  // The backend word is the selected backend of the recorded choice; a model with no training
  // config, or one whose config has no backend choice, gets the native word.
  if (model.training_config && model.training_config->backend) {
    artifact.backend = model.training_config->backend->selected;
  } else {
    artifact.backend = std::string(kNativeBackendWord);
  }
  artifact.model = model;
  return artifact;
}

TrainingConfigMetadata training_config_metadata(const TrainingConfig& c, std::optional<BackendSelection> backend) {
  // Positional initialization: adding, removing or reordering a field in either record must be
  // mirrored here, or values land in the wrong members without a compile error when the types
  // happen to match.
  return TrainingConfigMetadata{std::move(backend),
                                c.n_estimators,
                                c.learning_rate,
                                c.max_depth,
                                c.min_samples_leaf,
                                c.min_gain,
                                c.splitters,
                                c.leaf_predictor,
                                c.linear_leaf_features,
                                c.linear_lambda_l2,
                                c.constant_lambda_l2,
                                c.fuzzy,
                                c.fuzzy_bandwidth,
                                c.fuzzy_kernel,
                                c.loss,
                                c.monotonic_constraints,
                                c.interaction_constraints,
                                c.graph_split_regularization,
                                c.graph_leaf_smoothing};
}

TrainingConfig training_config_from_metadata(const TrainingConfigMetadata& m) {
  // The reverse of training_config_metadata, except that the backend choice is not carried over.
  return TrainingConfig{m.n_estimators,
                        m.learning_rate,
                        m.max_depth,
                        m.min_samples_leaf,
                        m.min_gain,
                        m.splitters,
                        m.leaf_predictor,
                        m.linear_leaf_features,
                        m.linear_lambda_l2,
                        m.constant_lambda_l2,
                        m.fuzzy,
                        m.fuzzy_bandwidth,
                        m.fuzzy_kernel,
                        m.loss,
                        m.monotonic_constraints,
                        m.interaction_constraints,
                        m.graph_split_regularization,
                        m.graph_leaf_smoothing};
}

}  // namespace ostrel::core
