// The statistical forecaster classes the backtester takes besides the naive
// ones and ETS (theta.cpp and arima.cpp define them). Each is one native
// forecaster value on the shared forecaster shape of common.hpp.
#pragma once

#include "forecast/local/arima.hpp"
#include "forecast/local/theta.hpp"
#include "py/bindings/forecast/common.hpp"

namespace ostrel::py::forecast_bindings {

struct ThetaForecasterClass : PyClass<ThetaForecasterClass, fc::ThetaForecaster> {
  static constexpr const char* name = "ThetaForecaster";
  static constexpr const char* doc =
      "ThetaForecaster(theta=2.0, alpha=0.2, season_length=None, seasonality=None, "
      "prediction_interval_levels=None)\n--\n\n"
      "The theta method per series: a least-squares line and simple exponential smoothing of the\n"
      "(optionally seasonally adjusted) series. seasonality is exactly \"additive\" or \"multiplicative\"\n"
      "and needs season_length (at least 2); a season_length given without seasonality is ignored\n"
      "(neither checked nor stored). prediction_interval_levels are checked (each finite and\n"
      "strictly between 0 and 1) and then dropped: forecasts are points only, with no intervals.";
  static PyResult<fc::ThetaForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

struct OptimizedThetaForecasterClass : PyClass<OptimizedThetaForecasterClass, fc::OptimizedThetaForecaster> {
  static constexpr const char* name = "OptimizedThetaForecaster";
  static constexpr const char* doc =
      "OptimizedThetaForecaster(theta_grid=None, alpha_grid=None, season_length=None, seasonality=None, "
      "prediction_interval_levels=None)\n--\n\n"
      "The theta method with theta and alpha chosen from two grids by held-out squared error, then\n"
      "refitted on the whole history. Omitted grids are [1.0, 1.5, 2.0, 2.5, 3.0] for theta and\n"
      "[0.1, 0.2, 0.4, 0.6, 0.8] for alpha; an empty grid is refused. seasonality and season_length\n"
      "as for ThetaForecaster (a season_length without seasonality is ignored).\n"
      "prediction_interval_levels are checked and then dropped: forecasts are points only.";
  static PyResult<fc::OptimizedThetaForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

struct ArimaForecasterClass : PyClass<ArimaForecasterClass, fc::ArimaForecaster> {
  static constexpr const char* name = "ArimaForecaster";
  static constexpr const char* doc =
      "ArimaForecaster(p=1, d=0, q=0)\n--\n\n"
      "ARIMA(p, d, q) per series with an intercept, fitted by regularised least squares (p, q at\n"
      "most 8, d at most 2). A fit is screened for stationarity only when some AR coefficient\n"
      "exceeds 1.9 in magnitude, so an explosive fit can be kept.";
  static PyResult<fc::ArimaForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

struct AutoARIMAForecasterClass : PyClass<AutoARIMAForecasterClass, fc::AutoARIMAForecaster> {
  static constexpr const char* name = "AutoARIMAForecaster";
  static constexpr const char* doc =
      "AutoARIMAForecaster(max_p=3, max_d=1, max_q=2)\n--\n\n"
      "Scores every ARIMA order up to the maxima (max_p, max_q at most 8, max_d at most 2) on the\n"
      "last rows of every series and keeps the best stable one. The search runs in parallel in\n"
      "fixed blocks, so the selection does not depend on the number of threads.";
  static PyResult<fc::AutoARIMAForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

}  // namespace ostrel::py::forecast_bindings
