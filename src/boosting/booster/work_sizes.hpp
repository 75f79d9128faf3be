// Work sizes the estimators share: the row block of their parallel loops and
// the least work (rows x trees, or pairs) worth handing to an accelerator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace ostrel::boosting {

inline constexpr std::size_t kEstimatorRowBlock = 16384;
inline constexpr std::uint64_t kAcceleratedMinimum = 16384;

// Whether the product of the work's dimensions reaches kAcceleratedMinimum;
// a product that overflows counts as large.
inline bool worth_accelerating(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t product = 1;
  for (auto f : factors)
    if (__builtin_mul_overflow(product, f, &product)) return true;
  return product >= kAcceleratedMinimum;
}

}  // namespace ostrel::boosting
