// The theta method per series (seasonal adjustment, least-squares line,
// simple exponential smoothing, damped line slope, seasonal restore), the
// fixed-parameter ThetaForecaster and the OptimizedThetaForecaster, which
// scores a theta x alpha grid on held-out rows and refits the best pair.
//
// Both produce point forecasts only. The Python classes also accept
// prediction_interval_levels: they validate the levels and ignore them.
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

enum class ThetaSeasonalityMode : std::uint8_t { Additive, Multiplicative };

struct ThetaSeasonality {
  std::uint64_t season_length = 2;  // at least 2
  ThetaSeasonalityMode mode = ThetaSeasonalityMode::Additive;
};

// The theta fit of one series.
struct ThetaSeriesState {
  std::vector<double> fitted_values;  // n in-sample values, seasonal pattern restored
  std::vector<double> residuals;      // y_j - fitted_j
  std::optional<std::vector<double>> seasonal_indices;  // m of them, absent without seasonality
  std::uint64_t history_length = 0;
  double level = 0.0;  // the final smoothed level
  double slope = 0.0;  // least-squares slope of the adjusted series
  double theta = 2.0;
  double alpha = 0.2;
  std::uint64_t adjusted_length = 0;
  common::DateTime last_timestamp;
};

// Fits one series (rows in time order; theta and alpha already checked):
// "series {} requires at least two rows for theta forecasting" and the
// seasonal-adjustment refusals. The in-sample pass refits the line on every
// prefix, so it is quadratic in the history length.
CoreResult<ThetaSeriesState> fit_theta_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                              std::optional<ThetaSeasonality> seasonality, double theta,
                                              double alpha);
// The forecast h >= 1 steps after the last fitted row; `seasonality` is the
// one the series was fitted with (its mode says how the indices apply).
double theta_forecast_value(const ThetaSeriesState& state, const std::optional<ThetaSeasonality>& seasonality,
                            std::uint64_t h);

struct ThetaFittedState {
  ForecastFrame frame;
  std::map<std::string, ThetaSeriesState> series;
};

class ThetaForecaster final : public CandidateForecaster {
 public:
  // Build through new_theta_forecaster (checked values).
  ThetaForecaster(std::optional<ThetaSeasonality> seasonality, double theta, double alpha)
      : seasonality_(seasonality), theta_(theta), alpha_(alpha) {}

  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "theta"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<ThetaForecaster>(*this); }

  // The same rows under another model name (the optimized forecaster's).
  CoreResult<ForecastResult> predict_as(std::uint64_t horizon, std::string_view model) const;

  const std::optional<ThetaSeasonality>& seasonality() const { return seasonality_; }
  double theta() const { return theta_; }
  double alpha() const { return alpha_; }
  const std::optional<ThetaFittedState>& fitted() const { return fitted_; }

 private:
  std::optional<ThetaSeasonality> seasonality_;
  std::optional<ThetaFittedState> fitted_;
  double theta_;
  double alpha_;
};

class OptimizedThetaForecaster final : public CandidateForecaster {
 public:
  // Build through new_optimized_theta_forecaster (checked grids).
  OptimizedThetaForecaster(std::vector<double> theta_grid, std::vector<double> alpha_grid,
                           std::optional<ThetaSeasonality> seasonality)
      : theta_grid_(std::move(theta_grid)), alpha_grid_(std::move(alpha_grid)), seasonality_(seasonality) {}

  // Scores every (theta, alpha) pair, theta outermost, by its pooled squared
  // error on the last w rows of every series (in-sample residuals when w is
  // 0), each candidate's per-series terms added in series order; keeps the
  // smallest (mse, theta, alpha), the earlier pair on a full tie.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  // Refuses an unfitted forecaster before a horizon of 0.
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "optimized_theta"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<OptimizedThetaForecaster>(*this); }

  const std::vector<double>& theta_grid() const { return theta_grid_; }
  const std::vector<double>& alpha_grid() const { return alpha_grid_; }
  const std::optional<ThetaSeasonality>& seasonality() const { return seasonality_; }
  std::optional<double> selected_theta() const { return selected_theta_; }
  std::optional<double> selected_alpha() const { return selected_alpha_; }
  std::optional<std::uint64_t> validation_window() const { return validation_window_; }
  const std::vector<ThetaValidationScore>& validation_scores() const { return validation_scores_; }
  const std::optional<ThetaForecaster>& fitted() const { return fitted_; }

 private:
  std::vector<double> theta_grid_;
  std::vector<double> alpha_grid_;
  std::optional<ThetaSeasonality> seasonality_;
  std::optional<double> selected_theta_;
  std::optional<double> selected_alpha_;
  std::optional<std::uint64_t> validation_window_;
  std::vector<ThetaValidationScore> validation_scores_;
  std::optional<ThetaForecaster> fitted_;
};

inline const std::vector<double> kDefaultThetaGrid{1.0, 1.5, 2.0, 2.5, 3.0};
inline const std::vector<double> kDefaultThetaAlphaGrid{0.1, 0.2, 0.4, 0.6, 0.8};

// "season_length must be greater than 1 for theta seasonality" below 2.
CoreResult<ThetaSeasonality> new_theta_seasonality(std::uint64_t season_length, ThetaSeasonalityMode mode);
// Checked by validate_theta_parameters.
CoreResult<ThetaForecaster> new_theta_forecaster(std::optional<ThetaSeasonality> seasonality, double theta,
                                                 double alpha);
// "theta_grid must not be empty", "alpha_grid must not be empty", then every
// theta value and every alpha value in order.
CoreResult<OptimizedThetaForecaster> new_optimized_theta_forecaster(std::span<const double> theta_grid,
                                                                    std::span<const double> alpha_grid,
                                                                    std::optional<ThetaSeasonality> seasonality);

}  // namespace ostrel::forecast
