// The forecast result: the output of every forecaster. Point predictions,
// intervals at one or more levels and optional details, made only by the
// three validating constructors, which check every element, sort the lists
// into canonical order and refuse duplicates. Every consumer can rely on a
// non-empty, sorted, duplicate-free result whose intervals and details all
// belong to a prediction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "boosting/error.hpp"
#include "common/json/value.hpp"
#include "common/time/date_time.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// The key of every element is (series_id, timestamp, horizon, model); the
// canonical order sorts by it (texts byte-wise), intervals then by level.
struct ForecastPrediction {
  std::string series_id;
  common::DateTime timestamp;
  std::uint64_t horizon = 0;  // steps after the forecast origin, from 1
  std::string model;
  double mean = 0.0;

  bool operator==(const ForecastPrediction&) const = default;
};

struct ForecastIntervalPrediction {
  std::string series_id;
  common::DateTime timestamp;
  std::uint64_t horizon = 0;
  std::string model;
  double level = 0.0;  // nominal coverage in (0, 1)
  double lower = 0.0;
  double upper = 0.0;

  bool operator==(const ForecastIntervalPrediction&) const = default;
};

struct ForecastPredictionDetail {
  std::string series_id;
  common::DateTime timestamp;
  std::uint64_t horizon = 0;
  std::string model;
  std::optional<double> base_mean;
  std::optional<double> spatial_correction;
  std::optional<double> kriging_variance;  // never negative
  std::vector<std::string> selected_neighbors;
  std::optional<common::json::Value> component_decomposition;  // carried unchanged
  std::optional<common::json::Value> metadata;                 // carried unchanged
};

struct ForecastResult {
  std::vector<ForecastPrediction> predictions;
  std::vector<ForecastIntervalPrediction> intervals;
  std::vector<ForecastPredictionDetail> details;
};

CoreResult<ForecastResult> forecast_result_from_predictions(std::vector<ForecastPrediction> predictions);
CoreResult<ForecastResult> forecast_result_with_intervals(std::vector<ForecastPrediction> predictions,
                                                          std::vector<ForecastIntervalPrediction> intervals);
CoreResult<ForecastResult> forecast_result_with_details(std::vector<ForecastPrediction> predictions,
                                                        std::vector<ForecastIntervalPrediction> intervals,
                                                        std::vector<ForecastPredictionDetail> details);

// "%Y-%m-%dT%H:%M:%S" and, when the second has a fraction, 3, 6 or 9 digits.
std::string forecast_timestamp_text(const common::DateTime& t);
// Series id, timestamp text, horizon and model joined by U+001F: two
// elements are the same forecast exactly when these texts are equal.
std::string forecast_key_text(std::string_view series_id, const common::DateTime& timestamp, std::uint64_t horizon,
                              std::string_view model);
std::string prediction_key_text(const ForecastPrediction& p);

// The blended means of the automatic forecaster by (series id, timestamp,
// horizon), and its prediction rows (model "ostrel_auto_forecast") in key
// order. With `non_negative` a mean below 0 becomes 0; a NaN mean stays NaN
// so that the result constructor refuses it rather than report a failed
// blend as a forecast of 0.
using BlendedMeans = std::map<std::tuple<std::string, common::DateTime, std::uint64_t>, double>;
std::vector<ForecastPrediction> auto_forecast_prediction_rows(const BlendedMeans& means, bool non_negative);

}  // namespace ostrel::forecast
