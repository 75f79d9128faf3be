// The hand-made fitted series of the piecewise prediction cross-check, shared
// by its test and by bench/cpp/pwlinear_predict_driver.cpp, whose NumPy
// rebuild is bench/pwlinear_predict_reference.py (keep the three in step).
// One series "s1": intercept, slope and two changepoints, no seasonal
// columns, fitted on days 0..9 from 2024-01-01; predicted for days 10..12.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "forecast/pwlinear/forecaster.hpp"
#include "forecast/pwlinear/predict.hpp"

namespace ostrel::forecast::reference {

inline constexpr std::uint64_t kSteps = 3;
inline const std::vector<double> kQuantileLevels = {0.05, 0.5, 0.9};

inline PiecewiseLinearSeasonalForecaster piecewise_reference_forecaster(PiecewiseLinearGrowth growth) {
  PiecewiseLinearSeasonalConfig c;
  c.growth = growth;
  c.weekly_fourier_order = 0;
  c.changepoints = 2;
  c.uncertainty_samples = 50;
  c.interval_levels = {0.8, 0.95, 0.5};
  c.quantile_levels = kQuantileLevels;
  if (growth == PiecewiseLinearGrowth::Logistic) {
    c.cap = 30.0;
    c.floor = 1.0;
  }
  const auto day0 = *common::DateTime::from_unix(1704067200);
  FittedPiecewiseLinearSeasonalSeries s;
  s.start_timestamp = day0;
  s.last_timestamp = *day0.checked_add_seconds(9 * 86400);
  s.last_elapsed_days = 9.0;
  s.changepoints = {3.0, 7.5};
  s.coefficients = {2.0, 0.3, -0.15, 0.05};
  s.coefficient_covariance = {{0.30, 0.02, -0.01, 0.00},
                              {0.02, 0.05, 0.01, -0.004},
                              {-0.01, 0.01, 0.08, 0.002},
                              {0.00, -0.004, 0.002, 0.06}};
  s.feature_count = 4;
  s.residuals = {0.4, -0.25, 0.1, 0.35, -0.5, 0.2};
  s.transformed_residual_scale = 0.4;
  s.trend_delta_scale = 0.05;
  FittedPiecewiseLinearSeasonalState state;
  state.frame.frequency = Frequency::Daily;
  state.anchor_timestamp_by_series["s1"] = s.last_timestamp;
  state.series.emplace("s1", std::move(s));
  return PiecewiseLinearSeasonalForecaster(std::move(c), std::move(state));
}

// Per step, in the order of the NumPy table: mean, linear predictor, the two
// coefficient standard errors, (lower, upper) per interval level, the three
// quantiles, then the trend_linear and changepoint_delta components.
inline std::vector<std::vector<double>> piecewise_reference_values(PiecewiseLinearGrowth growth) {
  const auto f = piecewise_reference_forecaster(growth);
  std::vector<std::vector<double>> out(kSteps);
  const auto result = f.predict(kSteps);
  const auto quantiles = piecewise_linear_seasonal_quantiles(f, kSteps, std::span<const double>(kQuantileLevels));
  const auto components = piecewise_linear_seasonal_components(f, kSteps);
  if (!result || !quantiles || !components) return {};
  const auto& series = f.fitted->series.begin()->second;
  const auto layout = piecewise_seasonal_design_layout(f.config, series.changepoints.size(), "s1");
  if (!layout) return {};
  const std::string id = "s1";
  const PiecewiseSeriesContext ctx{&id, &series, &f.config, &*layout};
  std::vector<double> row(layout->feature_count);
  for (std::uint64_t h = 1; h <= kSteps; ++h) {
    auto& v = out[h - 1];
    const auto& p = result->predictions[h - 1];
    const auto step = piecewise_step_prediction(ctx, p.timestamp, h, row);
    if (!step) return {};
    v = {p.mean, step->prediction.linear_predictor, step->prediction.coefficient_std_error,
         step->prediction.link_coefficient_std_error};
    // The result keeps its own interval order; take them by level.
    for (const double level : f.config.interval_levels)
      for (const auto& iv : result->intervals)
        if (iv.horizon == h && iv.level == level) {
          v.push_back(iv.lower);
          v.push_back(iv.upper);
        }
    const auto& qr = quantiles->find("records")->as_array();
    for (std::size_t q = 0; q < kQuantileLevels.size(); ++q)
      v.push_back(qr[(h - 1) * kQuantileLevels.size() + q].find("prediction")->as_f64());
    const auto* parts = components->find("records")->as_array()[h - 1].find("components");
    v.push_back(parts->find("trend_linear")->as_f64());
    v.push_back(parts->find("changepoint_delta")->as_f64());
  }
  return out;
}

}  // namespace ostrel::forecast::reference
