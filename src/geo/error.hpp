// The one error of the geo library: a validation message shown as it stands
// (the features, overlays, splits and indexes), a refused cell id or level
// shown as "invalid input: <message>" (the cell-id rules), or a JSON reader
// or writer failure shown with the "serialization failed: " prefix. Only
// display() adds a prefix.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "common/json/error.hpp"
#include "common/result.hpp"

namespace ostrel::geo {

struct GeoCoreError {
  // InvalidCell: the cell-id rules' refusals, shown like the boosting core's
  // invalid input (the geo layer sits below boosting, so it has its own).
  enum class Kind { InvalidInput, Serialization, InvalidCell };

  Kind kind = Kind::InvalidInput;
  std::string message;            // InvalidInput, InvalidCell
  common::json::JsonError json;   // Serialization

  static GeoCoreError invalid_input(std::string message) {
    return GeoCoreError{Kind::InvalidInput, std::move(message), {}};
  }
  static GeoCoreError invalid_cell(std::string message) {
    return GeoCoreError{Kind::InvalidCell, std::move(message), {}};
  }
  static GeoCoreError serialization(common::json::JsonError error) {
    return GeoCoreError{Kind::Serialization, {}, std::move(error)};
  }

  // The message alone, "invalid input: <message>" for a cell refusal, or
  // "serialization failed: <JSON error display>".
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

}  // namespace ostrel::geo
