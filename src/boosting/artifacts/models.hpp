// The fitted boosting models as their artifacts hold them besides the
// regressor's `Model`: the classifier, the ranker, the quantile regressor
// set and the weights artifact that wraps a regressor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boosting/artifacts/backend_selection.hpp"
#include "boosting/booster/models.hpp"
#include "boosting/model/flat_ensemble.hpp"
#include "boosting/model/model.hpp"

namespace ostrel::boosting {

// Member-wise equality of two regressor models (trees compared deeply).
bool same_model(const Model& a, const Model& b);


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

}  // namespace ostrel::boosting
