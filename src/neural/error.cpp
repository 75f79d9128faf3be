/*
 * Builds NeuralError values from lower-layer errors and through named constructors, and renders
 * each case as user text (display) or as a case-name form (debug). The conversions fold interrupts
 * from I/O, accelerator and core errors into the single Interrupted case, so is_interrupted gives
 * the same answer whichever layer stopped the work. check_interrupt polls the shared interrupt
 * flag and returns that same case.
 */
#include "neural/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "common/interrupt.hpp"
#include "common/text/quoted_debug.hpp"

namespace ostrel::neural {

using common::quoted_debug;

NeuralError::NeuralError(common::IoError e) : kind(Kind::Io), io(std::move(e)) {
  // EINTR switches the kind to Interrupted; the io payload is still stored, but display and debug
  // switch on kind, so they no longer read it.
  if (io.code == EINTR) {
    kind = Kind::Interrupted;
    message = "interrupted";
  }
}

// For every accelerator error except an interrupt, kind keeps its default, InvalidArgument, so
// display prints "invalid argument: " followed by the accelerator's own text.
NeuralError::NeuralError(const accelerator::AcceleratorError& e) {
  if (e.kind == accelerator::AcceleratorError::Kind::Interrupted) {
    kind = Kind::Interrupted;
    message = "interrupted";
  } else {
    message = e.display();
  }
}

NeuralError::NeuralError(boosting::CoreError e) {
  using CoreKind = boosting::CoreError::Kind;
  switch (e.kind) {
    // The three mapped kinds are rebuilt through the named constructors and return early, leaving
    // core empty. Only the kinds that reach the break are kept whole as Core.
    case CoreKind::Interrupted: *this = interrupted(); return;
    case CoreKind::InvalidInput: *this = invalid_input(std::move(e.message)); return;
    case CoreKind::Serialization: *this = serialization(std::move(e.message)); return;
    case CoreKind::InvalidArgument:
    case CoreKind::Io: break;
  }
  kind = Kind::Core;
  core = std::move(e);
}

NeuralError NeuralError::invalid_input(std::string message) {
  NeuralError e;
  e.kind = Kind::InvalidInput;
  e.message = std::move(message);
  return e;
}

NeuralError NeuralError::serialization(std::string message) {
  NeuralError e;
  e.kind = Kind::Serialization;
  e.message = std::move(message);
  return e;
}

NeuralError NeuralError::invalid_argument(std::string message) {
  // kind is not set here because the default-constructed kind is already InvalidArgument.
  NeuralError e;
  e.message = std::move(message);
  return e;
}

NeuralError NeuralError::checksum_mismatch(std::string expected, std::string actual) {
  // The digests are stored exactly as given; message stays empty for this case.
  NeuralError e;
  e.kind = Kind::ChecksumMismatch;
  e.expected_text = std::move(expected);
  e.actual_text = std::move(actual);
  return e;
}

NeuralError NeuralError::duplicate_id(std::uint64_t id) {
  NeuralError e;
  e.kind = Kind::DuplicateId;
  e.id = id;
  return e;
}

NeuralError NeuralError::invalid_row_count(std::uint64_t expected, std::uint64_t actual) {
  NeuralError e;
  e.kind = Kind::InvalidRowCount;
  e.expected_count = expected;
  e.actual_count = actual;
  return e;
}

NeuralError NeuralError::interrupted() {
  NeuralError e;
  e.kind = Kind::Interrupted;
  e.message = "interrupted";
  return e;
}

std::string NeuralError::display() const {
  switch (kind) {
    case Kind::InvalidArgument: return "invalid argument: " + message;
    case Kind::Io: return "io error: " + io.display();
    case Kind::Json: return "json error: " + json.display();
    case Kind::ChecksumMismatch: return fmt::format("checksum mismatch: expected {}, got {}", expected_text, actual_text);
    case Kind::DuplicateId: return fmt::format("duplicate embedding id: {}", id);
    case Kind::InvalidRowCount: return fmt::format("row count mismatch: expected {}, got {}", expected_count, actual_count);
    case Kind::Interrupted: return "interrupted";
    case Kind::InvalidInput: return "invalid input: " + message;
    case Kind::Serialization: return "serialization error: " + message;
    case Kind::Core: return core.display();
  }
  // Reached only for a kind value outside the enumerators, which then falls back to the raw
  // message.
  return message;
}

std::string NeuralError::debug() const {
  switch (kind) {
    case Kind::InvalidArgument: return fmt::format("InvalidArgument({})", quoted_debug(message));
    case Kind::Io:
      // A non-zero code renders as an OS error and code 0 as a custom one. For example, code 2
      // gives Io(Os { code: 2, message: "..." }). The doubled braces are fmt escapes for literal
      // braces.
      if (io.code != 0) return fmt::format("Io(Os {{ code: {}, message: {} }})", io.code, quoted_debug(io.display()));
      return fmt::format("Io(Custom {{ error: {} }})", quoted_debug(io.display()));
    case Kind::Json: return fmt::format("Json(Error({}))", quoted_debug(json.display()));
    case Kind::ChecksumMismatch:
      return fmt::format("ChecksumMismatch {{ expected: {}, actual: {} }}", quoted_debug(expected_text),
                         quoted_debug(actual_text));
    case Kind::DuplicateId: return fmt::format("DuplicateId({})", id);
    case Kind::InvalidRowCount:
      return fmt::format("InvalidRowCount {{ expected: {}, actual: {} }}", expected_count, actual_count);
    case Kind::Interrupted: return "Interrupted";
    case Kind::InvalidInput: return fmt::format("InvalidInput({})", quoted_debug(message));
    case Kind::Serialization: return fmt::format("Serialization({})", quoted_debug(message));
    case Kind::Core: return fmt::format("Core({})", core.debug());
  }
  return message;
}

// Only renders display(); taking the error by value lets callers pass a moved error.
std::string neural_error_to_string(NeuralError error) { return error.display(); }

NeuralResult<void> check_interrupt() {
  // Polls the flag once per call. Nothing here stops a running loop, so callers must call it
  // between units of work.
  if (common::interrupt_requested()) return std::unexpected(NeuralError::interrupted());
  return {};
}

}  // namespace ostrel::neural
