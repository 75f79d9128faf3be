// The one error of the spatial area (kriging, regressions, geostatistics).
// The message is stored once; display() adds each kind's prefix. Kinds whose
// texts differ stay apart even where their meaning is close, so every folder
// keeps its own wording.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace ostrel::spatial {

struct SpatialError {
  enum class Kind : std::uint8_t {
    // A refused argument, option or data set: the message alone (the kriging
    // checks and the regressions).
    InvalidArgument,
    // A kriging neighbourhood holds fewer observations than min_neighbors or
    // the drift needs: the message alone.
    TooFewNeighbors,
    SingularSystem,      // "linear system is singular or ill-conditioned"
    Io,                  // "io error: {}"
    Serialization,       // "serialization error: {}"
    GeoCore,             // "geo core error: {}"
    AcceleratorBackend,  // "accelerator backend error: {}"
    // A dense n x n work matrix that this machine cannot hold; the message
    // names n. Refused before anything is allocated, so the caller gets an
    // error it can show instead of an abort.
    OutOfMemory,
    InvalidInput,  // "invalid input: {}" (the geostatistics checks)
    NotFitted,     // "model is not fitted"
    LinearSolve,   // "linear solve failed: {}"
    // A long run stopped for a pending Ctrl-C ("interrupted"; the Python
    // layer raises the KeyboardInterrupt). Test with is_interrupted(), never
    // by the text.
    Interrupted,
  };

  Kind kind = Kind::InvalidArgument;
  // The message, or the display text of the cause (I/O, JSON, geo, compute
  // service); empty for SingularSystem and NotFitted.
  std::string message;

  SpatialError() = default;
  SpatialError(Kind k, std::string m) : kind(k), message(std::move(m)) {}
  // A kriging check returns its message as the error (an InvalidArgument).
  SpatialError(std::string text, Kind k = Kind::InvalidArgument) : kind(k), message(std::move(text)) {}  // NOLINT
  SpatialError(const char* text) : message(text) {}                                                      // NOLINT
  explicit SpatialError(std::string_view text) : message(text) {}

  static SpatialError invalid_argument(std::string m) { return {Kind::InvalidArgument, std::move(m)}; }
  static SpatialError singular() { return {Kind::SingularSystem, std::string()}; }
  static SpatialError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static SpatialError serialization(std::string cause) { return {Kind::Serialization, std::move(cause)}; }
  static SpatialError geo_core(std::string cause) { return {Kind::GeoCore, std::move(cause)}; }
  static SpatialError accelerator(std::string cause) { return {Kind::AcceleratorBackend, std::move(cause)}; }
  static SpatialError out_of_memory(std::string m) { return {Kind::OutOfMemory, std::move(m)}; }
  static SpatialError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static SpatialError not_fitted() { return {Kind::NotFitted, std::string()}; }
  static SpatialError linear_solve(std::string m) { return {Kind::LinearSolve, std::move(m)}; }
  static SpatialError interrupted() { return {Kind::Interrupted, "interrupted"}; }

  std::string display() const;
  bool operator==(const SpatialError&) const = default;
};

template <class T>
using SpatialResult = common::Result<T, SpatialError>;

inline bool is_interrupted(const SpatialError& e) { return e.kind == SpatialError::Kind::Interrupted; }

}  // namespace ostrel::spatial
