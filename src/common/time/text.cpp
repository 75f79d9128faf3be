/*
 * Writes DateTime values as ISO-8601-style text and reads them back. Every writer fills a stack
 * buffer through put_date_time; they differ only in the separator, the optional fraction and an
 * optional trailing Z. Every reader runs one Scanner to fill Fields. Then assemble checks the day
 * against its month, turns second 60 into the leap-second encoding, applies any zone offset and
 * validates the instant with DateTime::from_unix. The key-text reader reports a reason and allows
 * ASCII whitespace before separators, the fraction point and the end. The other readers only
 * return nothing.
 */
#include "common/time/text.hpp"

#include <cstring>

namespace ostrel::common {

// ---------------------------------------------------------------- writers

namespace {

// Longest text: sign, 6 year digits, "-mm-ddThh:mm:ss", ".nnnnnnnnn", "Z".
constexpr std::size_t kMaxTextSize = 40;

// Writes exactly two digits with a leading zero; callers pass values below 100.
inline char* put2(char* p, std::uint32_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

char* put_year(char* p, std::int64_t year) {
  // Years 0..9999 are written as four plain digits, such as 0042.
  if (year >= 0 && year <= 9999) {
    p = put2(p, static_cast<std::uint32_t>(year / 100));
    return put2(p, static_cast<std::uint32_t>(year % 100));
  }
  // Sign and at least four digits: -0001, +12345.
  *p++ = year < 0 ? '-' : '+';
  std::uint64_t v = year < 0 ? static_cast<std::uint64_t>(-year) : static_cast<std::uint64_t>(year);
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < 4) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// Writes the date and time with `sep` between them and, when `fraction`, the
// shortest exact 3, 6 or 9 fraction digits. Returns the end.
char* put_date_time(char* p, const DateTime& t, char sep, bool fraction) {
  const CivilDateTime c = t.civil();
  std::uint32_t second = c.second, nanos = c.nanosecond;
  // civil() keeps a leap second as second 59 with 1e9 ns or more; it is written back as second 60.
  if (nanos >= kNanosPerSecond) {  // the leap second is written as second 60
    second += 1;
    nanos -= kNanosPerSecond;
  }
  p = put_year(p, c.year);
  *p++ = '-';
  p = put2(p, c.month);
  *p++ = '-';
  p = put2(p, c.day);
  *p++ = sep;
  p = put2(p, c.hour);
  *p++ = ':';
  p = put2(p, c.minute);
  *p++ = ':';
  p = put2(p, second);
  if (fraction && nanos != 0) {
    int digits = 9;
    // Picks the shortest exact width: 250'000'000 ns writes .250, and 250'500'000 writes .250500.
    if (nanos % 1'000'000u == 0) {
      nanos /= 1'000'000u;
      digits = 3;
    } else if (nanos % 1'000u == 0) {
      nanos /= 1'000u;
      digits = 6;
    }
    *p++ = '.';
    // Digits are filled right to left so leading zeros appear: 5 ms in three digits is 005.
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    p += digits;
  }
  return p;
}

std::string text_of(const DateTime& t, char sep, bool fraction, bool zone) {
  char buf[kMaxTextSize];
  char* end = put_date_time(buf, t, sep, fraction);
  // kMaxTextSize leaves room for the Z after the longest date-time.
  if (zone) *end++ = 'Z';
  return std::string(buf, end);
}

}  // namespace

std::string key_text(const DateTime& t) { return text_of(t, 'T', true, false); }
std::string display_text(const DateTime& t) { return text_of(t, ' ', true, false); }
std::string seconds_text(const DateTime& t) { return text_of(t, 'T', false, false); }
std::string rfc3339_text(const DateTime& t) { return text_of(t, 'T', true, true); }

void append_key_text(std::string& out, const DateTime& t) {
  char buf[kMaxTextSize];
  // Produces the same text as key_text, appended with no temporary string.
  out.append(buf, put_date_time(buf, t, 'T', true));
}

// ---------------------------------------------------------------- readers

namespace {

using Fail = TimeTextError;

// The fields read so far (second 60 kept as read).
struct Fields {
  std::int64_t year = 0;
  std::uint32_t month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
  // assemble subtracts this from the local seconds, so +02:00 makes the instant two hours earlier.
  std::int64_t offset_seconds = 0;  // east of UTC
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One left-to-right scan; the first failure sticks and ends the reading.
struct Scanner {
  const char* p;
  const char* end;
  bool blanks;  // strict reader: ASCII whitespace allowed before separators
  std::optional<Fail> fail;

  // Records the reason and returns false to end a && chain. Short-circuiting skips the later
  // steps, so the first reason is kept.
  bool failed(Fail f) {
    fail = f;
    return false;
  }
  void skip_blanks() {
    if (blanks)
      while (p < end && is_ascii_space(*p)) ++p;
  }
  bool lit(char c) {
    skip_blanks();
    if (p == end) return failed(Fail::PrematureEnd);
    if (*p != c) return failed(Fail::InvalidCharacters);
    ++p;
    return true;
  }
  bool digits2(std::uint32_t& v, std::uint32_t max) {
    // If fewer than two bytes remain, the end of input or a lone digit means premature end, and
    // any other byte means invalid characters.
    if (end - p < 2) return failed(p == end || is_digit(*p) ? Fail::PrematureEnd : Fail::InvalidCharacters);
    if (!is_digit(p[0]) || !is_digit(p[1])) return failed(Fail::InvalidCharacters);
    v = static_cast<std::uint32_t>((p[0] - '0') * 10 + (p[1] - '0'));
    p += 2;
    // The range is checked after the digits are read, so month 13 is out of range, not invalid
    // characters.
    if (v > max) return failed(Fail::OutOfRange);
    return true;
  }
  bool year(std::int64_t& y) {
    if (p == end) return failed(Fail::PrematureEnd);
    bool negative = false, sign = false;
    if (*p == '+' || *p == '-') {
      negative = *p == '-';
      sign = true;
      ++p;
    }
    // Unsigned: exactly four digits (a fifth is refused by the "-" that must
    // follow). Signed: four or more, the value checked against the range.
    const char* start = p;
    std::int64_t v = 0;
    // Without a sign the loop stops after four digits, so in "20240-" the 0 meets lit('-') and is
    // refused.
    while (p < end && is_digit(*p) && (sign || p - start < 4)) {
      // Once past 1e9 the value stops growing, which is far beyond kMaxYear, so a long digit run
      // is refused as out of range without overflow.
      if (v <= 1'000'000'000) v = v * 10 + (*p - '0');  // caps the value, not the digits
      ++p;
    }
    if (p - start < 4) return failed(p == end ? Fail::PrematureEnd : Fail::InvalidCharacters);
    y = negative ? -v : v;
    if (y < kMinYear || y > kMaxYear) return failed(Fail::OutOfRange);
    return true;
  }
  bool date(Fields& f) {
    // digits2 accepts 00, so a zero month or day is rejected here; the day is checked against its
    // month only in assemble.
    return year(f.year) && lit('-') && digits2(f.month, 12) && (f.month >= 1 || failed(Fail::OutOfRange)) &&
           lit('-') && digits2(f.day, 31) && (f.day >= 1 || failed(Fail::OutOfRange));
  }
  bool hour_minute(Fields& f) { return digits2(f.hour, 23) && lit(':') && digits2(f.minute, 59); }
  // Second 60 passes here, and assemble turns it into the leap-second encoding.
  bool time(Fields& f) { return hour_minute(f) && lit(':') && digits2(f.second, 60); }
  // With the point consumed: at least one digit, the ninth and later dropped.
  bool fraction(Fields& f) {
    if (p == end) return failed(Fail::PrematureEnd);
    if (!is_digit(*p)) return failed(Fail::InvalidCharacters);
    std::uint32_t v = 0;
    int n = 0;
    // Digits after the ninth are consumed and dropped, so the fraction is truncated, not rounded.
    for (; p < end && is_digit(*p); ++p)
      if (n < 9) {
        v = v * 10 + static_cast<std::uint32_t>(*p - '0');
        ++n;
      }
    // Scales the digits read to nanoseconds: .25 gives 250'000'000.
    for (; n < 9; ++n) v *= 10;
    f.nanos = v;
    return true;
  }
  bool finish() {
    skip_blanks();
    return p == end || failed(Fail::TrailingInput);
  }
};

// The instant of the fields, or the reason there is none.
std::expected<DateTime, Fail> assemble(const Fields& f) {
  // 2023-02-29 passes the scanner but is refused here as impossible.
  if (f.day > days_in_month(f.year, f.month)) return std::unexpected(Fail::Impossible);
  std::uint32_t second = f.second, nanos = f.nanos;
  if (second == 60) {
    second = 59;
    nanos += kNanosPerSecond;
  }
  // |year| <= 262143 keeps every term far from overflow.
  const std::int64_t local =
      days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + second;
  // Offsets are whole minutes, so a leap second stays in second 59 of its UTC minute. A date near
  // the range edge that the offset pushes out is reported as out of range.
  auto t = DateTime::from_unix(local - f.offset_seconds, nanos);
  if (!t) return std::unexpected(Fail::OutOfRange);
  return *t;
}

}  // namespace

std::string_view time_text_error_message(TimeTextError e) {
  switch (e) {
    case Fail::InvalidCharacters: return "input contains invalid characters";
    case Fail::PrematureEnd: return "premature end of input";
    case Fail::TrailingInput: return "trailing input";
    case Fail::OutOfRange: return "input is out of range";
    case Fail::Impossible: return "no possible date and time matching input";
    case Fail::NotEnough: return "input is not enough for unique date and time";
  }
  // Reached only for a value that is none of the enumerators.
  return "input contains invalid characters";
}

std::expected<DateTime, TimeTextError> parse_key_text(std::string_view text) {
  // The strict reader allows blanks and keeps its failure reason for the caller.
  Scanner s{text.data(), text.data() + text.size(), true, std::nullopt};
  Fields f;
  bool ok = s.date(f) && s.lit('T') && s.time(f);
  if (ok) {
    s.skip_blanks();
    // The fraction is optional, and whitespace may come before its point.
    if (s.p < s.end && *s.p == '.') {
      ++s.p;
      ok = s.fraction(f);
    }
  }
  ok = ok && s.finish();
  // Every path that made ok false went through failed, so fail holds a reason.
  if (!ok) return std::unexpected(*s.fail);
  return assemble(f);
}

std::optional<DateTime> parse_input_form(std::string_view text, InputForm form) {
  Scanner s{text.data(), text.data() + text.size(), false, std::nullopt};
  Fields f;
  bool ok = s.date(f);
  switch (form) {
    // Each form fixes the separator and whether seconds are present. Omitted time fields stay 0,
    // so Date means midnight.
    case InputForm::SpaceSeconds: ok = ok && s.lit(' ') && s.time(f); break;
    case InputForm::TSeconds: ok = ok && s.lit('T') && s.time(f); break;
    case InputForm::SpaceMinutes: ok = ok && s.lit(' ') && s.hour_minute(f); break;
    case InputForm::TMinutes: ok = ok && s.lit('T') && s.hour_minute(f); break;
    case InputForm::Date: break;
  }
  if (!(ok && s.finish())) return std::nullopt;
  auto t = assemble(f);
  return t ? std::optional<DateTime>(*t) : std::nullopt;
}

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  Scanner s{text.data(), text.data() + text.size(), false, std::nullopt};
  Fields f;
  if (!s.date(f) || s.p == s.end) return std::nullopt;
  // The separator is read directly because any of T, t or space is accepted.
  const char sep = *s.p++;
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!s.time(f)) return std::nullopt;
  if (s.p < s.end && *s.p == '.') {
    ++s.p;
    if (!s.fraction(f)) return std::nullopt;
  }
  // A zone designator is required, so text that ends after the time is refused.
  if (s.p == s.end) return std::nullopt;
  const char z = *s.p++;
  if (z == '+' || z == '-') {
    std::uint32_t hours = 0, minutes = 0;
    if (!s.digits2(hours, 23) || !s.lit(':') || !s.digits2(minutes, 59)) return std::nullopt;
    // Offset hours run 00..23 and minutes 00..59; -05:30 gives -19800 seconds.
    const std::int64_t offset = hours * 3600 + minutes * 60;
    f.offset_seconds = z == '+' ? offset : -offset;
  } else if (z != 'Z' && z != 'z') {
    return std::nullopt;
  }
  if (!s.finish()) return std::nullopt;
  auto t = assemble(f);
  return t ? std::optional<DateTime>(*t) : std::nullopt;
}

}  // namespace ostrel::common
