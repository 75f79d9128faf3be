#include "spatial/geostats/error.hpp"

#include "common/json/number_format.hpp"

namespace ostrel::spatial::geostats {

SpatialError geostats_error_from_backend(const accelerator::AcceleratorError& failure) {
  return SpatialError::invalid_input(failure.display());
}

std::string plain_number(double v) {
  // display_float writes every digit in plain notation but marks integers
  // with ".0"; messages here write them bare.
  std::string s = common::json::display_float(v);
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

}  // namespace ostrel::spatial::geostats
