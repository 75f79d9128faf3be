// utility_intermittent_demand_forecast: the flat Croston, SBA or TSB forecast
// of one bare list of non-negative demands. The method name is checked with
// the lock held, before any value is looked at; the forecast runs without it
// on the calling thread (one pass over the values, nothing to share out).
#include <cstdint>
#include <string>

#include "boosting/params/booster_params.hpp"
#include "forecast/intermittent/methods.hpp"
#include "py/runtime/float_list.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace forecast = ostrel::forecast;

constexpr Signature kIntermittent =
    "utility_intermittent_demand_forecast(values, horizon, method=\"croston\", alpha=0.1, beta=0.1)\n--\n\n"
    "The flat forecast of non-negative demands by method \"croston\", \"sba\" or \"tsb\" (exact text):\n"
    "`horizon` equal floats. alpha smooths the demand size (and the interval for Croston and SBA),\n"
    "beta the demand probability of TSB; both must be in (0, 1] for every method. At least one\n"
    "demand above zero is required.";
PyResult<Ref> utility_intermittent_demand_forecast(Args& a) {
  OSTREL_TRY(auto values, a.get<FloatList>(kIntermittent["values"]));
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kIntermittent["horizon"]));
  OSTREL_TRY(auto method_text, a.get<std::string>(kIntermittent["method"]));
  OSTREL_TRY(double alpha, a.get<double>(kIntermittent["alpha"]));
  OSTREL_TRY(double beta, a.get<double>(kIntermittent["beta"]));
  const auto method = forecast::parse_standalone_intermittent_method(method_text);
  // A refused name is the caller's argument, shown quoted and without the
  // invalid-input prefix of the data refusals below.
  if (!method)
    return fail(value_error("unsupported intermittent demand method " + ostrel::boosting::quoted_text(method_text)));
  OSTREL_TRY(auto forecasts, release_gil([&] {
               return forecast::intermittent_series_forecast(values, horizon, *method, alpha, beta);
             }));
  return to_py(forecasts);
}

}  // namespace

OSTREL_PY_EXPORT_FUNCTION(utility_intermittent_demand_forecast,
                          function<&utility_intermittent_demand_forecast>("utility_intermittent_demand_forecast",
                                                                          kIntermittent.doc))
