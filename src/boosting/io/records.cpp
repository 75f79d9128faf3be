/*
 * Describes how each boosting record, enumeration and owned child is laid out in JSON. Each
 * json_record, json_enum and json_codec overload builds its descriptor once, in a function-local
 * static, and returns that same object on every later call; the overload is chosen by the type of
 * its unused pointer argument. Double members are declared through real and reals, which swap in
 * codecs that read null back as NaN, and sizes and indices carry the "usize" message word.
 * FeatureKind, held as a tag and a period, is turned into a six-alternative std::variant around
 * each read and write. Box members read and write the boxed object in place, and the three
 * training configurations share the head built by config_head.
 */
#include "boosting/io/records.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::boosting {

namespace {

// ---- doubles that may be non-finite ----
//
// The writer puts null for a NaN or an infinity; these members read null
// back as NaN so that every model that saves also loads. Non-finite values
// where evaluation cannot use them are refused by the structure checks.

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Looks at the next non-space character without consuming it. On 'n' it consumes that character,
// and expect_ident must then match the rest of "null", which yields NaN. Any other token goes to
// read_f64, and word names the expected type in its error messages.
void nullable_f64_read(json::Reader& r, void* p, const char* word) {
  // p is untyped because TypeOps entries share one signature for every member type. The caller
  // must pass the address of a double.
  double& x = *static_cast<double*>(p);
  if (r.peek_ws() == 'n') {
    r.advance();
    r.expect_ident("ull");
    x = kNaN;
  } else {
    x = json::read_f64(r, word);
  }
}
// The same rule for an already parsed tree: a null Value becomes NaN, and any other Value goes
// through the normal double conversion with word for messages.
void nullable_f64_from_value(const json::Value& v, void* p, const char* word) {
  *static_cast<double*>(p) = v.is_null() ? kNaN : json::f64_from_value(v, word);
}
// Has no non-finite branch of its own. Writer::f64 decides how a NaN or an infinity is written, so
// reading and writing stay symmetric only while the writer keeps that behaviour.
void nullable_f64_write(json::Writer& w, const void* p) { w.f64(*static_cast<const double*>(p)); }
json::Value nullable_f64_to_value(const void* p) { return json::Value::number(*static_cast<const double*>(p)); }

// The slots hold read, from_value, write and to_value, in the order kNullableF64List also uses.
// The two null trailing slots are the ones the list table fills with a none test and an empty
// test; a scalar double has neither.
const json::TypeOps kNullableF64{&nullable_f64_read, &nullable_f64_from_value, &nullable_f64_write,
                                 &nullable_f64_to_value, nullptr, nullptr};

using Doubles = std::vector<double>;

// Clears first, so reading into a vector that already holds values replaces its contents instead
// of appending to them. Each element is read in place through the scalar nullable reader, so [1.5,
// null] yields {1.5, NaN}. The callback ignores the element index and returns true for every
// element.
void nullable_list_read(json::Reader& r, void* p, const char* word) {
  Doubles& x = *static_cast<Doubles*>(p);
  x.clear();
  json::read_seq(r, "a sequence", [&](std::size_t) {
    x.emplace_back();
    nullable_f64_read(r, &x.back(), word);
    return true;
  });
}
// expect_array rejects a Value that is not an array, using "a sequence" in the message. The
// reserve matches the element count exactly, so the loop never reallocates. Every element follows
// the null-as-NaN rule.
void nullable_list_from_value(const json::Value& v, void* p, const char* word) {
  Doubles& x = *static_cast<Doubles*>(p);
  const json::Value& a = json::expect_array(v, "a sequence");
  x.clear();
  x.reserve(a.as_array().size());
  for (const json::Value& e : a.as_array()) {
    x.emplace_back();
    nullable_f64_from_value(e, &x.back(), word);
  }
}
// Written element by element through Writer::f64, so each entry is handled the same way as a
// single nullable double.
void nullable_list_write(json::Writer& w, const void* p) {
  w.begin_array();
  for (double d : *static_cast<const Doubles*>(p)) w.f64(d);
  w.end_array();
}
json::Value nullable_list_to_value(const void* p) {
  return json::Value::array_of(*static_cast<const Doubles*>(p), &json::Value::number);
}
// Gives skip_if_empty-style handling a way to test the vector. With this test an empty list can be
// left out on write, as class_weights is below.
bool list_empty(const void* p) { return static_cast<const Doubles*>(p)->empty(); }
// A list is never treated as absent. Only emptiness, through list_empty, can cause it to be
// skipped.
bool never_none(const void*) { return false; }

const json::TypeOps kNullableF64List{&nullable_list_read,     &nullable_list_from_value, &nullable_list_write,
                                     &nullable_list_to_value, &never_none,               &list_empty};

// A double member of record T that reads null as NaN.
template <class T, class C>
json::FieldDesc real(double C::*member, std::string key) {
  // Starts from the ordinary descriptor, so the key, member access and message word stay as
  // json::field sets them. Only the ops pointer is replaced, which changes how the value is
  // encoded but not where it is stored.
  json::FieldDesc f = json::field<T, double>(member, std::move(key));
  f.ops = &kNullableF64;
  return f;
}
template <class T, class C>
json::FieldDesc reals(Doubles C::*member, std::string key) {
  // Same swap for std::vector<double> members: the list codec above replaces the default one, so
  // every element reads null as NaN.
  json::FieldDesc f = json::field<T, Doubles>(member, std::move(key));
  f.ops = &kNullableF64List;
  return f;
}

// A member of record R, declared through a base class member pointer when R
// inherits it.
template <class R, class M, class C>
json::FieldBuilder<R, M> fld(M C::*member, std::string key) {
  // A pointer to a member of base C converts to a pointer to the same member of R only when C is
  // an accessible, unambiguous, non-virtual base of R. Otherwise this line fails to compile. The
  // conversion lets config_head and model_fields name inherited members as members of R.
  return json::FieldBuilder<R, M>(static_cast<M R::*>(member), std::move(key));
}

// ---- owned children ----

template <class T>
void box_read(json::Reader& r, Box<T>& b) {
  // Reads directly into the object that b.get() points to, so the Box must already hold an object
  // before reading starts. The null third argument passes no message word to the boxed type's
  // reader.
  json::ops<T>().read(r, b.get(), nullptr);
}
template <class T>
void box_from_value(const json::Value& v, Box<T>& b) {
  // Fills the boxed object from a parsed Value. It has the same precondition as box_read: b must
  // already own an object.
  json::ops<T>().from_value(v, b.get(), nullptr);
}
template <class T>
void box_write(json::Writer& w, const Box<T>& b) {
  // The Box leaves no trace in the output. The boxed value is written exactly as a bare T would
  // be, with no wrapper around it.
  json::ops<T>().write(w, b.get());
}
template <class T>
json::Value box_to_value(const Box<T>& b) {
  return json::ops<T>().to_value(b.get());
}

// A std::variant enumeration held by a type derived from the variant.
template <class Derived, class V>
json::EnumDesc derived_variant_enum(std::string name, std::vector<json::VariantSpec> specs) {
  // variant_enum builds thunks that treat the void pointer as a V. Here the pointer points at a
  // Derived object such as Node or Split, so each thunk first casts back to Derived and then up to
  // its V base; casting the void pointer straight to V would not be valid. Only index, emplace and
  // payload are replaced, and the names and specs stay as variant_enum builds them.
  json::EnumDesc d = json::variant_enum<V>(std::move(name), std::move(specs));
  d.index = [](const void* p) { return static_cast<const V&>(*static_cast<const Derived*>(p)).index(); };
  d.emplace = [](void* p, std::size_t i) {
    return json::detail::VariantThunks<V>::emplace(static_cast<V&>(*static_cast<Derived*>(p)), i);
  };
  d.payload = [](const void* p) {
    return json::detail::VariantThunks<V>::payload(static_cast<const V&>(*static_cast<const Derived*>(p)));
  };
  return d;
}

}  // namespace

// ---- feature kinds: a variant in JSON, a tag and a period in memory ----

namespace feature_kind_json {
// One empty payload type shared by five alternatives. std::variant tells them apart only by index,
// which is why to_variant uses emplace<N> rather than emplace<Unit>.
struct Unit {};
struct Periodic {
  std::uint32_t period = 0;
};
using Kind = std::variant<Unit, Unit, Unit, Unit, Periodic, Unit>;

// The payload of the Periodic alternative has a single member, "period".
const json::RecordDesc& json_record(const Periodic*) {
  static const auto d = json::record<Periodic>("Periodic", {json::field(&Periodic::period, "period")});
  return d;
}
// The names are listed in the variant's alternative order, index 0 to 5. from_variant casts that
// index straight to FeatureKind::Tag, so the Tag enumerators must keep the values 0 to 5 in this
// same order.
const json::EnumDesc& json_enum(const Kind*) {
  static const auto d = json::variant_enum<Kind>(
      "FeatureKind", {json::unit_variant("Numeric"), json::unit_variant("Spatial"), json::unit_variant("Categorical"),
                      json::unit_variant("Ordinal"), json::struct_variant("Periodic"), json::unit_variant("SparseSet")});
  return d;
}

// Only Periodic copies the period; the other tags drop it. A tag outside the six cases leaves v as
// default-constructed, which is alternative 0 and writes as "Numeric".
Kind to_variant(const FeatureKind& k) {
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
// k.period is set only for index 4. Every other alternative keeps the period FeatureKind is
// default-constructed with. For example, reading {"Periodic":{"period":7}} gives tag Periodic with
// period 7, and reading "Ordinal" gives tag Ordinal.
FeatureKind from_variant(const Kind& v) {
  FeatureKind k;
  k.tag = static_cast<FeatureKind::Tag>(v.index());
  if (const auto* p = std::get_if<4>(&v)) k.period = p->period;
  return k;
}

// Reads into a temporary variant and converts afterwards, so k is only assigned once the whole
// value has been read.
void read(json::Reader& r, FeatureKind& k) {
  Kind v;
  json::ops<Kind>().read(r, &v, nullptr);
  k = from_variant(v);
}
void from_value(const json::Value& val, FeatureKind& k) {
  Kind v;
  json::ops<Kind>().from_value(val, &v, nullptr);
  k = from_variant(v);
}
// Builds a temporary variant for every write. The JSON form therefore always comes from the tag,
// never from a stored variant.
void write(json::Writer& w, const FeatureKind& k) {
  Kind v = to_variant(k);
  json::ops<Kind>().write(w, &v);
}
json::Value to_value(const FeatureKind& k) {
  Kind v = to_variant(k);
  return json::ops<Kind>().to_value(&v);
}
}  // namespace feature_kind_json

// Registers the four conversion functions above as the complete codec for FeatureKind. In memory
// the type is a tag and a period, and in JSON it has the variant layout.
const json::TypeOps& json_codec(const FeatureKind*) {
  return json::codec_ops<FeatureKind, &feature_kind_json::read, &feature_kind_json::from_value,
                         &feature_kind_json::write, &feature_kind_json::to_value>();
}
// Box members delegate to the descriptor of the boxed type, so a Box<Node> member reads and writes
// exactly like a Node.
const json::TypeOps& json_codec(const Box<Node>*) {
  return json::codec_ops<Box<Node>, &box_read<Node>, &box_from_value<Node>, &box_write<Node>,
                         &box_to_value<Node>>();
}
const json::TypeOps& json_codec(const Box<Split>*) {
  return json::codec_ops<Box<Split>, &box_read<Split>, &box_from_value<Split>, &box_write<Split>,
                         &box_to_value<Split>>();
}

// ---- auxiliary records ----

}  // namespace ostrel::boosting

namespace ostrel::accelerator {
// Defined in the namespace of BackendSelection rather than in boosting, because lookup by argument
// type searches the namespace of the pointed-to class. The local alias is needed because this
// namespace has no json alias of its own.
const common::json::RecordDesc& json_record(const BackendSelection*) {
  namespace json = common::json;
  static const auto d = json::record<BackendSelection>("BackendSelection", {
                                                                               json::field(&BackendSelection::requested, "requested"),
                                                                               json::field(&BackendSelection::selected, "selected"),
                                                                               json::field(&BackendSelection::available, "available"),
                                                                           });
  return d;
}
}  // namespace ostrel::accelerator

namespace ostrel::boosting {

// weights goes through reals, so a null entry loads as NaN. The count and the two index lists
// carry "usize" in their error messages.
const json::RecordDesc& json_record(const CsrGraph*) {
  static const auto d = json::record<CsrGraph>("CsrGraph", {
                                                               json::field(&CsrGraph::node_count, "node_count").word("usize"),
                                                               json::field(&CsrGraph::indptr, "indptr").word("usize"),
                                                               json::field(&CsrGraph::indices, "indices").word("usize"),
                                                               reals<CsrGraph>(&CsrGraph::weights, "weights"),
                                                           });
  return d;
}

// Each graph option nests a whole graph record, followed by a nullable lambda.
const json::RecordDesc& json_record(const GraphSplitRegularization*) {
  using R = GraphSplitRegularization;
  static const auto d = json::record<R>("GraphSplitRegularization", {
                                                                        json::field(&R::graph, "graph"),
                                                                        real<R>(&R::lambda, "lambda"),
                                                                    });
  return d;
}

// Has the same layout as GraphSplitRegularization, plus an iteration count whose messages say
// "usize".
const json::RecordDesc& json_record(const GraphLeafSmoothing*) {
  using R = GraphLeafSmoothing;
  static const auto d = json::record<R>("GraphLeafSmoothing", {
                                                                  json::field(&R::graph, "graph"),
                                                                  real<R>(&R::lambda, "lambda"),
                                                                  json::field(&R::iterations, "iterations").word("usize"),
                                                              });
  return d;
}

// The intercept and each coefficient follow the null-as-NaN rule. features is a list of feature
// indices with the "usize" message word.
const json::RecordDesc& json_record(const LinearLeafModel*) {
  using R = LinearLeafModel;
  static const auto d = json::record<R>("LinearLeafModel", {
                                                               real<R>(&R::intercept, "intercept"),
                                                               reals<R>(&R::coefficients, "coefficients"),
                                                               json::field(&R::features, "features").word("usize"),
                                                           });
  return d;
}

// ---- training configuration enumerations and records ----

const json::RecordDesc& json_record(const HuberLossConfig*) {
  static const auto d =
      json::record<HuberLossConfig>("HuberLossConfig", {real<HuberLossConfig>(&HuberLossConfig::delta, "delta")});
  return d;
}
const json::RecordDesc& json_record(const LogL2LossConfig*) {
  // real returns a plain FieldDesc rather than a builder, so has_default is set directly on it.
  // With has_default set, a missing "offset" key is accepted and the member keeps its constructed
  // value.
  static const auto d = [] {
    json::FieldDesc offset = real<LogL2LossConfig>(&LogL2LossConfig::offset, "offset");
    offset.has_default = true;  // the default-constructed 1.0
    return json::record<LogL2LossConfig>("LogL2LossConfig", {offset});
  }();
  return d;
}
const json::RecordDesc& json_record(const QuantileLossConfig*) {
  static const auto d = json::record<QuantileLossConfig>(
      "QuantileLossConfig", {real<QuantileLossConfig>(&QuantileLossConfig::alpha, "alpha")});
  return d;
}
const json::RecordDesc& json_record(const AxisHistogramSplitter*) {
  static const auto d = json::record<AxisHistogramSplitter>(
      "AxisHistogramSplitter", {json::field(&AxisHistogramSplitter::bins, "bins").word("usize")});
  return d;
}
const json::RecordDesc& json_record(const PeriodicSplitter*) {
  static const auto d =
      json::record<PeriodicSplitter>("PeriodicSplitter", {real<PeriodicSplitter>(&PeriodicSplitter::period, "period")});
  return d;
}

// Huber, LogL2 and Quantile are newtype variants that wrap one value, while L2 and L1 carry
// nothing. The names are given in alternative order.
const json::EnumDesc& json_enum(const LossConfig*) {
  static const auto d = json::variant_enum<LossConfig>(
      "LossConfig", {json::unit_variant("L2"), json::unit_variant("L1"), json::newtype_variant("Huber"),
                     json::newtype_variant("LogL2"), json::newtype_variant("Quantile")});
  return d;
}
const json::EnumDesc& json_enum(const SplitterKind*) {
  // AxisHistogram and Periodic are written as objects holding their fields. The other five
  // alternatives are bare names.
  static const auto d = json::variant_enum<SplitterKind>(
      "SplitterKind", {json::unit_variant("Auto"), json::unit_variant("Axis"), json::struct_variant("AxisHistogram"),
                       json::unit_variant("Diagonal2D"), json::unit_variant("Gaussian2D"),
                       json::struct_variant("Periodic"), json::unit_variant("SparseSet")});
  return d;
}
const json::EnumDesc& json_enum(const LeafPredictorKind*) {
  static const auto d = json::unit_enum<LeafPredictorKind>(
      "LeafPredictorKind", {{LeafPredictorKind::Constant, "Constant"}, {LeafPredictorKind::Linear, "Linear"}});
  return d;
}
const json::EnumDesc& json_enum(const FuzzyKernel*) {
  static const auto d = [] {
    // The alias is added after unit_enum has already finished the descriptor.
    json::EnumDesc e = json::unit_enum<FuzzyKernel>("FuzzyKernel", {{FuzzyKernel::Linear, "Linear"},
                                                                     {FuzzyKernel::Gaussian, "Gaussian"},
                                                                     {FuzzyKernel::Exponential, "Exponential"},
                                                                     {FuzzyKernel::Bisquare, "Bisquare"},
                                                                     {FuzzyKernel::Epanechnikov, "Epanechnikov"},
                                                                     {FuzzyKernel::Tricube, "Tricube"}});
    // An older name of the linear (triangular) kernel; written back as "Linear".
    e.variants[0].spec.alias("triangular");
    // The name and expected lists built by unit_enum do not include the alias. They are cleared so
    // that finish_enum_desc rebuilds them from the variants, now with the alias, instead of adding
    // to the old entries.
    e.names.clear();
    e.expected.clear();
    json::finish_enum_desc(e);
    return e;
  }();
  return d;
}
const json::EnumDesc& json_enum(const ClassifierObjective*) {
  static const auto d = json::unit_enum<ClassifierObjective>(
      "ClassifierObjective",
      {{ClassifierObjective::BinaryLogLoss, "BinaryLogLoss"}, {ClassifierObjective::MulticlassLogLoss, "MulticlassLogLoss"}});
  return d;
}
const json::EnumDesc& json_enum(const RankerObjective*) {
  static const auto d = json::unit_enum<RankerObjective>(
      "RankerObjective", {{RankerObjective::PairwiseLogit, "PairwiseLogit"}, {RankerObjective::LambdaRank, "LambdaRank"}});
  return d;
}

namespace {
// The fourteen members every stored configuration begins with.
template <class R>
std::vector<json::FieldDesc> config_head() {
  // Every entry is built with fld, so R can inherit these members from a shared base. backend may
  // be missing when read and is left out when it holds none; fuzzy_kernel falls back to Linear
  // when its key is missing.
  return {
      fld<R>(&R::backend, "backend").defaulted().skip_if_none(),
      fld<R>(&R::n_estimators, "n_estimators").word("usize"),
      real<R>(&R::learning_rate, "learning_rate"),
      fld<R>(&R::max_depth, "max_depth").word("usize"),
      fld<R>(&R::min_samples_leaf, "min_samples_leaf").word("usize"),
      real<R>(&R::min_gain, "min_gain"),
      fld<R>(&R::splitters, "splitters"),
      fld<R>(&R::leaf_predictor, "leaf_predictor"),
      fld<R>(&R::linear_leaf_features, "linear_leaf_features").word("usize"),
      real<R>(&R::linear_lambda_l2, "linear_lambda_l2"),
      [] {
        // Wrapped in a lambda so that has_default can be set on a plain FieldDesc inside this
        // braced list. A missing "constant_lambda_l2" key then keeps the member's constructed
        // value.
        json::FieldDesc f = real<R>(&R::constant_lambda_l2, "constant_lambda_l2");
        f.has_default = true;  // the default-constructed 0.0
        return f;
      }(),
      fld<R>(&R::fuzzy, "fuzzy"),
      real<R>(&R::fuzzy_bandwidth, "fuzzy_bandwidth"),
      fld<R>(&R::fuzzy_kernel, "fuzzy_kernel").defaulted(FuzzyKernel::Linear),
  };
}
}  // namespace

const json::RecordDesc& json_record(const TrainingConfigMetadata*) {
  using R = TrainingConfigMetadata;
  static const auto d = [] {
    // Takes the shared head and appends the members only the regressor has. For example, a config
    // with no graph options and no constraints writes the fourteen head keys plus "loss": loss is
    // never skipped, and the other four keys are left out.
    std::vector<json::FieldDesc> f = config_head<R>();
    // A document with no "loss" key loads as the L2 loss.
    f.push_back(fld<R>(&R::loss, "loss").defaulted(LossConfig{L2Loss{}}));
    f.push_back(fld<R>(&R::monotonic_constraints, "monotonic_constraints").defaulted().skip_if_empty());
    f.push_back(fld<R>(&R::interaction_constraints, "interaction_constraints")
                    .defaulted()
                    .skip_if_empty()
                    .word("usize"));
    f.push_back(fld<R>(&R::graph_split_regularization, "graph_split_regularization").defaulted().skip_if_none());
    f.push_back(fld<R>(&R::graph_leaf_smoothing, "graph_leaf_smoothing").defaulted().skip_if_none());
    return json::record<R>("TrainingConfigMetadata", std::move(f));
  }();
  return d;
}

const json::RecordDesc& json_record(const ClassifierTrainingConfigMetadata*) {
  using R = ClassifierTrainingConfigMetadata;
  static const auto d = [] {
    // class_weights cannot chain the builder methods because reals returns a plain FieldDesc. The
    // has_default and skip settings below give the same effect as defaulted().skip_if_empty(): an
    // empty list is left out on write, and a missing key loads as the member's default.
    std::vector<json::FieldDesc> f = config_head<R>();
    f.push_back(json::field(&R::objective, "objective"));
    // Unlike the loss member of the regressor config, objective and class_count have no defaults
    // here.
    f.push_back(json::field(&R::class_count, "class_count").word("usize"));
    json::FieldDesc weights = reals<R>(&R::class_weights, "class_weights");
    weights.has_default = true;
    weights.skip = json::Skip::IfEmpty;
    f.push_back(weights);
    f.push_back(json::field(&R::graph_leaf_smoothing, "graph_leaf_smoothing").defaulted().skip_if_none());
    return json::record<R>("ClassifierTrainingConfigMetadata", std::move(f));
  }();
  return d;
}

const json::RecordDesc& json_record(const RankerTrainingConfigMetadata*) {
  using R = RankerTrainingConfigMetadata;
  static const auto d = [] {
    // The ranker adds only its objective and leaf smoothing. It has no graph split regularization
    // or constraint keys.
    std::vector<json::FieldDesc> f = config_head<R>();
    f.push_back(json::field(&R::objective, "objective"));
    f.push_back(json::field(&R::graph_leaf_smoothing, "graph_leaf_smoothing").defaulted().skip_if_none());
    return json::record<R>("RankerTrainingConfigMetadata", std::move(f));
  }();
  return d;
}

// ---- trees ----

const json::RecordDesc& json_record(const LeafNode*) {
  using R = LeafNode;
  // All three members are nullable doubles, so a leaf written with a non-finite value still loads.
  // Whether such a value is accepted is left to the structure checks.
  static const auto d = json::record<R>("Leaf", {
                                                    real<R>(&R::value, "value"),
                                                    real<R>(&R::sample_weight_sum, "sample_weight_sum"),
                                                    real<R>(&R::training_loss, "training_loss"),
                                                });
  return d;
}
const json::RecordDesc& json_record(const LinearLeafNode*) {
  using R = LinearLeafNode;
  // The linear model is nested as its own record, and its statistics follow the leaf layout.
  static const auto d = json::record<R>("LinearLeaf", {
                                                          json::field(&R::model, "model"),
                                                          real<R>(&R::sample_weight_sum, "sample_weight_sum"),
                                                          real<R>(&R::training_loss, "training_loss"),
                                                      });
  return d;
}
const json::RecordDesc& json_record(const BranchNode*) {
  using R = BranchNode;
  // The split and both children go through the codecs of their member types. A tree is therefore
  // written as nested objects, one level of nesting per tree level.
  static const auto d = json::record<R>("Branch", {
                                                      json::field(&R::split, "split"),
                                                      json::field(&R::left, "left"),
                                                      json::field(&R::right, "right"),
                                                      real<R>(&R::gain, "gain"),
                                                      real<R>(&R::sample_weight_sum, "sample_weight_sum"),
                                                  });
  return d;
}
const json::EnumDesc& json_enum(const Node*) {
  // Node derives from NodeVariant, so the variant thunks have to cast through Node;
  // derived_variant_enum supplies that cast. The variant names repeat the record names above.
  static const auto d = derived_variant_enum<Node, NodeVariant>(
      "Node", {json::struct_variant("Leaf"), json::struct_variant("LinearLeaf"), json::struct_variant("Branch")});
  return d;
}

const json::RecordDesc& json_record(const AxisSplit*) {
  using R = AxisSplit;
  // missing_goes_left is stored as a plain boolean and has no default, so every split record must
  // carry it.
  static const auto d = json::record<R>("Axis", {
                                                    json::field(&R::feature, "feature").word("usize"),
                                                    real<R>(&R::threshold, "threshold"),
                                                    json::field(&R::missing_goes_left, "missing_goes_left"),
                                                });
  return d;
}
const json::RecordDesc& json_record(const Diagonal2DSplit*) {
  using R = Diagonal2DSplit;
  static const auto d = json::record<R>("Diagonal2D", {
                                                          json::field(&R::x_feature, "x_feature").word("usize"),
                                                          json::field(&R::y_feature, "y_feature").word("usize"),
                                                          real<R>(&R::normal_x, "normal_x"),
                                                          real<R>(&R::normal_y, "normal_y"),
                                                          real<R>(&R::threshold, "threshold"),
                                                          json::field(&R::missing_goes_left, "missing_goes_left"),
                                                      });
  return d;
}
const json::RecordDesc& json_record(const Gaussian2DSplit*) {
  using R = Gaussian2DSplit;
  // The centre and radius are nullable doubles. Only the two feature indices carry the "usize"
  // word.
  static const auto d = json::record<R>("Gaussian2D", {
                                                          json::field(&R::x_feature, "x_feature").word("usize"),
                                                          json::field(&R::y_feature, "y_feature").word("usize"),
                                                          real<R>(&R::center_x, "center_x"),
                                                          real<R>(&R::center_y, "center_y"),
                                                          real<R>(&R::radius, "radius"),
                                                          json::field(&R::missing_goes_left, "missing_goes_left"),
                                                      });
  return d;
}
const json::RecordDesc& json_record(const PeriodicIntervalSplit*) {
  using R = PeriodicIntervalSplit;
  // period, start and end all follow the null-as-NaN rule, like every other double in these
  // records.
  static const auto d = json::record<R>("PeriodicInterval", {
                                                                json::field(&R::feature, "feature").word("usize"),
                                                                real<R>(&R::period, "period"),
                                                                real<R>(&R::start, "start"),
                                                                real<R>(&R::end, "end"),
                                                                json::field(&R::missing_goes_left, "missing_goes_left"),
                                                            });
  return d;
}
const json::RecordDesc& json_record(const SparseSetContainsAnySplit*) {
  using R = SparseSetContainsAnySplit;
  // The ids are 64-bit values with the "u64" message word. Unlike feature indices, they are not
  // reported as sizes.
  static const auto d = json::record<R>("SparseSetContainsAny", {
                                                                    json::field(&R::feature, "feature").word("usize"),
                                                                    json::field(&R::ids, "ids").word("u64"),
                                                                    json::field(&R::missing_goes_left, "missing_goes_left"),
                                                                });
  return d;
}
const json::RecordDesc& json_record(const SparseListContainsAnySplit*) {
  using R = SparseListContainsAnySplit;
  static const auto d = json::record<R>("SparseListContainsAny", {
                                                                     json::field(&R::sparse_feature, "sparse_feature").word("usize"),
                                                                     json::field(&R::ids, "ids").word("u64"),
                                                                     json::field(&R::missing_goes_left, "missing_goes_left"),
                                                                 });
  return d;
}
const json::RecordDesc& json_record(const FuzzySplit*) {
  using R = FuzzySplit;
  // The base member goes through the codec of its member type. bandwidth is a nullable double.
  static const auto d = json::record<R>("Fuzzy", {
                                                     json::field(&R::base, "base"),
                                                     real<R>(&R::bandwidth, "bandwidth"),
                                                     json::field(&R::kernel, "kernel"),
                                                 });
  return d;
}
const json::EnumDesc& json_enum(const Split*) {
  // Split derives from SplitVariant, so this enum takes the same derived-cast route as Node. The
  // seven names are listed in alternative order.
  static const auto d = derived_variant_enum<Split, SplitVariant>(
      "Split", {json::struct_variant("Axis"), json::struct_variant("Diagonal2D"), json::struct_variant("Gaussian2D"),
                json::struct_variant("PeriodicInterval"), json::struct_variant("SparseSetContainsAny"),
                json::struct_variant("SparseListContainsAny"), json::struct_variant("Fuzzy")});
  return d;
}

// ---- models ----

const json::RecordDesc& json_record(const ModelMetadata*) {
  using R = ModelMetadata;
  // The library name and version must be present. The description may be missing when read and is
  // left out when it holds none.
  static const auto d = json::record<R>("ModelMetadata", {
                                                             json::field(&R::library_name, "library_name"),
                                                             json::field(&R::library_version, "library_version"),
                                                             json::field(&R::description, "description").defaulted().skip_if_none(),
                                                         });
  return d;
}
const json::RecordDesc& json_record(const TrainingMetric*) {
  using R = TrainingMetric;
  static const auto d = json::record<R>("TrainingMetric", {
                                                              json::field(&R::iteration, "iteration").word("usize"),
                                                              json::field(&R::name, "name"),
                                                              real<R>(&R::value, "value"),
                                                          });
  return d;
}
const json::RecordDesc& json_record(const Tree*) {
  // A tree is just its root node, so the whole tree structure lives inside the "root" key.
  static const auto d = json::record<Tree>("Tree", {json::field(&Tree::root, "root")});
  return d;
}
const json::RecordDesc& json_record(const FeatureSchema*) {
  using R = FeatureSchema;
  // Both lists are defaulted, so a schema without names or kinds still loads and the missing list
  // keeps its default value.
  static const auto d = json::record<R>("FeatureSchema", {
                                                             json::field(&R::names, "names").defaulted(),
                                                             json::field(&R::kinds, "kinds").defaulted(),
                                                         });
  return d;
}
const json::EnumDesc& json_enum(const PredictionTransform*) {
  static const auto d = json::unit_enum<PredictionTransform>(
      "PredictionTransform", {{PredictionTransform::Identity, "Identity"}, {PredictionTransform::Expm1, "Expm1"}});
  return d;
}

namespace {
// The regressor model's members.
template <class R>
std::vector<json::FieldDesc> model_fields() {
  // Written as a template over R so that fld can name members R inherits. In this file it is only
  // instantiated for Model.
  std::vector<json::FieldDesc> f = {
      fld<R>(&R::artifact_version, "artifact_version"),
      fld<R>(&R::metadata, "metadata").defaulted().skip_if_none(),
      real<R>(&R::init_prediction, "init_prediction"),
      real<R>(&R::learning_rate, "learning_rate"),
      fld<R>(&R::feature_count, "feature_count").word("usize"),
      fld<R>(&R::feature_schema, "feature_schema").defaulted().skip_if_none(),
      fld<R>(&R::target_name, "target_name").defaulted(),
  };
  f.push_back(fld<R>(&R::training_config, "training_config").defaulted().skip_if_none());
  f.push_back(fld<R>(&R::training_history, "training_history").defaulted().skip_if_empty());
  // A model saved without this key loads with the Identity transform.
  f.push_back(fld<R>(&R::prediction_transform, "prediction_transform").defaulted(PredictionTransform::Identity));
  f.push_back(fld<R>(&R::trees, "trees"));
  return f;
}
}  // namespace

const json::RecordDesc& json_record(const Model*) {
  // The regressor model uses exactly the member list from model_fields, with nothing added.
  static const auto d = json::record<Model>("Model", model_fields<Model>());
  return d;
}

const json::RecordDesc& json_record(const ClassifierModel*) {
  using R = ClassifierModel;
  // Unlike the regressor, it stores init_margins and class_values as nullable double lists. It has
  // no target_name or prediction_transform key.
  static const auto d = json::record<R>(
      "ClassifierModel", {
                             json::field(&R::artifact_version, "artifact_version"),
                             json::field(&R::metadata, "metadata").defaulted().skip_if_none(),
                             json::field(&R::objective, "objective"),
                             reals<R>(&R::init_margins, "init_margins"),
                             real<R>(&R::learning_rate, "learning_rate"),
                             json::field(&R::feature_count, "feature_count").word("usize"),
                             json::field(&R::feature_schema, "feature_schema").defaulted().skip_if_none(),
                             reals<R>(&R::class_values, "class_values"),
                             json::field(&R::training_config, "training_config").defaulted().skip_if_none(),
                             json::field(&R::training_history, "training_history").defaulted().skip_if_empty(),
                             json::field(&R::trees, "trees"),
                         });
  return d;
}

const json::RecordDesc& json_record(const RankerModel*) {
  using R = RankerModel;
  // Stores a single init_score. Otherwise it has the same optional keys as the classifier.
  static const auto d = json::record<R>(
      "RankerModel", {
                         json::field(&R::artifact_version, "artifact_version"),
                         json::field(&R::metadata, "metadata").defaulted().skip_if_none(),
                         json::field(&R::objective, "objective"),
                         real<R>(&R::init_score, "init_score"),
                         real<R>(&R::learning_rate, "learning_rate"),
                         json::field(&R::feature_count, "feature_count").word("usize"),
                         json::field(&R::feature_schema, "feature_schema").defaulted().skip_if_none(),
                         json::field(&R::training_config, "training_config").defaulted().skip_if_none(),
                         json::field(&R::training_history, "training_history").defaulted().skip_if_empty(),
                         json::field(&R::trees, "trees"),
                     });
  return d;
}

const json::RecordDesc& json_record(const QuantileRegressorSet*) {
  using R = QuantileRegressorSet;
  // quantiles is a nullable double list. backend may be missing when read and is left out when it
  // holds none.
  static const auto d = json::record<R>("QuantileRegressorSet", {
                                                                    reals<R>(&R::quantiles, "quantiles"),
                                                                    json::field(&R::models, "models"),
                                                                    json::field(&R::backend, "backend").defaulted().skip_if_none(),
                                                                });
  return d;
}

const json::RecordDesc& json_record(const WeightsArtifact*) {
  using R = WeightsArtifact;
  // None of the five members has a default, so all five keys must be present when the artifact is
  // read.
  static const auto d = json::record<R>("WeightsArtifact", {
                                                               json::field(&R::artifact_type, "artifact_type"),
                                                               json::field(&R::weights_artifact_version, "weights_artifact_version"),
                                                               json::field(&R::model_artifact_version, "model_artifact_version"),
                                                               json::field(&R::backend, "backend"),
                                                               json::field(&R::model, "model"),
                                                           });
  return d;
}

// ---- categorical encoder ----

const json::EnumDesc& json_enum(const CategoricalStrategy*) {
  static const auto d = json::unit_enum<CategoricalStrategy>("CategoricalStrategy",
                                                             {{CategoricalStrategy::OneHot, "OneHot"},
                                                              {CategoricalStrategy::Partition, "Partition"},
                                                              {CategoricalStrategy::Ordinal, "Ordinal"},
                                                              {CategoricalStrategy::TargetMean, "TargetMean"}});
  return d;
}
const json::RecordDesc& json_record(const CategoricalColumnEncoder*) {
  using R = CategoricalColumnEncoder;
  // partitions and mapping are left out when empty, and smoothing when it holds none. The other
  // six keys have no default.
  static const auto d = json::record<R>("CategoricalColumnEncoder", {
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
  // Every member is declared without a default.
  static const auto d = json::record<R>("CategoricalEncoder", {
                                                                  json::field(&R::artifact_type, "artifact_type"),
                                                                  json::field(&R::artifact_version, "artifact_version"),
                                                                  json::field(&R::original_feature_count, "original_feature_count"),
                                                                  json::field(&R::encoded_feature_names, "encoded_feature_names"),
                                                                  json::field(&R::columns, "columns"),
                                                              });
  return d;
}

}  // namespace ostrel::boosting
