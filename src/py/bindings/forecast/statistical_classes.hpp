// The statistical forecaster classes the backtester and the weighted
// ensemble take besides the naive ones and ETS (theta.cpp, arima.cpp,
// kalman.cpp and autostats.cpp define them). Each is one native
// forecaster value on the shared forecaster shape of common.hpp.
#pragma once

#include "forecast/bank/expert_bank.hpp"
#include "forecast/local/arima.hpp"
#include "forecast/local/kalman_forecasters.hpp"
#include "forecast/local/theta.hpp"
#include "py/bindings/forecast/common.hpp"

namespace ostrel::py::forecast_bindings {

// Binds a Python class name and doc to a native ThetaForecaster value. construct turns the call's
// arguments into that value, and a failed result is raised in Python instead of creating an
// object.
struct ThetaForecasterClass : PyClass<ThetaForecasterClass, fc::ThetaForecaster> {
  static constexpr const char* name = "ThetaForecaster";
  // The text before "\n--\n\n" is the signature Python reports for the class. In these bindings
  // Signature objects are built from such text, so a parameter added to the constructor has to be
  // added here as well.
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

// Same shape as ThetaForecasterClass. The grid defaults appear only in the doc prose; the first
// line shows None for both grids.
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

// The order limits of p ≤ 8, q ≤ 8 and d ≤ 2 are stated only in the doc; nothing in this header
// enforces them.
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

// The maxima here bound a search rather than fix an order, so the fitted order can differ between
// series.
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

// Three variances, each stated in the doc to be finite and positive. A series with fewer than two
// rows cannot be forecast.
struct KalmanForecasterClass : PyClass<KalmanForecasterClass, fc::KalmanForecaster> {
  static constexpr const char* name = "KalmanForecaster";
  static constexpr const char* doc =
      "KalmanForecaster(level_process_variance=0.05, trend_process_variance=0.005, observation_variance=1.0)"
      "\n--\n\n"
      "A local linear trend Kalman filter per series with fixed variances (each finite and positive);\n"
      "forecasts extend the final level by the final trend. Every series needs two rows.";
  static PyResult<fc::KalmanForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

// season_length has no default in the signature, so it must always be given. validation_window and
// validation_objective are optional.
struct AutoStatsBankClass : PyClass<AutoStatsBankClass, fc::AutoStatsBank> {
  static constexpr const char* name = "AutoStatsBank";
  // The objective words accept aliases ("mse", "owa_proxy") and are normalised the same way as the
  // option words in the other forecaster bindings.
  static constexpr const char* doc =
      "AutoStatsBank(season_length, validation_window=None, validation_objective=\"mean_squared_error\")"
      "\n--\n\n"
      "A bank of classical experts (naive, window averages, Theta, ETS, ARIMA and Kalman variants,\n"
      "and seven seasonal experts when season_length is above 1); the fit scores them on the last\n"
      "rows of every series and the best one forecasts. validation_objective is\n"
      "\"mean_squared_error\" (or \"mse\") or \"smape_mase_average\" (or \"owa_proxy\"), read trimmed,\n"
      "case-blind and with \"-\" as \"_\". The experts are scored in parallel in fixed blocks, so the\n"
      "choice does not depend on the number of cores.";
  static PyResult<fc::AutoStatsBank> construct(Args& a);
  static std::span<const MemberDef> members();
};

}  // namespace ostrel::py::forecast_bindings
