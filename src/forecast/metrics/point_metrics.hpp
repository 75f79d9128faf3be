// Point accuracy of a forecast against observed values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "boosting/error.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/result.hpp"

namespace ostrel::forecast {

// One observed value to score against. Its key is (series_id, timestamp,
// horizon): the model name of a prediction takes no part in matching.
struct ForecastActual {
  std::string series_id;
  common::DateTime timestamp;
  std::uint64_t horizon = 0;
  double actual = 0.0;

  bool operator==(const ForecastActual&) const = default;
};

struct ForecastMetricSet {
  double mae = 0.0;
  double rmse = 0.0;
  double normalized_rmse = 0.0;  // rmse / mean |actual|
  double wape = 0.0;             // sum |error| / sum |actual|
  double smape = 0.0;            // a fraction in [0, 2], not a percentage
  double bias = 0.0;             // mean of forecast - actual
  std::optional<double> mase;    // only with a MASE seasonality

  bool operator==(const ForecastMetricSet&) const = default;
};

// Competition-style scores; the ratios and owa only with baselines.
struct CompetitionMetricSet {
  double smape = 0.0;
  double mase = 0.0;
  std::optional<double> smape_ratio_to_baseline;
  std::optional<double> mase_ratio_to_baseline;
  std::optional<double> owa;

  bool operator==(const CompetitionMetricSet&) const = default;
};

// Scores the predictions of `forecast` (intervals and details are ignored)
// against `actuals`: every prediction needs exactly one actual and every
// actual one prediction. With a seasonality m, mase divides mae by the mean
// |y[t+m] - y[t]| pooled over the series of `training_actuals` (their
// horizons are ignored). Sums run in actual order.
CoreResult<ForecastMetricSet> evaluate_forecast_metrics(const ForecastResult& forecast,
                                                        std::span<const ForecastActual> actuals,
                                                        std::span<const ForecastActual> training_actuals,
                                                        std::optional<std::uint64_t> mase_seasonality);

// Compact JSON; a non-finite number or an absent value is null.
std::string serialize_forecast_metric_set(const ForecastMetricSet& m);
std::string serialize_competition_metrics(const CompetitionMetricSet& m);

}  // namespace ostrel::forecast
