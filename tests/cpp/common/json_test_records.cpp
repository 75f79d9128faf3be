/*
 * Builds the JSON descriptions used to read and write the test records. Each overload returns a
 * description built inside a function-local static, so every call after the first hands back the
 * same object by reference. Records list their members as field() entries, and text output writes
 * them in that listed order. Enumerations map each C++ alternative to its JSON name. Descriptions
 * link only through member types: Model leads to Tree, Node, Branch and Split, and Branch and
 * FuzzySplit point back into Node and Split through owned pointers, so the family is recursive.
 */
#include "json_test_records.hpp"

namespace jt {

using json::field;

// The pointer parameter only picks the overload by its type and is never read, so a null pointer
// of the right type is enough.
const json::RecordDesc& json_record(const Metadata*) {
  // The static is built once, on the first call, and its initialization is thread-safe by the
  // language rules. The returned reference stays valid for the rest of the program. description is
  // defaulted and skip_if_none, so a none value is left out of written text.
  static const auto d = json::record<Metadata>(
      "ModelMetadata", {
                           field(&Metadata::library_name, "library_name"),
                           field(&Metadata::library_version, "library_version"),
                           field(&Metadata::description, "description").defaulted().skip_if_none(),
                       });
  return d;
}

const json::RecordDesc& json_record(const Metric*) {
  // iteration is a std::uint64_t, like AxisSplit::feature, but it has no word("usize") mark. The
  // other 64-bit counts in these descriptions all carry that mark.
  static const auto d = json::record<Metric>("TrainingMetric", {
                                                                   field(&Metric::iteration, "iteration"),
                                                                   field(&Metric::name, "name"),
                                                                   field(&Metric::value, "value"),
                                                               });
  return d;
}

const json::EnumDesc& json_enum(const Transform*) {
  // Each enumerator is paired with the exact string that is written and read. Identity is also the
  // value Model's description gives as the default for prediction_transform.
  static const auto d = json::unit_enum<Transform>(
      "PredictionTransform", {{Transform::Identity, "Identity"}, {Transform::Expm1, "Expm1"}});
  return d;
}

const json::EnumDesc& json_enum(const Kernel*) {
  static const auto d =
      json::unit_enum<Kernel>("FuzzyKernel", {{Kernel::Linear, "Linear"}, {Kernel::Gaussian, "Gaussian"}});
  return d;
}

const json::RecordDesc& json_record(const Periodic*) {
  // Periodic is the only FeatureKind alternative with members, so it has its own record
  // description for the struct variant to use.
  static const auto d = json::record<Periodic>("Periodic", {field(&Periodic::period, "period")});
  return d;
}

const json::EnumDesc& json_enum(const FeatureKind*) {
  // Names pair with the std::variant alternatives by position. Unit variants are written as bare
  // strings, and the struct variant as an object keyed by its name, e.g.
  // ["Numeric",{"Periodic":{"period":7}},"Categorical"].
  static const auto d = json::variant_enum<FeatureKind>(
      "FeatureKind",
      {json::unit_variant("Numeric"), json::unit_variant("Categorical"), json::struct_variant("Periodic")});
  return d;
}

const json::RecordDesc& json_record(const Schema*) {
  // Both lists are defaulted but have no skip rule, so they are still written when empty, as the
  // empty-Schema pretty output "names": [] shows.
  static const auto d = json::record<Schema>("FeatureSchema", {
                                                                  field(&Schema::names, "names").defaulted(),
                                                                  field(&Schema::kinds, "kinds").defaulted(),
                                                              });
  return d;
}

const json::RecordDesc& json_record(const AxisSplit*) {
  // word("usize") marks this feature member. It also marks SetSplit::feature,
  // Model::feature_count, Kinds::pair and ForecastPrediction::horizon.
  static const auto d =
      json::record<AxisSplit>("AxisSplit", {
                                               field(&AxisSplit::feature, "feature").word("usize"),
                                               field(&AxisSplit::threshold, "threshold"),
                                               field(&AxisSplit::missing_goes_left, "missing_goes_left"),
                                           });
  return d;
}

const json::RecordDesc& json_record(const SetSplit*) {
  static const auto d = json::record<SetSplit>("SetSplit", {
                                                               field(&SetSplit::feature, "feature").word("usize"),
                                                               field(&SetSplit::ids, "ids"),
                                                               field(&SetSplit::missing_goes_left, "missing_goes_left"),
                                                           });
  return d;
}

const json::RecordDesc& json_record(const FuzzySplit*) {
  // base is a std::unique_ptr<Split>, so this description refers back to the Split enumeration,
  // which itself lists Fuzzy. A Fuzzy split therefore nests another split, e.g.
  // {"Fuzzy":{"base":{"Axis":{...}},...}}.
  static const auto d = json::record<FuzzySplit>("FuzzySplit", {
                                                                   field(&FuzzySplit::base, "base"),
                                                                   field(&FuzzySplit::bandwidth, "bandwidth"),
                                                                   field(&FuzzySplit::kernel, "kernel"),
                                                               });
  return d;
}

const json::EnumDesc& json_enum(const Split*) {
  // Split wraps its variant in the member v, so this overload takes &Split::v and needs no
  // template argument; FeatureKind, by contrast, is the variant itself. SetSplit is written under
  // the name SparseSetContainsAny, not its C++ name.
  static const auto d = json::variant_enum("Split", &Split::v,
                                           {json::struct_variant("Axis"), json::struct_variant("SparseSetContainsAny"),
                                            json::struct_variant("Fuzzy")});
  return d;
}

const json::RecordDesc& json_record(const Leaf*) {
  static const auto d = json::record<Leaf>("Leaf", {
                                                       field(&Leaf::value, "value"),
                                                       field(&Leaf::sample_weight_sum, "sample_weight_sum"),
                                                       field(&Leaf::training_loss, "training_loss"),
                                                   });
  return d;
}

const json::RecordDesc& json_record(const Branch*) {
  // left and right are owned Node pointers, so a Branch description leads back to the Node
  // enumeration. Every Tree root recurses through here until it reaches Leaf nodes.
  static const auto d = json::record<Branch>("Branch", {
                                                           field(&Branch::split, "split"),
                                                           field(&Branch::left, "left"),
                                                           field(&Branch::right, "right"),
                                                           field(&Branch::gain, "gain"),
                                                           field(&Branch::sample_weight_sum, "sample_weight_sum"),
                                                       });
  return d;
}

const json::EnumDesc& json_enum(const Node*) {
  // Node, like Split, is a wrapper struct, so the member-pointer overload is used. Leaf and Branch
  // are both struct variants, written as single-key objects.
  static const auto d =
      json::variant_enum("Node", &Node::v, {json::struct_variant("Leaf"), json::struct_variant("Branch")});
  return d;
}

const json::RecordDesc& json_record(const Tree*) {
  static const auto d = json::record<Tree>("Tree", {field(&Tree::root, "root")});
  return d;
}

const json::RecordDesc& json_record(const Model*) {
  // Members are written in this order. metadata and feature_schema are left out when none, and
  // training_history when empty. target_name has no skip rule, so it is written as null when none.
  // prediction_transform names Identity as its default explicitly.
  static const auto d = json::record<Model>(
      "Model", {
                   field(&Model::artifact_version, "artifact_version"),
                   field(&Model::metadata, "metadata").defaulted().skip_if_none(),
                   field(&Model::init_prediction, "init_prediction"),
                   field(&Model::learning_rate, "learning_rate"),
                   field(&Model::feature_count, "feature_count").word("usize"),
                   field(&Model::feature_schema, "feature_schema").defaulted().skip_if_none(),
                   field(&Model::target_name, "target_name").defaulted(),
                   field(&Model::training_history, "training_history").defaulted().skip_if_empty(),
                   field(&Model::prediction_transform, "prediction_transform").defaulted(Transform::Identity),
                   field(&Model::trees, "trees"),
               });
  return d;
}

const json::RecordDesc& json_record(const LogLoss*) {
  // The JSON name differs from the C++ one. The description passes 1.0 to defaulted(), while
  // LogLoss's own member initializer is 0.0.
  static const auto d = json::record<LogLoss>("LogL2LossConfig", {field(&LogLoss::offset, "offset").defaulted(1.0)});
  return d;
}

const json::RecordDesc& json_record(const HuberLoss*) {
  static const auto d = json::record<HuberLoss>("HuberLossConfig", {field(&HuberLoss::delta, "delta")});
  return d;
}

const json::EnumDesc& json_enum(const Loss*) {
  // L2 carries nothing and is a unit variant. LogL2 and Huber are newtype variants that pair by
  // position with the LogLoss and HuberLoss alternatives, each wrapping its record.
  static const auto d = json::variant_enum<Loss>(
      "LossConfig", {json::unit_variant("L2"), json::newtype_variant("LogL2"), json::newtype_variant("Huber")});
  return d;
}

const json::EnumDesc& json_enum(const Backend*) {
  // Names are written in lowercase. Rocm's entry carries a third list of extra accepted names
  // besides its written name rocm.
  static const auto d = json::unit_enum<Backend>(
      "Backend", {{Backend::Cpu, "cpu"}, {Backend::Rocm, "rocm", {"hip"}}, {Backend::Metal, "metal"}});
  return d;
}

const json::RecordDesc& json_record(const Kinds*) {
  // Every member except scale, triple, pair and huber is defaulted. huber is a std::optional, yet
  // it has no defaulted() mark.
  static const auto d = json::record<Kinds>("Kinds", {
                                                         field(&Kinds::constraints, "constraints").defaulted(),
                                                         field(&Kinds::scale, "scale"),
                                                         field(&Kinds::triple, "triple"),
                                                         field(&Kinds::pair, "pair").word("usize"),
                                                         field(&Kinds::covariates, "covariates").defaulted(),
                                                         field(&Kinds::huber, "huber"),
                                                         field(&Kinds::offset, "offset").defaulted(),
                                                         field(&Kinds::small, "small").defaulted(),
                                                         field(&Kinds::flags, "flags").defaulted(),
                                                         field(&Kinds::loss, "loss").defaulted(),
                                                         field(&Kinds::backend, "backend").defaulted(),
                                                         field(&Kinds::extra, "extra").defaulted(),
                                                     });
  return d;
}

}  // namespace jt
