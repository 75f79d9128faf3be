// The one error of the graph spatio-temporal forecasters. Each case has its
// fixed display text; only display() adds the prefixes. Every refusal of
// input data, configuration or call arguments is InvalidFrame, so a bad
// learning rate shows as "invalid graph temporal frame: learning_rate must
// be positive".
#pragma once

#include <string>
#include <utility>

#include "accelerator/backend.hpp"
#include "common/io_error.hpp"
#include "common/json/error.hpp"
#include "common/result.hpp"

namespace ostrel::graph_st {

struct GraphForecastError {
  enum class Kind {
    InvalidFrame,    // "invalid graph temporal frame: {}"
    NotFit,          // "model must be fit before prediction"
    Io,              // "io error: {}"
    Serialization,   // "serialization error: {}"
    InvalidBackend,  // "invalid compute backend: {}"
    // A long loop stopped for a pending Ctrl-C. Never shown to a user: the
    // bindings raise the pending KeyboardInterrupt instead.
    Interrupted,
  };

  Kind kind = Kind::InvalidFrame;
  // The refusal text, or the display text of the cause (I/O, JSON, compute
  // service); empty for NotFit and Interrupted.
  std::string message;

  GraphForecastError() = default;
  GraphForecastError(Kind k, std::string m) : kind(k), message(std::move(m)) {}
  // Lets OSTREL_TRY lift a compute-service failure: its text becomes
  // InvalidBackend, its interrupt stays an interrupt.
  GraphForecastError(const accelerator::AcceleratorError& e);  // NOLINT

  static GraphForecastError invalid_frame(std::string text) { return {Kind::InvalidFrame, std::move(text)}; }
  static GraphForecastError not_fit() { return {Kind::NotFit, {}}; }
  // EINTR is a read stopped by Ctrl-C: an interrupt, not a file error.
  static GraphForecastError io(const common::IoError& e);
  static GraphForecastError serialization(const common::json::JsonError& e) {
    return {Kind::Serialization, e.display()};
  }
  static GraphForecastError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static GraphForecastError invalid_backend(std::string text) { return {Kind::InvalidBackend, std::move(text)}; }
  static GraphForecastError interrupted() { return {Kind::Interrupted, {}}; }

  std::string display() const;
  bool operator==(const GraphForecastError&) const = default;
};

template <class T>
using GraphResult = common::Result<T, GraphForecastError>;

// `return graph_invalid("...");` in any function returning a GraphResult.
inline std::unexpected<GraphForecastError> graph_invalid(std::string text) {
  return std::unexpected(GraphForecastError::invalid_frame(std::move(text)));
}

// A failed compute-service call as InvalidBackend with the service's text
// (an interrupt of the service stays Interrupted).
GraphForecastError backend_error_to_graph_error(const accelerator::AcceleratorError& error);

// Asks the process's interrupt hook; loops call it once per block of work.
GraphResult<void> check_graph_interrupt();

}  // namespace ostrel::graph_st
