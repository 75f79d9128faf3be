// The helpers every geostatistics operation shares to build its errors
// (the area's SpatialError) and messages.
#pragma once

#include <string>
#include <utility>

#include "accelerator/backend.hpp"
#include "common/result.hpp"
#include "spatial/error.hpp"

namespace ostrel::spatial::geostats {

inline std::unexpected<SpatialError> invalid_input(std::string m) {
  return std::unexpected(SpatialError::invalid_input(std::move(m)));
}

// A refusal of the compute service (backend selection or a kernel) as an
// invalid-input error carrying the service's own text.
SpatialError geostats_error_from_backend(const accelerator::AcceleratorError& failure);

// Numbers inside messages: the shortest decimal that reads back to the same
// double, never with an exponent ("1", "0.5", "0.00000001").
std::string plain_number(double v);

}  // namespace ostrel::spatial::geostats
