// ARIMA(p, d, q) per series: differencing, an intercept with AR and MA
// coefficients from up to six regularised least-squares passes (the MA
// regressors being the previous pass's residuals), recursive forecasts
// integrated back; the ArimaForecaster with its coefficient screening and
// the AutoARIMAForecaster, which scores candidate orders on a common holdout.
//
// ArimaForecaster screens its fits only when some AR coefficient exceeds 1.9
// in magnitude and every series has at least d + 3 rows, so it may keep a
// non-stationary fit (phi1 = 1.5, say) whose forecasts grow without bound.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "forecast/local/candidate_forecaster.hpp"
#include "forecast/local/candidate_order.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// The ARIMA fit of one series. The orders are p = ar size, q = ma size,
// d = integration_tails size - 1.
struct ArimaSeriesState {
  std::vector<double> ar_coefficients;  // phi_1 .. phi_p
  std::vector<double> ma_coefficients;  // theta_1 .. theta_q
  std::vector<double> differenced;      // w: the targets differenced d times, n - d values
  std::vector<double> residuals;        // final in-sample residuals of w (0 before start_index)
  std::vector<double> integration_tails;  // d + 1 values that undo the differencing
  std::vector<double> fitted_values;    // n in-sample values on the target scale
  double intercept = 0.0;
  std::uint64_t start_index = 0;  // max(p, q): the first index of w the regression models
  common::DateTime last_timestamp;
};

// The in-sample one-step pass over the differenced series w: before
// max(p, q) the prediction is w_t and the residual 0; after, c + the AR
// terms + the MA terms on `previous_residuals` (most recent first), and the
// residual w_t less it.
struct ArmaPass {
  std::vector<double> predictions;
  std::vector<double> residuals;
};
ArmaPass arma_in_sample_pass(std::span<const double> w, std::span<const double> ar, std::span<const double> ma,
                             double intercept, std::span<const double> previous_residuals);

// Fits one series (rows in time order): the order check, then "series {} has
// {} rows, which cannot support requested ARIMA({},{},{}); maximum supported
// order is ARIMA({},{},{})", then "could not solve ARIMA normal equations for
// coefficient fit" when a pivot falls below 1e-12.
CoreResult<ArimaSeriesState> fit_arima_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                              std::uint64_t p, std::uint64_t d, std::uint64_t q);
// Steps 1..steps on the target scale.
std::vector<double> arima_forecast_values(const ArimaSeriesState& state, std::uint64_t steps);

// Whether the MA polynomial 1 + theta_1 z + ... has its roots outside the
// unit circle: the AR stationarity test on the negated coefficients.
bool is_invertible_ma(std::span<const double> ma_coefficients);

// One series' holdout of the automatic search: fit on all but the last h
// rows, forecast h steps.
struct ArimaHoldout {
  double squared_error = 0.0;
  std::uint64_t count = 0;
  bool stationary = true;
  bool invertible = true;
};
// "series {} does not have enough rows for auto_arima validation" when h is
// not below the row count; the fit's own errors.
CoreResult<ArimaHoldout> auto_arima_holdout(std::string_view series_id, std::span<const ForecastRow> rows,
                                            std::uint64_t p, std::uint64_t d, std::uint64_t q, std::uint64_t h);
// Adds `next` into `acc` in series order: an error is kept and ends the sum,
// otherwise errors and counts add and the flags combine with AND.
void reduce_arima_holdout(CoreResult<ArimaHoldout>& acc, const CoreResult<ArimaHoldout>& next);

struct ArimaFittedState {
  ForecastFrame frame;
  std::map<std::string, ArimaSeriesState> series;
};

// Every series of the frame fitted with (p, d, q), or the first failing
// series' error in id order.
CoreResult<ArimaFittedState> fit_arima_state(const ForecastFrame& frame, std::uint64_t p, std::uint64_t d,
                                             std::uint64_t q);

class ArimaForecaster final : public CandidateForecaster {
 public:
  // Build through new_arima_forecaster (checked orders).
  ArimaForecaster(std::uint64_t p, std::uint64_t d, std::uint64_t q) : p_(p), d_(d), q_(q) {}

  // Fits every series; then, only when some AR coefficient has magnitude
  // above 1.9 and every series has d + 3 rows or more, refuses a
  // non-stationary AR polynomial and (with d = 0) a non-invertible MA one.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "arima"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<ArimaForecaster>(*this); }

  CoreResult<ForecastResult> predict_as(std::uint64_t horizon, std::string_view model) const;

  std::uint64_t p() const { return p_; }
  std::uint64_t d() const { return d_; }
  std::uint64_t q() const { return q_; }
  const std::optional<ArimaFittedState>& fitted() const { return fitted_; }

 private:
  std::optional<ArimaFittedState> fitted_;
  std::uint64_t p_;
  std::uint64_t d_;
  std::uint64_t q_;
};

struct ArimaOrder {
  std::uint64_t p = 0;
  std::uint64_t d = 0;
  std::uint64_t q = 0;
  friend bool operator==(const ArimaOrder&, const ArimaOrder&) = default;
};

class AutoARIMAForecaster final : public CandidateForecaster {
 public:
  // Build through new_auto_arima_forecaster (checked maxima).
  AutoARIMAForecaster(std::uint64_t max_p, std::uint64_t max_d, std::uint64_t max_q)
      : max_p_(max_p), max_d_(max_d), max_q_(max_q) {}

  // Scores every order the shortest series supports on its last h rows
  // (pooled MSE, per-series terms added in series order), marks the stable
  // ones, and keeps the first stable order by (mse, p, d, q) whose
  // ArimaForecaster fit succeeds.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  // Refuses an unfitted forecaster before a horizon of 0.
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "auto_arima"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<AutoARIMAForecaster>(*this); }

  std::uint64_t max_p() const { return max_p_; }
  std::uint64_t max_d() const { return max_d_; }
  std::uint64_t max_q() const { return max_q_; }
  const std::optional<ArimaOrder>& selected_order() const { return selected_order_; }
  const std::vector<ArimaValidationScore>& validation_scores() const { return validation_scores_; }
  const std::optional<ArimaForecaster>& fitted() const { return fitted_; }

 private:
  std::uint64_t max_p_;
  std::uint64_t max_d_;
  std::uint64_t max_q_;
  std::optional<ArimaOrder> selected_order_;
  std::vector<ArimaValidationScore> validation_scores_;
  std::optional<ArimaForecaster> fitted_;
};

// The holdout of the automatic search for the shortest series length:
// 1 below 5 rows, else min(n / 5, 8).
std::uint64_t auto_arima_holdout_length(std::uint64_t shortest);
// The distinct orders the search scores, ascending by p, d, q: every (p, d,
// q) up to the maxima, d cut to min(d, m - 1, 2) and p, q to min(8, m - d - 1)
// for the shortest training length m.
std::vector<ArimaOrder> auto_arima_candidates(std::uint64_t max_p, std::uint64_t max_d, std::uint64_t max_q,
                                              std::uint64_t shortest_training);

// Checked by validate_arima_orders.
CoreResult<ArimaForecaster> new_arima_forecaster(std::uint64_t p, std::uint64_t d, std::uint64_t q);
// "max_p must be <= 8 for auto_arima", then max_d (<= 2), then max_q (<= 8).
CoreResult<AutoARIMAForecaster> new_auto_arima_forecaster(std::uint64_t max_p, std::uint64_t max_d,
                                                          std::uint64_t max_q);

}  // namespace ostrel::forecast
