// Exponential smoothing with an additive level, a damped additive trend and
// optional additive seasonality, fitted per series with fixed rates (ETS), and
// the grid search over the rates scored on held-out rows (AutoETS).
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

// The fit of one series: the per-row paths and the final state.
struct EtsSeriesState {
  std::vector<double> fitted_values;
  std::vector<double> residuals;
  std::vector<double> level_values;
  std::vector<double> trend_values;
  std::vector<double> seasonal_values;  // the seasonal term each row used (0 without seasonality)
  std::optional<std::vector<double>> seasonal_indices;  // the m slots after the last update
  std::uint64_t history_length = 0;
  double level = 0.0;
  double trend = 0.0;
  double damping_phi = 1.0;
  common::DateTime last_timestamp;
};

// Fits one series (rows in time order; rates already checked): "series {}
// requires at least two rows for ETS forecasting", and with a season
// "series {} requires at least two full seasonal cycles for ETS seasonality".
CoreResult<EtsSeriesState> fit_ets_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                          std::optional<std::uint64_t> season_length, double alpha, double beta,
                                          std::optional<double> gamma, double damping_phi);

// phi + phi^2 + ... + phi^h: h when |phi - 1| <= 2^-52, else
// (1 - phi^h) * phi / (1 - phi) with phi^h by repeated squaring; h <= 2^31 - 1.
double ets_damped_trend_sum(double damping_phi, std::uint64_t h);
// The forecast h >= 1 steps after the last fitted row.
double ets_forecast_value(const EtsSeriesState& state, std::uint64_t h);

struct ETSFittedState {
  ForecastFrame frame;
  std::map<std::string, EtsSeriesState> series;
};

class ETSForecaster final : public CandidateForecaster {
 public:
  // Build through new_ets_forecaster (Python and the candidate builder:
  // damping 1) or with checked rates (the automatic search).
  ETSForecaster(std::optional<double> gamma, std::optional<std::uint64_t> season_length, double alpha, double beta,
                double damping_phi)
      : gamma_(gamma), season_length_(season_length), alpha_(alpha), beta_(beta), damping_phi_(damping_phi) {}

  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "ets"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<ETSForecaster>(*this); }

  // The same rows under another model name (the automatic forecaster's).
  CoreResult<ForecastResult> predict_as(std::uint64_t horizon, std::string_view model) const;

  std::optional<double> gamma() const { return gamma_; }
  std::optional<std::uint64_t> season_length() const { return season_length_; }
  double alpha() const { return alpha_; }
  double beta() const { return beta_; }
  double damping_phi() const { return damping_phi_; }
  const std::optional<ETSFittedState>& fitted() const { return fitted_; }
  // The fit of one series, or nullptr when unfitted or the id was not fitted.
  const EtsSeriesState* series_state(std::string_view series_id) const;

 private:
  std::optional<double> gamma_;
  std::optional<std::uint64_t> season_length_;
  std::optional<ETSFittedState> fitted_;
  double alpha_;
  double beta_;
  double damping_phi_;
};

// The per-row paths of one fitted series, or nullptr (unfitted, unknown id).
const std::vector<double>* ets_series_fitted_values(const ETSForecaster& f, std::string_view series_id);
const std::vector<double>* ets_series_residuals(const ETSForecaster& f, std::string_view series_id);
const std::vector<double>* ets_series_level_values(const ETSForecaster& f, std::string_view series_id);
const std::vector<double>* ets_series_trend_values(const ETSForecaster& f, std::string_view series_id);
const std::vector<double>* ets_series_seasonal_values(const ETSForecaster& f, std::string_view series_id);

// One combination of the automatic search.
struct ETSParameters {
  std::optional<double> gamma;
  double alpha = 0.5;
  double beta = 0.1;
  double damping_phi = 1.0;
};

class AutoETSForecaster final : public CandidateForecaster {
 public:
  // Build through new_auto_ets_forecaster or default_auto_ets_forecaster.
  AutoETSForecaster(std::vector<double> alpha_grid, std::vector<double> beta_grid,
                    std::vector<std::optional<double>> gamma_grid, std::vector<double> damping_phi_grid,
                    std::optional<std::uint64_t> season_length)
      : season_length_(season_length),
        alpha_grid_(std::move(alpha_grid)),
        beta_grid_(std::move(beta_grid)),
        gamma_grid_(std::move(gamma_grid)),
        damping_phi_grid_(std::move(damping_phi_grid)) {}

  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "auto_ets"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<AutoETSForecaster>(*this); }

  std::optional<std::uint64_t> season_length() const { return season_length_; }
  std::optional<std::uint64_t> validation_window() const { return validation_window_; }
  const std::optional<ETSParameters>& selected() const { return selected_; }
  const std::optional<ETSForecaster>& fitted() const { return fitted_; }
  const std::vector<ETSValidationScore>& validation_scores() const { return validation_scores_; }

 private:
  std::optional<std::uint64_t> season_length_;
  std::optional<std::uint64_t> validation_window_;
  std::optional<ETSParameters> selected_;
  std::optional<ETSForecaster> fitted_;
  std::vector<double> alpha_grid_;
  std::vector<double> beta_grid_;
  std::vector<std::optional<double>> gamma_grid_;
  std::vector<double> damping_phi_grid_;
  std::vector<ETSValidationScore> validation_scores_;
};

// validate_ets_parameters with damping 1, which the forecaster keeps.
CoreResult<ETSForecaster> new_ets_forecaster(std::optional<double> gamma, std::optional<std::uint64_t> season_length,
                                             double alpha, double beta);
// The four grids must not be empty ("auto_ets {alpha,beta,gamma,damping_phi}_grid
// must not be empty", in that order); then every alpha, every beta, every gamma
// entry (with the season, alpha 0.5, beta 0.1, damping 1) and every damping.
CoreResult<AutoETSForecaster> new_auto_ets_forecaster(std::span<const double> alpha_grid,
                                                      std::span<const double> beta_grid,
                                                      std::span<const std::optional<double>> gamma_grid,
                                                      std::span<const double> damping_phi_grid,
                                                      std::optional<std::uint64_t> season_length);
// The default grids (900 combinations with a season, 150 without); fails
// only for a season length of 1.
CoreResult<AutoETSForecaster> default_auto_ets_forecaster(std::optional<std::uint64_t> season_length);

inline const std::vector<double> kDefaultEtsAlphaGrid{0.1, 0.2, 0.3, 0.5, 0.8, 0.95};
inline const std::vector<double> kDefaultEtsBetaGrid{0.0, 0.05, 0.1, 0.2, 0.4};
inline const std::vector<double> kDefaultEtsSeasonalGammaGrid{0.0, 0.05, 0.1, 0.2, 0.3, 0.5};
inline const std::vector<double> kDefaultEtsDampingPhiGrid{0.8, 0.9, 0.95, 0.98, 1.0};

}  // namespace ostrel::forecast
