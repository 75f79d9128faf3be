// Calendar date-times without zone, as the forecasting records hold them,
// and their ISO text forms. Only formatting for now: no parsing and no
// calendar arithmetic (stepping by a frequency) exists yet.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::common {

struct DateTime {
  std::int32_t year = 1970;   // signed, proleptic Gregorian
  std::uint32_t month = 1;    // 1..12
  std::uint32_t day = 1;      // 1..31
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  // 1'000'000'000 or more only for a leap second, held within second 59.
  std::uint32_t nanosecond = 0;

  bool operator==(const DateTime&) const = default;
};

// ISO 8601: "2024-03-01T00:00:00", with ".500", ".000001" or ".000001500"
// when there is a fraction (3, 6 or 9 digits: the fewest that are exact).
// Years outside 0..9999 carry a sign; a leap second is written as second 60.
std::string format_timestamp_iso(const DateTime& t);

// "%Y-%m-%dT%H:%M:%S": the whole seconds only, never a fraction or zone.
std::string format_timestamp_seconds(const DateTime& t);

}  // namespace ostrel::common
