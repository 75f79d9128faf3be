// The event outcome model: a tanh network whose output is the logit of an
// event's probability, fitted on numeric rows and labels in [0, 1].
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/deep/records.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

// Checks in order: the backend for {dense, tanh_mlp_training}, the feature
// matrix, "labels must have the same nonzero row count as features", "event
// labels must be finite values in [0, 1]".
NeuralResult<DeepEventArtifact> deep_event_outcome_fit(std::span<const std::vector<double>> rows,
                                                       std::span<const double> labels,
                                                       std::optional<std::string_view> backend);

// One output per row: the logit, its probability and the probability of
// logit / max(temperature, 1e-6).
NeuralResult<std::vector<DeepEventOutput>> deep_event_outcome_predict(const DeepEventArtifact& artifact,
                                                                      std::span<const std::vector<double>> rows);

// Text in, compact text out; a text that is not the expected record is a
// Json error.
NeuralResult<std::string> deep_event_outcome_fit_value(std::string_view features_json, std::span<const double> labels,
                                                       std::optional<std::string_view> backend);
NeuralResult<std::string> deep_event_outcome_predict_value(std::string_view artifact_json,
                                                           std::string_view features_json);

}  // namespace ostrel::neural
