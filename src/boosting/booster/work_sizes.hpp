// Work sizes the estimators share: the row block of their parallel loops and
// the accelerator gate over a work's dimensions (rows x trees, or pairs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "accelerator/workload.hpp"

namespace ostrel::boosting {

inline constexpr std::size_t kEstimatorRowBlock = 16384;

// Whether the selected backend runs a work of these dimensions: the compute
// service's gate over their product, a product that overflows counting as
// large.
inline bool worth_accelerating(std::string_view selected, std::initializer_list<std::uint64_t> factors) {
  std::uint64_t product = 1;
  for (auto f : factors)
    if (__builtin_mul_overflow(product, f, &product)) return accelerator::is_accelerated(selected, UINT64_MAX);
  return accelerator::is_accelerated(selected, product);
}

}  // namespace ostrel::boosting
