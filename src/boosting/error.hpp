// The error of the core library and the result alias every fallible core
// function returns.
#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "common/result.hpp"

namespace ostrel::boosting {

struct CoreError {
  enum class Kind { InvalidInput, Io, Serialization };

  Kind kind = Kind::InvalidInput;
  // InvalidInput: the fixed message; Io: the I/O error's own text;
  // Serialization: the JSON error's own text.
  std::string message;
  // Io only: the operating-system error behind the message.
  std::error_code io_code;

  static CoreError invalid_input(std::string message) {
    return CoreError{Kind::InvalidInput, std::move(message), {}};
  }
  static CoreError io(std::error_code code, std::string text) {
    return CoreError{Kind::Io, std::move(text), code};
  }
  static CoreError io(std::error_code code) { return io(code, code.message()); }
  static CoreError serialization(std::string text) {
    return CoreError{Kind::Serialization, std::move(text), {}};
  }

  // The user-facing text: "invalid input: ...", "model IO error: ...",
  // "serialization error: ...".
  std::string display() const;
  // The case name with the payload's debug form: InvalidInput("...").
  std::string debug() const;

  bool operator==(const CoreError&) const = default;
};

template <class T>
using CoreResult = common::Result<T, CoreError>;

// Shorthand for the common failure: std::unexpected(InvalidInput(message)).
inline std::unexpected<CoreError> invalid_input(std::string message) {
  return std::unexpected(CoreError::invalid_input(std::move(message)));
}

}  // namespace ostrel::boosting
