/*
 * Renders a CoreError as user-facing or debug text, and turns the host's interrupt request into an
 * Interrupted error.
 */
#include "boosting/error.hpp"

#include <fmt/format.h>

#include "common/interrupt.hpp"
#include "common/text/quoted_debug.hpp"

namespace ostrel::boosting {

using common::quoted_debug;

std::string CoreError::display() const {
  switch (kind) {
    case Kind::InvalidInput: return fmt::format("invalid input: {}", message);
    case Kind::InvalidArgument: return message;
    case Kind::Io: return fmt::format("model IO error: {}", message);
    case Kind::Serialization: return fmt::format("serialization error: {}", message);
    case Kind::Interrupted: return message;
  }
  // Reached only when kind holds a value outside the enum; the bare message is returned then.
  return message;
}

// Succeeds unless the host has asked for an interrupt, so a loop stops only at the points where it
// calls this.
CoreResult<void> check_interrupt() {
  if (common::interrupt_requested()) return std::unexpected(CoreError::interrupted());
  return {};
}

std::string CoreError::debug() const {
  switch (kind) {
    case Kind::InvalidInput: return fmt::format("InvalidInput({})", quoted_debug(message));
    case Kind::InvalidArgument: return fmt::format("InvalidArgument({})", quoted_debug(message));
    case Kind::Io:
      // The Io case prints the stored error code as a number beside the quoted message.
      return fmt::format("Io(Os {{ code: {}, message: {} }})", io_code.value(), quoted_debug(message));
    case Kind::Serialization: return fmt::format("Serialization(Error({}))", quoted_debug(message));
    case Kind::Interrupted: return "Interrupted";
  }
  return message;
}

}  // namespace ostrel::boosting
