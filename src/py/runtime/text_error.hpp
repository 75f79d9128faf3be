// The error of the runtime's pure-C++ parts (signature lines, the pool
// cache): a fixed text that has no Python exception class yet. The caller
// decides what it becomes (an internal fault for a bad declaration, the
// area's invalid-input error for a refused pool).
#pragma once

#include <string>
#include <utility>

namespace ostrel::py {

struct TextError {
  std::string text;

  explicit TextError(std::string t) : text(std::move(t)) {}
  const std::string& display() const noexcept { return text; }
};

}  // namespace ostrel::py
