#include "py/runtime/error_text.hpp"

#include <cstring>
#include <fmt/format.h>
#include <system_error>

namespace ostrel::py {

std::string io_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

std::string json_error_text(std::string_view message, std::size_t line, std::size_t column) {
  if (line == 0) return std::string(message);
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string invalid_argument_text(std::string_view message) { return fmt::format("invalid argument: {}", message); }

}  // namespace ostrel::py
