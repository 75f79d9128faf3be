/*
 * Builds the array-form TreeSHAP ensemble for a model and converts it with the JSON record
 * conversions, returning any refusal from the export unchanged.
 */
#include "boosting/explain/tree_shap_json.hpp"

#include "common/json/json.hpp"
#include "boosting/io/records.hpp"

namespace ostrel::boosting {

CoreResult<common::json::Value> tree_shap_ensemble_value(const Model& model) {
  OSTREL_TRY(const auto ensemble, tree_shap_ensemble(model));
  return common::json::to_value(ensemble);
}

}  // namespace ostrel::boosting
