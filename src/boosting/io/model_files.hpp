// Boosting model files and the regressor's weights artifact.
//
// Saves write one pretty-printed JSON document (two-space indent, no newline
// after the closing brace) through the common atomic writer: a failed save
// reports the failure and leaves any previous file untouched.
//
// `read_*` rebuild a model from a file (JSON kinds only); `load_*` also
// refuse an `artifact_version` other than 1 and an inconsistent model
// structure, and are what the Python load methods call.
#pragma once

#include <string_view>

#include "boosting/artifacts/models.hpp"
#include "boosting/error.hpp"

namespace ostrel::boosting {

CoreResult<void> save_model_file(const Model& model, std::string_view path);
CoreResult<void> save_classifier_model_file(const ClassifierModel& model, std::string_view path);
CoreResult<void> save_ranker_model_file(const RankerModel& model, std::string_view path);
CoreResult<void> save_weights_artifact(const Model& model, std::string_view path);

CoreResult<Model> read_regressor_model_file(std::string_view path);
CoreResult<ClassifierModel> read_classifier_model_file(std::string_view path);
CoreResult<RankerModel> read_ranker_model_file(std::string_view path);
// A weights artifact, or a plain regressor model file (an object with both
// "artifact_version" and "trees").
CoreResult<Model> read_weights_artifact(std::string_view path);

CoreResult<Model> load_regressor_file(std::string_view path);
CoreResult<Model> load_weights_file(std::string_view path);
CoreResult<ClassifierModel> load_classifier_file(std::string_view path);
CoreResult<RankerModel> load_ranker_file(std::string_view path);

}  // namespace ostrel::boosting
