// Reading forecast timestamps given by users (rows, frames, lag-forecaster
// inputs). Stored records read the stricter key text instead (the DateTime
// value kind of the JSON engine).
#pragma once

#include <string_view>

#include "boosting/error.hpp"
#include "common/time/date_time.hpp"

namespace ostrel::forecast {

// Trims Unicode white space, then tries "%Y-%m-%d %H:%M:%S",
// "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M", "%Y-%m-%d" (each
// read whole, first match wins) and finally RFC 3339 with an offset,
// converted to UTC (common/time/text.hpp has the field rules). Fails with
// "forecast timestamp must not be empty" or "forecast timestamp {} is not
// parseable" quoting the untrimmed text.
boosting::CoreResult<common::DateTime> parse_forecast_timestamp(std::string_view text);

}  // namespace ostrel::forecast
