#include "boosting/explain/tree_shap_json.hpp"

#include <utility>
#include <vector>

namespace ostrel::boosting {

using common::json::Value;


Value tree_shap_export_to_json_value(const TreeShapExport& t) {
  std::vector<Value> values;
  values.reserve(t.values.size());
  for (double v : t.values) values.push_back(Value::array({Value::number(v)}));
  return Value::object({
      {"children_left", Value::array_of(t.children_left, &Value::integer)},
      {"children_right", Value::array_of(t.children_right, &Value::integer)},
      {"children_default", Value::array_of(t.children_default, &Value::integer)},
      {"features", Value::array_of(t.features, &Value::integer)},
      {"thresholds", Value::array_of(t.thresholds, &Value::number)},
      {"values", Value::array(std::move(values))},
      {"node_sample_weight", Value::array_of(t.node_sample_weight, &Value::number)},
  });
}

CoreResult<Value> tree_shap_ensemble_value(const Model& model) {
  OSTREL_TRY(const auto ensemble, tree_shap_ensemble(model));
  std::vector<Value> trees;
  trees.reserve(ensemble.trees.size());
  for (const auto& t : ensemble.trees) trees.push_back(tree_shap_export_to_json_value(t));
  return Value::object({{"trees", Value::array(std::move(trees))},
                        {"base_offset", Value::number(ensemble.base_offset)},
                        {"tree_output", Value::string(ensemble.tree_output)}});
}

}  // namespace ostrel::boosting
