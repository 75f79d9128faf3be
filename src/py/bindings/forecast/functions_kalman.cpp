// The Kalman filter reports: utility_kalman_filter (local linear trend) and
// utility_local_level_kalman_filter run the filter, smoother and optional
// forecast without the interpreter lock and return the whole report as one
// compact JSON text, written without a value tree. A horizon whose report
// this process could not hold is refused before any step is made.
#include <cstdint>
#include <string>

#include "forecast/io/report_json.hpp"
#include "forecast/kalman/report.hpp"
#include "py/runtime/float_list.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace forecast = ostrel::forecast;
namespace kalman = ostrel::forecast::kalman;

constexpr Signature kTrendFilter =
    "utility_kalman_filter(values, level_process_variance=0.05, trend_process_variance=0.005, "
    "observation_variance=1.0, horizon=0, interval_z=1.959963984540054)\n--\n\n"
    "Local linear trend Kalman filter and smoother over one series. Returns compact JSON with the\n"
    "per-step estimates, smoothed states, final state, diagnostics and, for horizon > 0, the forecast\n"
    "means and their distribution (mean -/+ interval_z standard deviations).";
// Arguments convert in signature order, and the first failing conversion is raised before the
// filter runs.
PyResult<Ref> utility_kalman_filter(Args& a) {
  OSTREL_TRY(auto values, a.get<FloatList>(kTrendFilter["values"]));
  OSTREL_TRY(double level, a.get<double>(kTrendFilter["level_process_variance"]));
  OSTREL_TRY(double trend, a.get<double>(kTrendFilter["trend_process_variance"]));
  OSTREL_TRY(double observation, a.get<double>(kTrendFilter["observation_variance"]));
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kTrendFilter["horizon"]));
  OSTREL_TRY(double interval_z, a.get<double>(kTrendFilter["interval_z"]));
  // The lambda names its return type so the early failure from OSTREL_TRY and the serialized
  // string share one CoreResult type; the report exists only inside the lambda, and only the text
  // crosses back under the lock.
  OSTREL_TRY(auto text, release_gil([&]() -> ostrel::boosting::CoreResult<std::string> {
               // The three variances are brace-initialized into the filter's parameter argument in
               // the order level, trend, observation.
               OSTREL_TRY(auto report, kalman::kalman_report(values, {level, trend, observation}, horizon, interval_z));
               return forecast::kalman_report_text(report);
             }));
  return to_py(text);
}

constexpr Signature kLevelFilter =
    "utility_local_level_kalman_filter(values, level_process_variance=0.05, observation_variance=1.0, "
    "horizon=0, interval_z=1.959963984540054)\n--\n\n"
    "Local level Kalman filter and smoother over one series; the same report as utility_kalman_filter\n"
    "without the trend parts.";
// The level-only variant takes one process variance fewer and calls its own report builder and
// serializer.
PyResult<Ref> utility_local_level_kalman_filter(Args& a) {
  OSTREL_TRY(auto values, a.get<FloatList>(kLevelFilter["values"]));
  OSTREL_TRY(double level, a.get<double>(kLevelFilter["level_process_variance"]));
  OSTREL_TRY(double observation, a.get<double>(kLevelFilter["observation_variance"]));
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kLevelFilter["horizon"]));
  OSTREL_TRY(double interval_z, a.get<double>(kLevelFilter["interval_z"]));
  // As in the trend version, the report is built and written to text with the lock released, and
  // only the resulting string is converted to Python.
  OSTREL_TRY(auto text, release_gil([&]() -> ostrel::boosting::CoreResult<std::string> {
               OSTREL_TRY(auto report,
                          kalman::local_level_kalman_report(values, level, observation, horizon, interval_z));
               return forecast::local_level_kalman_report_text(report);
             }));
  return to_py(text);
}

}  // namespace

// Both filters are exported under their own names, each with its matching signature's docstring.
OSTREL_PY_EXPORT_FUNCTION(utility_kalman_filter,
                          function<&utility_kalman_filter>("utility_kalman_filter", kTrendFilter.doc))
OSTREL_PY_EXPORT_FUNCTION(utility_local_level_kalman_filter,
                          function<&utility_local_level_kalman_filter>("utility_local_level_kalman_filter",
                                                                       kLevelFilter.doc))
