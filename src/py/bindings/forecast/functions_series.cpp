// utility_series_forecast: one bare list of numbers forecast by a classical
// local model named in text, parameters from a JSON object. The frame, the
// model and its parameters are made with the interpreter lock held; only the
// fit and the prediction run without it, on the calling thread: entering the
// runtime's pool costs about 3 us, as much as a whole naive forecast of 60
// values, and the searching models' parallel loops run on the global pool
// from there all the same.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "forecast/local/series_forecast.hpp"
#include "py/runtime/float_list.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace forecast = ostrel::forecast;
namespace json = ostrel::common::json;

constexpr Signature kSeriesForecast =
    "utility_series_forecast(model, values, horizon, params_json=None)\n--\n\n"
    "Point forecasts of one series (values on synthetic daily steps from 1970-01-01) by the\n"
    "classical model named exactly: \"naive\", \"seasonal_naive\", \"theta\", \"optimized_theta\",\n"
    "\"ets\", \"arima\", \"auto_arima\", \"kalman\" (\"local_linear_trend_kalman\"),\n"
    "\"local_level_kalman\", \"auto_kalman\" (\"self_tuning_kalman\") or \"auto_local_level_kalman\"\n"
    "(\"-\" for \"_\" also accepted, except in \"auto_kalman\"). params_json is a JSON object of the\n"
    "model's parameters (other keys ignored, null means the default; any other JSON value gives\n"
    "no parameters). The defaults are this function's own and differ from the classes': theta\n"
    "alpha 0.5 (the class: 0.2), optimized_theta grids [1, 2] and [0.2, 0.5, 0.8], seasonal_naive\n"
    "season_length 1. Returns `horizon` floats.";
PyResult<Ref> utility_series_forecast(Args& a) {
  OSTREL_TRY(auto model, a.get<std::string>(kSeriesForecast["model"]));
  OSTREL_TRY(auto values, a.get<FloatList>(kSeriesForecast["values"]));
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kSeriesForecast["horizon"]));
  OSTREL_TRY(auto params_text, a.get<std::optional<std::string>>(kSeriesForecast["params_json"]));

  json::Value params;  // null: no parameters
  if (params_text) {
    auto parsed = json::parse_text(*params_text);
    if (!parsed) return fail(value_error("params_json must be valid JSON: " + parsed.error().display()));
    params = std::move(*parsed);
  }
  OSTREL_TRY(const auto frame, forecast::single_series_frame(values));
  OSTREL_TRY(auto forecaster, forecast::series_forecaster_by_name(model, params));
  OSTREL_TRY(auto means, release_gil(
                             [&] { return forecast::fit_predict_means(*forecaster, frame, horizon); }));
  return to_py(means);
}

}  // namespace

OSTREL_PY_EXPORT_FUNCTION(utility_series_forecast,
                          function<&utility_series_forecast>("utility_series_forecast", kSeriesForecast.doc))
