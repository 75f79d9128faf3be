// Helpers the spatial regressions build their errors and messages with; the
// error itself is the area's SpatialError.
#pragma once

#include <string>
#include <utility>

#include "common/result.hpp"
#include "spatial/error.hpp"

namespace ostrel::spatial {

inline std::unexpected<SpatialError> spatial_invalid(std::string message) {
  return std::unexpected(SpatialError::invalid_argument(std::move(message)));
}

// Numbers in messages: the shortest decimal text that reads back to the same
// value, without an exponent ("1", "0.5", "0.00000001").
std::string plain_number(double value);

}  // namespace ostrel::spatial
