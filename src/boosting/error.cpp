#include "boosting/error.hpp"

#include <fmt/format.h>

#include "common/interrupt.hpp"

namespace ostrel::boosting {

namespace {
std::string quoted_debug(const std::string& text) {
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
}  // namespace

std::string CoreError::display() const {
  switch (kind) {
    case Kind::InvalidInput: return fmt::format("invalid input: {}", message);
    case Kind::InvalidArgument: return message;
    case Kind::Io: return fmt::format("model IO error: {}", message);
    case Kind::Serialization: return fmt::format("serialization error: {}", message);
    case Kind::Interrupted: return message;
  }
  return message;
}

CoreResult<void> check_interrupt() {
  if (common::interrupt_requested()) return std::unexpected(CoreError::interrupted());
  return {};
}

std::string CoreError::debug() const {
  switch (kind) {
    case Kind::InvalidInput: return fmt::format("InvalidInput({})", quoted_debug(message));
    case Kind::InvalidArgument: return fmt::format("InvalidArgument({})", quoted_debug(message));
    case Kind::Io:
      return fmt::format("Io(Os {{ code: {}, message: {} }})", io_code.value(), quoted_debug(message));
    case Kind::Serialization: return fmt::format("Serialization(Error({}))", quoted_debug(message));
    case Kind::Interrupted: return "Interrupted";
  }
  return message;
}

}  // namespace ostrel::boosting
