/*
 * Compares regressor models member by member and wraps one in a weights artifact that records
 * which compute backend trained it. When the model stores no such choice, the artifact takes the
 * native backend word.
 */
#include "boosting/artifacts/models.hpp"

namespace ostrel::boosting {

namespace {
bool same_trees(const std::vector<Tree>& a, const std::vector<Tree>& b) { return a == b; }
}  // namespace

bool same_model(const Model& a, const Model& b) {
  return a.artifact_version == b.artifact_version && a.metadata == b.metadata &&
         a.init_prediction == b.init_prediction && a.learning_rate == b.learning_rate &&
         a.feature_count == b.feature_count && a.feature_schema == b.feature_schema &&
         a.target_name == b.target_name && a.training_config == b.training_config &&
         a.training_history == b.training_history &&
         a.prediction_transform == b.prediction_transform && same_trees(a.trees, b.trees);
}

WeightsArtifact make_weights_artifact(const Model& model) {
  WeightsArtifact artifact;
  artifact.model_artifact_version = model.artifact_version;
  // Both the training config and its backend choice are optional. A model with neither gets
  // kNativeBackendWord instead of an empty backend string.
  if (model.training_config && model.training_config->backend) {
    artifact.backend = model.training_config->backend->selected;
  } else {
    artifact.backend = std::string(kNativeBackendWord);
  }
  artifact.model = model;
  return artifact;
}

}  // namespace ostrel::boosting
