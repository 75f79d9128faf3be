// The workload gate's rule alone: whether a call of a given size runs on the
// selected accelerator. `workload_decision` reports it; the models' hot paths
// ask it directly so that every area offloads at the same size.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel::accelerator {

// Below this many units of work (elements, pairs or multiply-adds, as each
// caller counts them) a device's dispatch and transfer cost more than the
// CPU takes for the whole call.
inline constexpr std::uint64_t kMinimumAcceleratedWorkload = 16384;

// A backend other than "cpu" runs the call when the workload reaches the
// minimum; an equal size accelerates. Callers whose workload is a product
// saturate it, so that an overflowing size counts as large.
constexpr bool is_accelerated(std::string_view selected, std::uint64_t workload_size,
                              std::uint64_t minimum_accelerated_size = kMinimumAcceleratedWorkload) {
  return selected != "cpu" && workload_size >= minimum_accelerated_size;
}

}  // namespace ostrel::accelerator
