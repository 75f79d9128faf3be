// PiecewiseLinearSeasonalForecaster from Python: the class, its 49 options
// read into one configuration, and the per-call copy the prediction methods
// work on (the object's own record is never changed by a prediction call).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "forecast/pwlinear/forecaster.hpp"
#include "py/runtime/runtime.hpp"

namespace ostrel::py {

// Trend adjustments come as dicts with int keys (horizon steps); keys are
// converted as counts (a negative key raises OverflowError) and the map is
// ordered by step whatever the dict's order.
template <>
struct FromPy<forecast::PiecewiseStepMap> {
  static PyResult<forecast::PiecewiseStepMap> convert(PyObject* object);
  static PyResult<forecast::PiecewiseStepMap> from_default(const DefaultValue&) { bad_default("a dict"); }
};

}  // namespace ostrel::py

namespace ostrel::py::forecast_bindings {

namespace fc = ostrel::forecast;

struct PiecewiseLinearSeasonalForecasterClass
    : PyClass<PiecewiseLinearSeasonalForecasterClass, fc::PiecewiseLinearSeasonalForecaster> {
  static constexpr const char* name = "PiecewiseLinearSeasonalForecaster";
  static constexpr const char* doc =
      "PiecewiseLinearSeasonalForecaster(growth=\"linear\", component_mode=\"additive\", changepoints=25, "
      "changepoint_range=1.0, changepoint_timestamps=None, yearly_fourier_order=0, weekly_fourier_order=3, "
      "daily_fourier_order=0, auto_yearly_seasonality=True, auto_weekly_seasonality=True, "
      "auto_daily_seasonality=True, custom_seasonalities=None, changepoint_l2_regularization=0.05, "
      "changepoint_l1_regularization=0.0, seasonality_l2_regularization=0.01, yearly_l2_regularization=None, "
      "weekly_l2_regularization=None, daily_l2_regularization=None, event_l2_regularization=0.01, "
      "regressor_l2_regularization=0.01, event_l2_regularization_by_name=None, "
      "regressor_l2_regularization_by_name=None, events=None, event_mode=None, extra_regressors=None, "
      "regressor_modes=None, extra_regressor_monotonic_constraints=None, regressor_standardization=\"auto\", "
      "future_regressors=None, future_regressors_by_series=None, trend_adjustments=None, "
      "trend_adjustments_by_series=None, residual_shock_window=0, residual_shock_scale=0.0, "
      "residual_shock_decay=1.0, prediction_interval_levels=None, quantile_levels=None, uncertainty_samples=0, "
      "trend_uncertainty_policy=\"laplace\", trend_uncertainty_scale=1.0, coefficient_uncertainty_scale=1.0, "
      "uncertainty_seed=14172296343723622691, cap=None, floor=0.0, cap_regressor=None, floor_regressor=None, "
      "fit_loss=\"squared\", huber_delta=1.345, irls_iterations=5)\n--\n\n"
      "A piecewise-linear trend with Fourier seasonalities, events, extra regressors and an optional\n"
      "logistic capacity, fitted per series; uncertainty comes from seeded simulation, so samples and\n"
      "quantiles do not depend on the thread count. Words are read trimmed, lower-cased, with \"-\" as\n"
      "\"_\". The prediction methods take per-call options that apply to that call only.";
  static PyResult<fc::PiecewiseLinearSeasonalForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

// The seven members a prediction call may replace; an absent one keeps the
// stored value, a present one replaces it whole (maps are not merged).
struct PiecewiseOverrides {
  std::optional<fc::PiecewiseFutureValues> future_regressors;
  std::optional<std::map<std::string, fc::PiecewiseFutureValues>> future_regressors_by_series;
  std::optional<std::vector<double>> interval_levels;
  std::optional<std::vector<double>> quantile_levels;
  std::optional<std::uint64_t> uncertainty_samples;
  std::optional<fc::PiecewiseStepMap> trend_adjustments;
  std::optional<std::map<std::string, fc::PiecewiseStepMap>> trend_adjustments_by_series;
};

// The stored configuration with the overrides put in, checked whole; a
// refusal is ValueError "invalid input: ..." and nothing else happens.
PyResult<fc::PiecewiseLinearSeasonalConfig> config_with_overrides(const fc::PiecewiseLinearSeasonalConfig& stored,
                                                                  PiecewiseOverrides&& overrides);

// Every level finite and strictly between 0 and 1, else ValueError with the
// level message alone.
PyResult<void> check_levels_for_python(const std::optional<std::vector<double>>& levels);

// Texts read in order as forecast timestamps; the first unreadable one is
// raised as "invalid input: ...".
PyResult<std::vector<common::DateTime>> parse_timestamp_texts(const std::vector<std::string>& texts);

}  // namespace ostrel::py::forecast_bindings
