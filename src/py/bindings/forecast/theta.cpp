// ThetaForecaster and OptimizedThetaForecaster: the theta method on the
// shared forecaster shape. Both constructors convert every argument first,
// then check the levels (dropped afterwards), then read the seasonality,
// then let the native constructor check theta and alpha.
#include <optional>
#include <string>
#include <vector>

#include "py/bindings/forecast/statistical_classes.hpp"
#include "py/runtime/float_list.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

constexpr Signature kThetaInit = ThetaForecasterClass::doc;
constexpr Signature kOptimizedThetaInit = OptimizedThetaForecasterClass::doc;

// The levels are only checked: theta forecasts have no intervals.
PyResult<void> check_theta_levels(const std::optional<FloatList>& levels) {
  if (!levels) return {};
  if (auto ok = fc::check_prediction_interval_levels(levels->values()); !ok)
    return fail(value_error(ok.error().message));  // raised without the "invalid input: " prefix
  return {};
}

// No seasonality text means no seasonality, whatever season_length says.
// The word is matched byte for byte: these two errors are the binding's own
// (no prefix); a short season is the core's.
PyResult<std::optional<fc::ThetaSeasonality>> resolve_theta_seasonality(std::optional<std::uint64_t> season_length,
                                                                        const std::optional<std::string>& seasonality) {
  if (!seasonality) return std::optional<fc::ThetaSeasonality>();
  if (!season_length) return fail(value_error("season_length is required when seasonality is set"));
  fc::ThetaSeasonalityMode mode;
  if (*seasonality == "multiplicative") mode = fc::ThetaSeasonalityMode::Multiplicative;
  else if (*seasonality == "additive") mode = fc::ThetaSeasonalityMode::Additive;
  else return fail(value_error("seasonality must be 'additive' or 'multiplicative'"));
  OSTREL_TRY(auto resolved, fc::new_theta_seasonality(*season_length, mode));
  return std::optional<fc::ThetaSeasonality>(resolved);
}

}  // namespace

PyResult<fc::ThetaForecaster> ThetaForecasterClass::construct(Args& a) {
  OSTREL_TRY(double theta, a.get<double>(kThetaInit["theta"]));
  OSTREL_TRY(double alpha, a.get<double>(kThetaInit["alpha"]));
  OSTREL_TRY(auto season_length, a.get<std::optional<std::uint64_t>>(kThetaInit["season_length"]));
  OSTREL_TRY(auto seasonality, a.get<std::optional<std::string>>(kThetaInit["seasonality"]));
  OSTREL_TRY(auto levels, a.get<std::optional<FloatList>>(kThetaInit["prediction_interval_levels"]));
  OSTREL_TRY_VOID(check_theta_levels(levels));
  OSTREL_TRY(auto resolved, resolve_theta_seasonality(season_length, seasonality));
  OSTREL_TRY(auto model, fc::new_theta_forecaster(resolved, theta, alpha));
  return model;
}

// Omitted grids take their defaults only after every argument converted; an
// empty grid stays empty for the native check to refuse.
PyResult<fc::OptimizedThetaForecaster> OptimizedThetaForecasterClass::construct(Args& a) {
  OSTREL_TRY(auto theta_grid, a.get<std::optional<FloatList>>(kOptimizedThetaInit["theta_grid"]));
  OSTREL_TRY(auto alpha_grid, a.get<std::optional<FloatList>>(kOptimizedThetaInit["alpha_grid"]));
  OSTREL_TRY(auto season_length, a.get<std::optional<std::uint64_t>>(kOptimizedThetaInit["season_length"]));
  OSTREL_TRY(auto seasonality, a.get<std::optional<std::string>>(kOptimizedThetaInit["seasonality"]));
  OSTREL_TRY(auto levels, a.get<std::optional<FloatList>>(kOptimizedThetaInit["prediction_interval_levels"]));
  OSTREL_TRY_VOID(check_theta_levels(levels));
  OSTREL_TRY(auto resolved, resolve_theta_seasonality(season_length, seasonality));
  const std::span<const double> thetas = theta_grid ? theta_grid->values() : std::span(fc::kDefaultThetaGrid);
  const std::span<const double> alphas = alpha_grid ? alpha_grid->values() : std::span(fc::kDefaultThetaAlphaGrid);
  OSTREL_TRY(auto model, fc::new_optimized_theta_forecaster(thetas, alphas, resolved));
  return model;
}

std::span<const MemberDef> ThetaForecasterClass::members() {
  static const auto m = forecaster_methods<ThetaForecasterClass>();
  return m;
}

std::span<const MemberDef> OptimizedThetaForecasterClass::members() {
  static const auto m = forecaster_methods<OptimizedThetaForecasterClass>();
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(ThetaForecaster, ::ostrel::py::forecast_bindings::ThetaForecasterClass)
OSTREL_PY_EXPORT_CLASS(OptimizedThetaForecaster, ::ostrel::py::forecast_bindings::OptimizedThetaForecasterClass)
