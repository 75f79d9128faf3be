// The compute service's device gate as the geo causal tools apply it: work
// goes to a non-CPU backend only when accelerator::is_accelerated passes it.
#pragma once

#include <cstdint>
#include <limits>

#include "accelerator/workload.hpp"
#include "common/size_math.hpp"

namespace ostrel::causal {

// Workloads are counted with common::saturating_mul: a product that
// overflows counts as reaching the gate.

}  // namespace ostrel::causal
