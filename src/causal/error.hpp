// The one error of the geo causal tools. It displays as its message alone;
// a refusal or failure of the compute service becomes this error with the
// service's display text unchanged.
#pragma once

#include <string>
#include <utility>

#include "accelerator/backend.hpp"
#include "common/result.hpp"

namespace ostrel::causal {

struct GeoCausalError {
  // Interrupted: a long run stopped for a pending Ctrl-C (the Python layer
  // raises the KeyboardInterrupt).
  enum class Kind { InvalidInput, Interrupted };

  Kind kind = Kind::InvalidInput;
  std::string message;

  GeoCausalError() = default;
  explicit GeoCausalError(std::string text) : message(std::move(text)) {}
  // Lets OSTREL_TRY lift a compute-service failure as it stands.
  GeoCausalError(const accelerator::AcceleratorError& e) : message(e.display()) {}  // NOLINT

  static GeoCausalError invalid_input(std::string text) { return GeoCausalError(std::move(text)); }
  static GeoCausalError interrupted() {
    GeoCausalError e("interrupted");
    e.kind = Kind::Interrupted;
    return e;
  }
  const std::string& display() const { return message; }
  friend bool operator==(const GeoCausalError&, const GeoCausalError&) = default;
};

template <class T>
using GeoCausalResult = common::Result<T, GeoCausalError>;

inline std::unexpected<GeoCausalError> geo_causal_fail(std::string text) {
  return std::unexpected(GeoCausalError(std::move(text)));
}

}  // namespace ostrel::causal
