/*
 * Fits and applies the event-outcome model. Fitting validates the backend, feature rows and
 * labels, then trains a tanh classifier from the column means and the mean label. The network goes
 * into a DeepEventArtifact, and each learned member must be finite. Prediction scores rows through
 * the tanh network, or through the affine feature weights when the artifact has no hidden layer.
 * Each logit becomes a plain and a temperature-scaled probability, and the _value functions wrap
 * both steps in JSON text.
 */
#include "neural/deep/event.hpp"

#include <cmath>

#include "accelerator/operations.hpp"
#include "common/json/json.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/deep/tanh_scoring.hpp"

namespace ostrel::neural {

namespace acc = accelerator;
namespace json = common::json;


NeuralResult<DeepEventArtifact> deep_event_outcome_fit(std::span<const std::vector<double>> rows,
                                                       std::span<const double> labels,
                                                       std::optional<std::string_view> backend) {
  OSTREL_TRY(auto selection, acc::select_backend_for_operations(backend, kDeepFitOperations));
  OSTREL_TRY_VOID(validate_feature_matrix(rows));
  if (labels.size() != rows.size() || labels.empty())
    return neural_invalid("labels must have the same nonzero row count as features");
  for (double y : labels)
    if (!(y >= 0.0 && y <= 1.0)) return neural_invalid("event labels must be finite values in [0, 1]");
  const std::size_t d = rows.front().size();
  auto means = feature_column_means(rows);
  double sum = 0.0;
  for (double y : labels) sum += y;
  // The mean label, e.g. 0.5 for labels [0, 1, 1, 0]; it seeds training and is stored as the
  // calibration positive_rate.
  const double base_rate = sum / static_cast<double>(labels.size());
  OSTREL_TRY(auto net, train_tanh_classifier(rows, labels, means, base_rate, selection));

  DeepEventArtifact a;
  a.model_class = "EventOutcomeModel";
  a.model_version = "1";
  a.feature_means = std::move(means);
  // Computed from net before its hidden and output vectors are moved into the artifact below.
  a.feature_weights = network_feature_weights(net, d);
  a.intercept = net.output_bias;
  a.hidden_weights = std::move(net.hidden_weights);
  a.hidden_biases = std::move(net.hidden_biases);
  a.output_weights = std::move(net.output_weights);
  // A temperature of 1 makes calibrated_probability equal probability for a freshly fitted
  // artifact.
  a.temperature = 1.0;
  a.calibration = {{"positive_rate", base_rate}};
  a.schema_hash = deep_schema_hash("event", d);
  a.backend = std::move(selection);
  // Checked after the artifact is assembled, so a non-finite training result fails the fit instead
  // of being returned.
  OSTREL_TRY_VOID(require_finite_member("feature_weights", std::span<const double>(a.feature_weights)));
  OSTREL_TRY_VOID(require_finite_member("intercept", a.intercept));
  OSTREL_TRY_VOID(require_finite_member("hidden_weights", std::span<const std::vector<double>>(a.hidden_weights)));
  OSTREL_TRY_VOID(require_finite_member("hidden_biases", std::span<const double>(a.hidden_biases)));
  OSTREL_TRY_VOID(require_finite_member("output_weights", std::span<const double>(a.output_weights)));
  return a;
}

NeuralResult<std::vector<DeepEventOutput>> deep_event_outcome_predict(const DeepEventArtifact& artifact,
                                                                      std::span<const std::vector<double>> rows) {
  OSTREL_TRY_VOID(validate_feature_matrix(rows));
  // Every row's score starts from the intercept, and the chosen scorer adds the contribution of
  // the mean-centred features.
  const std::vector<double> base(rows.size(), artifact.intercept);
  std::vector<double> scores;
  if (!artifact.hidden_weights.empty()) {
    OSTREL_TRY(scores, tanh_network_scores(artifact.backend, rows, artifact.feature_means, artifact.hidden_weights,
                                           artifact.hidden_biases, artifact.output_weights, base));
  } else {
    OSTREL_TRY(scores, affine_feature_scores(artifact.backend, rows, artifact.feature_means,
                                             artifact.feature_weights, base));
  }
  // Example: logit 2 gives probability 0.881 and, at temperature 2, calibrated probability 0.731;
  // a zero or negative temperature acts as 1e-6.
  const double temperature = std::max(artifact.temperature, 1e-6);
  std::vector<DeepEventOutput> out(scores.size());
  for (std::size_t r = 0; r < scores.size(); ++r) {
    const double s = scores[r];
    out[r] = {s, 1.0 / (1.0 + std::exp(-s)), 1.0 / (1.0 + std::exp(-s / temperature))};
  }
  return out;
}

NeuralResult<std::string> deep_event_outcome_fit_value(std::string_view features_json, std::span<const double> labels,
                                                       std::optional<std::string_view> backend) {
  // Only the feature rows are parsed from JSON; labels arrive already as a span.
  OSTREL_TRY(const auto rows, json::from_text<std::vector<std::vector<double>>>(features_json));
  OSTREL_TRY(const auto artifact, deep_event_outcome_fit(rows, labels, backend));
  return write_deep_artifact(artifact);
}

NeuralResult<std::string> deep_event_outcome_predict_value(std::string_view artifact_json,
                                                           std::string_view features_json) {
  OSTREL_TRY(const auto artifact, json::from_text<DeepEventArtifact>(artifact_json));
  OSTREL_TRY(const auto rows, json::from_text<std::vector<std::vector<double>>>(features_json));
  OSTREL_TRY(const auto out, deep_event_outcome_predict(artifact, rows));
  return json::to_text(out);
}

}  // namespace ostrel::neural
