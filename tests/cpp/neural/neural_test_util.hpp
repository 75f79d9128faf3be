// Selections shared by the neural tests.
#pragma once

#include "accelerator/backend.hpp"

namespace ostrel::neural::testing {

inline accelerator::BackendSelection cpu_selection() { return *accelerator::resolve_backend_selection("cpu"); }
// A selection the size gates send to the compute service, which this build
// refuses: whether a call reached the service shows in its error.
inline accelerator::BackendSelection cuda_selection() { return {"cuda", "cuda", {"cpu"}}; }

}  // namespace ostrel::neural::testing
