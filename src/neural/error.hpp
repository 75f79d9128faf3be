// The one error of the neural library: the deep tabular models, the graph
// embeddings and standalone graph models, the neural forecasters and the
// neural artifact formats all report through it. display() gives the
// user-facing text with the case's prefix; the payload is stored without it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "accelerator/backend.hpp"
#include "boosting/error.hpp"
#include "common/io_error.hpp"
#include "common/json/error.hpp"
#include "common/result.hpp"

namespace ostrel::neural {

struct NeuralError {
  // The first six cases and their order are part of the contract.
  // Interrupted: a long loop stopped for a pending Ctrl-C; the Python layer
  // raises the pending KeyboardInterrupt instead of a ValueError. Test for
  // it with is_interrupted(), never by the text.
  // InvalidInput, Serialization: the neural forecasters' refusals of data
  // and of stored texts, shown as the forecast family shows its own
  // ("invalid input: ...", "serialization error: ...").
  // Core: any other error of the forecast and boosting layers below (a bare
  // argument message, a model file failure), kept whole so that it is shown
  // and raised exactly as those layers do.
  enum class Kind : std::uint8_t {
    InvalidArgument = 0,
    Io = 1,
    Json = 2,
    ChecksumMismatch = 3,
    DuplicateId = 4,
    InvalidRowCount = 5,
    Interrupted = 6,
    InvalidInput = 7,
    Serialization = 8,
    Core = 9,
  };

  Kind kind = Kind::InvalidArgument;
  std::string message;           // InvalidArgument, InvalidInput, Serialization
  common::IoError io;            // Io
  common::json::JsonError json;  // Json
  std::string expected_text;     // ChecksumMismatch: expected digest
  std::string actual_text;       // ChecksumMismatch: actual digest
  std::uint64_t id = 0;          // DuplicateId
  std::uint64_t expected_count = 0;  // InvalidRowCount
  std::uint64_t actual_count = 0;    // InvalidRowCount
  boosting::CoreError core;          // Core

  NeuralError() = default;
  // An I/O or JSON failure propagates unchanged (OSTREL_TRY lifts it),
  // except EINTR: a read stopped by Ctrl-C is an interrupt, not a bad file.
  NeuralError(common::IoError e);                                                       // NOLINT
  NeuralError(common::json::JsonError e) : kind(Kind::Json), json(std::move(e)) {}      // NOLINT
  // A refusal of the compute service becomes InvalidArgument carrying its
  // text; an interrupt stays an interrupt.
  NeuralError(const accelerator::AcceleratorError& e);  // NOLINT
  // An error of the forecast or boosting layers keeps its text and its
  // exception: InvalidInput, Serialization and Interrupted map to the cases
  // of the same names, anything else is carried whole as Core.
  NeuralError(boosting::CoreError e);  // NOLINT

  static NeuralError invalid_argument(std::string message);
  static NeuralError checksum_mismatch(std::string expected, std::string actual);
  static NeuralError duplicate_id(std::uint64_t id);
  static NeuralError invalid_row_count(std::uint64_t expected, std::uint64_t actual);
  static NeuralError interrupted();
  static NeuralError invalid_input(std::string message);
  static NeuralError serialization(std::string message);

  // "invalid argument: {}", "io error: {}", "json error: {}",
  // "checksum mismatch: expected {}, got {}", "duplicate embedding id: {}",
  // "row count mismatch: expected {}, got {}", "interrupted",
  // "invalid input: {}", "serialization error: {}", and for Core the lower
  // layer's own text.
  std::string display() const;
  // The case name with its payload: InvalidArgument("..."), Io(...), Json(...),
  // ChecksumMismatch { expected: "...", actual: "..." }, DuplicateId(7),
  // InvalidRowCount { expected: 3, actual: 2 }, Interrupted, InvalidInput("..."),
  // Serialization("..."), Core(<the lower error's debug form>). Diagnostics only.
  std::string debug() const;

  // Same case and same display text.
  friend bool operator==(const NeuralError& a, const NeuralError& b) {
    return a.kind == b.kind && a.display() == b.display();
  }
};

template <class T>
using NeuralResult = common::Result<T, NeuralError>;

// True for an interrupt (a pending Ctrl-C stopped the work): the one test,
// so that no caller depends on the wording of the message.
inline bool is_interrupted(const NeuralError& e) { return e.kind == NeuralError::Kind::Interrupted; }

// `return neural_invalid("...");` in any function returning a NeuralResult.
inline std::unexpected<NeuralError> neural_invalid(std::string message) {
  return std::unexpected(NeuralError::invalid_argument(std::move(message)));
}

// `return neural_invalid_input("...");`: a refusal shown as "invalid input: ...".
inline std::unexpected<NeuralError> neural_invalid_input(std::string message) {
  return std::unexpected(NeuralError::invalid_input(std::move(message)));
}

// The display text, taking the error by value (for callers that carry
// failures as plain text).
std::string neural_error_to_string(NeuralError error);

// An Interrupted error when the host asks long loops to stop (call between
// epochs).
NeuralResult<void> check_interrupt();

}  // namespace ostrel::neural
