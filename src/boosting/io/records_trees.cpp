// JSON declarations of the trees: nodes, splits, linear leaves, feature kinds.
#include <variant>

#include "boosting/io/record_family.hpp"

namespace ostrel::boosting {

namespace {

// ---- owned children ----

template <class T>
void box_read(json::Reader& r, Box<T>& b) {
  // Reads in place through b.get(), so the box must already hold a T when the read starts. The
  // box's ownership itself is not changed.
  json::ops<T>().read(r, b.get(), nullptr);
}
template <class T>
void box_from_value(const json::Value& v, Box<T>& b) {
  // Value-tree form of the same in-place read into the owned object.
  json::ops<T>().from_value(v, b.get(), nullptr);
}
template <class T>
void box_write(json::Writer& w, const Box<T>& b) {
  // Writes the owned object as if it stood inline, so the box adds no wrapper level in JSON.
  json::ops<T>().write(w, b.get());
}
template <class T>
json::Value box_to_value(const Box<T>& b) {
  return json::ops<T>().to_value(b.get());
}

}  // namespace

// ---- feature kinds: a variant in JSON, a tag and a period in memory ----

namespace feature_kind_json {
// Payload of the five kinds that carry no data.
struct Unit {};
// The only kind with data. Its period is the single field of the Periodic struct variant.
struct Periodic {
  std::uint32_t period = 0;
};
using Kind = std::variant<Unit, Unit, Unit, Unit, Periodic, Unit>;

const json::RecordDesc& json_record(const Periodic*) {
  // Built without kBoostingFamily, unlike the tree records further down.
  static const auto d = json::record<Periodic>("Periodic", {json::field(&Periodic::period, "period")});
  return d;
}
const json::EnumDesc& json_enum(const Kind*) {
  // Tags are listed in the same index order that to_variant assigns: Numeric 0, Spatial 1,
  // Categorical 2, Ordinal 3, Periodic 4, SparseSet 5. Periodic is the only struct variant.
  static const auto d =
      json::variant_enum<Kind>("FeatureKind", {json::unit_variant("Numeric"), json::unit_variant("Spatial"),
                                               json::unit_variant("Categorical"), json::unit_variant("Ordinal"),
                                               json::struct_variant("Periodic"), json::unit_variant("SparseSet")});
  return d;
}

Kind to_variant(const FeatureKind& k) {
  // Picks alternatives by index with emplace<N>, because the four repeated Unit types make emplace
  // by type ill-formed. A tag outside the six cases leaves v default-constructed, which is index 0
  // and is written as Numeric. For example, Periodic with period 24 becomes index 4 holding {24}.
  Kind v;
  switch (k.tag) {
    case FeatureKind::Tag::Numeric: v.emplace<0>(); break;
    case FeatureKind::Tag::Spatial: v.emplace<1>(); break;
    case FeatureKind::Tag::Categorical: v.emplace<2>(); break;
    case FeatureKind::Tag::Ordinal: v.emplace<3>(); break;
    case FeatureKind::Tag::Periodic: v.emplace<4>(Periodic{k.period}); break;
    case FeatureKind::Tag::SparseSet: v.emplace<5>(); break;
  }
  return v;
}
FeatureKind from_variant(const Kind& v) {
  FeatureKind k;
  // Inverts to_variant by casting the index straight to Tag. This relies on the Tag enumerators
  // having the values 0 to 5 in the order listed in to_variant. Index 4 yields Periodic and copies
  // its period. Every other index leaves FeatureKind's default period.
  k.tag = static_cast<FeatureKind::Tag>(v.index());
  if (const auto* p = std::get_if<4>(&v)) k.period = p->period;
  return k;
}

void read(json::Reader& r, FeatureKind& k) {
  // Parses the tagged form into a temporary Kind, then converts it with from_variant and assigns
  // the result to k.
  Kind v;
  json::ops<Kind>().read(r, &v, nullptr);
  k = from_variant(v);
}
void from_value(const json::Value& val, FeatureKind& k) {
  // Same conversion, starting from a value tree.
  Kind v;
  json::ops<Kind>().from_value(val, &v, nullptr);
  k = from_variant(v);
}
void write(json::Writer& w, const FeatureKind& k) {
  // Converts first, so what is written is the tagged form: a bare name such as Numeric, or
  // Periodic with its period field.
  Kind v = to_variant(k);
  json::ops<Kind>().write(w, &v);
}
json::Value to_value(const FeatureKind& k) {
  // Value-tree counterpart of write, going through the same to_variant conversion.
  Kind v = to_variant(k);
  return json::ops<Kind>().to_value(&v);
}
}  // namespace feature_kind_json

const json::TypeOps& json_codec(const FeatureKind*) {
  // Registers FeatureKind's four converters with the engine, so any record member of this type
  // goes through the tagged Kind form.
  return json::codec_ops<FeatureKind, &feature_kind_json::read, &feature_kind_json::from_value,
                         &feature_kind_json::write, &feature_kind_json::to_value>();
}
const json::TypeOps& json_codec(const Box<Node>*) {
  // Box<Node> codec. Tree::root and a branch's left and right reach the Node enumeration through
  // it.
  return json::codec_ops<Box<Node>, &box_read<Node>, &box_from_value<Node>, &box_write<Node>, &box_to_value<Node>>();
}
const json::TypeOps& json_codec(const Box<Split>*) {
  // Box<Split> codec, used for a branch's split and for a fuzzy split's base.
  return json::codec_ops<Box<Split>, &box_read<Split>, &box_from_value<Split>, &box_write<Split>,
                         &box_to_value<Split>>();
}

// ---- leaves and branches ----

const json::RecordDesc& json_record(const LinearLeafModel*) {
  using R = LinearLeafModel;
  // intercept, coefficients and features are kept as three separate members. This declaration does
  // not relate their lengths.
  static const auto d = json::record<R>("LinearLeafModel",
                                        {
                                            json::field(&R::intercept, "intercept"),
                                            json::field(&R::coefficients, "coefficients"),
                                            json::field(&R::features, "features"),
                                        },
                                        kBoostingFamily);
  return d;
}

const json::RecordDesc& json_record(const LeafNode*) {
  using R = LeafNode;
  // Named Leaf, its tag in the Node enumeration below, rather than after the C++ type. All three
  // members have no default.
  static const auto d = json::record<R>("Leaf",
                                        {
                                            json::field(&R::value, "value"),
                                            json::field(&R::sample_weight_sum, "sample_weight_sum"),
                                            json::field(&R::training_loss, "training_loss"),
                                        },
                                        kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const LinearLeafNode*) {
  using R = LinearLeafNode;
  // LinearLeaf: instead of a constant value, a nested LinearLeafModel record, with the same weight
  // and loss members as Leaf.
  static const auto d = json::record<R>("LinearLeaf",
                                        {
                                            json::field(&R::model, "model"),
                                            json::field(&R::sample_weight_sum, "sample_weight_sum"),
                                            json::field(&R::training_loss, "training_loss"),
                                        },
                                        kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const BranchNode*) {
  using R = BranchNode;
  // Branch: split, left and right go through the Box codecs above. Reading and writing a tree
  // therefore recurses from the root down to its leaves, one nested object per level.
  static const auto d = json::record<R>("Branch",
                                        {
                                            json::field(&R::split, "split"),
                                            json::field(&R::left, "left"),
                                            json::field(&R::right, "right"),
                                            json::field(&R::gain, "gain"),
                                            json::field(&R::sample_weight_sum, "sample_weight_sum"),
                                        },
                                        kBoostingFamily);
  return d;
}
const json::EnumDesc& json_enum(const Node*) {
  // The three tags Leaf, LinearLeaf and Branch match the record names declared above.
  static const auto d = json::base_variant_enum<Node, NodeVariant>(
      "Node", {json::struct_variant("Leaf"), json::struct_variant("LinearLeaf"), json::struct_variant("Branch")});
  return d;
}

// ---- splits ----

const json::RecordDesc& json_record(const AxisSplit*) {
  using R = AxisSplit;
  // Axis split: one feature compared with threshold. Every split record carries its own
  // missing_goes_left.
  static const auto d = json::record<R>("Axis",
                                        {
                                            json::field(&R::feature, "feature"),
                                            json::field(&R::threshold, "threshold"),
                                            json::field(&R::missing_goes_left, "missing_goes_left"),
                                        },
                                        kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const Diagonal2DSplit*) {
  using R = Diagonal2DSplit;
  // Diagonal2D split: two features, a normal given as normal_x and normal_y, and a threshold.
  static const auto d = json::record<R>("Diagonal2D",
                                        {
                                            json::field(&R::x_feature, "x_feature"),
                                            json::field(&R::y_feature, "y_feature"),
                                            json::field(&R::normal_x, "normal_x"),
                                            json::field(&R::normal_y, "normal_y"),
                                            json::field(&R::threshold, "threshold"),
                                            json::field(&R::missing_goes_left, "missing_goes_left"),
                                        },
                                        kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const Gaussian2DSplit*) {
  using R = Gaussian2DSplit;
  // Gaussian2D split: two features, a center given as center_x and center_y, and a radius.
  static const auto d = json::record<R>("Gaussian2D",
                                        {
                                            json::field(&R::x_feature, "x_feature"),
                                            json::field(&R::y_feature, "y_feature"),
                                            json::field(&R::center_x, "center_x"),
                                            json::field(&R::center_y, "center_y"),
                                            json::field(&R::radius, "radius"),
                                            json::field(&R::missing_goes_left, "missing_goes_left"),
                                        },
                                        kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const PeriodicIntervalSplit*) {
  using R = PeriodicIntervalSplit;
  // PeriodicInterval keeps its own period beside start and end, separate from any FeatureKind
  // period.
  static const auto d = json::record<R>("PeriodicInterval",
                                        {
                                            json::field(&R::feature, "feature"),
                                            json::field(&R::period, "period"),
                                            json::field(&R::start, "start"),
                                            json::field(&R::end, "end"),
                                            json::field(&R::missing_goes_left, "missing_goes_left"),
                                        },
                                        kBoostingFamily);
  return d;
}
// Sparse ids are identifiers, not sizes: they keep the "u64" word.
const json::RecordDesc& json_record(const SparseSetContainsAnySplit*) {
  using R = SparseSetContainsAnySplit;
  // Only ids takes the u64 word. feature and missing_goes_left keep the family's defaults.
  static const auto d = json::record<R>("SparseSetContainsAny",
                                        {
                                            json::field(&R::feature, "feature"),
                                            json::field(&R::ids, "ids").word("u64"),
                                            json::field(&R::missing_goes_left, "missing_goes_left"),
                                        },
                                        kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const SparseListContainsAnySplit*) {
  using R = SparseListContainsAnySplit;
  // Same override as SparseSetContainsAny, with the column member named sparse_feature instead of
  // feature.
  static const auto d = json::record<R>("SparseListContainsAny",
                                        {
                                            json::field(&R::sparse_feature, "sparse_feature"),
                                            json::field(&R::ids, "ids").word("u64"),
                                            json::field(&R::missing_goes_left, "missing_goes_left"),
                                        },
                                        kBoostingFamily);
  return d;
}
const json::RecordDesc& json_record(const FuzzySplit*) {
  using R = FuzzySplit;
  // Fuzzy wraps a base split, read through the Box<Split> codec, together with a bandwidth and a
  // kernel.
  static const auto d = json::record<R>("Fuzzy",
                                        {
                                            json::field(&R::base, "base"),
                                            json::field(&R::bandwidth, "bandwidth"),
                                            json::field(&R::kernel, "kernel"),
                                        },
                                        kBoostingFamily);
  return d;
}
const json::EnumDesc& json_enum(const Split*) {
  // Seven tags, each equal to one of the split record names above. A Fuzzy split's base can be any
  // of them, another Fuzzy included, so reading recurses until it reaches a non-fuzzy split.
  static const auto d = json::base_variant_enum<Split, SplitVariant>(
      "Split", {json::struct_variant("Axis"), json::struct_variant("Diagonal2D"), json::struct_variant("Gaussian2D"),
                json::struct_variant("PeriodicInterval"), json::struct_variant("SparseSetContainsAny"),
                json::struct_variant("SparseListContainsAny"), json::struct_variant("Fuzzy")});
  return d;
}

}  // namespace ostrel::boosting
