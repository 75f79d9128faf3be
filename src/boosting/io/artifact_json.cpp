/*
 * Turns boosting artifacts into JSON text and back through the JSON engine. Plain records are
 * written compact with no checks. Model writers first run the tree-nesting and structure checks,
 * so they fail before producing text. Readers return the engine's own error, while the load forms
 * turn a parse failure into a serialization error and then run the structure checks.
 */
#include "boosting/io/artifact_json.hpp"

#include "boosting/artifacts/structure_checks.hpp"
#include "boosting/io/records.hpp"

namespace ostrel::boosting {

namespace {
// Compact layout is shared by every writer except the pretty model writer.
template <class T>
std::string compact(const T& x) {
  return json::to_text(x, json::Layout::Compact);
}
}  // namespace

std::string serialize_model_metadata_json(const ModelMetadata& m) { return compact(m); }
std::string serialize_feature_schema_json(const FeatureSchema& s) { return compact(s); }
std::string serialize_training_config_metadata_json(const TrainingConfigMetadata& c) { return compact(c); }
std::string serialize_classifier_training_config_json(const ClassifierTrainingConfigMetadata& c) { return compact(c); }
std::string serialize_ranker_training_config_json(const RankerTrainingConfigMetadata& c) { return compact(c); }
std::string serialize_categorical_encoder_json(const CategoricalEncoder& e) { return compact(e); }
std::string serialize_training_history_json(const std::vector<TrainingMetric>& h) { return compact(h); }

// Writers check what the readers check, so no text is produced that
// loading would refuse.
CoreResult<std::string> serialize_model_json(const Model& model) {
  // The nesting limit is checked before the structure, and either failure stops serialization.
  OSTREL_TRY_VOID(check_trees_nesting(model.trees, kModelTreeNesting));
  OSTREL_TRY_VOID(check_model_structure(model));
  return compact(model);
}

CoreResult<std::string> serialize_model_pretty_json(const Model& model) {
  OSTREL_TRY_VOID(check_trees_nesting(model.trees, kModelTreeNesting));
  OSTREL_TRY_VOID(check_model_structure(model));
  return json::to_text(model, json::Layout::Pretty);
}

// Each model in the set is checked against the quantile-set nesting limit, and the first model
// that fails stops the whole set.
CoreResult<std::string> serialize_quantile_regressor_set_json(const QuantileRegressorSet& set) {
  for (const auto& m : set.models) {
    OSTREL_TRY_VOID(check_trees_nesting(m.trees, kQuantileSetTreeNesting));
    OSTREL_TRY_VOID(check_model_structure(m));
  }
  return compact(set);
}

JsonResult<ModelMetadata> deserialize_model_metadata_text(std::string_view text) {
  return json::from_text<ModelMetadata>(text);
}
JsonResult<FeatureSchema> deserialize_feature_schema_text(std::string_view text) {
  return json::from_text<FeatureSchema>(text);
}
JsonResult<TrainingConfigMetadata> deserialize_training_config_metadata_text(std::string_view text) {
  return json::from_text<TrainingConfigMetadata>(text);
}
JsonResult<Model> deserialize_model_text(std::string_view text) {
  return json::from_text<Model>(text);
}
// Builds from an already parsed value and runs no structure check.
JsonResult<Model> deserialize_model_value(const common::json::Value& value) {
  return json::from_value<Model>(value);
}
JsonResult<QuantileRegressorSet> deserialize_quantile_regressor_set_text(std::string_view text) {
  return json::from_text<QuantileRegressorSet>(text);
}
JsonResult<CategoricalEncoder> deserialize_categorical_encoder_text(std::string_view text) {
  return json::from_text<CategoricalEncoder>(text);
}

// A parse failure becomes a serialization error carrying the engine's text; a structure failure
// keeps the check's own error.
CoreResult<Model> load_model_text(std::string_view text) {
  auto model = deserialize_model_text(text);
  if (!model) return std::unexpected(CoreError::serialization(model.error().display()));
  OSTREL_TRY_VOID(check_model_structure(*model));
  return std::move(*model);
}

CoreResult<QuantileRegressorSet> load_quantile_regressor_set_text(std::string_view text) {
  auto set = deserialize_quantile_regressor_set_text(text);
  if (!set) return std::unexpected(CoreError::serialization(set.error().display()));
  // The first model that fails the structure check rejects the whole set.
  for (const auto& m : set->models) OSTREL_TRY_VOID(check_model_structure(m));
  return std::move(*set);
}

}  // namespace ostrel::boosting
