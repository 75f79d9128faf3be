/*
 * Renders a GeoCoreError as text, prefixing only serialization failures and cell refusals.
 */
#include "geo/error.hpp"

namespace ostrel::geo {

std::string GeoCoreError::display() const {
  if (kind == Kind::Serialization) return "serialization failed: " + json.display();
  if (kind == Kind::InvalidCell) return "invalid input: " + message;
  return message;
}

}  // namespace ostrel::geo
