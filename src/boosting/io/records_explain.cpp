// JSON declarations of the TreeSHAP array export.
#include <vector>

#include "boosting/io/record_family.hpp"

namespace ostrel::boosting {

namespace {

// Node values are written one per node as a one-element array ([value]), the
// layout TreeSHAP consumers expect for single-output trees.
using Doubles = std::vector<double>;
using Singleton = std::array<double, 1>;

// Reads the nested form into a temporary vector of one-element arrays. It then clears the target
// and refills it with each row's single element, so earlier contents never survive. For example,
// [[0.5],[-1.25]] becomes {0.5, -1.25}, and [] becomes an empty vector.
void singletons_read(json::Reader& r, void* p, const char*) {
  std::vector<Singleton> rows;
  json::ops<std::vector<Singleton>>().read(r, &rows, nullptr);
  Doubles& x = *static_cast<Doubles*>(p);
  x.clear();
  for (const Singleton& s : rows) x.push_back(s[0]);
}
// Same unwrapping as singletons_read, but starting from a parsed value tree instead of the text
// reader.
void singletons_from_value(const json::Value& v, void* p, const char*) {
  std::vector<Singleton> rows;
  json::ops<std::vector<Singleton>>().from_value(v, &rows, nullptr);
  Doubles& x = *static_cast<Doubles*>(p);
  x.clear();
  for (const Singleton& s : rows) x.push_back(s[0]);
}
// Writes the inverse layout, one bracketed number per node. So {0.5, -1.25} becomes
// [[0.5],[-1.25]], and an empty vector becomes [].
void singletons_write(json::Writer& w, const void* p) {
  w.begin_array();
  for (double d : *static_cast<const Doubles*>(p)) {
    w.begin_array();
    w.f64(d);
    w.end_array();
  }
  w.end_array();
}
// Value-tree counterpart of singletons_write: an array holding one single-number array per
// element.
json::Value singletons_to_value(const void* p) {
  return json::Value::array_of(*static_cast<const Doubles*>(p),
                               [](double d) { return json::Value::array({json::Value::number(d)}); });
}
bool singletons_empty(const void* p) { return static_cast<const Doubles*>(p)->empty(); }
// A vector is never none, so skip_if_none could not drop a member using this codec.
bool never_none(const void*) { return false; }

// The slots run read, from_value, write, to_value, then the none and empty tests.
constexpr json::TypeOps kSingletons{&singletons_read, &singletons_from_value, &singletons_write, &singletons_to_value,
                                    &never_none,      &singletons_empty};

}  // namespace

const json::RecordDesc& json_record(const TreeShapExport*) {
  using R = TreeShapExport;
  // values alone goes through kSingletons. The other arrays keep their ordinary flat codecs.
  static const auto d = json::record<R>("TreeShapExport",
                                        {
                                            json::field(&R::children_left, "children_left"),
                                            json::field(&R::children_right, "children_right"),
                                            json::field(&R::children_default, "children_default"),
                                            json::field(&R::features, "features"),
                                            json::field(&R::thresholds, "thresholds"),
                                            json::field(&R::values, "values").via(kSingletons),
                                            json::field(&R::node_sample_weight, "node_sample_weight"),
                                        },
                                        kBoostingFamily);
  return d;
}

const json::RecordDesc& json_record(const TreeShapEnsemble*) {
  using R = TreeShapEnsemble;
  // trees nests one TreeShapExport record per tree. base_offset and tree_output sit beside the
  // list.
  static const auto d = json::record<R>("TreeShapEnsemble",
                                        {
                                            json::field(&R::trees, "trees"),
                                            json::field(&R::base_offset, "base_offset"),
                                            json::field(&R::tree_output, "tree_output"),
                                        },
                                        kBoostingFamily);
  return d;
}

}  // namespace ostrel::boosting
