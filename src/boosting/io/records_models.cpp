// JSON declarations of the fitted models and what they carry besides trees.
#include "boosting/io/record_family.hpp"

namespace ostrel::boosting {

namespace {}  // namespace

const json::RecordDesc& json_record(const ModelMetadata*) {
  using R = ModelMetadata;
  // library_name and library_version are always written. description is dropped when it holds no
  // value.
  static const auto d = json::record<R>("ModelMetadata",
                                        {
                                            json::field(&R::library_name, "library_name"),
                                            json::field(&R::library_version, "library_version"),
                                            json::field(&R::description, "description").defaulted().skip_if_none(),
                                        },
                                        kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const TrainingMetric*) {
  using R = TrainingMetric;
  // One entry of training history. The three models hold a vector of these, and they drop that
  // vector from output when it is empty.
  static const auto d = json::record<R>("TrainingMetric",
                                        {
                                            json::field(&R::iteration, "iteration"),
                                            json::field(&R::name, "name"),
                                            json::field(&R::value, "value"),
                                        },
                                        kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const Tree*) {
  // A tree is nothing but its root, a Box<Node> read and written through json_codec(const
  // Box<Node>*) in records_trees.cpp.
  static const auto d = json::record<Tree>("Tree", {json::field(&Tree::root, "root")}, kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const FeatureSchema*) {
  using R = FeatureSchema;
  // Both lists are defaulted, so a schema may leave out either one. This declaration does not
  // relate the lengths of names and kinds.
  static const auto d = json::record<R>(
      "FeatureSchema", {json::field(&R::names, "names").defaulted(), json::field(&R::kinds, "kinds").defaulted()},
      kBoostingFamily);
  return d;
}
const json::EnumDesc& json_enum(const PredictionTransform*) {
  using E = PredictionTransform;
  // Two transforms. Model falls back to Identity when the member is defaulted.
  static const auto d = json::unit_enum<E>("PredictionTransform", {{E::Identity, "Identity"}, {E::Expm1, "Expm1"}});
  return d;
}

const json::RecordDesc& json_record(const Model*) {
  using R = Model;
  // Regression model. metadata, feature_schema and training_config are dropped when none, and
  // training_history when empty. target_name is defaulted yet always written, and
  // prediction_transform falls back to Identity. artifact_version, init_prediction, learning_rate,
  // feature_count and trees have no default.
  static const auto d = json::record<R>(
      "Model",
      {
          json::field(&R::artifact_version, "artifact_version"),
          json::field(&R::metadata, "metadata").defaulted().skip_if_none(),
          json::field(&R::init_prediction, "init_prediction"),
          json::field(&R::learning_rate, "learning_rate"),
          json::field(&R::feature_count, "feature_count"),
          json::field(&R::feature_schema, "feature_schema").defaulted().skip_if_none(),
          json::field(&R::target_name, "target_name").defaulted(),
          json::field(&R::training_config, "training_config").defaulted().skip_if_none(),
          json::field(&R::training_history, "training_history").defaulted().skip_if_empty(),
          json::field(&R::prediction_transform, "prediction_transform").defaulted(PredictionTransform::Identity),
          json::field(&R::trees, "trees"),
      },
      kBoostingFamily);
  return d;
}

const json::RecordDesc& json_record(const ClassifierModel*) {
  using R = ClassifierModel;
  static const auto d =
      json::record<R>("ClassifierModel",
                      {
                          json::field(&R::artifact_version, "artifact_version"),
                          json::field(&R::metadata, "metadata").defaulted().skip_if_none(),
                          json::field(&R::objective, "objective"),
                          json::field(&R::init_margins, "init_margins"),
                          json::field(&R::learning_rate, "learning_rate"),
                          json::field(&R::feature_count, "feature_count"),
                          json::field(&R::feature_schema, "feature_schema").defaulted().skip_if_none(),
                          json::field(&R::class_values, "class_values"),
                          json::field(&R::training_config, "training_config").defaulted().skip_if_none(),
                          json::field(&R::training_history, "training_history").defaulted().skip_if_empty(),
                          json::field(&R::trees, "trees"),
                      },
                      kBoostingFamily);
  return d;
}

const json::RecordDesc& json_record(const RankerModel*) {
  using R = RankerModel;
  static const auto d =
      json::record<R>("RankerModel",
                      {
                          json::field(&R::artifact_version, "artifact_version"),
                          json::field(&R::metadata, "metadata").defaulted().skip_if_none(),
                          json::field(&R::objective, "objective"),
                          json::field(&R::init_score, "init_score"),
                          json::field(&R::learning_rate, "learning_rate"),
                          json::field(&R::feature_count, "feature_count"),
                          json::field(&R::feature_schema, "feature_schema").defaulted().skip_if_none(),
                          json::field(&R::training_config, "training_config").defaulted().skip_if_none(),
                          json::field(&R::training_history, "training_history").defaulted().skip_if_empty(),
                          json::field(&R::trees, "trees"),
                      },
                      kBoostingFamily);
  return d;
}

const json::RecordDesc& json_record(const QuantileRegressorSet*) {
  using R = QuantileRegressorSet;
  // quantiles and models are separate arrays, and this declaration does not tie their lengths
  // together. backend is written only when set.
  static const auto d = json::record<R>("QuantileRegressorSet",
                                        {
                                            json::field(&R::quantiles, "quantiles"),
                                            json::field(&R::models, "models"),
                                            json::field(&R::backend, "backend").defaulted().skip_if_none(),
                                        },
                                        kBoostingFamily);
  return d;
}

const json::RecordDesc& json_record(const WeightsArtifact*) {
  using R = WeightsArtifact;
  // Wraps one model under a weights_artifact_version that is distinct from model_artifact_version.
  // Here backend has no default and no skip flag, unlike in QuantileRegressorSet and the stored
  // configurations.
  static const auto d = json::record<R>("WeightsArtifact",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::weights_artifact_version, "weights_artifact_version"),
                                            json::field(&R::model_artifact_version, "model_artifact_version"),
                                            json::field(&R::backend, "backend"),
                                            json::field(&R::model, "model"),
                                        },
                                        kBoostingFamily);
  return d;
}

}  // namespace ostrel::boosting

// Compiles the text entry points that records.hpp declares with OSTREL_JSON_EXTERN for the
// regression model and the records it carries.
OSTREL_JSON_INSTANTIATE(ostrel::boosting::Model);
// Explicit instantiation that pairs with the extern template in records.hpp. Every translation
// unit including that header links to this one definition instead of compiling its own.
template ostrel::common::Result<ostrel::boosting::Model, ostrel::common::json::JsonError>
ostrel::common::json::from_value<ostrel::boosting::Model>(const ostrel::common::json::Value&);
OSTREL_JSON_INSTANTIATE(ostrel::boosting::QuantileRegressorSet);
OSTREL_JSON_INSTANTIATE(ostrel::boosting::ModelMetadata);
OSTREL_JSON_INSTANTIATE(ostrel::boosting::FeatureSchema);
OSTREL_JSON_INSTANTIATE(std::vector<ostrel::boosting::TrainingMetric>);
