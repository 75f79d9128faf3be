// ForecastMetricSet: one set of point accuracy measures, made by hand (any
// values, stored unchanged) or by scoring a ForecastResult with evaluate.
#include <optional>
#include <vector>

#include "forecast/io/records.hpp"
#include "py/bindings/forecast/common.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

using S = fc::ForecastMetricSet;
using C = ForecastMetricSetClass;

// One table binds each of the seven metric fields to its keyword. construct reads through it and
// members exposes its properties, so the constructor keywords and the attributes share one list of
// names.
constexpr auto kMetricParams =
    parameter_table<C>(row<&S::mae>("mae"), row<&S::rmse>("rmse"), row<&S::normalized_rmse>("normalized_rmse"),
                       row<&S::wape>("wape"), row<&S::smape>("smape"), row<&S::bias>("bias"), row<&S::mase>("mase"));
OSTREL_PY_CHECK_PARAMETERS(kMetricParams, ForecastMetricSetClass::doc);

// Each argument is found by its name in this signature, as in kEvaluate["actuals"].
constexpr Signature kEvaluate = "evaluate(forecast, actuals, training_actuals=None, mase_seasonality=None)\n--\n\n";

// The four arguments are read in signature order, and the first failed read ends the call.
// training_actuals and mase_seasonality may be None. The computed metrics become a new
// ForecastMetricSet object.
PyResult<Ref> evaluate(Args& a) {
  OSTREL_TRY(auto forecast, ForecastResultClass::borrow_argument(a.raw(kEvaluate["forecast"]), "forecast"));
  OSTREL_TRY(auto actuals, a.get<std::vector<ActualTuple>>(kEvaluate["actuals"]));
  OSTREL_TRY(auto training, a.get<std::optional<std::vector<ActualTuple>>>(kEvaluate["training_actuals"]));
  OSTREL_TRY(auto seasonality, a.get<std::optional<std::uint64_t>>(kEvaluate["mase_seasonality"]));
  OSTREL_TRY(auto metrics, evaluate_metrics_for_python(*forecast, actuals, training, seasonality));
  return C::create_instance(std::move(metrics));
}

PyResult<Ref> metric_set_to_json(const S& m) { return to_py(fc::serialize_forecast_metric_set(m)); }

}  // namespace

std::span<const char* const> ForecastMetricSetClass::parameter_names() { return kMetricParams.parameter_names(); }

// The set starts default-constructed, and read_parameters fills it from the keywords of
// kMetricParams. A failed read returns that error instead of a set.
PyResult<fc::ForecastMetricSet> ForecastMetricSetClass::construct(Args& a) {
  S s;
  OSTREL_TRY_VOID(read_parameters(kMetricParams, a, s));
  return s;
}

std::span<const MemberDef> ForecastMetricSetClass::members() {
  // The list is built once, on the first call, so the returned span stays valid for the life of
  // the program.
  static const auto m = member_list(
      staticmethod<&evaluate>("evaluate", kEvaluate.doc),
      kMetricParams.properties("mae", "rmse", "normalized_rmse", "wape", "smape", "bias", "mase"),
      noargs_method<C, &metric_set_to_json>("to_json", "to_json($self)\n--\n\n"));
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(ForecastMetricSet, ::ostrel::py::forecast_bindings::ForecastMetricSetClass)
