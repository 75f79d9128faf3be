// The compute service's device gate as the geo causal tools apply it: work
// goes to a non-CPU backend only when accelerator::is_accelerated passes it.
#pragma once

#include <cstdint>
#include <limits>

#include "accelerator/workload.hpp"

namespace ostrel::causal {

// a * b, or the largest value when the product overflows (which counts as
// reaching the gate).
inline std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace ostrel::causal
