// The JSON value form of the TreeSHAP array export (the records are declared
// in boosting/io/records.hpp).
#pragma once

#include "common/json/value.hpp"
#include "boosting/explain/tree_shap.hpp"

namespace ostrel::boosting {

// {"base_offset", "tree_output": "raw_value", "trees"}, or the refusal message.
CoreResult<common::json::Value> tree_shap_ensemble_value(const Model& model);

}  // namespace ostrel::boosting
