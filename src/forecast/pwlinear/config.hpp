// The configuration of the piecewise-linear seasonal model: the 49 settings
// of one forecaster, its two element records and its five enumerations, with
// the defaults of the Python constructor. Every configuration passes
// check_piecewise_linear_seasonal_config (check.hpp) before a forecaster
// holds it; the JSON form is declared in records.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/time/date_time.hpp"

namespace ostrel::forecast {

enum class PiecewiseLinearGrowth : std::uint8_t { Linear, Flat, Logistic };
enum class ComponentMode : std::uint8_t { Additive, Multiplicative };
enum class PiecewiseLinearFitLoss : std::uint8_t { Squared, Huber };
enum class PiecewiseLinearAutoToggle : std::uint8_t { None, Auto };
enum class PiecewiseLinearNoise : std::uint8_t { Normal, Laplace };

// Horizon step (from 1) -> trend multiplier, in numeric step order. A type
// of its own because its JSON keys are the steps written as decimal text.
struct PiecewiseStepMap : std::map<std::uint64_t, double> {
  using std::map<std::uint64_t, double>::map;
};
// Regressor name -> one future value per horizon step (element k-1 is step k).
using PiecewiseFutureValues = std::map<std::string, std::vector<double>>;

// A further Fourier seasonality; absent members fall back to the
// configuration's component_mode, "always on" and seasonality_l2_regularization.
struct PiecewiseLinearSeasonality {
  std::string name;
  double period_days = 0.0;
  std::uint64_t fourier_order = 0;
  std::optional<ComponentMode> mode;
  std::optional<std::string> condition_name;
  std::optional<double> l2_regularization;

  bool operator==(const PiecewiseLinearSeasonality&) const = default;
};

// A dated event whose window covers the day offsets lower_window..upper_window.
struct PiecewiseLinearEvent {
  std::string name;
  common::DateTime timestamp;
  std::int32_t lower_window = 0;
  std::int32_t upper_window = 0;

  bool operator==(const PiecewiseLinearEvent&) const = default;
};

// Members in declaration order, which is also the JSON key order and the
// order of the array form.
struct PiecewiseLinearSeasonalConfig {
  PiecewiseLinearGrowth growth = PiecewiseLinearGrowth::Linear;
  ComponentMode component_mode = ComponentMode::Additive;
  PiecewiseLinearFitLoss fit_loss = PiecewiseLinearFitLoss::Squared;
  double huber_delta = 1.345;
  std::uint64_t irls_iterations = 5;
  std::uint64_t changepoints = 25;
  double changepoint_range = 1.0;
  std::vector<common::DateTime> changepoint_timestamps;
  std::uint64_t yearly_fourier_order = 0;
  std::uint64_t weekly_fourier_order = 3;
  std::uint64_t daily_fourier_order = 0;
  bool auto_yearly_seasonality = true;
  bool auto_weekly_seasonality = true;
  bool auto_daily_seasonality = true;
  std::vector<PiecewiseLinearSeasonality> custom_seasonalities;
  double changepoint_l2_regularization = 0.05;
  double changepoint_l1_regularization = 0.0;
  double seasonality_l2_regularization = 0.01;
  std::optional<double> yearly_l2_regularization;
  std::optional<double> weekly_l2_regularization;
  std::optional<double> daily_l2_regularization;
  double event_l2_regularization = 0.01;
  double regressor_l2_regularization = 0.01;
  std::map<std::string, double> event_l2_regularization_by_name;
  std::map<std::string, double> regressor_l2_regularization_by_name;
  std::vector<PiecewiseLinearEvent> events;
  std::optional<ComponentMode> event_mode;
  std::vector<std::string> extra_regressors;
  std::map<std::string, ComponentMode> regressor_modes;
  std::map<std::string, std::int8_t> extra_regressor_monotonic_constraints;
  PiecewiseLinearAutoToggle regressor_standardization = PiecewiseLinearAutoToggle::Auto;
  PiecewiseFutureValues future_regressors;
  std::map<std::string, PiecewiseFutureValues> future_regressors_by_series;
  PiecewiseStepMap trend_adjustments;
  std::map<std::string, PiecewiseStepMap> trend_adjustments_by_series;
  std::uint64_t residual_shock_window = 0;
  double residual_shock_scale = 0.0;
  double residual_shock_decay = 1.0;
  std::vector<double> interval_levels;
  std::vector<double> quantile_levels;
  std::uint64_t uncertainty_samples = 0;
  PiecewiseLinearNoise trend_uncertainty_policy = PiecewiseLinearNoise::Laplace;
  double trend_uncertainty_scale = 1.0;
  double coefficient_uncertainty_scale = 1.0;
  std::uint64_t uncertainty_seed = 14172296343723622691ULL;
  std::optional<double> cap;
  double floor = 0.0;
  std::optional<std::string> cap_regressor;
  std::optional<std::string> floor_regressor;

  bool operator==(const PiecewiseLinearSeasonalConfig&) const = default;
};

}  // namespace ostrel::forecast
