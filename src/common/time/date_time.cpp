#include "common/time/date_time.hpp"

#include <fmt/format.h>

namespace ostrel::common {

namespace {

void append_date(std::string& out, const DateTime& t) {
  if (t.year >= 0 && t.year <= 9999) {
    out += fmt::format("{:04}", t.year);
  } else {
    // Explicit sign and at least four digits: -0001, +12345.
    const long long y = t.year;
    out += fmt::format("{}{:04}", y < 0 ? '-' : '+', y < 0 ? -y : y);
  }
  out += fmt::format("-{:02}-{:02}", t.month, t.day);
}

void append_time(std::string& out, const DateTime& t, std::uint32_t* fraction) {
  std::uint32_t second = t.second, nano = t.nanosecond;
  if (nano >= 1'000'000'000u) {
    second += 1;
    nano -= 1'000'000'000u;
  }
  out += fmt::format("T{:02}:{:02}:{:02}", t.hour, t.minute, second);
  if (fraction) *fraction = nano;
}

}  // namespace

std::string format_timestamp_iso(const DateTime& t) {
  std::string out;
  out.reserve(32);
  append_date(out, t);
  std::uint32_t nano = 0;
  append_time(out, t, &nano);
  if (nano == 0) return out;
  if (nano % 1'000'000u == 0) {
    out += fmt::format(".{:03}", nano / 1'000'000u);
  } else if (nano % 1'000u == 0) {
    out += fmt::format(".{:06}", nano / 1'000u);
  } else {
    out += fmt::format(".{:09}", nano);
  }
  return out;
}

std::string format_timestamp_seconds(const DateTime& t) {
  std::string out;
  out.reserve(24);
  append_date(out, t);
  append_time(out, t, nullptr);
  return out;
}

}  // namespace ostrel::common
