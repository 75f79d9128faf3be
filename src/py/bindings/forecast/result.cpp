// ForecastResult: a forecast's point predictions (and, when a forecaster
// or a JSON text gave them, intervals and details). The constructor parses
// timestamps and validates without the interpreter lock, as do from_json
// and to_json; columns and predictions copy with it held.
#include <string>
#include <vector>

#include "forecast/io/result_json.hpp"
#include "forecast/time/timestamp.hpp"
#include "py/bindings/forecast/common.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

// Argument names used with kResultInit must match the parameters in the first line of the
// ForecastResult doc.
constexpr Signature kResultInit = ForecastResultClass::doc;
constexpr Signature kFromJson = "from_json(value)\n--\n\n";

// Runs with the interpreter lock released, so it touches only C++ values that were converted
// beforehand. Each tuple is (id, timestamp text, horizon, model, mean); the texts are parsed in
// order, and the first one that cannot be read stops the build.
fc::CoreResult<fc::ForecastResult> result_from_tuples(std::vector<PredictionTuple> items) {
  std::vector<fc::ForecastPrediction> predictions;
  predictions.reserve(items.size());
  for (auto& [id, text, horizon, model, mean] : items) {
    OSTREL_TRY(auto t, fc::parse_forecast_timestamp(text));
    predictions.push_back({std::move(id), t, horizon, std::move(model), mean});
  }
  return fc::forecast_result_from_predictions(std::move(predictions));
}

// The value is copied into a std::string while the lock is held, so the released section reads no
// Python object.
PyResult<Ref> result_from_json(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kFromJson["value"]));
  OSTREL_TRY(auto result, release_gil([&] { return fc::forecast_result_from_json(text); }));
  return ForecastResultClass::create_instance(std::move(result));
}

PyResult<Ref> result_to_json(const fc::ForecastResult& r) {
  OSTREL_TRY(auto text, release_gil([&] { return fc::forecast_result_to_json(r); }));
  return to_py(text);
}

PyResult<Ref> result_columns(const fc::ForecastResult& r) { return to_py(fc::forecast_result_columns(r)); }

PyResult<Ref> result_predictions(const fc::ForecastResult& r) { return prediction_tuples(r.predictions, false); }

}  // namespace

PyResult<fc::ForecastResult> ForecastResultClass::construct(Args& a) {
  OSTREL_TRY(auto items, a.get<std::vector<PredictionTuple>>(kResultInit["predictions"]));
  // The predictions are converted while the lock is held and only then moved into the lock-free
  // parse and validation.
  OSTREL_TRY(auto result, release_gil([&] { return result_from_tuples(std::move(items)); }));
  return result;
}

std::span<const MemberDef> ForecastResultClass::members() {
  using C = ForecastResultClass;
  static const MemberDef m[] = {
      staticmethod<&result_from_json>("from_json", kFromJson.doc),
      noargs_method<C, &result_to_json>("to_json", "to_json($self)\n--\n\n"),
      noargs_method<C, &result_columns>("columns", "columns($self)\n--\n\n"),
      noargs_method<C, &result_predictions>("predictions", "predictions($self)\n--\n\n"),
  };
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(ForecastResult, ::ostrel::py::forecast_bindings::ForecastResultClass)
