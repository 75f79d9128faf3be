// The one error of the spatial regressions. Each case has its fixed display
// text; only display() adds the prefixes.
#pragma once

#include <string>
#include <utility>

#include "common/result.hpp"

namespace ostrel::spatial {

struct SpatialEconError {
  enum class Kind {
    InvalidArgument,     // the message alone
    SingularSystem,      // "linear system is singular or ill-conditioned"
    Io,                  // "io error: {}"
    Serialization,       // "serialization error: {}"
    GeoCore,             // "geo core error: {}"
    AcceleratorBackend,  // "accelerator backend error: {}"
    // A dense n x n work matrix that this machine cannot hold; the message
    // names n. Refused before anything is allocated, so the caller gets an
    // error it can show instead of an abort.
    OutOfMemory,
    // A long fit stopped for a pending Ctrl-C ("interrupted"; the Python
    // layer raises the KeyboardInterrupt).
    Interrupted,
  };

  Kind kind = Kind::InvalidArgument;
  // The message, or the display text of the cause (I/O, JSON, geo, compute
  // service); empty for SingularSystem.
  std::string message;

  static SpatialEconError invalid_argument(std::string m) { return {Kind::InvalidArgument, std::move(m)}; }
  static SpatialEconError singular() { return {Kind::SingularSystem, {}}; }
  static SpatialEconError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static SpatialEconError serialization(std::string cause) { return {Kind::Serialization, std::move(cause)}; }
  static SpatialEconError geo_core(std::string cause) { return {Kind::GeoCore, std::move(cause)}; }
  static SpatialEconError accelerator(std::string cause) { return {Kind::AcceleratorBackend, std::move(cause)}; }
  static SpatialEconError out_of_memory(std::string m) { return {Kind::OutOfMemory, std::move(m)}; }
  static SpatialEconError interrupted() { return {Kind::Interrupted, "interrupted"}; }

  std::string display() const;
  bool operator==(const SpatialEconError&) const = default;
};

template <class T>
using SpatialResult = common::Result<T, SpatialEconError>;

inline std::unexpected<SpatialEconError> spatial_invalid(std::string message) {
  return std::unexpected(SpatialEconError::invalid_argument(std::move(message)));
}

std::string format_spatial_econ_error(const SpatialEconError& error);

// Numbers in messages: the shortest decimal text that reads back to the same
// value, without an exponent ("1", "0.5", "0.00000001").
std::string plain_number(double value);

}  // namespace ostrel::spatial
