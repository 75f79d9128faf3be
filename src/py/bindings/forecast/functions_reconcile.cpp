// Hierarchy reconciliation: forecast_hierarchy_reconcile_value builds the
// hierarchy and reads the method with the interpreter lock held, then
// selects the backend, reconciles and writes the JSON reply without it;
// forecast_proportional_total_reconciliation_value moves values towards a
// proportional split of a target total.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "forecast/io/report_json.hpp"
#include "forecast/reconcile/hierarchy.hpp"
#include "py/runtime/float_list.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace forecast = ostrel::forecast;

using NodePair = std::tuple<std::string, std::optional<std::string>>;
using FloatRows = std::vector<std::vector<double>>;

constexpr Signature kReconcile =
    "forecast_hierarchy_reconcile_value(hierarchy, base_forecasts, method=\"bottom_up\", variances=None, "
    "residuals=None, shrinkage=0.5, level=None, backend=None)\n--\n\n"
    "Reconciles the base forecasts (one row per node in hierarchy order, one column per step) of a\n"
    "hierarchy given as (node id, parent id or None) pairs. Methods: \"bottom_up\", \"top_down\",\n"
    "\"middle_out\" (needs level), \"ols\", \"wls\" (needs variances), \"min_trace\" or \"mint\" (needs\n"
    "residuals; uses shrinkage). Returns compact JSON {\"backend_requested\", \"backend_selected\", \"values\"}.";
// All eight arguments are converted first; building the hierarchy and parsing the method then run
// with the lock held, and only the reconciliation and the JSON run without it.
PyResult<Ref> forecast_hierarchy_reconcile_value(Args& a) {
  OSTREL_TRY(auto pairs, a.get<std::vector<NodePair>>(kReconcile["hierarchy"]));
  OSTREL_TRY(auto base, a.get<FloatRows>(kReconcile["base_forecasts"]));
  OSTREL_TRY(auto method_text, a.get<std::string>(kReconcile["method"]));
  OSTREL_TRY(auto variances, a.get<std::optional<std::vector<double>>>(kReconcile["variances"]));
  OSTREL_TRY(auto residuals, a.get<std::optional<FloatRows>>(kReconcile["residuals"]));
  OSTREL_TRY(double shrinkage, a.get<double>(kReconcile["shrinkage"]));
  OSTREL_TRY(auto level, a.get<std::optional<std::uint64_t>>(kReconcile["level"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kReconcile["backend"]));
  std::vector<forecast::HierarchyNode> nodes;
  nodes.reserve(pairs.size());
  // id and parent are moved out of pairs, which is not read again. A parent of None means the node
  // has no parent id.
  for (auto& [id, parent] : pairs) nodes.push_back({std::move(id), std::move(parent)});
  // The hierarchy is checked before the method text is read.
  OSTREL_TRY(auto hierarchy, forecast::build_hierarchy(std::move(nodes)));
  // variances and residuals are moved into the method, so they must not be used after this line. A
  // refusal here, such as an unknown method text, is reported while the lock is still held.
  OSTREL_TRY(auto method, forecast::parse_reconciliation_method(method_text, level, std::move(variances),
                                                                 std::move(residuals), shrinkage));
  // The lambda returns CoreResult<std::string> so that each of the three failing steps inside it
  // can leave early through OSTREL_TRY.
  OSTREL_TRY(auto text, release_gil([&]() -> ostrel::boosting::CoreResult<std::string> {
               OSTREL_TRY(auto reconciler,
                          forecast::create_hierarchy_reconciler(std::move(hierarchy), std::move(method), backend));
               // base is read by reference and must have one row per node, in the order the
               // hierarchy pairs were given.
               OSTREL_TRY(auto values, forecast::reconcile_hierarchy_forecasts(reconciler, base));
               // The reply is built from reconciler.backend together with the values, which is
               // where the requested and selected backend fields in the reply come from.
               return forecast::hierarchy_reconciliation_json(reconciler.backend, values).to_compact();
             }));
  return to_py(text);
}

constexpr Signature kProportional =
    "forecast_proportional_total_reconciliation_value(base_values, target_total, gamma)\n--\n\n"
    "Moves each base value towards its share of target_total: basis * (target_total / sum(basis)) * gamma\n"
    "+ base * (1 - gamma), the basis being the values clamped at 0 for a non-negative total.";
// Following the doc, base values 1 and 3 with target 8 and gamma 0.5 give a basis sum of 4 and a
// scale of 2, so the result is 2*0.5 + 1*0.5 = 1.5 and 6*0.5 + 3*0.5 = 4.5.
PyResult<Ref> forecast_proportional_total_reconciliation_value(Args& a) {
  OSTREL_TRY(auto values, a.get<FloatList>(kProportional["base_values"]));
  OSTREL_TRY(double total, a.get<double>(kProportional["target_total"]));
  OSTREL_TRY(double gamma, a.get<double>(kProportional["gamma"]));
  // The values are read by reference inside the unlocked section, and any refusal from
  // proportional_total_reconciliation is passed back to Python.
  OSTREL_TRY(auto result,
             release_gil([&] { return forecast::proportional_total_reconciliation(values, total, gamma); }));
  return to_py(result);
}

}  // namespace

OSTREL_PY_EXPORT_FUNCTION(forecast_hierarchy_reconcile_value,
                          function<&forecast_hierarchy_reconcile_value>("forecast_hierarchy_reconcile_value",
                                                                        kReconcile.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_proportional_total_reconciliation_value,
                          function<&forecast_proportional_total_reconciliation_value>(
                              "forecast_proportional_total_reconciliation_value", kProportional.doc))
