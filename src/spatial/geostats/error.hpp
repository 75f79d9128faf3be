// The one error of the geostatistics operations and the helpers every
// operation shares to build its messages.
#pragma once

#include <string>
#include <utility>

#include "accelerator/backend.hpp"
#include "common/result.hpp"

namespace ostrel::spatial::geostats {

struct GeostatsError {
  enum class Kind {
    InvalidInput,  // "invalid input: {}"
    NotFitted,     // "model is not fitted"
    LinearSolve,   // "linear solve failed: {}"
    Interrupted,   // "interrupted": a long run stopped for a pending Ctrl-C
  };

  Kind kind = Kind::InvalidInput;
  std::string message;  // empty for NotFitted

  static GeostatsError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static GeostatsError not_fitted() { return {Kind::NotFitted, {}}; }
  static GeostatsError linear_solve(std::string m) { return {Kind::LinearSolve, std::move(m)}; }
  static GeostatsError interrupted() { return {Kind::Interrupted, {}}; }

  std::string display() const;
  friend bool operator==(const GeostatsError&, const GeostatsError&) = default;
};

template <class T>
using GeostatsResult = common::Result<T, GeostatsError>;

inline std::unexpected<GeostatsError> invalid_input(std::string m) {
  return std::unexpected(GeostatsError::invalid_input(std::move(m)));
}

// A refusal of the compute service (backend selection or a kernel) as an
// invalid-input error carrying the service's own text.
GeostatsError geostats_error_from_backend(const accelerator::AcceleratorError& failure);

// Numbers inside messages: the shortest decimal that reads back to the same
// double, never with an exponent ("1", "0.5", "0.00000001").
std::string plain_number(double v);

}  // namespace ostrel::spatial::geostats
