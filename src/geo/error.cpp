#include "geo/error.hpp"

namespace ostrel::geo {

std::string GeoCoreError::display() const {
  if (kind == Kind::Serialization) return "serialization failed: " + json.display();
  return message;
}

}  // namespace ostrel::geo
