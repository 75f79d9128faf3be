// The boosted lag forecaster classes other binding files take as arguments:
// the ensemble copies them into members, the backtester runs the lag one
// (and the automatic forecaster through run_auto_forecast_backtest).
#pragma once

#include "forecast/direct/direct_forecaster.hpp"
#include "forecast/direct/rectified_forecaster.hpp"
#include "forecast/lag/lag_forecaster.hpp"
#include "py/bindings/forecast/common.hpp"

namespace ostrel::py::forecast_bindings {

// Declared here and defined in lag.cpp. lag.cpp builds kLagInit from this doc, so every keyword
// name its readers look up must appear in the signature line below.
struct OstrelLagForecasterClass : PyClass<OstrelLagForecasterClass, fc::OstrelLagForecaster> {
  static constexpr const char* name = "OstrelLagForecaster";
  static constexpr const char* doc =
      "OstrelLagForecaster(lags=None, rolling_windows=None, partial_rolling_mean_windows=None, "
      "rolling_std_windows=None, rolling_min_windows=None, rolling_max_windows=None, ewm_alpha_percents=None, "
      "difference_lags=None, rolling_trend_windows=None, covariate_features=None, covariate_indicator_values=None, "
      "covariate_calendar_interactions=False, calendar_features=True, rich_calendar_features=False, "
      "elapsed_calendar_features=False, elapsed_calendar_periods=None, recursive=True, "
      "prediction_interval_levels=None, n_estimators=None, learning_rate=None, max_depth=None, "
      "min_samples_leaf=None, min_gain=None, splitters=None, trend_features=True, target_mode=\"level\", "
      "backend=\"cpu\")\n--\n\n"
      "One booster over the lag, window, calendar and covariate features of every series together,\n"
      "forecasting recursively step by step. prediction_interval_levels are checked (each finite and\n"
      "strictly between 0 and 1) and then dropped: forecasts are points only. predict(h) costs\n"
      "h steps per series, each one feature row (its lags and windows) and one pass over the trees,\n"
      "so time grows linearly with h; Ctrl-C stops it at the next step.";
  // Converts every keyword before checking any of them. It then refuses recursive=false, checks
  // and drops prediction_interval_levels, and builds the native lag forecaster, returning the
  // first refusal.
  static PyResult<fc::OstrelLagForecaster> construct(Args& a);
  // Lists the shared forecaster methods plus predict_with_known_future, which reads the horizon's
  // covariates from a second frame.
  static std::span<const MemberDef> members();
};


// Takes a much shorter keyword list than OstrelLagForecaster: fit_horizon, two lag lists, four
// booster settings and backend.
struct OstrelDirectForecasterClass : PyClass<OstrelDirectForecasterClass, fc::OstrelDirectForecaster> {
  static constexpr const char* name = "OstrelDirectForecaster";
  static constexpr const char* doc =
      "OstrelDirectForecaster(fit_horizon=1, lags=None, rolling_windows=None, n_estimators=None, "
      "learning_rate=None, max_depth=None, min_samples_leaf=None, backend=\"cpu\")\n--\n\n"
      "One booster per horizon step on lag features; fit trains fit_horizon steps (refit_horizon\n"
      "trains another count and keeps it for later fits).";
  static PyResult<fc::OstrelDirectForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Has the same keyword list as OstrelDirectForecaster. The two bindings differ only in the native
// type each wraps and in their doc text.
struct RectifiedRecursiveForecasterClass
    : PyClass<RectifiedRecursiveForecasterClass, fc::RectifiedRecursiveForecaster> {
  static constexpr const char* name = "RectifiedRecursiveForecaster";
  static constexpr const char* doc =
      "RectifiedRecursiveForecaster(fit_horizon=1, lags=None, rolling_windows=None, n_estimators=None, "
      "learning_rate=None, max_depth=None, min_samples_leaf=None, backend=\"cpu\")\n--\n\n"
      "A recursive lag forecast corrected by one booster per horizon step; fit trains fit_horizon\n"
      "steps (refit_horizon trains another count and keeps it for later fits).";
  static PyResult<fc::RectifiedRecursiveForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

// RollingOriginBacktester.run_auto_forecast (auto.cpp).
PyResult<Ref> run_auto_forecast_backtest(const BacktesterState& b, Args& a);

}  // namespace ostrel::py::forecast_bindings
