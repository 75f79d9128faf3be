// The one error of the JSON engine: a fixed message plus, for the text and
// file readers, the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <string>

namespace ostrel::common::json {

struct JsonError {
  std::string message;
  bool has_position = false;
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes of that line up to and including the stop byte
  bool io = false;         // the input could not be opened or read (OS message)

  static JsonError bare(std::string msg) { return JsonError{std::move(msg), false, 0, 0}; }
  static JsonError at(std::string msg, std::size_t line, std::size_t column) {
    return JsonError{std::move(msg), true, line, column, false};
  }

  static JsonError io_error(std::string msg) { return JsonError{std::move(msg), false, 0, 0, true}; }

  // "<message>" or "<message> at line L column C".
  std::string display() const;

  bool operator==(const JsonError&) const = default;
};

}  // namespace ostrel::common::json
