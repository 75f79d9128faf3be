// Target-scale wrappers around an inner forecaster, and the validation
// objective parser of the automatic forecaster.
//
// The local standard scaler fits its inner forecaster on per-series
// standardised targets and maps the forecasts back; the log1p wrapper fits
// on log1p of the target and maps back with expm1 clamped at 0. Both hold the
// inner forecaster through the common interface, so they nest
// ("log1p_scaled_lag" is a log1p wrapper around a scaler wrapper).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "forecast/local/candidate_forecaster.hpp"
#include "forecast/transform/target_inverse.hpp"

namespace ostrel::forecast {

// The (mean, scale) of one series.
using ScalerStats = LocalScaleStats;

// Copies of the predictions in their order, each under `model` with mean
// new_mean(old mean).
std::vector<ForecastPrediction> relabel_predictions(const std::vector<ForecastPrediction>& predictions,
                                                    const std::string& model,
                                                    const std::function<double(double)>& new_mean);

// Each row with target log1p(target); "log1p target transform requires
// nonnegative targets" at the first target below 0 (NaN and -0.0 pass).
CoreResult<std::vector<ForecastRow>> log1p_rows(const std::vector<ForecastRow>& rows);

// max(expm1(mean), 0), with a NaN result as 0.
double clamped_expm1(double value);

class LocalStandardScalerForecaster final : public CandidateForecaster {
 public:
  LocalStandardScalerForecaster(CandidateForecasterBox inner, std::string name, double min_scale)
      : inner_(std::move(inner)), name_(std::move(name)), min_scale_(min_scale) {}

  // The new stats are stored only once the inner fit succeeded, so a failed
  // refit leaves the previous stats and inner model to map forecasts together.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return name_; }
  common::json::Value metadata_json() const override;

  const CandidateForecaster& inner() const { return *inner_; }
  double min_scale() const { return min_scale_; }
  const LocalScaleStatsMap& stats() const { return stats_; }

 private:
  CandidateForecasterBox inner_;
  std::string name_;
  double min_scale_;
  LocalScaleStatsMap stats_;
};

class Log1pForecaster final : public CandidateForecaster {
 public:
  Log1pForecaster(CandidateForecasterBox inner, std::string name) : inner_(std::move(inner)), name_(std::move(name)) {}

  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return name_; }
  common::json::Value metadata_json() const override;

  const CandidateForecaster& inner() const { return *inner_; }

 private:
  CandidateForecasterBox inner_;
  std::string name_;
};

enum class ForecastObjective : std::uint8_t { Rmse, Wape, RmseWape };
// "rmse", "wape", and "rmse_wape" / "rmse+wape" / "rmse-wape", exactly.
CoreResult<ForecastObjective> parse_forecast_objective(std::string_view text);
// "rmse", "wape", "rmse_wape".
std::string_view forecast_objective_text(ForecastObjective objective);

}  // namespace ostrel::forecast
