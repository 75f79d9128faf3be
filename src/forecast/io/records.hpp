// JSON declarations of the forecast data records: frames, results, folds,
// metric sets and backtests, each declared once for the record engine
// (common/json/describe.hpp). Timestamps use the DateTime value kind (key
// text); a non-finite number is written null and doubles read null as NaN.
// The serialize_* functions beside each type write compact JSON through
// these declarations.
#pragma once

#include "common/json/fwd.hpp"
#include "forecast/backtest/backtest.hpp"
#include "forecast/backtest/rolling_origin.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"
#include "forecast/metrics/point_metrics.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast {

namespace json = common::json;

// Frames: "hourly", "daily", "weekly".
const json::EnumDesc& json_enum(const Frequency*);
const json::RecordDesc& json_record(const ForecastRow*);
const json::RecordDesc& json_record(const ForecastFrameMetadata*);
const json::RecordDesc& json_record(const ForecastFrame*);

// Results (the struct form of their elements).
const json::RecordDesc& json_record(const ForecastPrediction*);
const json::RecordDesc& json_record(const ForecastIntervalPrediction*);
const json::RecordDesc& json_record(const ForecastPredictionDetail*);
const json::RecordDesc& json_record(const ForecastResult*);

// Folds, metric sets and backtests.
const json::RecordDesc& json_record(const ForecastFoldMetadata*);
const json::RecordDesc& json_record(const ForecastFold*);
const json::RecordDesc& json_record(const ForecastMetricSet*);
const json::RecordDesc& json_record(const CompetitionMetricSet*);
const json::RecordDesc& json_record(const BacktestFoldResult*);
const json::RecordDesc& json_record(const BacktestResult*);

}  // namespace ostrel::forecast

OSTREL_JSON_EXTERN(ostrel::forecast::ForecastRow);
OSTREL_JSON_EXTERN(ostrel::forecast::ForecastFrameMetadata);
OSTREL_JSON_EXTERN(ostrel::forecast::ForecastFrame);
OSTREL_JSON_EXTERN(ostrel::forecast::ForecastPrediction);
OSTREL_JSON_EXTERN(ostrel::forecast::ForecastResult);
OSTREL_JSON_EXTERN(ostrel::forecast::ForecastFold);
OSTREL_JSON_EXTERN(ostrel::forecast::ForecastFoldMetadata);
OSTREL_JSON_EXTERN(ostrel::forecast::ForecastMetricSet);
OSTREL_JSON_EXTERN(ostrel::forecast::CompetitionMetricSet);
OSTREL_JSON_EXTERN(ostrel::forecast::BacktestFoldResult);
OSTREL_JSON_EXTERN(ostrel::forecast::BacktestResult);
