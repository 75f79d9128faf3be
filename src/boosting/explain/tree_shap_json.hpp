// JSON value forms of the TreeSHAP array export.
#pragma once

#include "common/json/value.hpp"
#include "boosting/explain/tree_shap.hpp"

namespace ostrel::boosting {

common::json::Value tree_shap_export_to_json_value(const TreeShapExport& tree);
// {"base_offset", "tree_output": "raw_value", "trees"}, or the refusal message.
CoreResult<common::json::Value> tree_shap_ensemble_value(const Model& model);

}  // namespace ostrel::boosting
