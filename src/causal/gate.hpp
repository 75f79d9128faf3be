// The compute service's device gate as the geo causal tools apply it: work
// goes to a non-CPU backend only from this many items on.
#pragma once

#include <cstdint>
#include <limits>

#include "common/size_math.hpp"

namespace ostrel::causal {

inline constexpr std::uint64_t kDeviceWorkloadMinimum = 16384;

// Workloads are counted with common::saturating_mul: a product that
// overflows counts as reaching the gate.

}  // namespace ostrel::causal
