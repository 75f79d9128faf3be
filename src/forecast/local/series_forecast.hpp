// One bare list of numbers forecast by a classical local model chosen by
// name, with its parameters read from a JSON object: the frame the values are
// wrapped in, the readers of the parameter kinds and the name table. The
// defaults are this entry point's own and differ from the classes' (theta
// alpha 0.5, optimised-theta grids [1, 2] and [0.2, 0.5, 0.8]).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "common/json/value.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/local/candidate_forecaster.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// Series "__single__", row i at 1970-01-01 plus i days, no covariates.
CoreResult<std::vector<ForecastRow>> single_series_rows(std::span<const double> values);
// Those rows as a validated daily frame with the default metadata ("forecast
// frame must contain at least one row", non-finite targets refused).
CoreResult<ForecastFrame> single_series_frame(std::span<const double> values);

// Readers of one key of a parameters object. A value that is not an object
// holds no keys, and a key set to null counts as absent: both give the
// default. Refusals are invalid input naming the key.
//   number: any JSON number ("parameter {} must be numeric");
//   integer: a JSON integer >= 0 within 64 bits ("parameter {} must be a
//     nonnegative integer"; 7.0 is a float and refused);
//   numbers: an array of JSON numbers, possibly empty ("parameter {} must be
//     a numeric array", "parameter {} must contain only numbers").
CoreResult<std::optional<double>> read_parameter_number(const common::json::Value& params, std::string_view key);
CoreResult<std::optional<std::uint64_t>> read_parameter_integer(const common::json::Value& params,
                                                                std::string_view key);
CoreResult<std::vector<double>> read_parameter_numbers(const common::json::Value& params, std::string_view key,
                                                       std::span<const double> fallback);

// The unfitted model of an accepted name ("naive", "seasonal_naive" or
// "seasonal-naive", "theta", "optimized_theta" or "optimized-theta", "ets",
// "arima", "auto_arima" or "auto-arima", "kalman" and the local linear trend
// spellings, "local_level_kalman", "auto_kalman" / "self_tuning_kalman",
// "auto_local_level_kalman"), matched byte for byte. Fails "unknown utility
// series forecast model {quoted name}", then with the first bad key in the
// model's reading order, then with the constructor's own refusal.
CoreResult<CandidateForecasterBox> series_forecaster_by_name(std::string_view model,
                                                             const common::json::Value& params);

// Fits `model` on the frame and, only when that succeeds, returns the means
// of its `horizon` predictions in order.
CoreResult<std::vector<double>> fit_predict_means(CandidateForecaster& model, const ForecastFrame& frame,
                                                  std::uint64_t horizon);

}  // namespace ostrel::forecast
