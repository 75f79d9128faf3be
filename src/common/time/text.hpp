// Every text form of a DateTime: the writers and the hand-written readers
// (no strptime, locale or regex; no reader aborts or reads past its input,
// whatever the bytes).
//
// Fields: month, day, hour, minute and second are exactly two digits. A year
// in 0..9999 is exactly four digits; any year may also be written with a
// sign and at least four digits (-0001, +12345, +2024), which is the form the
// writers use outside 0..9999. Second 60 is a leap second (held in second 59,
// see date_time.hpp). Fractions have at least one digit; digits beyond the
// ninth are read and dropped. Years outside -262143..262142 are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/time/date_time.hpp"

namespace ostrel::common {

// ---- writers ----
// Key text, the stored form: 2024-03-01T08:05:09, then a point and 3, 6 or
// 9 digits (the fewest that are exact) when the fraction is not zero.
std::string key_text(const DateTime& t);
// Display text, for messages: the key text with a blank for the T.
std::string display_text(const DateTime& t);
// Whole seconds: "%Y-%m-%dT%H:%M:%S", never a fraction.
std::string seconds_text(const DateTime& t);
// RFC 3339 in UTC: the key text followed by Z.
std::string rfc3339_text(const DateTime& t);
// The key text appended to `out` (bulk writers).
void append_key_text(std::string& out, const DateTime& t);

// ---- readers ----
// The input forms of the lenient parsers, each read whole.
enum class InputForm : std::uint8_t {
  SpaceSeconds,  // "%Y-%m-%d %H:%M:%S"
  TSeconds,      // "%Y-%m-%dT%H:%M:%S"
  SpaceMinutes,  // "%Y-%m-%d %H:%M" (second 0)
  TMinutes,      // "%Y-%m-%dT%H:%M" (second 0)
  Date,          // "%Y-%m-%d" (midnight)
};
std::optional<DateTime> parse_input_form(std::string_view text, InputForm form);

// RFC 3339 with a required offset: date, T or t or one blank, time with an
// optional fraction, then Z, z or +hh:mm / -hh:mm. Converted to UTC; nothing
// when the UTC instant is outside the year range.
std::optional<DateTime> parse_rfc3339(std::string_view text);

// Why the strict reader refused a text.
enum class TimeTextError : std::uint8_t {
  InvalidCharacters,  // a character where another was expected
  PrematureEnd,       // the text ends before the form does (a date alone)
  TrailingInput,      // more after the form (a zone, a second value)
  OutOfRange,         // a field beyond its range (month 13, hour 24, year 300000)
  Impossible,         // fields in range naming no date (February 30th)
  NotEnough,          // fields missing for a unique instant: the key form has
                      // every field, so its reader never gives this one
};
std::string_view time_text_error_message(TimeTextError e);

// The strict reader of stored key texts: year-month-day, "T" (upper case),
// hour:minute:second, optionally "." and a fraction, no offset. ASCII
// whitespace is allowed before each separator ("-", "T", ":", ".") and at
// the end.
std::expected<DateTime, TimeTextError> parse_key_text(std::string_view text);

}  // namespace ostrel::common
