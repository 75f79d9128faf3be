/*
 * Converts between proleptic Gregorian fields and day or second counts since 1970-01-01, and
 * builds, checks and shifts DateTime values. Values come from from_civil or from_unix. These
 * enforce the second bounds computed here at compile time and the rule that nanoseconds of 1e9 or
 * more occur only in second 59. Shifts and differences first turn a leap second into the next
 * second with fold_leap. The one exception is a shift by whole minutes. Shifted results are
 * checked again through from_unix.
 */
#include "common/time/date_time.hpp"

namespace ostrel::common {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// C++ division truncates, but this rounds toward negative infinity: floor_div(-1, 60) is -1, not
// 0. That keeps times before 1970 in the right day and minute.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Second 59 of its minute, where a leap second is held.
bool last_second_of_minute(std::int64_t seconds) { return seconds - floor_div(seconds, 60) * 60 == 59; }

// Howard Hinnant's days_from_civil: eras of 400 years (146097 days) starting
// on March 1st, so the leap day ends the year.
constexpr std::int64_t days_from_civil_impl(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  // January and February count as the last months of the previous year, so 2000-02-10 uses y =
  // 1999.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                           // [0, 399]
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;                         // March = 0
  // (153*mp+2)/5 gives the days before month mp of a year that starts in March: mp 1 (April) gives
  // 31.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                   // [0, 146096]
  // Subtracting 719468 shifts the count so that 1970-01-01 is day 0, as the static_assert below
  // checks.
  return era * 146097 + doe - 719468;
}

// These are the bounds in Unix seconds: the first second of kMinYear and the last whole second of
// kMaxYear.
constexpr std::int64_t kMinSeconds = days_from_civil_impl(kMinYear, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds = days_from_civil_impl(kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;
static_assert(days_from_civil_impl(1970, 1, 1) == 0 && days_from_civil_impl(2000, 3, 1) == 11017);

// A leap second as the start of the next second, for arithmetic.
void fold_leap(std::int64_t& s, std::uint32_t& n) {
  if (n >= kNanosPerSecond) {
    s += 1;
    n -= kNanosPerSecond;
  }
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  return days_from_civil_impl(year, month, day);
}

// The inverse, by the same eras.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Recovers the year of the era by removing the leap days that fall every 4, 100 and 400 years.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 belong to the following civil year, because the year counted here starts in
  // March.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) {
  static constexpr std::uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

std::optional<DateTime> DateTime::from_civil(const CivilDateTime& c) {
  if (c.year < kMinYear || c.year > kMaxYear) return std::nullopt;
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month)) return std::nullopt;
  if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  std::uint32_t second = c.second, nanos = c.nanosecond;
  // Second 60 is stored as second 59 plus 1e9 ns. A leap second whose nanoseconds already reach
  // 1e9 is refused.
  if (second == 60) {
    if (nanos >= kNanosPerSecond) return std::nullopt;
    second = 59;
    nanos += kNanosPerSecond;
  }
  // 23:59:60.25 becomes second 59 with 1'250'000'000 ns and passes. 12:00:30 with 1.5e9 ns fails
  // because its second is not 59.
  if (nanos >= 2 * kNanosPerSecond || (nanos >= kNanosPerSecond && second != 59)) return std::nullopt;
  const std::int64_t s = days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 +
                         c.minute * 60 + second;
  return DateTime(s, nanos);
}

std::optional<DateTime> DateTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  if (nanos >= 2 * kNanosPerSecond || (nanos >= kNanosPerSecond && !last_second_of_minute(seconds)))
    return std::nullopt;
  return DateTime(seconds, nanos);
}

DateTime DateTime::min() { return DateTime(kMinSeconds, 0); }
DateTime DateTime::max() { return DateTime(kMaxSeconds, kNanosPerSecond - 1); }

CivilDateTime DateTime::civil() const {
  const std::int64_t days = floor_div(seconds_, kSecondsPerDay);
  // The second of the day is in [0, 86399] even before 1970, because days is floored.
  const auto sod = static_cast<std::uint32_t>(seconds_ - days * kSecondsPerDay);
  const CivilDate d = civil_from_days(days);
  // The year fits int32 because every constructor keeps it within kMinYear..kMaxYear.
  return {static_cast<std::int32_t>(d.year), d.month, d.day, sod / 3600, sod / 60 % 60, sod % 60, nanos_};
}

std::optional<DateTime> DateTime::checked_add(Duration d) const {
  if (d.is_zero()) return *this;
  std::int64_t s = seconds_;
  std::uint32_t n = nanos_;
  // A leap second moved by whole minutes stays the leap second of its minute.
  const bool keep_leap = is_leap_second() && d.nanos == 0 && d.seconds % 60 == 0;
  if (!keep_leap) {
    // Otherwise the leap second is folded first. With nanos below 1e9 on both sides, the sum stays
    // below 2e9, which fits uint32.
    fold_leap(s, n);
    n += d.nanos;
    if (n >= kNanosPerSecond) {
      n -= kNanosPerSecond;
      s += 1;  // s is within the year range here: no overflow
    }
  }
  // A huge d.seconds can overflow int64. That case, and any result outside the year range, gives
  // nothing.
  if (__builtin_add_overflow(s, d.seconds, &s)) return std::nullopt;
  return from_unix(s, n);
}

Duration difference(const DateTime& a, const DateTime& b) {
  std::int64_t sa = a.unix_seconds(), sb = b.unix_seconds();
  std::uint32_t na = a.nanos(), nb = b.nanos();
  fold_leap(sa, na);
  fold_leap(sb, nb);
  // The range spans about 1.7e13 seconds, so these never overflow.
  std::int64_t s = sa - sb;
  std::int64_t n = static_cast<std::int64_t>(na) - static_cast<std::int64_t>(nb);
  // Borrows a second to keep nanos in [0, 1e9): 0.25 s minus 0.5 s gives {-1, 750'000'000}.
  if (n < 0) {
    n += kNanosPerSecond;
    s -= 1;
  }
  return {s, static_cast<std::uint32_t>(n)};
}

}  // namespace ostrel::common
