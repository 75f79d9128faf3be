/*
 * Fits and applies a model of the residual between a row's actual value and its given baseline.
 * The fit keeps only rows that carry an actual value and trains a tanh network on their residuals,
 * passing in the column means and the residual mean. It stores the network together with the
 * residuals' spread. Prediction scores each row's features through that network, or linearly when
 * the artifact has no hidden layer. It then adds the weighted baseline and widens the result into
 * a symmetric band. The two text functions wrap this path with JSON reading and writing.
 */
#include "neural/deep/residual.hpp"

#include <cmath>

#include "accelerator/operations.hpp"
#include "common/json/json.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/deep/tanh_scoring.hpp"

namespace ostrel::neural {

namespace acc = accelerator;
namespace json = common::json;

NeuralResult<DeepServiceResidualArtifact> deep_service_residual_fit(std::span<const DeepServiceResidualRow> rows,
                                                                    std::optional<std::string_view> backend) {
  // The backend is chosen before the rows are checked, so an unusable backend name fails even when
  // the rows are empty.
  OSTREL_TRY(auto selection, acc::select_backend_for_operations(backend, kDeepFitOperations));
  if (rows.empty()) return neural_invalid("service residual rows cannot be empty");
  // The first row sets the width, and every row must match it, including rows that will be skipped
  // for having no actual value.
  const std::size_t d = rows.front().features.size();
  for (const auto& r : rows)
    if (r.features.size() != d) return neural_invalid("all service residual feature rows must have the same width");
  // A row without an actual value has no residual to learn: it would pull
  // the network, the mean and the spread towards 0.
  std::vector<std::vector<double>> features;
  std::vector<double> residuals;
  for (const auto& r : rows) {
    // The baseline is checked on every row, before the actual value is looked at, so a skipped row
    // can still fail the fit.
    if (!std::isfinite(r.baseline_value)) return neural_invalid("baseline values must be finite");
    if (!r.actual_value) continue;
    if (!std::isfinite(*r.actual_value)) return neural_invalid("actual values must be finite");
    features.push_back(r.features);
    // For example, an actual value of 12.5 over a baseline of 10 gives a residual of 2.5.
    residuals.push_back(*r.actual_value - r.baseline_value);
  }
  if (residuals.empty()) return neural_invalid("service residual fit needs at least one row with an actual value");
  // The means come only from the kept rows, the same rows the network is trained on.
  auto means = feature_column_means(features);
  const double n = static_cast<double>(residuals.size());
  double sum = 0.0;
  for (double e : residuals) sum += e;
  const double mean = sum / n;
  OSTREL_TRY(auto net, train_tanh_regressor(features, residuals, means, mean, selection));
  double squares = 0.0;
  for (double e : residuals) squares += (e - mean) * (e - mean);

  DeepServiceResidualArtifact a;
  a.model_class = "ServiceTimeResidualModel";
  a.model_version = "1";
  a.feature_means = std::move(means);
  a.feature_weights = network_feature_weights(net, d);
  a.intercept = net.output_bias;
  a.baseline_weight = 1.0;
  a.hidden_weights = std::move(net.hidden_weights);
  a.hidden_biases = std::move(net.hidden_biases);
  a.output_weights = std::move(net.output_weights);
  // This is the population spread: it divides by n, not n-1. Residuals 1 and 3 give a mean of 2,
  // squares of 2 and a scale of sqrt(2/2) = 1. A single kept row gives a scale of 0.
  a.residual_scale = std::sqrt(squares / n);
  a.schema_hash = deep_schema_hash("service_residual", d);
  a.backend = std::move(selection);
  // Each member is checked here because write_deep_artifact would refuse a non-finite number
  // anyway.
  OSTREL_TRY_VOID(require_finite_member("feature_weights", std::span<const double>(a.feature_weights)));
  OSTREL_TRY_VOID(require_finite_member("intercept", a.intercept));
  OSTREL_TRY_VOID(require_finite_member("hidden_weights", std::span<const std::vector<double>>(a.hidden_weights)));
  OSTREL_TRY_VOID(require_finite_member("hidden_biases", std::span<const double>(a.hidden_biases)));
  OSTREL_TRY_VOID(require_finite_member("output_weights", std::span<const double>(a.output_weights)));
  OSTREL_TRY_VOID(require_finite_member("residual_scale", a.residual_scale));
  return a;
}

NeuralResult<std::vector<DeepResidualOutput>> deep_service_residual_predict(
    const DeepServiceResidualArtifact& artifact, std::span<const DeepServiceResidualRow> rows) {
  // Empty rows return no output, and the artifact's shapes are never consulted.
  if (rows.empty()) return std::vector<DeepResidualOutput>{};
  // The rows are read in place.
  const auto features = [&](std::size_t r) { return std::span<const double>(rows[r].features); };
  const std::vector<double> base(rows.size(), artifact.intercept);
  std::vector<double> scores;
  // An artifact with no hidden weights is scored from feature_weights alone, each row starting
  // from the intercept.
  if (!artifact.hidden_weights.empty()) {
    OSTREL_TRY(scores, tanh_network_scores(artifact.backend, rows.size(), features, artifact.feature_means,
                                           artifact.hidden_weights, artifact.hidden_biases,
                                           artifact.output_weights, base));
  } else {
    OSTREL_TRY(scores, affine_feature_scores(artifact.backend, rows.size(), features, artifact.feature_means,
                                             artifact.feature_weights, base));
  }
  const double half_width = kResidualBandQuantile * artifact.residual_scale;
  std::vector<DeepResidualOutput> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // With baseline 10, baseline_weight 1 and score 2, the prediction is 12. The band is then 12
    // minus to 12 plus the half width, and residual_mean carries the score 2.
    const double prediction = rows[i].baseline_value * artifact.baseline_weight + scores[i];
    out[i] = {prediction, scores[i], prediction - half_width, prediction + half_width};
  }
  return out;
}

NeuralResult<std::string> deep_service_residual_fit_value(std::string_view rows_json,
                                                          std::optional<std::string_view> backend) {
  OSTREL_TRY(const auto rows, json::from_text<std::vector<DeepServiceResidualRow>>(rows_json));
  OSTREL_TRY(const auto artifact, deep_service_residual_fit(rows, backend));
  return write_deep_artifact(artifact);
}

NeuralResult<std::string> deep_service_residual_predict_value(std::string_view artifact_json,
                                                              std::string_view rows_json) {
  // The artifact is read before the rows, so a bad artifact is reported even when the rows text is
  // also bad.
  OSTREL_TRY(const auto artifact, json::from_text<DeepServiceResidualArtifact>(artifact_json));
  OSTREL_TRY(const auto rows, json::from_text<std::vector<DeepServiceResidualRow>>(rows_json));
  OSTREL_TRY(const auto out, deep_service_residual_predict(artifact, rows));
  return json::to_text(out);
}

}  // namespace ostrel::neural
