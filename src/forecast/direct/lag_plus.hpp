// LagPlus ("lag_plus"): the global lag forecaster plus additive corrections
// learned on a holdout. The last rows of every series are held back, a
// temporary lag forecaster fitted on the rest forecasts them, and the
// residuals become three layers of shrunken means (by horizon, by seasonal
// bucket of the date, by series). They are kept only when they do not worsen
// the holdout objective; the inner forecaster is then refitted on the whole
// frame.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forecast/lag/lag_forecaster.hpp"

namespace ostrel::forecast {

enum class LagPlusObjective : std::uint8_t { Rmse, Wape, RmseWape };
std::string_view lag_plus_objective_text(LagPlusObjective objective);

struct LagPlusConfig {
  std::optional<std::uint64_t> validation_window;       // absent: chosen by the fit
  std::optional<std::uint64_t> seasonal_bucket_period;  // absent: no seasonal layer
  LagTargetMode target_mode;
  boosting::TrainingConfig training;
  LagFeatureConfig lag_config;
  std::string backend;
  double shrinkage_strength = 4.0;  // k of the shrinkage n / (n + k)
  LagPlusObjective objective = LagPlusObjective::Rmse;
};

struct LagPlusCorrections {
  std::map<std::uint64_t, double> corrections;          // by horizon
  std::map<std::int64_t, double> seasonal_corrections;  // by bucket
  std::map<std::string, double, std::less<>> series_corrections;
  std::uint64_t validation_window = 0;
  double base_rmse = 0.0;
  double corrected_rmse = 0.0;
  double base_wape = 0.0;
  double corrected_wape = 0.0;
  double base_objective = 0.0;
  double corrected_objective = 0.0;
  LagPlusObjective objective = LagPlusObjective::Rmse;
  bool enabled = false;
};

class LagPlus final : public CandidateForecaster {
 public:
  LagPlus(LagPlusConfig config, OstrelLagForecaster inner) : config_(std::move(config)), inner_(std::move(inner)) {}

  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "lag_plus"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<LagPlus>(*this); }

  const LagPlusConfig& config() const { return config_; }
  const OstrelLagForecaster& inner() const { return inner_; }
  const std::optional<LagPlusCorrections>& state() const { return state_; }

 private:
  friend CoreResult<void> fit_lag_plus(LagPlus&, const ForecastFrame&);
  // The fit of the inner forecaster on the whole frame; replaceable so that
  // tests can make it fail.
  friend struct LagPlusTestAccess;

  LagPlusConfig config_;
  OstrelLagForecaster inner_;
  std::optional<LagPlusCorrections> state_;
  CoreResult<void> (*final_fit_)(OstrelLagForecaster&, const ForecastFrame&) = &fit_lag_forecaster;
};

CoreResult<LagPlus> new_lag_plus(LagPlusConfig config);
// A failed fit, the final refit included, leaves the forecaster as it was.
CoreResult<void> fit_lag_plus(LagPlus& forecaster, const ForecastFrame& frame);
CoreResult<ForecastResult> predict_lag_plus(const LagPlus& forecaster, std::uint64_t horizon);
common::json::Value lag_plus_metadata(const LagPlus& forecaster);

// Period as a 64-bit value and the remainder made non-negative, so every
// positive period has a bucket (day 1 is 0001-01-01; the time of day takes no part).
std::int64_t seasonal_bucket(const common::DateTime& timestamp, std::uint64_t period);

// Per key, (S / n) * (n / (n + k)); only finite values enter.
template <class Key, class Compare>
std::map<Key, double, Compare> shrunken_group_means(const std::map<Key, std::vector<double>, Compare>& groups,
                                                    double k) {
  std::map<Key, double, Compare> out;
  for (const auto& [key, values] : groups) {
    double sum = 0.0;
    for (double v : values) sum += v;
    const double n = static_cast<double>(values.size());
    const double value = (sum / n) * (n / (n + k));
    if (std::isfinite(value)) out.emplace_hint(out.end(), key, value);
  }
  return out;
}

}  // namespace ostrel::forecast
