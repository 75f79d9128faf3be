// Record declarations of the deep tabular models and their text entry points.
#include "neural/deep/records.hpp"

#include <fmt/format.h>

#include "common/json/json.hpp"

namespace ostrel::neural {

namespace json = common::json;

namespace {

// An artifact without "backend" reads as the automatic selection of the
// process that reads it.
json::FieldDesc auto_when_missing(json::FieldDesc backend) {
  // has_default tells the reader to call set_default when the "backend" key is absent. backend
  // arrives by value, so only this copy is changed.
  backend.has_default = true;
  // The lambda ignores its descriptor and writes through dst, which must point at a
  // BackendSelection member. auto_backend_selection() runs each time a text is read, not when this
  // descriptor is built.
  backend.set_default = [](void* dst, const json::FieldDesc&) {
    *static_cast<accelerator::BackendSelection*>(dst) = accelerator::auto_backend_selection();
  };
  return backend;
}

// Whether a value tree made from a member holds a null, which is how a
// NaN or an infinity comes out of the writer.
bool holds_null(const json::Value& v) {
  // Recurses through array elements and object members; a number, string or boolean holds no null.
  switch (v.kind()) {
    case json::ValueKind::Null:
      return true;
    case json::ValueKind::Array:
      for (const auto& e : v.as_array())
        if (holds_null(e)) return true;
      return false;
    case json::ValueKind::Object:
      for (const auto& [k, e] : v.as_object())
        if (holds_null(e)) return true;
      return false;
    default:
      return false;
  }
}

// The compact text, unless a member holds a non-finite number. The text is
// written first: without a null in it nothing needs a closer look.
template <class T>
NeuralResult<std::string> write_checked(const T& x) {
  // In the common case this costs one write and one substring search.
  std::string text = json::to_text(x);
  // The search runs on raw text, so it also matches "null" inside a string such as schema_hash or
  // an id-map key. Such a text goes on to the member scan, finds no null value there and is
  // returned unchanged.
  if (text.find("null") == std::string::npos) return text;
  // The descriptor is found by overload on a null pointer of type T, the pattern every json_record
  // here follows.
  const json::RecordDesc& d = json_record(static_cast<const T*>(nullptr));
  for (const json::FieldDesc& f : d.fields) {
    // Each member is reached by adding its descriptor offset to the record's address.
    const void* p = reinterpret_cast<const char*>(&x) + f.offset;
    if (f.ops->is_none != nullptr && f.ops->is_none(p)) continue;  // "monotone": none is written null
    // Reports the first offending member in descriptor order; to_value rebuilds only that member's
    // tree.
    if (holds_null(f.ops->to_value(p)))
      return neural_invalid(fmt::format("deep artifact member {} holds a non-finite number", f.key));
  }
  return text;
}

// Reads through the JSON reader. A refused text comes back as that reader's error, and an accepted
// record is returned without a finiteness pass.
template <class T>
NeuralResult<T> read_checked(std::string_view text) {
  OSTREL_TRY(auto x, json::from_text<T>(text));
  return x;
}

}  // namespace

// Default strings and options for the directional pair model; the options are value-initialized,
// so each member takes its in-class default.
std::string default_pair_architecture() { return "shrinkage_effects"; }
std::string default_pair_loss() { return "squared_error"; }
DirectionalPairFitOptions default_directional_pair_options() { return {}; }

// Ten members carry no default marker. The others are marked defaulted(), and backend falls back
// to the reading process's automatic selection. Like every json_record here, the descriptor is a
// function-local static, built once on first call and then shared.
const json::RecordDesc& json_record(const DeepDirectionalPairArtifact*) {
  using R = DeepDirectionalPairArtifact;
  static const auto d = json::record<R>("DeepDirectionalPairArtifact",
                                        {
                                            json::field(&R::model_class, "model_class"),
                                            json::field(&R::model_version, "model_version"),
                                            json::field(&R::architecture, "architecture").defaulted(),
                                            json::field(&R::pair_weights, "pair_weights"),
                                            json::field(&R::source_weights, "source_weights"),
                                            json::field(&R::target_weights, "target_weights"),
                                            json::field(&R::feature_means, "feature_means"),
                                            json::field(&R::feature_weights, "feature_weights"),
                                            json::field(&R::intercept, "intercept"),
                                            json::field(&R::global_mean, "global_mean"),
                                            json::field(&R::schema_hash, "schema_hash"),
                                            json::field(&R::loss, "loss").defaulted(),
                                            json::field(&R::seed, "seed").defaulted(),
                                            json::field(&R::source_id_map, "source_id_map").defaulted(),
                                            json::field(&R::target_id_map, "target_id_map").defaulted(),
                                            json::field(&R::pair_bucket_count, "pair_bucket_count").defaulted(),
                                            json::field(&R::pair_global_bucket, "pair_global_bucket").defaulted(),
                                            json::field(&R::embedding_dim, "embedding_dim").defaulted(),
                                            json::field(&R::source_embeddings, "source_embeddings").defaulted(),
                                            json::field(&R::target_embeddings, "target_embeddings").defaulted(),
                                            json::field(&R::pair_bucket_embeddings, "pair_bucket_embeddings")
                                                .defaulted(),
                                            json::field(&R::dense_projection, "dense_projection").defaulted(),
                                            json::field(&R::hidden_weights, "hidden_weights").defaulted(),
                                            json::field(&R::hidden_biases, "hidden_biases").defaulted(),
                                            json::field(&R::output_weights, "output_weights").defaulted(),
                                            json::field(&R::train_metrics, "train_metrics").defaulted(),
                                            auto_when_missing(json::field(&R::backend, "backend")),
                                        });
  return d;
}

// Only backend has a default; the attention tensors, decoder weights, intercepts and last_window
// carry none.
const json::RecordDesc& json_record(const DeepTemporalEntityArtifact*) {
  using R = DeepTemporalEntityArtifact;
  static const auto d = json::record<R>("DeepTemporalEntityArtifact",
                                        {
                                            json::field(&R::model_class, "model_class"),
                                            json::field(&R::model_version, "model_version"),
                                            json::field(&R::lookback, "lookback"),
                                            json::field(&R::horizon, "horizon"),
                                            json::field(&R::entity_count, "entity_count"),
                                            json::field(&R::attention_heads, "attention_heads"),
                                            json::field(&R::attention_queries, "attention_queries"),
                                            json::field(&R::attention_keys, "attention_keys"),
                                            json::field(&R::decoder_weights, "decoder_weights"),
                                            json::field(&R::intercepts, "intercepts"),
                                            json::field(&R::residual_scales, "residual_scales"),
                                            json::field(&R::last_window, "last_window"),
                                            json::field(&R::schema_hash, "schema_hash"),
                                            auto_when_missing(json::field(&R::backend, "backend")),
                                        });
  return d;
}

// Every option is marked defaulted(), so read_directional_pair_options can take a text holding
// only some of the options.
const json::RecordDesc& json_record(const DirectionalPairFitOptions*) {
  using R = DirectionalPairFitOptions;
  static const auto d = json::record<R>(
      "DirectionalPairFitOptions",
      {
          json::field(&R::architecture, "architecture").defaulted(),
          json::field(&R::embedding_dim, "embedding_dim").defaulted(),
          json::field(&R::pair_bucket_count, "pair_bucket_count").defaulted(),
          json::field(&R::hidden_dim, "hidden_dim").defaulted(),
          json::field(&R::epochs, "epochs").defaulted(),
          json::field(&R::learning_rate, "learning_rate").defaulted(),
          json::field(&R::weight_decay, "weight_decay").defaulted(),
          json::field(&R::gradient_clip, "gradient_clip").defaulted(),
          json::field(&R::early_stopping_rounds, "early_stopping_rounds").defaulted(),
          json::field(&R::seed, "seed").defaulted(),
          json::field(&R::loss, "loss").defaulted(),
      });
  return d;
}

// A training row of the directional pair model; none of its five members has a default.
const json::RecordDesc& json_record(const DeepDirectionalPairRow*) {
  using R = DeepDirectionalPairRow;
  static const auto d = json::record<R>("DeepDirectionalPairRow", {
                                                                      json::field(&R::source_id, "source_id"),
                                                                      json::field(&R::target_id, "target_id"),
                                                                      json::field(&R::timestamp, "timestamp"),
                                                                      json::field(&R::features, "features"),
                                                                      json::field(&R::target, "target"),
                                                                  });
  return d;
}

// The three network members are defaulted. deep_event_outcome_predict uses feature_weights when
// hidden_weights is empty, so an artifact without them predicts with the affine scorer. A fresh
// fit sets temperature to 1.0 and calibration to {positive_rate}.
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

// monotone is the member that write_checked lets through when its is_none test holds, since a none
// value is written as null. candidate_slope sits between the intercept and the network layers.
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

// Same network layout as the event artifact, with baseline_weight and residual_scale in place of
// temperature and calibration.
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

// Input row of the response model; group_id and candidate_id share names with the output row's
// members below.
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

// Input row of the service residual model: the baseline, the observed value and the feature
// vector.
const json::RecordDesc& json_record(const DeepServiceResidualRow*) {
  using R = DeepServiceResidualRow;
  static const auto d = json::record<R>("DeepServiceResidualRow", {
                                                                      json::field(&R::baseline_value, "baseline_value"),
                                                                      json::field(&R::actual_value, "actual_value"),
                                                                      json::field(&R::features, "features"),
                                                                  });
  return d;
}

// Keys follow the order of the triple deep_event_outcome_predict builds: the logit, its
// probability and the temperature-scaled probability.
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

// Output row of the response model, carrying the group and candidate identifiers and value next to
// the score and both probabilities.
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

// Output of the service residual model: the prediction, the mean residual and a lower and upper
// quantile.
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

// deep_constrained_decision_select fills one of these per decision. score is the chosen total, and
// reason_code is "constraints_satisfied" or "fallback:<fallback>".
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

// Every reader here goes through read_checked, so text that is not the expected record comes back
// as the JSON reader's error.
NeuralResult<DeepResponseArtifact> read_deep_response_artifact(std::string_view text) {
  return read_checked<DeepResponseArtifact>(text);
}
NeuralResult<DeepEventArtifact> read_deep_event_artifact(std::string_view text) {
  return read_checked<DeepEventArtifact>(text);
}
NeuralResult<DeepDirectionalPairArtifact> read_deep_directional_pair_artifact(std::string_view text) {
  return read_checked<DeepDirectionalPairArtifact>(text);
}
NeuralResult<DeepServiceResidualArtifact> read_deep_service_residual_artifact(std::string_view text) {
  return read_checked<DeepServiceResidualArtifact>(text);
}
NeuralResult<DeepTemporalEntityArtifact> read_deep_temporal_entity_artifact(std::string_view text) {
  return read_checked<DeepTemporalEntityArtifact>(text);
}
NeuralResult<DirectionalPairFitOptions> read_directional_pair_options(std::string_view text) {
  return read_checked<DirectionalPairFitOptions>(text);
}
NeuralResult<std::vector<DeepResponseRow>> read_response_rows(std::string_view text) {
  return read_checked<std::vector<DeepResponseRow>>(text);
}
NeuralResult<std::vector<DeepDirectionalPairRow>> read_directional_pair_rows(std::string_view text) {
  return read_checked<std::vector<DeepDirectionalPairRow>>(text);
}
NeuralResult<std::vector<DeepServiceResidualRow>> read_service_residual_rows(std::string_view text) {
  return read_checked<std::vector<DeepServiceResidualRow>>(text);
}

// Artifacts go through write_checked, so a non-finite value fails the write and names its member
// instead of leaving null in the text.
NeuralResult<std::string> write_deep_artifact(const DeepResponseArtifact& artifact) { return write_checked(artifact); }
NeuralResult<std::string> write_deep_artifact(const DeepEventArtifact& artifact) { return write_checked(artifact); }
NeuralResult<std::string> write_deep_artifact(const DeepDirectionalPairArtifact& artifact) {
  return write_checked(artifact);
}
NeuralResult<std::string> write_deep_artifact(const DeepServiceResidualArtifact& artifact) {
  return write_checked(artifact);
}
NeuralResult<std::string> write_deep_artifact(const DeepTemporalEntityArtifact& artifact) {
  return write_checked(artifact);
}

// Output rows skip the null scan, so a NaN or infinite value comes out as null in the text.
std::string write_output_rows(const std::vector<DeepResponseOutputRow>& rows) { return json::to_text(rows); }
std::string write_output_rows(const std::vector<DeepEventOutput>& rows) { return json::to_text(rows); }
std::string write_output_rows(const std::vector<DeepResidualOutput>& rows) { return json::to_text(rows); }
std::string write_output_rows(const std::vector<ConstrainedDecisionRow>& rows) { return json::to_text(rows); }

}  // namespace ostrel::neural

// Lists the artifact, options, row-list and output-list types this file reads or writes, plus
// std::vector<std::vector<double>>, the feature-matrix type that event.cpp reads.
OSTREL_JSON_INSTANTIATE(ostrel::neural::DeepDirectionalPairArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::DeepTemporalEntityArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::DirectionalPairFitOptions);
OSTREL_JSON_INSTANTIATE(std::vector<ostrel::neural::DeepDirectionalPairRow>);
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
