/*
 * Wraps a text in double quotes and backslash-escapes quote, backslash, newline, tab and carriage
 * return; other bytes are copied unchanged.
 */
#include "common/text/quoted_debug.hpp"

namespace ostrel::common {

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace ostrel::common
