/*
 * Builds the display texts for operating-system, JSON-reader and invalid-argument errors.
 */
#include "py/runtime/error_text.hpp"

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace ostrel::py {

std::string io_error_text(int code) { return common::IoError::from_errno(code).display(); }

std::string json_error_text(std::string_view message, std::size_t line, std::size_t column) {
  if (line == 0) return std::string(message);
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string invalid_argument_text(std::string_view message) { return fmt::format("invalid argument: {}", message); }

}  // namespace ostrel::py
