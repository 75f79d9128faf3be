// JSON declarations of the categorical encoder artifact. Its numbers keep
// their own words ("u64", "f64"): the boosting family defaults do not apply.
#include "boosting/io/record_family.hpp"

namespace ostrel::boosting {

// Four strategies, each written under its enumerator's name.
const json::EnumDesc& json_enum(const CategoricalStrategy*) {
  using E = CategoricalStrategy;
  static const auto d = json::unit_enum<E>(
      "CategoricalStrategy",
      {{E::OneHot, "OneHot"}, {E::Partition, "Partition"}, {E::Ordinal, "Ordinal"}, {E::TargetMean, "TargetMean"}});
  return d;
}
const json::RecordDesc& json_record(const CategoricalColumnEncoder*) {
  using R = CategoricalColumnEncoder;
  // One encoded column. partitions and mapping are written only when non-empty, and smoothing only
  // when it holds a value. index, name, kind, strategy, categories and unknown_value are always
  // written. Like every record in this file, it is built without kBoostingFamily.
  static const auto d = json::record<R>("CategoricalColumnEncoder",
                                        {
                                            json::field(&R::index, "index"),
                                            json::field(&R::name, "name"),
                                            json::field(&R::kind, "kind"),
                                            json::field(&R::strategy, "strategy"),
                                            json::field(&R::categories, "categories"),
                                            json::field(&R::partitions, "partitions").defaulted().skip_if_empty(),
                                            json::field(&R::mapping, "mapping").defaulted().skip_if_empty(),
                                            json::field(&R::unknown_value, "unknown_value"),
                                            json::field(&R::smoothing, "smoothing").defaulted().skip_if_none(),
                                        });
  return d;
}
const json::RecordDesc& json_record(const CategoricalEncoder*) {
  using R = CategoricalEncoder;
  static const auto d =
      json::record<R>("CategoricalEncoder", {
                                                json::field(&R::artifact_type, "artifact_type"),
                                                json::field(&R::artifact_version, "artifact_version"),
                                                json::field(&R::original_feature_count, "original_feature_count"),
                                                json::field(&R::encoded_feature_names, "encoded_feature_names"),
                                                json::field(&R::columns, "columns"),
                                            });
  return d;
}

}  // namespace ostrel::boosting

// Compiles the encoder's text entry points, the counterpart of its OSTREL_JSON_EXTERN declaration
// in records.hpp.
OSTREL_JSON_INSTANTIATE(ostrel::boosting::CategoricalEncoder);
