/*
 * Turns the TreeShap export of a model into a JSON value: each tree's node arrays become named
 * arrays, and the ensemble object lists the trees with the base offset and the tree output word.
 * When the ensemble cannot be built, its error is returned instead of a value.
 */
#include "core/explain/tree_shap_json.hpp"

#include <utility>
#include <vector>

namespace ostrel::core {

using common::json::Value;

namespace {
Value i64_array(const std::vector<std::int64_t>& v) {
  std::vector<Value> items;
  items.reserve(v.size());
  for (auto x : v) items.push_back(Value::integer(x));
  return Value::array(std::move(items));
}
Value f64_array(const std::vector<double>& v) {
  std::vector<Value> items;
  items.reserve(v.size());
  for (double x : v) items.push_back(Value::number(x));
  return Value::array(std::move(items));
}
}  // namespace

Value tree_shap_export_to_json_value(const TreeShapExport& t) {
  std::vector<Value> values;
  values.reserve(t.values.size());
  // Each node value is wrapped in a one-element array, so values holds one row of one output per
  // node, unlike the flat thresholds and weights arrays.
  for (double v : t.values) values.push_back(Value::array({Value::number(v)}));
  return Value::object({
      {"children_left", i64_array(t.children_left)},
      {"children_right", i64_array(t.children_right)},
      {"children_default", i64_array(t.children_default)},
      {"features", i64_array(t.features)},
      {"thresholds", f64_array(t.thresholds)},
      {"values", Value::array(std::move(values))},
      {"node_sample_weight", f64_array(t.node_sample_weight)},
  });
}

ExplainResult<Value> tree_shap_ensemble_value(const Model& model) {
  // A failure of tree_shap_ensemble leaves this function before any JSON is built.
  OSTREL_TRY(const auto ensemble, tree_shap_ensemble(model));
  std::vector<Value> trees;
  trees.reserve(ensemble.trees.size());
  for (const auto& t : ensemble.trees) trees.push_back(tree_shap_export_to_json_value(t));
  return Value::object({{"trees", Value::array(std::move(trees))},
                        {"base_offset", Value::number(ensemble.base_offset)},
                        {"tree_output", Value::string(ensemble.tree_output)}});
}

}  // namespace ostrel::core
