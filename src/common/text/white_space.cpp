#include "common/text/white_space.hpp"

#include <cstdint>

namespace ostrel::common {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Every white-space code point is at most three UTF-8 bytes long; these
// decode the one starting at `i` (or ending before `end`) when it is one.
std::size_t white_space_prefix(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t left = s.size() - i;
  if (b(i) < 0x80) return is_unicode_white_space(b(i)) ? 1 : 0;
  if ((b(i) & 0xE0) == 0xC0 && left >= 2 && (b(i + 1) & 0xC0) == 0x80) {
    const char32_t c = (char32_t(b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return c >= 0x80 && is_unicode_white_space(c) ? 2 : 0;
  }
  if ((b(i) & 0xF0) == 0xE0 && left >= 3 && (b(i + 1) & 0xC0) == 0x80 &&
      (b(i + 2) & 0xC0) == 0x80) {
    const char32_t c = (char32_t(b(i) & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) |
                       (b(i + 2) & 0x3F);
    return c >= 0x800 && is_unicode_white_space(c) ? 3 : 0;
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view s, std::size_t end) {
  // The last code point starts at the nearest byte before `end` that is not
  // a continuation byte, at most three bytes back.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const std::size_t len = end - start;
  return white_space_prefix(s.substr(0, end), start) == len ? len : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_prefix(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = white_space_suffix(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ostrel::common
