// The state-space forecasters: the local linear trend KalmanForecaster, the
// LocalLevelKalmanForecaster, and the two searches that pick their variances
// from grids by held-out Gaussian likelihood on each series' last rows. The
// filters and forecasts are the Kalman numerics of forecast/kalman; the
// unfitted KalmanForecaster's variances come from kalman::new_kalman_forecaster.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "forecast/kalman/kalman.hpp"
#include "forecast/local/candidate_forecaster.hpp"
#include "forecast/local/candidate_order.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

struct KalmanSeriesState {
  double level = 0.0;  // the filter's final state at the last observation
  double trend = 0.0;
  common::DateTime last_timestamp;
};

struct LocalLevelSeriesState {
  double level = 0.0;
  common::DateTime last_timestamp;
};

// "series {} requires at least two rows for local-linear kalman forecasting";
// a filter failure reads "{series}: invalid input: {filter message}".
CoreResult<KalmanSeriesState> fit_kalman_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                                const kalman::KalmanVariances& variances);
// One row is enough: the level is that observation.
CoreResult<LocalLevelSeriesState> fit_local_level_kalman_series(std::string_view series_id,
                                                                std::span<const ForecastRow> rows,
                                                                double level_process_variance,
                                                                double observation_variance);

struct KalmanFittedState {
  ForecastFrame frame;
  std::map<std::string, KalmanSeriesState> series;
};

struct LocalLevelKalmanFittedState {
  ForecastFrame frame;
  std::map<std::string, LocalLevelSeriesState> series;
};

class KalmanForecaster final : public CandidateForecaster {
 public:
  // Variances checked by kalman::validate_kalman_variances.
  explicit KalmanForecaster(const kalman::KalmanVariances& variances) : variances_(variances) {}
  explicit KalmanForecaster(const kalman::KalmanForecaster& unfitted) : variances_(unfitted.variances) {}

  CoreResult<void> fit(const ForecastFrame& frame) override;
  // level + h x trend per series.
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "kalman"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<KalmanForecaster>(*this); }

  CoreResult<ForecastResult> predict_as(std::uint64_t horizon, std::string_view model) const;

  const kalman::KalmanVariances& variances() const { return variances_; }
  const std::optional<KalmanFittedState>& fitted() const { return fitted_; }

 private:
  kalman::KalmanVariances variances_;
  std::optional<KalmanFittedState> fitted_;
};

class LocalLevelKalmanForecaster final : public CandidateForecaster {
 public:
  // Build through new_local_level_kalman_forecaster (checked variances).
  LocalLevelKalmanForecaster(double level_process_variance, double observation_variance)
      : level_process_variance_(level_process_variance), observation_variance_(observation_variance) {}

  CoreResult<void> fit(const ForecastFrame& frame) override;
  // The final level, flat in h.
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "local_level_kalman"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<LocalLevelKalmanForecaster>(*this); }

  CoreResult<ForecastResult> predict_as(std::uint64_t horizon, std::string_view model) const;

  double level_process_variance() const { return level_process_variance_; }
  double observation_variance() const { return observation_variance_; }
  const std::optional<LocalLevelKalmanFittedState>& fitted() const { return fitted_; }

 private:
  double level_process_variance_;
  double observation_variance_;
  std::optional<LocalLevelKalmanFittedState> fitted_;
};

// The held-out rows of one series of n rows with `min_training` rows kept for
// the filter: without a window, min(n - t, n < 5 ? 1 : min(n / 5, 12)) when
// n > t, else 0 (scored in-sample); a given window v must be at most n - t
// ("series {} has {} rows, so {} validation_window must be <= {}; got {}"),
// and needs n > t ("series {} has {} rows; {} requires at least {} rows for
// {} training observations and a real holdout").
CoreResult<std::uint64_t> resolve_validation_window(std::string_view series_id, std::uint64_t n,
                                                    std::uint64_t min_training,
                                                    std::optional<std::uint64_t> validation_window,
                                                    std::string_view name);

class AutoKalmanForecaster final : public CandidateForecaster {
 public:
  // Build through new_auto_kalman_forecaster (checked grids).
  AutoKalmanForecaster(std::optional<std::uint64_t> validation_window, std::vector<double> level_grid,
                       std::vector<double> trend_grid, std::vector<double> observation_grid)
      : validation_window_(validation_window),
        level_process_variance_grid_(std::move(level_grid)),
        trend_process_variance_grid_(std::move(trend_grid)),
        observation_variance_grid_(std::move(observation_grid)) {}

  // Every (level, trend, observation) combination, level outermost, scored by
  // the mean held-out negative log-likelihood and squared error over all
  // series (per-series terms added in series order); keeps the smallest
  // (nll, mse, level, trend, observation), the earlier on a full tie, and
  // fits a KalmanForecaster with it on the whole frame.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  // Refuses an unfitted forecaster before a horizon of 0.
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "auto_kalman"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<AutoKalmanForecaster>(*this); }

  std::optional<std::uint64_t> validation_window() const { return validation_window_; }
  const std::vector<double>& level_process_variance_grid() const { return level_process_variance_grid_; }
  const std::vector<double>& trend_process_variance_grid() const { return trend_process_variance_grid_; }
  const std::vector<double>& observation_variance_grid() const { return observation_variance_grid_; }
  const std::optional<kalman::KalmanVariances>& selected_params() const { return selected_; }
  const std::vector<KalmanValidationScore>& validation_scores() const { return validation_scores_; }
  const std::optional<KalmanForecaster>& fitted() const { return fitted_; }

 private:
  std::optional<std::uint64_t> validation_window_;
  std::vector<double> level_process_variance_grid_;
  std::vector<double> trend_process_variance_grid_;
  std::vector<double> observation_variance_grid_;
  std::optional<kalman::KalmanVariances> selected_;
  std::vector<KalmanValidationScore> validation_scores_;
  std::optional<KalmanForecaster> fitted_;
};

struct LocalLevelKalmanParameters {
  double level_process_variance = 0.0;
  double observation_variance = 0.0;
};

class AutoLocalLevelKalmanForecaster final : public CandidateForecaster {
 public:
  // Build through new_auto_local_level_kalman_forecaster (checked grids).
  AutoLocalLevelKalmanForecaster(std::optional<std::uint64_t> validation_window, std::vector<double> level_grid,
                                 std::vector<double> observation_grid)
      : validation_window_(validation_window),
        level_process_variance_grid_(std::move(level_grid)),
        observation_variance_grid_(std::move(observation_grid)) {}

  // As AutoKalmanForecaster over (level, observation), one training row
  // being enough.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "auto_local_level_kalman"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<AutoLocalLevelKalmanForecaster>(*this); }

  std::optional<std::uint64_t> validation_window() const { return validation_window_; }
  const std::vector<double>& level_process_variance_grid() const { return level_process_variance_grid_; }
  const std::vector<double>& observation_variance_grid() const { return observation_variance_grid_; }
  const std::optional<LocalLevelKalmanParameters>& selected_params() const { return selected_; }
  const std::vector<LocalLevelKalmanValidationScore>& validation_scores() const { return validation_scores_; }
  const std::optional<LocalLevelKalmanForecaster>& fitted() const { return fitted_; }

 private:
  std::optional<std::uint64_t> validation_window_;
  std::vector<double> level_process_variance_grid_;
  std::vector<double> observation_variance_grid_;
  std::optional<LocalLevelKalmanParameters> selected_;
  std::vector<LocalLevelKalmanValidationScore> validation_scores_;
  std::optional<LocalLevelKalmanForecaster> fitted_;
};

inline const std::vector<double> kDefaultLevelProcessVarianceGrid{0.001, 0.01, 0.05, 0.1};
inline const std::vector<double> kDefaultTrendProcessVarianceGrid{0.0001, 0.001, 0.005, 0.01};
inline const std::vector<double> kDefaultObservationVarianceGrid{0.1, 0.5, 1.0, 2.0};

// "{} must be positive and finite" for the level, then the observation variance.
CoreResult<LocalLevelKalmanForecaster> new_local_level_kalman_forecaster(double level_process_variance,
                                                                         double observation_variance);
// Per grid (level, trend, observation): "auto_kalman {grid} must not be
// empty", "auto_kalman {grid} values must be positive finite numbers"; then a
// window of 0: "auto_kalman validation_window must be positive when provided".
CoreResult<AutoKalmanForecaster> new_auto_kalman_forecaster(std::span<const double> level_grid,
                                                            std::span<const double> trend_grid,
                                                            std::span<const double> observation_grid,
                                                            std::optional<std::uint64_t> validation_window);
// The same grid checks (also prefixed "auto_kalman"), then "auto_local_level_kalman
// validation_window must be positive when provided".
CoreResult<AutoLocalLevelKalmanForecaster> new_auto_local_level_kalman_forecaster(
    std::span<const double> level_grid, std::span<const double> observation_grid,
    std::optional<std::uint64_t> validation_window);
AutoKalmanForecaster default_auto_kalman_forecaster();
AutoLocalLevelKalmanForecaster default_auto_local_level_kalman_forecaster();

}  // namespace ostrel::forecast
