// ArimaForecaster and AutoARIMAForecaster on the shared forecaster shape:
// the orders (or their maxima) convert in signature order, then the native
// constructor checks them.
#include <cstdint>

#include "py/bindings/forecast/statistical_classes.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

// The class docs double as the signatures, so the parameter names read below must match the names
// in those doc strings.
constexpr Signature kArimaInit = ArimaForecasterClass::doc;
constexpr Signature kAutoArimaInit = AutoARIMAForecasterClass::doc;

}  // namespace

// p, d and q are read in that order, so a conversion error reports the first bad keyword. Range
// checks on the orders are left to new_arima_forecaster.
PyResult<fc::ArimaForecaster> ArimaForecasterClass::construct(Args& a) {
  OSTREL_TRY(std::uint64_t p, a.get<std::uint64_t>(kArimaInit["p"]));
  OSTREL_TRY(std::uint64_t d, a.get<std::uint64_t>(kArimaInit["d"]));
  OSTREL_TRY(std::uint64_t q, a.get<std::uint64_t>(kArimaInit["q"]));
  OSTREL_TRY(auto model, fc::new_arima_forecaster(p, d, q));
  return model;
}

// max_p, max_d and max_q are only upper bounds for the automatic search, and
// new_auto_arima_forecaster does the checks.
PyResult<fc::AutoARIMAForecaster> AutoARIMAForecasterClass::construct(Args& a) {
  OSTREL_TRY(std::uint64_t max_p, a.get<std::uint64_t>(kAutoArimaInit["max_p"]));
  OSTREL_TRY(std::uint64_t max_d, a.get<std::uint64_t>(kAutoArimaInit["max_d"]));
  OSTREL_TRY(std::uint64_t max_q, a.get<std::uint64_t>(kAutoArimaInit["max_q"]));
  OSTREL_TRY(auto model, fc::new_auto_arima_forecaster(max_p, max_d, max_q));
  return model;
}

// The function-local static is built once, on the first call. The returned span stays valid
// because the static outlives every caller.
std::span<const MemberDef> ArimaForecasterClass::members() {
  static const auto m = forecaster_methods<ArimaForecasterClass>();
  return m;
}

std::span<const MemberDef> AutoARIMAForecasterClass::members() {
  static const auto m = forecaster_methods<AutoARIMAForecasterClass>();
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(ArimaForecaster, ::ostrel::py::forecast_bindings::ArimaForecasterClass)
OSTREL_PY_EXPORT_CLASS(AutoARIMAForecaster, ::ostrel::py::forecast_bindings::AutoARIMAForecasterClass)
