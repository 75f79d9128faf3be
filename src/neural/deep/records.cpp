// Record declarations of the deep tabular models and their text entry points.
#include "neural/deep/records.hpp"

#include "common/json/json.hpp"

namespace ostrel::neural {

namespace json = common::json;

namespace {

// An artifact without "backend" reads as the automatic selection of the
// process that reads it.
json::FieldDesc auto_when_missing(json::FieldDesc backend) {
  backend.has_default = true;
  backend.set_default = [](void* dst, const json::FieldDesc&) {
    *static_cast<accelerator::BackendSelection*>(dst) = accelerator::auto_backend_selection();
  };
  return backend;
}

}  // namespace

const json::RecordDesc& json_record(const DeepEventArtifact*) {
  using R = DeepEventArtifact;
  static const auto d = json::record<R>("DeepEventArtifact",
                                        {
                                            json::field(&R::model_class, "model_class"),
                                            json::field(&R::model_version, "model_version"),
                                            json::field(&R::feature_means, "feature_means"),
                                            json::field(&R::feature_weights, "feature_weights"),
                                            json::field(&R::intercept, "intercept"),
                                            json::field(&R::hidden_weights, "hidden_weights").defaulted(),
                                            json::field(&R::hidden_biases, "hidden_biases").defaulted(),
                                            json::field(&R::output_weights, "output_weights").defaulted(),
                                            json::field(&R::temperature, "temperature"),
                                            json::field(&R::calibration, "calibration"),
                                            json::field(&R::schema_hash, "schema_hash"),
                                            auto_when_missing(json::field(&R::backend, "backend")),
                                        });
  return d;
}

const json::RecordDesc& json_record(const DeepResponseArtifact*) {
  using R = DeepResponseArtifact;
  static const auto d = json::record<R>("DeepResponseArtifact",
                                        {
                                            json::field(&R::model_class, "model_class"),
                                            json::field(&R::model_version, "model_version"),
                                            json::field(&R::response_type, "response_type"),
                                            json::field(&R::monotone, "monotone"),
                                            json::field(&R::feature_means, "feature_means"),
                                            json::field(&R::feature_weights, "feature_weights"),
                                            json::field(&R::intercept, "intercept"),
                                            json::field(&R::candidate_slope, "candidate_slope"),
                                            json::field(&R::hidden_weights, "hidden_weights").defaulted(),
                                            json::field(&R::hidden_biases, "hidden_biases").defaulted(),
                                            json::field(&R::output_weights, "output_weights").defaulted(),
                                            json::field(&R::calibration, "calibration"),
                                            json::field(&R::schema_hash, "schema_hash"),
                                            auto_when_missing(json::field(&R::backend, "backend")),
                                        });
  return d;
}

const json::RecordDesc& json_record(const DeepServiceResidualArtifact*) {
  using R = DeepServiceResidualArtifact;
  static const auto d = json::record<R>("DeepServiceResidualArtifact",
                                        {
                                            json::field(&R::model_class, "model_class"),
                                            json::field(&R::model_version, "model_version"),
                                            json::field(&R::feature_means, "feature_means"),
                                            json::field(&R::feature_weights, "feature_weights"),
                                            json::field(&R::intercept, "intercept"),
                                            json::field(&R::baseline_weight, "baseline_weight"),
                                            json::field(&R::hidden_weights, "hidden_weights").defaulted(),
                                            json::field(&R::hidden_biases, "hidden_biases").defaulted(),
                                            json::field(&R::output_weights, "output_weights").defaulted(),
                                            json::field(&R::residual_scale, "residual_scale"),
                                            json::field(&R::schema_hash, "schema_hash"),
                                            auto_when_missing(json::field(&R::backend, "backend")),
                                        });
  return d;
}

const json::RecordDesc& json_record(const DeepResponseRow*) {
  using R = DeepResponseRow;
  static const auto d = json::record<R>("DeepResponseRow", {
                                                               json::field(&R::features, "features"),
                                                               json::field(&R::candidate_value, "candidate_value"),
                                                               json::field(&R::response, "response"),
                                                               json::field(&R::group_id, "group_id"),
                                                               json::field(&R::candidate_id, "candidate_id"),
                                                           });
  return d;
}

const json::RecordDesc& json_record(const DeepServiceResidualRow*) {
  using R = DeepServiceResidualRow;
  static const auto d = json::record<R>("DeepServiceResidualRow", {
                                                                      json::field(&R::baseline_value, "baseline_value"),
                                                                      json::field(&R::actual_value, "actual_value"),
                                                                      json::field(&R::features, "features"),
                                                                  });
  return d;
}

const json::RecordDesc& json_record(const DeepEventOutput*) {
  using R = DeepEventOutput;
  static const auto d = json::record<R>("DeepEventOutput",
                                        {
                                            json::field(&R::logit, "logit"),
                                            json::field(&R::probability, "probability"),
                                            json::field(&R::calibrated_probability, "calibrated_probability"),
                                        });
  return d;
}

const json::RecordDesc& json_record(const DeepResponseOutputRow*) {
  using R = DeepResponseOutputRow;
  static const auto d = json::record<R>("DeepResponseOutputRow",
                                        {
                                            json::field(&R::group_id, "group_id"),
                                            json::field(&R::candidate_id, "candidate_id"),
                                            json::field(&R::candidate_value, "candidate_value"),
                                            json::field(&R::response_score, "response_score"),
                                            json::field(&R::response_probability, "response_probability"),
                                            json::field(&R::calibrated_probability, "calibrated_probability"),
                                        });
  return d;
}

const json::RecordDesc& json_record(const DeepResidualOutput*) {
  using R = DeepResidualOutput;
  static const auto d = json::record<R>("DeepResidualOutput", {
                                                                  json::field(&R::prediction, "prediction"),
                                                                  json::field(&R::residual_mean, "residual_mean"),
                                                                  json::field(&R::lower_quantile, "lower_quantile"),
                                                                  json::field(&R::upper_quantile, "upper_quantile"),
                                                              });
  return d;
}

const json::RecordDesc& json_record(const ConstrainedDecisionRow*) {
  using R = ConstrainedDecisionRow;
  static const auto d = json::record<R>("ConstrainedDecisionRow",
                                        {
                                            json::field(&R::decision_id, "decision_id"),
                                            json::field(&R::candidate_id, "candidate_id"),
                                            json::field(&R::candidate_value, "candidate_value"),
                                            json::field(&R::score, "score"),
                                            json::field(&R::reason_code, "reason_code"),
                                        });
  return d;
}

}  // namespace ostrel::neural

OSTREL_JSON_INSTANTIATE(ostrel::neural::DeepEventArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::DeepResponseArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::DeepServiceResidualArtifact);
OSTREL_JSON_INSTANTIATE(std::vector<ostrel::neural::DeepResponseRow>);
OSTREL_JSON_INSTANTIATE(std::vector<ostrel::neural::DeepServiceResidualRow>);
OSTREL_JSON_INSTANTIATE(std::vector<ostrel::neural::DeepEventOutput>);
OSTREL_JSON_INSTANTIATE(std::vector<ostrel::neural::DeepResponseOutputRow>);
OSTREL_JSON_INSTANTIATE(std::vector<ostrel::neural::DeepResidualOutput>);
OSTREL_JSON_INSTANTIATE(std::vector<ostrel::neural::ConstrainedDecisionRow>);
OSTREL_JSON_INSTANTIATE(std::vector<std::vector<double>>);
