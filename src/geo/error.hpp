// The one error of the geo library: a validation message shown as it stands,
// or a JSON reader or writer failure shown with the "serialization failed: "
// prefix. Only display() adds the prefix.
#pragma once

#include <string>
#include <utility>

#include "common/json/error.hpp"
#include "common/result.hpp"

namespace ostrel::geo {

struct GeoCoreError {
  enum class Kind { InvalidInput, Serialization };

  Kind kind = Kind::InvalidInput;
  std::string message;            // InvalidInput
  common::json::JsonError json;   // Serialization

  static GeoCoreError invalid_input(std::string message) {
    return GeoCoreError{Kind::InvalidInput, std::move(message), {}};
  }
  static GeoCoreError serialization(common::json::JsonError error) {
    return GeoCoreError{Kind::Serialization, {}, std::move(error)};
  }

  // The message alone, or "serialization failed: <JSON error display>".
  std::string display() const;

  bool operator==(const GeoCoreError&) const = default;
};

template <class T>
using GeoResult = common::Result<T, GeoCoreError>;

}  // namespace ostrel::geo
