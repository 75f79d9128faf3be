// JSON declarations of the boosting records and enumerations: one
// declaration per type drives the compact and pretty writers, the text, file
// and value-tree readers and the value-tree form (see common/json/describe.hpp).
// With this header, json::from_text / to_text of the records listed at the
// end come ready-made (no engine templates compiled); include
// common/json/json.hpp to run the engine otherwise (value trees, files,
// streams, other types). Named text entry points are in
// boosting/io/artifact_json.hpp.
// The definitions sit in one records file per family: records_config.cpp,
// records_trees.cpp, records_models.cpp, records_encoder.cpp, records_explain.cpp.
#pragma once

#include "common/json/fwd.hpp"
#include "boosting/artifacts/models.hpp"
#include "boosting/encoding/categorical_encoder.hpp"
#include "boosting/explain/tree_shap.hpp"
#include "boosting/tree/box.hpp"

namespace ostrel::boosting {

namespace json = common::json;

// ---- models (records_models.cpp) ----
const json::RecordDesc& json_record(const ModelMetadata*);
const json::RecordDesc& json_record(const TrainingMetric*);
const json::RecordDesc& json_record(const Tree*);
const json::RecordDesc& json_record(const FeatureSchema*);
const json::RecordDesc& json_record(const Model*);
const json::RecordDesc& json_record(const ClassifierModel*);
const json::RecordDesc& json_record(const RankerModel*);
const json::RecordDesc& json_record(const QuantileRegressorSet*);
const json::RecordDesc& json_record(const WeightsArtifact*);
const json::EnumDesc& json_enum(const PredictionTransform*);

// ---- training configuration (records_config.cpp) ----
const json::RecordDesc& json_record(const TrainingConfig*);
const json::RecordDesc& json_record(const TrainingConfigMetadata*);
const json::RecordDesc& json_record(const ClassifierTrainingConfigMetadata*);
const json::RecordDesc& json_record(const RankerTrainingConfigMetadata*);
const json::RecordDesc& json_record(const HuberLossConfig*);
const json::RecordDesc& json_record(const LogL2LossConfig*);
const json::RecordDesc& json_record(const QuantileLossConfig*);
const json::RecordDesc& json_record(const AxisHistogramSplitter*);
const json::RecordDesc& json_record(const PeriodicSplitter*);
const json::RecordDesc& json_record(const CsrGraph*);
const json::RecordDesc& json_record(const GraphSplitRegularization*);
const json::RecordDesc& json_record(const GraphLeafSmoothing*);
const json::EnumDesc& json_enum(const SplitterKind*);
const json::EnumDesc& json_enum(const LossConfig*);
const json::EnumDesc& json_enum(const LeafPredictorKind*);
const json::EnumDesc& json_enum(const FuzzyKernel*);
const json::EnumDesc& json_enum(const ClassifierObjective*);
const json::EnumDesc& json_enum(const RankerObjective*);

// ---- trees (records_trees.cpp) ----
const json::RecordDesc& json_record(const LinearLeafModel*);
const json::RecordDesc& json_record(const LeafNode*);
const json::RecordDesc& json_record(const LinearLeafNode*);
const json::RecordDesc& json_record(const BranchNode*);
const json::RecordDesc& json_record(const AxisSplit*);
const json::RecordDesc& json_record(const Diagonal2DSplit*);
const json::RecordDesc& json_record(const Gaussian2DSplit*);
const json::RecordDesc& json_record(const PeriodicIntervalSplit*);
const json::RecordDesc& json_record(const SparseSetContainsAnySplit*);
const json::RecordDesc& json_record(const SparseListContainsAnySplit*);
const json::RecordDesc& json_record(const FuzzySplit*);
const json::EnumDesc& json_enum(const Node*);
const json::EnumDesc& json_enum(const Split*);
// FeatureKind is a tag with a period in memory and an externally tagged
// enumeration in JSON; Box is the owned child of a branch or fuzzy split.
const json::TypeOps& json_codec(const FeatureKind*);
const json::TypeOps& json_codec(const Box<Node>*);
const json::TypeOps& json_codec(const Box<Split>*);

// ---- categorical encoder (records_encoder.cpp) ----
const json::RecordDesc& json_record(const CategoricalEncoder*);
const json::RecordDesc& json_record(const CategoricalColumnEncoder*);
const json::EnumDesc& json_enum(const CategoricalStrategy*);

// ---- TreeSHAP array export (records_explain.cpp) ----
const json::RecordDesc& json_record(const TreeShapExport*);
const json::RecordDesc& json_record(const TreeShapEnsemble*);

}  // namespace ostrel::boosting

// The text entry points of the records read or written as text on their own
// (boosting/io/artifact_json.hpp), instantiated in their family's records file.
OSTREL_JSON_EXTERN(ostrel::boosting::Model);
OSTREL_JSON_EXTERN(ostrel::boosting::QuantileRegressorSet);
OSTREL_JSON_EXTERN(ostrel::boosting::ModelMetadata);
OSTREL_JSON_EXTERN(ostrel::boosting::FeatureSchema);
OSTREL_JSON_EXTERN(std::vector<ostrel::boosting::TrainingMetric>);
OSTREL_JSON_EXTERN(ostrel::boosting::TrainingConfigMetadata);
OSTREL_JSON_EXTERN(ostrel::boosting::ClassifierTrainingConfigMetadata);
OSTREL_JSON_EXTERN(ostrel::boosting::RankerTrainingConfigMetadata);
OSTREL_JSON_EXTERN(ostrel::boosting::CategoricalEncoder);
// A model embedded in another artifact is read from its value tree.
extern template ostrel::common::Result<ostrel::boosting::Model, ostrel::common::json::JsonError>
ostrel::common::json::from_value<ostrel::boosting::Model>(const ostrel::common::json::Value&);
