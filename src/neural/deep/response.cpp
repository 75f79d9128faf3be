/*
 * Fits and applies the response curve model. The fit first validates the rows, then reduces the
 * candidate value's effect to one least-squares slope, whose sign an optional monotone mode can
 * force. It then trains the shared tanh network on the features, with that slope term as a fixed
 * per-row offset. The artifact folds the slope's centring into the intercept, so prediction takes
 * candidate_value * slope + intercept as each row's base and adds the network's score on centred
 * features. Binary responses also get a logistic probability. The _value functions wrap fit and
 * predict with JSON text in and out.
 */
#include "neural/deep/response.hpp"

#include <cmath>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "common/json/json.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/deep/tanh_scoring.hpp"

namespace ostrel::neural {

namespace acc = accelerator;
namespace json = common::json;

namespace {

// Copies each row's features into a plain matrix, the shape the shared mean and training helpers
// take; row order is kept, so targets and offsets line up by index.
std::vector<std::vector<double>> feature_rows(std::span<const DeepResponseRow> rows) {
  std::vector<std::vector<double>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.features);
  return out;
}
}  // namespace

// Width comes from the first row, and every later row must match it; for example, widths 3, 3, 2
// fail on the third row. Prediction passes false, so its rows may leave the response out.
NeuralResult<void> validate_response_rows(std::span<const DeepResponseRow> rows, bool require_response) {
  if (rows.empty()) return neural_invalid("response rows cannot be empty");
  const std::size_t width = rows.front().features.size();
  if (width == 0) return neural_invalid("response rows must contain at least one feature");
  for (const auto& row : rows) {
    bool ok = row.features.size() == width;
    for (double v : row.features) ok = ok && std::isfinite(v);
    if (!ok) return neural_invalid("all response feature rows must be finite and have the same width");
    if (!std::isfinite(row.candidate_value)) return neural_invalid("candidate values must be finite");
    if (require_response) {
      if (!row.response) return neural_invalid("fit rows must include response values");
      if (!std::isfinite(*row.response)) return neural_invalid("response values must be finite");
    }
  }
  return {};
}

NeuralResult<DeepResponseArtifact> deep_response_curve_fit(std::span<const DeepResponseRow> rows,
                                                           std::string_view response_type,
                                                           std::optional<std::string_view> monotone,
                                                           std::optional<std::string_view> backend) {
  OSTREL_TRY(auto selection, acc::select_backend_for_operations(backend, kDeepFitOperations));
  OSTREL_TRY_VOID(validate_response_rows(rows, true));
  const std::size_t d = rows.front().features.size();
  const double n = static_cast<double>(rows.size());
  const auto features = feature_rows(rows);
  auto means = feature_column_means(features);
  double response_sum = 0.0, candidate_sum = 0.0;
  for (const auto& r : rows) {
    response_sum += *r.response;
    candidate_sum += r.candidate_value;
  }
  const double r_mean = response_sum / n;
  const double c_mean = candidate_sum / n;
  // The slope is the least-squares slope of response on candidate value, s / q. For example,
  // candidates 1, 2, 3 with responses 2, 4, 6 give c_mean 2, r_mean 4, s 4 and q 2, so the slope
  // is about 2.
  double s = 0.0, q = 0.0;
  for (const auto& r : rows) {
    s += (*r.response - r_mean) * (r.candidate_value - c_mean);
    q += (r.candidate_value - c_mean) * (r.candidate_value - c_mean);
  }
  // When every candidate value is equal, q is 0 and the slope is 0, so the candidate adds nothing
  // unless a monotone mode is set.
  double slope = q > 0.0 ? s / (q + 1e-9) : 0.0;
  // A monotone mode keeps the magnitude and sets the sign, with at least 1e-9: a slope of -0.5
  // becomes 0.5 under "increasing", and 0 becomes 1e-9.
  if (monotone) {
    if (*monotone == "increasing")
      slope = std::max(std::abs(slope), 1e-9);
    else if (*monotone == "decreasing")
      slope = -std::max(std::abs(slope), 1e-9);
    else
      return neural_invalid(fmt::format("unknown monotone mode {}", *monotone));
  }

  // The candidate's effect is a fixed offset while the network learns the
  // features, so the stored network depends on the features only and
  // reproduces what was trained.
  std::vector<double> targets(rows.size()), offsets(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    targets[i] = *rows[i].response;
    // Offsets are centred on c_mean, so they sum to zero and the network's bias learns the
    // response level rather than the candidate level.
    offsets[i] = slope * (rows[i].candidate_value - c_mean);
  }
  const bool binary = response_type == "binary";
  TanhNetwork net;
  if (binary) {
    // Both paths start the output bias from r_mean; the classifier turns it into the logit of that
    // rate.
    OSTREL_TRY(net, train_tanh_classifier(features, targets, means, r_mean, selection, offsets));
  } else {
    OSTREL_TRY(net, train_tanh_regressor(features, targets, means, r_mean, selection, offsets));
  }

  DeepResponseArtifact a;
  a.model_class = "ResponseCurveModel";
  a.model_version = "1";
  a.response_type = std::string(response_type);
  if (monotone) a.monotone = std::string(*monotone);
  a.feature_means = std::move(means);
  // A linear summary of the network; prediction falls back to it when an artifact stores no hidden
  // weights.
  a.feature_weights = network_feature_weights(net, d);
  // The network trained on output_bias + slope * (c - c_mean), which equals intercept + slope * c,
  // so prediction can use raw candidate values.
  a.intercept = net.output_bias - c_mean * slope;
  a.candidate_slope = slope;
  a.hidden_weights = std::move(net.hidden_weights);
  a.hidden_biases = std::move(net.hidden_biases);
  a.output_weights = std::move(net.output_weights);
  if (binary) a.calibration = {{"positive_rate", std::clamp(r_mean, 0.0, 1.0)}};
  a.schema_hash = deep_schema_hash(response_type, d);
  a.backend = std::move(selection);
  // A diverged training run yields non-finite numbers; these checks fail the fit instead of
  // returning an artifact that could not be read back.
  OSTREL_TRY_VOID(require_finite_member("feature_weights", std::span<const double>(a.feature_weights)));
  OSTREL_TRY_VOID(require_finite_member("intercept", a.intercept));
  OSTREL_TRY_VOID(require_finite_member("candidate_slope", a.candidate_slope));
  OSTREL_TRY_VOID(require_finite_member("hidden_weights", std::span<const std::vector<double>>(a.hidden_weights)));
  OSTREL_TRY_VOID(require_finite_member("hidden_biases", std::span<const double>(a.hidden_biases)));
  OSTREL_TRY_VOID(require_finite_member("output_weights", std::span<const double>(a.output_weights)));
  return a;
}

NeuralResult<std::vector<DeepResponseOutputRow>> deep_response_curve_predict(const DeepResponseArtifact& artifact,
                                                                             std::span<const DeepResponseRow> rows) {
  OSTREL_TRY_VOID(validate_response_rows(rows, false));
  std::vector<double> base(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    base[i] = rows[i].candidate_value * artifact.candidate_slope + artifact.intercept;
  // The rows are read in place.
  const auto features = [&](std::size_t r) { return std::span<const double>(rows[r].features); };
  std::vector<double> scores;
  // Artifacts without hidden weights are scored as an affine function of the centred features,
  // using feature_weights.
  if (!artifact.hidden_weights.empty()) {
    OSTREL_TRY(scores, tanh_network_scores(artifact.backend, rows.size(), features, artifact.feature_means,
                                           artifact.hidden_weights, artifact.hidden_biases,
                                           artifact.output_weights, base));
  } else {
    OSTREL_TRY(scores, affine_feature_scores(artifact.backend, rows.size(), features, artifact.feature_means,
                                             artifact.feature_weights, base));
  }
  const bool binary = artifact.response_type == "binary";
  std::vector<DeepResponseOutputRow> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& o = out[i];
    o.group_id = rows[i].group_id;
    o.candidate_id = rows[i].candidate_id;
    o.candidate_value = rows[i].candidate_value;
    o.response_score = scores[i];
    if (binary) {
      // The same sigmoid value fills both probability fields; non-binary rows leave them at their
      // defaults.
      const double p = 1.0 / (1.0 + std::exp(-scores[i]));
      o.response_probability = p;
      o.calibrated_probability = p;
    }
  }
  return out;
}

NeuralResult<std::string> deep_response_curve_fit_value(std::string_view rows_json, std::string_view response_type,
                                                        std::optional<std::string_view> monotone,
                                                        std::optional<std::string_view> backend) {
  // Parse failures and fit errors return early through OSTREL_TRY, before any JSON is written.
  OSTREL_TRY(const auto rows, json::from_text<std::vector<DeepResponseRow>>(rows_json));
  OSTREL_TRY(const auto artifact, deep_response_curve_fit(rows, response_type, monotone, backend));
  return write_deep_artifact(artifact);
}

NeuralResult<std::string> deep_response_curve_predict_value(std::string_view artifact_json,
                                                            std::string_view rows_json) {
  // The artifact is parsed before the rows, so a bad artifact is reported even when the rows are
  // bad too.
  OSTREL_TRY(const auto artifact, json::from_text<DeepResponseArtifact>(artifact_json));
  OSTREL_TRY(const auto rows, json::from_text<std::vector<DeepResponseRow>>(rows_json));
  OSTREL_TRY(const auto out, deep_response_curve_predict(artifact, rows));
  return json::to_text(out);
}

}  // namespace ostrel::neural
