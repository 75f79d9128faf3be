// Metal entries of the compute-service operations. Each builds (or reuses
// this thread's) kernel context first; without a device that fails with
// "no Metal device is available".
#pragma once

#include "accelerator/operations.hpp"

namespace ostrel::accelerator::metal {
#include "accelerator/backend_entries.inc"
}  // namespace ostrel::accelerator::metal
