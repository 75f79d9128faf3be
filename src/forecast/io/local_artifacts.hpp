// The saved-file forms of the naive and seasonal naive forecasters: the
// forecaster written as one compact JSON object, {"fitted": F} and
// {"season_length": N, "fitted": F}, F being null or the fitted state
// {"frame": ..., "history_by_series": {...}, "anchor_timestamp_by_series": {...}}.
// No type tag, no version.
//
// Reading is the record engine's (objects or arrays of the fields, unknown
// members skipped, duplicates refused, nothing but white space after the
// value; rows read null targets and covariates as NaN). A text that reads
// is then checked as a fit would have left the forecaster (a season of at
// least 1, no empty history, a seasonal history of at least one season),
// so no file can make prediction divide by zero or read before a history's
// start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "boosting/error.hpp"
#include "common/json/fwd.hpp"
#include "forecast/local/baselines.hpp"
#include "forecast/local/fitted_local_state.hpp"

namespace ostrel::forecast {

// The stored forms, in member order.
struct NaiveForecasterArtifact {
  std::optional<FittedLocalState> fitted;
};
struct SeasonalNaiveForecasterArtifact {
  std::uint64_t season_length = 0;
  std::optional<FittedLocalState> fitted;
};

const common::json::RecordDesc& json_record(const FittedLocalState*);
const common::json::RecordDesc& json_record(const NaiveForecasterArtifact*);
const common::json::RecordDesc& json_record(const SeasonalNaiveForecasterArtifact*);

std::string serialize_naive_forecaster(const NaiveForecaster& model);
std::string serialize_seasonal_naive_forecaster(const SeasonalNaiveForecaster& model);

// A read failure's `message` is the reader's text (with line and column; kind
// Serialization) or the check's message (kind InvalidInput), without any
// prefix.
boosting::CoreResult<NaiveForecaster> deserialize_naive_forecaster(std::string_view text);
boosting::CoreResult<SeasonalNaiveForecaster> deserialize_seasonal_naive_forecaster(std::string_view text);

}  // namespace ostrel::forecast
