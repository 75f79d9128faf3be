// JSON declarations of the training configuration records and enumerations.
#include <vector>

#include "boosting/io/record_family.hpp"

namespace ostrel::boosting {

namespace {}  // namespace

// Compressed-sparse-row graph: node_count, then indptr, indices and weights. None of the four is
// defaulted. Both graph records below nest it by value through their graph member, so they share
// this layout.
const json::RecordDesc& json_record(const CsrGraph*) {
  using R = CsrGraph;
  static const auto d = json::record<R>("CsrGraph",
                                        {
                                            json::field(&R::node_count, "node_count"),
                                            json::field(&R::indptr, "indptr"),
                                            json::field(&R::indices, "indices"),
                                            json::field(&R::weights, "weights"),
                                        },
                                        kBoostingFamily);
  return d;
}

// Each json_record overload in this file builds its descriptor once, in a function-local static,
// and returns a reference to it. C++ makes that first initialization thread-safe, and the
// reference stays valid for the rest of the program.
const json::RecordDesc& json_record(const GraphSplitRegularization*) {
  using R = GraphSplitRegularization;
  // Pairs the graph with a single lambda. Neither member is defaulted.
  static const auto d =
      json::record<R>("GraphSplitRegularization", {json::field(&R::graph, "graph"), json::field(&R::lambda, "lambda")},
                      kBoostingFamily);
  return d;
}

const json::RecordDesc& json_record(const GraphLeafSmoothing*) {
  using R = GraphLeafSmoothing;
  // Same graph and lambda as GraphSplitRegularization, plus an iterations count.
  static const auto d = json::record<R>("GraphLeafSmoothing",
                                        {
                                            json::field(&R::graph, "graph"),
                                            json::field(&R::lambda, "lambda"),
                                            json::field(&R::iterations, "iterations"),
                                        },
                                        kBoostingFamily);
  return d;
}

const json::RecordDesc& json_record(const HuberLossConfig*) {
  using R = HuberLossConfig;
  // The Huber payload is just delta.
  static const auto d = json::record<R>("HuberLossConfig", {json::field(&R::delta, "delta")}, kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const LogL2LossConfig*) {
  using R = LogL2LossConfig;
  // offset is the only defaulted member among the three loss payloads. Huber's delta and
  // Quantile's alpha have no default.
  static const auto d =
      json::record<R>("LogL2LossConfig", {json::field(&R::offset, "offset").defaulted()}, kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const QuantileLossConfig*) {
  using R = QuantileLossConfig;
  // The Quantile payload is a single alpha.
  static const auto d = json::record<R>("QuantileLossConfig", {json::field(&R::alpha, "alpha")}, kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const AxisHistogramSplitter*) {
  using R = AxisHistogramSplitter;
  // Splitter settings carried by the AxisHistogram variant of SplitterKind below.
  static const auto d = json::record<R>("AxisHistogramSplitter", {json::field(&R::bins, "bins")}, kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const PeriodicSplitter*) {
  using R = PeriodicSplitter;
  // Splitter settings carried by the Periodic variant of SplitterKind below.
  static const auto d = json::record<R>("PeriodicSplitter", {json::field(&R::period, "period")}, kBoostingFamily);
  return d;
}

const json::EnumDesc& json_enum(const LossConfig*) {
  // L2 and L1 are bare names. Huber, LogL2 and Quantile are newtype variants that each wrap one
  // payload value.
  static const auto d = json::variant_enum<LossConfig>(
      "LossConfig", {json::unit_variant("L2"), json::unit_variant("L1"), json::newtype_variant("Huber"),
                     json::newtype_variant("LogL2"), json::newtype_variant("Quantile")});
  return d;
}
const json::EnumDesc& json_enum(const SplitterKind*) {
  // AxisHistogram and Periodic are struct variants that carry fields. The other five are bare
  // names.
  static const auto d = json::variant_enum<SplitterKind>(
      "SplitterKind", {json::unit_variant("Auto"), json::unit_variant("Axis"), json::struct_variant("AxisHistogram"),
                       json::unit_variant("Diagonal2D"), json::unit_variant("Gaussian2D"),
                       json::struct_variant("Periodic"), json::unit_variant("SparseSet")});
  return d;
}
const json::EnumDesc& json_enum(const LeafPredictorKind*) {
  using E = LeafPredictorKind;
  // Each of the two enumerators is written under exactly its C++ name.
  static const auto d = json::unit_enum<E>("LeafPredictorKind", {{E::Constant, "Constant"}, {E::Linear, "Linear"}});
  return d;
}
const json::EnumDesc& json_enum(const FuzzyKernel*) {
  using E = FuzzyKernel;
  // "triangular" is an older name of the linear kernel; written back as "Linear".
  static const auto d = json::unit_enum<E>("FuzzyKernel", {{E::Linear, "Linear", {"triangular"}},
                                                           {E::Gaussian, "Gaussian"},
                                                           {E::Exponential, "Exponential"},
                                                           {E::Bisquare, "Bisquare"},
                                                           {E::Epanechnikov, "Epanechnikov"},
                                                           {E::Tricube, "Tricube"}});
  return d;
}
const json::EnumDesc& json_enum(const ClassifierObjective*) {
  using E = ClassifierObjective;
  // Binary and multiclass log loss, each written under its enumerator's name.
  static const auto d = json::unit_enum<E>(
      "ClassifierObjective", {{E::BinaryLogLoss, "BinaryLogLoss"}, {E::MulticlassLogLoss, "MulticlassLogLoss"}});
  return d;
}
const json::EnumDesc& json_enum(const RankerObjective*) {
  using E = RankerObjective;
  // Pairwise logit and LambdaRank, each written under its enumerator's name.
  static const auto d =
      json::unit_enum<E>("RankerObjective", {{E::PairwiseLogit, "PairwiseLogit"}, {E::LambdaRank, "LambdaRank"}});
  return d;
}

namespace {

// The thirteen members every configuration begins with (a stored one puts
// its backend choice first).
template <class R>
void add_config_head(std::vector<json::FieldDesc>& f) {
  // Appends rather than assigns, so stored_config_head can put backend ahead of these thirteen
  // members. The list order here fixes the order in which every configuration's members are
  // declared. constant_lambda_l2 and fuzzy_kernel are the only defaulted members of the head, and
  // fuzzy_kernel falls back to Linear.
  f.insert(f.end(), {
                        json::field_of<R>(&R::n_estimators, "n_estimators"),
                        json::field_of<R>(&R::learning_rate, "learning_rate"),
                        json::field_of<R>(&R::max_depth, "max_depth"),
                        json::field_of<R>(&R::min_samples_leaf, "min_samples_leaf"),
                        json::field_of<R>(&R::min_gain, "min_gain"),
                        json::field_of<R>(&R::splitters, "splitters"),
                        json::field_of<R>(&R::leaf_predictor, "leaf_predictor"),
                        json::field_of<R>(&R::linear_leaf_features, "linear_leaf_features"),
                        json::field_of<R>(&R::linear_lambda_l2, "linear_lambda_l2"),
                        json::field_of<R>(&R::constant_lambda_l2, "constant_lambda_l2").defaulted(),
                        json::field_of<R>(&R::fuzzy, "fuzzy"),
                        json::field_of<R>(&R::fuzzy_bandwidth, "fuzzy_bandwidth"),
                        json::field_of<R>(&R::fuzzy_kernel, "fuzzy_kernel").defaulted(FuzzyKernel::Linear),
                    });
}

// Head of the three stored metadata records. backend comes first and is dropped from output when
// it holds no value. The thirteen shared members follow.
template <class R>
std::vector<json::FieldDesc> stored_config_head() {
  std::vector<json::FieldDesc> f{json::field_of<R>(&R::backend, "backend").defaulted().skip_if_none()};
  add_config_head<R>(f);
  return f;
}

}  // namespace

// The value-tree form of a configuration: every member, written always.
const json::RecordDesc& json_record(const TrainingConfig*) {
  using R = TrainingConfig;
  static const auto d = [] {
    std::vector<json::FieldDesc> f;
    // Unlike the metadata records, TrainingConfig has no backend member. It starts straight with
    // the shared head.
    add_config_head<R>(f);
    // The five trailing members are defaulted but carry no skip flag. So, unlike in
    // TrainingConfigMetadata, they are written even when the constraint lists are empty or the
    // graph settings are none.
    f.insert(f.end(), {
                          json::field(&R::loss, "loss").defaulted(),
                          json::field(&R::monotonic_constraints, "monotonic_constraints").defaulted(),
                          json::field(&R::interaction_constraints, "interaction_constraints").defaulted(),
                          json::field(&R::graph_split_regularization, "graph_split_regularization").defaulted(),
                          json::field(&R::graph_leaf_smoothing, "graph_leaf_smoothing").defaulted(),
                      });
    return json::record<R>("TrainingConfig", f, kBoostingFamily);
  }();
  return d;
}

const json::RecordDesc& json_record(const TrainingConfigMetadata*) {
  using R = TrainingConfigMetadata;
  static const auto d = [] {
    // Stored form of a general configuration. It has the same members as TrainingConfig, with
    // backend first. The constraint lists are left out when empty and the two graph settings when
    // none, so a plain configuration writes only the head and loss.
    std::vector<json::FieldDesc> f = stored_config_head<R>();
    f.insert(
        f.end(),
        {
            json::field_of<R>(&R::loss, "loss").defaulted(),
            json::field_of<R>(&R::monotonic_constraints, "monotonic_constraints").defaulted().skip_if_empty(),
            json::field_of<R>(&R::interaction_constraints, "interaction_constraints").defaulted().skip_if_empty(),
            json::field_of<R>(&R::graph_split_regularization, "graph_split_regularization").defaulted().skip_if_none(),
            json::field_of<R>(&R::graph_leaf_smoothing, "graph_leaf_smoothing").defaulted().skip_if_none(),
        });
    return json::record<R>("TrainingConfigMetadata", f, kBoostingFamily);
  }();
  return d;
}

const json::RecordDesc& json_record(const ClassifierTrainingConfigMetadata*) {
  using R = ClassifierTrainingConfigMetadata;
  static const auto d = [] {
    // Classifier metadata: after the shared head come objective and class_count, neither
    // defaulted. class_weights appears only when non-empty and graph_leaf_smoothing only when set.
    // There are no loss, constraint or graph-split members here.
    std::vector<json::FieldDesc> f = stored_config_head<R>();
    f.insert(f.end(), {
                          json::field(&R::objective, "objective"),
                          json::field(&R::class_count, "class_count"),
                          json::field(&R::class_weights, "class_weights").defaulted().skip_if_empty(),
                          json::field(&R::graph_leaf_smoothing, "graph_leaf_smoothing").defaulted().skip_if_none(),
                      });
    return json::record<R>("ClassifierTrainingConfigMetadata", f, kBoostingFamily);
  }();
  return d;
}

const json::RecordDesc& json_record(const RankerTrainingConfigMetadata*) {
  using R = RankerTrainingConfigMetadata;
  static const auto d = [] {
    // Ranker metadata: only objective and graph_leaf_smoothing follow the shared head.
    // graph_leaf_smoothing is written only when set.
    std::vector<json::FieldDesc> f = stored_config_head<R>();
    f.insert(f.end(), {
                          json::field(&R::objective, "objective"),
                          json::field(&R::graph_leaf_smoothing, "graph_leaf_smoothing").defaulted().skip_if_none(),
                      });
    return json::record<R>("RankerTrainingConfigMetadata", f, kBoostingFamily);
  }();
  return d;
}

}  // namespace ostrel::boosting

// Counterparts of the OSTREL_JSON_EXTERN declarations in records.hpp. The text entry points of the
// three stored configuration records are compiled here, not in every file that includes the
// header.
OSTREL_JSON_INSTANTIATE(ostrel::boosting::TrainingConfigMetadata);
OSTREL_JSON_INSTANTIATE(ostrel::boosting::ClassifierTrainingConfigMetadata);
OSTREL_JSON_INSTANTIATE(ostrel::boosting::RankerTrainingConfigMetadata);
