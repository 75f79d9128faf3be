/*
 * Turns compute-service and I/O failures into GraphForecastError, builds each kind's display text
 * and polls the process interrupt hook. An interrupt always becomes Kind::Interrupted rather than
 * a text error, whether it comes from an I/O read ending in EINTR or from a service error of kind
 * Interrupted. Callers can therefore raise it instead of showing it.
 */
#include "graph_st/error.hpp"

#include <cerrno>

#include "common/interrupt.hpp"

namespace ostrel::graph_st {

// Delegates to backend_error_to_graph_error, so implicit lifting and explicit conversion give the
// same error.
GraphForecastError::GraphForecastError(const accelerator::AcceleratorError& e)
    : GraphForecastError(backend_error_to_graph_error(e)) {}

GraphForecastError GraphForecastError::io(const common::IoError& e) {
  if (e.code == EINTR) return interrupted();
  return {Kind::Io, e.display()};
}

GraphForecastError backend_error_to_graph_error(const accelerator::AcceleratorError& error) {
  if (error.kind == accelerator::AcceleratorError::Kind::Interrupted) return GraphForecastError::interrupted();
  return GraphForecastError::invalid_backend(error.display());
}

std::string GraphForecastError::display() const {
  switch (kind) {
    case Kind::InvalidFrame:
      return "invalid graph temporal frame: " + message;
    case Kind::NotFit:
      return "model must be fit before prediction";
    case Kind::Io:
      return "io error: " + message;
    case Kind::Serialization:
      return "serialization error: " + message;
    case Kind::InvalidBackend:
      return "invalid compute backend: " + message;
    case Kind::Interrupted:
      // Only reached if a caller shows an interrupt instead of raising it.
      return "interrupted";
  }
  // Reached only for a kind value outside the enumerators; the raw message is then returned
  // without a prefix.
  return message;
}

GraphResult<void> check_graph_interrupt() {
  if (common::interrupt_requested()) return std::unexpected(GraphForecastError::interrupted());
  return {};
}

}  // namespace ostrel::graph_st
