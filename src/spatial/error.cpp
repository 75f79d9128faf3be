/*
 * Turns a SpatialError into the text shown to users. Each kind either passes its stored message
 * through, puts a fixed prefix before it, or replaces it with a fixed sentence that ignores the
 * message.
 */
#include "spatial/error.hpp"

namespace ostrel::spatial {

std::string SpatialError::display() const {
  switch (kind) {
    case Kind::InvalidArgument:
    case Kind::TooFewNeighbors:
    case Kind::OutOfMemory: return message;
    case Kind::SingularSystem: return "linear system is singular or ill-conditioned";
    case Kind::Io: return "io error: " + message;
    case Kind::Serialization: return "serialization error: " + message;
    case Kind::GeoCore: return "geo core error: " + message;
    case Kind::AcceleratorBackend: return "accelerator backend error: " + message;
    case Kind::InvalidInput: return "invalid input: " + message;
    case Kind::NotFitted: return "model is not fitted";
    case Kind::LinearSolve: return "linear solve failed: " + message;
    case Kind::Interrupted: return "interrupted";
  }
  // Reached only for a kind value outside the enumerators. The stored message is returned as for
  // the kinds that show it alone.
  return message;
}

}  // namespace ostrel::spatial
