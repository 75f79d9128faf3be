// Forecast frequencies and stepping timestamps by them. A step is a fixed
// number of seconds: timestamps carry no zone, so there are no months and no
// daylight-saving shifts.
#pragma once

#include <cstdint>
#include <string_view>

#include "boosting/error.hpp"
#include "common/time/date_time.hpp"

namespace ostrel::forecast {

enum class Frequency : std::uint8_t { Hourly, Daily, Weekly };

// "hourly", "daily" or "weekly".
std::string_view frequency_name(Frequency f);

// 3600, 86400 or 604800.
std::int64_t frequency_step_seconds(Frequency f);

// "H", "h", "hour", "hourly" and the same for D / day / daily and W / week /
// weekly, matched exactly (no trimming, no case folding).
boosting::CoreResult<Frequency> parse_forecast_frequency(std::string_view text);

// `steps` frequency steps after `t`; 0 steps give `t` unchanged. More than
// 2^31 - 1 steps fail with "forecast horizon is too large" whatever the
// frequency; a result outside the date-time range with "forecast timestamp
// overflow".
boosting::CoreResult<common::DateTime> advance_timestamp(Frequency f, const common::DateTime& t,
                                                         std::uint64_t steps);

}  // namespace ostrel::forecast
