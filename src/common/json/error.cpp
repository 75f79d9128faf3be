/*
 * Formats a JsonError as its message, plus line and column when positioned.
 */
#include "common/json/error.hpp"

#include <fmt/format.h>

namespace ostrel::common::json {

std::string JsonError::display() const {
  if (!has_position) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace ostrel::common::json
