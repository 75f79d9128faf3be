// The one error of the geo library: a validation message shown as it stands,
// or a JSON reader or writer failure shown with the "serialization failed: "
// prefix. Only display() adds the prefix.
#pragma once

#include <expected>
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

// `return geo_invalid("...");` in any function returning a GeoResult.
inline std::unexpected<GeoCoreError> geo_invalid(std::string message) {
  return std::unexpected(GeoCoreError::invalid_input(std::move(message)));
}

// A reader's result lifted into the geo error (the Serialization case).
template <class T>
GeoResult<T> from_reader(common::Result<T, common::json::JsonError> read) {
  if (!read) return std::unexpected(GeoCoreError::serialization(std::move(read).error()));
  return std::move(*read);
}

// The error of the cell-id rules: always an invalid input, shown as
// "invalid input: <message>" like the boosting core's error of that kind
// (the geo layer sits below boosting, so it carries its own copy).
struct CellIdError {
  std::string message;
  std::string display() const { return "invalid input: " + message; }
  bool operator==(const CellIdError&) const = default;
};

template <class T>
using CellResult = common::Result<T, CellIdError>;

// Errors of the geo feature functions: the message text alone.
template <class T>
using FeatureResult = common::Result<T, std::string>;

}  // namespace ostrel::geo
