// WebGPU entries of the compute-service operations. Each starts by taking
// the shared device and fails with "failed to initialize the shared WebGPU
// device" when there is none, before any buffer is made.
#pragma once

#include "accelerator/operations.hpp"

namespace ostrel::accelerator::webgpu {
#include "accelerator/backend_entries.inc"
}  // namespace ostrel::accelerator::webgpu
