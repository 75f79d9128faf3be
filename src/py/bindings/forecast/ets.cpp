// ETSForecaster: fixed-rate exponential smoothing on the shared forecaster
// shape, plus five readers of one fitted series' per-row paths.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "py/bindings/forecast/common.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

constexpr Signature kEtsInit = ETSForecasterClass::doc;

// All five readers share one argument list.
constexpr Signature kComponentDoc = "component($self, series_id)\n--\n\n";

using ComponentLookup = const std::vector<double>* (*)(const fc::ETSForecaster&, std::string_view);

// The stored path of one fitted series as a new list; the model is only read.
// An unfitted model and an unknown id read the same: both mean "fit first or
// fix the id", and the message says so without the "invalid input: " prefix.
template <ComponentLookup Lookup, const char* Component>
PyResult<Ref> ets_component(const fc::ETSForecaster& s, Args& a) {
  OSTREL_TRY(auto series_id, a.get<std::string>(kComponentDoc["series_id"]));
  const std::vector<double>* values = Lookup(s, series_id);
  if (!values)
    return fail(value_error(fmt::format(
        "ETS {} are unavailable for series {}; fit the model and check the series id", Component, series_id)));
  return to_py(*values);
}

constexpr char kFittedValues[] = "fitted values";
constexpr char kResiduals[] = "residuals";
constexpr char kLevelValues[] = "level values";
constexpr char kTrendValues[] = "trend values";
constexpr char kSeasonalValues[] = "seasonal values";

}  // namespace

// Arguments convert in signature order (the first failure is raised for its
// name); then the native constructor checks the rates, damping fixed at 1.
PyResult<fc::ETSForecaster> ETSForecasterClass::construct(Args& a) {
  OSTREL_TRY(double alpha, a.get<double>(kEtsInit["alpha"]));
  OSTREL_TRY(double beta, a.get<double>(kEtsInit["beta"]));
  OSTREL_TRY(auto gamma, a.get<std::optional<double>>(kEtsInit["gamma"]));
  OSTREL_TRY(auto season_length, a.get<std::optional<std::uint64_t>>(kEtsInit["season_length"]));
  OSTREL_TRY(auto model, fc::new_ets_forecaster(gamma, season_length, alpha, beta));
  return model;
}

std::span<const MemberDef> ETSForecasterClass::members() {
  using C = ETSForecasterClass;
  static const auto m = member_list(
      forecaster_methods<C>(),
      method<C, &ets_component<&fc::ets_series_fitted_values, kFittedValues>>(
          "fitted_values", "fitted_values($self, series_id)\n--\n\nOne-step fitted values of the series' training rows."),
      method<C, &ets_component<&fc::ets_series_residuals, kResiduals>>(
          "residuals", "residuals($self, series_id)\n--\n\nTraining targets minus the fitted values."),
      method<C, &ets_component<&fc::ets_series_level_values, kLevelValues>>(
          "level_values", "level_values($self, series_id)\n--\n\nThe level after each training row."),
      method<C, &ets_component<&fc::ets_series_trend_values, kTrendValues>>(
          "trend_values", "trend_values($self, series_id)\n--\n\nThe trend after each training row."),
      method<C, &ets_component<&fc::ets_series_seasonal_values, kSeasonalValues>>(
          "seasonal_values",
          "seasonal_values($self, series_id)\n--\n\nThe seasonal term each training row used (0 without a season)."));
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(ETSForecaster, ::ostrel::py::forecast_bindings::ETSForecasterClass)
