// Calendar date-times without zone: whole seconds since 1970-01-01T00:00:00
// on the proleptic Gregorian calendar plus nanoseconds. The type every
// forecast record, geo time index and module conversion carries.
//
// Range: the years -262143 to 262142, enforced by every constructor and by
// the checked arithmetic (the bound behind "forecast timestamp overflow").
//
// Leap seconds: the type knows no leap-second table, so a leap second may sit
// at the end of any minute. It is held inside second 59 with nanoseconds of
// 1e9 or more (23:59:60.25 is second 59 with 1'250'000'000 ns) and ordered
// after the whole of second 59. Arithmetic:
//   - a shift by whole minutes keeps it a leap second (offsets and frequency
//     steps move 23:59:60 to 23:59:60 of the target minute);
//   - any other non-zero shift first counts it as the start of the next
//     second (23:59:60.25 as 00:00:00.25 of the next minute);
//   - differences count it the same way, so they are exact whole
//     nanoseconds but do not tell a leap second from the next second.
//
// Text forms and parsers: common/time/text.hpp.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "common/json/fwd.hpp"

namespace ostrel::common {

inline constexpr std::int32_t kMinYear = -262143;
inline constexpr std::int32_t kMaxYear = 262142;
inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000u;

// Days from 1970-01-01 to the given date (negative before it), and back.
// Valid for any date of the years above (and far beyond).
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);
struct CivilDate {
  std::int64_t year;
  std::uint32_t month;  // 1..12
  std::uint32_t day;    // 1..31
};
CivilDate civil_from_days(std::int64_t days);
bool is_leap_year(std::int64_t year);
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month);

// The fields of a date-time.
struct CivilDateTime {
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;      // 0..59 (60 is accepted by from_civil as the leap second)
  std::uint32_t nanosecond = 0;  // 1e9 or more only for a leap second, in second 59

  bool operator==(const CivilDateTime&) const = default;
};

// A signed span of time: seconds + nanos / 1e9, with 0 <= nanos < 1e9
// (so -0.25 s is {-1, 750'000'000}).
struct Duration {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration of_seconds(std::int64_t s) { return {s, 0}; }
  bool is_zero() const { return seconds == 0 && nanos == 0; }
  auto operator<=>(const Duration&) const = default;
};

class DateTime {
 public:
  // 1970-01-01T00:00:00.
  constexpr DateTime() = default;

  // Nothing when a field is out of its range, the day does not exist in the
  // month, the year is outside kMinYear..kMaxYear, or the nanoseconds reach
  // 1e9 outside second 59 (second 60 is read as that leap second).
  static std::optional<DateTime> from_civil(const CivilDateTime& c);
  // Nothing when outside the year range or when nanos is not a valid
  // fraction (below 1e9, or below 2e9 in second 59 of a minute).
  static std::optional<DateTime> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  static DateTime min();  // kMinYear-01-01T00:00:00
  static DateTime max();  // kMaxYear-12-31T23:59:59.999999999 (leap second of that minute aside)

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }
  bool is_leap_second() const { return nanos_ >= kNanosPerSecond; }
  CivilDateTime civil() const;

  // The shifted date-time, or nothing when it would leave the year range.
  std::optional<DateTime> checked_add(Duration d) const;
  std::optional<DateTime> checked_add_seconds(std::int64_t s) const { return checked_add(Duration::of_seconds(s)); }

  auto operator<=>(const DateTime&) const = default;

 private:
  constexpr DateTime(std::int64_t s, std::uint32_t n) : seconds_(s), nanos_(n) {}
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// Exact difference a - b (a leap second counted as the next second).
Duration difference(const DateTime& a, const DateTime& b);

// The JSON value kind of a date-time: a string in key text, read by the
// strict stored-form reader (common/time/text.hpp `parse_key_text`).
const json::TypeOps& json_codec(const DateTime*);

}  // namespace ostrel::common
