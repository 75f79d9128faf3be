// JSON texts of the boosting artifacts: the compact texts behind the
// `metadata_json`, `feature_schema_json` and `training_config_json`
// properties, model texts (the quantile regressor set, models embedded in
// other artifacts), the categorical encoder text, and their readers.
//
// Readers return the JSON engine's error (with line and column for texts);
// the `load_*` forms also run the structure checks and report a CoreError.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json/error.hpp"
#include "common/json/value.hpp"
#include "common/result.hpp"
#include "boosting/artifacts/models.hpp"
#include "boosting/encoding/categorical_encoder.hpp"
#include "boosting/error.hpp"

namespace ostrel::boosting {

using JsonError = common::json::JsonError;
template <class T>
using JsonResult = common::Result<T, JsonError>;

// ---- writers (compact texts; they cannot fail) ----
std::string serialize_model_metadata_json(const ModelMetadata& metadata);
std::string serialize_feature_schema_json(const FeatureSchema& schema);
std::string serialize_training_config_metadata_json(const TrainingConfigMetadata& config);
std::string serialize_classifier_training_config_json(const ClassifierTrainingConfigMetadata& config);
std::string serialize_ranker_training_config_json(const RankerTrainingConfigMetadata& config);
std::string serialize_categorical_encoder_json(const CategoricalEncoder& encoder);
// A training history as a compact JSON array of its metrics.
std::string serialize_training_history_json(const std::vector<TrainingMetric>& history);

// A model as compact or pretty text (pretty: the layout of model files, for
// artifacts that embed a model). Refuses trees too deep to be read back.
CoreResult<std::string> serialize_model_json(const Model& model);
CoreResult<std::string> serialize_model_pretty_json(const Model& model);
CoreResult<std::string> serialize_quantile_regressor_set_json(const QuantileRegressorSet& set);

// ---- readers ----
JsonResult<ModelMetadata> deserialize_model_metadata_text(std::string_view text);
JsonResult<FeatureSchema> deserialize_feature_schema_text(std::string_view text);
JsonResult<TrainingConfigMetadata> deserialize_training_config_metadata_text(std::string_view text);
JsonResult<Model> deserialize_model_text(std::string_view text);
JsonResult<Model> deserialize_model_value(const common::json::Value& value);
JsonResult<QuantileRegressorSet> deserialize_quantile_regressor_set_text(std::string_view text);
JsonResult<CategoricalEncoder> deserialize_categorical_encoder_text(std::string_view text);

// Read, then check the structure of every model (serialization error for a
// JSON fault, invalid input for an inconsistent model).
CoreResult<Model> load_model_text(std::string_view text);
CoreResult<QuantileRegressorSet> load_quantile_regressor_set_text(std::string_view text);

}  // namespace ostrel::boosting
