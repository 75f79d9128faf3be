#include "spatial/regression/error.hpp"

#include <charconv>
#include <cmath>

namespace ostrel::spatial {

std::string SpatialEconError::display() const {
  switch (kind) {
    case Kind::InvalidArgument:
    case Kind::OutOfMemory:
    case Kind::Interrupted:
      return message;
    case Kind::SingularSystem:
      return "linear system is singular or ill-conditioned";
    case Kind::Io:
      return "io error: " + message;
    case Kind::Serialization:
      return "serialization error: " + message;
    case Kind::GeoCore:
      return "geo core error: " + message;
    case Kind::AcceleratorBackend:
      return "accelerator backend error: " + message;
  }
  return message;
}

std::string format_spatial_econ_error(const SpatialEconError& error) { return error.display(); }

std::string plain_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest digits that read back to the same value, in fixed notation.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace ostrel::spatial
