#include "common/json/number_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace ostrel::common::json {
namespace {

// Shortest round-trip digits of v (finite, nonzero, positive) and the
// decimal exponent of the last digit: v = digits * 10^k. Dragonbox (fmt's)
// gives the shortest, closest decimal directly as an integer and an
// exponent, the same digits as std::to_chars without a text to take apart.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// The decimal digits of u, two at a time from the end; returns the count.
std::size_t decimal_digits(std::uint64_t u, char* out) {
  char buf[20];
  char* p = buf + sizeof buf;
  while (u >= 100) {
    const std::uint64_t r = u % 100;
    u /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs.data() + 2 * r, 2);
  }
  if (u >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs.data() + 2 * u, 2);
  } else {
    *--p = static_cast<char>('0' + u);
  }
  const std::size_t n = static_cast<std::size_t>(buf + sizeof buf - p);
  std::memcpy(out, p, n);
  return n;
}

template <class F>
std::size_t shortest_digits(F v, char* digits, int& k) {
  const auto dec = fmt::detail::dragonbox::to_decimal(v);
  std::size_t n = decimal_digits(dec.significand, digits);
  k = dec.exponent;
  while (n > 1 && digits[n - 1] == '0') {
    --n;
    ++k;
  }
  return n;
}

// Lays out the digits as plain notation when the decimal exponent kk of the
// leading digit + 1 lies in (lo, hi], else as an exponent form.
template <class F>
std::size_t format_float(char* out, F v, int hi, int lo, bool plus = false) {
  char* o = out;
  if (std::signbit(v)) *o++ = '-';
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o - out) + 3;
  }
  char d[32];
  int k = 0;
  const int len = static_cast<int>(shortest_digits(std::fabs(v), d, k));
  const int kk = len + k;
  if (k >= 0 && kk <= hi) {
    std::memcpy(o, d, len);
    o += len;
    for (int i = len; i < kk; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= hi) {
    std::memcpy(o, d, kk);
    o += kk;
    *o++ = '.';
    std::memcpy(o, d + kk, len - kk);
    o += len - kk;
  } else if (kk > lo && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -kk; ++i) *o++ = '0';
    std::memcpy(o, d, len);
    o += len;
  } else {
    *o++ = d[0];
    if (len > 1) {
      *o++ = '.';
      std::memcpy(o, d + 1, len - 1);
      o += len - 1;
    }
    *o++ = 'e';
    if (plus && kk - 1 >= 0) *o++ = '+';
    auto r = std::to_chars(o, o + 8, kk - 1);
    o = r.ptr;
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

std::size_t format_f64(char* buf, double v) { return format_float(buf, v, 16, -5); }
std::size_t format_f32(char* buf, float v) { return format_float(buf, v, 13, -6); }
std::size_t format_f64_signed(char* buf, double v) { return format_float(buf, v, 16, -5, true); }
std::size_t format_f32_signed(char* buf, float v) { return format_float(buf, v, 13, -6, true); }

std::size_t append_f64(std::string& out, double v) {
  char buf[40];
  std::size_t n = format_f64(buf, v);
  out.append(buf, n);
  return n;
}
std::size_t append_f32(std::string& out, float v) {
  char buf[40];
  std::size_t n = format_f32(buf, v);
  out.append(buf, n);
  return n;
}
std::string f64_text(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}
std::string f32_text(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

std::string plain_decimal(double v) {
  // Fixed notation without a precision is the shortest fixed text that
  // reads back as v; 1e308 needs 309 digits, 5e-324 needs 326 characters.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string display_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s;
  if (std::signbit(v)) s += '-';
  if (v == 0) return s + "0.0";
  char d[32];
  int k = 0;
  const int len = static_cast<int>(shortest_digits(std::fabs(v), d, k));
  const int kk = len + k;
  if (k >= 0) {
    s.append(d, len);
    s.append(static_cast<std::size_t>(k), '0');
    s += ".0";
  } else if (kk > 0) {
    s.append(d, kk);
    s += '.';
    s.append(d + kk, len - kk);
  } else {
    s += "0.";
    s.append(static_cast<std::size_t>(-kk), '0');
    s.append(d, len);
  }
  return s;
}

std::string display_string(std::string_view str) {
  static const char* hex = "0123456789abcdef";
  std::string s = "\"";
  for (unsigned char c : str) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '\0': s += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          s += "\\u{";
          if (c >= 0x10) s += hex[c >> 4];
          s += hex[c & 15];
          s += '}';
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  s += '"';
  return s;
}

}  // namespace ostrel::common::json
