// The one error of the boosting area and the result alias every fallible
// boosting function returns. The kind decides the user-facing text: only
// display() adds a prefix, so a message is stored once, without it.
#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "common/result.hpp"

namespace ostrel::boosting {

struct CoreError {
  // InvalidInput: data or a model the engine refuses ("invalid input: ...").
  // InvalidArgument: an estimator argument refused before any work (a
  // hyper-parameter, a name, the shape of the feature input); shown as the
  // message alone, as the estimators' own argument checks are.
  // Interrupted: a long loop stopped for the host's interrupt
  // (common/interrupt.hpp); the host raises its own pending exception.
  enum class Kind { InvalidInput, InvalidArgument, Io, Serialization, Interrupted };

  Kind kind = Kind::InvalidInput;
  // InvalidInput, InvalidArgument: the fixed message; Io: the I/O error's
  // own text; Serialization: the JSON error's own text.
  std::string message;
  // Io only: the operating-system error behind the message.
  std::error_code io_code;

  static CoreError invalid_input(std::string message) {
    return CoreError{Kind::InvalidInput, std::move(message), {}};
  }
  static CoreError invalid_argument(std::string message) {
    return CoreError{Kind::InvalidArgument, std::move(message), {}};
  }
  static CoreError io(std::error_code code, std::string text) {
    return CoreError{Kind::Io, std::move(text), code};
  }
  static CoreError io(std::error_code code) { return io(code, code.message()); }
  static CoreError serialization(std::string text) {
    return CoreError{Kind::Serialization, std::move(text), {}};
  }
  static CoreError interrupted() { return CoreError{Kind::Interrupted, "interrupted", {}}; }

  // The user-facing text: "invalid input: ...", the bare message,
  // "model IO error: ...", "serialization error: ...".
  std::string display() const;
  // The case name with the payload's debug form: InvalidInput("...").
  std::string debug() const;

  bool operator==(const CoreError&) const = default;
};

template <class T>
using CoreResult = common::Result<T, CoreError>;

// True for an interrupt: the one test, never the message text.
inline bool is_interrupted(const CoreError& e) { return e.kind == CoreError::Kind::Interrupted; }

// Shorthand for the common failure: std::unexpected(InvalidInput(message)).
inline std::unexpected<CoreError> invalid_input(std::string message) {
  return std::unexpected(CoreError::invalid_input(std::move(message)));
}
inline std::unexpected<CoreError> invalid_argument(std::string message) {
  return std::unexpected(CoreError::invalid_argument(std::move(message)));
}
// An Interrupted error when the host asks long loops to stop (call between steps).
CoreResult<void> check_interrupt();

}  // namespace ostrel::boosting
