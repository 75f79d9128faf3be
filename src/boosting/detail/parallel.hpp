// Thin adapters over the common pool's fixed-block loops for the core area.
// Block boundaries depend only on the range size, so results never depend on
// the thread count; loops run in whichever pool the caller is in.
#pragma once

#include <cstddef>

#include "common/pool.hpp"

namespace ostrel::boosting::detail {

// f(begin, end) over [0, n) in blocks of `block` elements.
template <class F>
void for_blocks(std::size_t n, std::size_t block, F&& f) {
  if (n == 0) return;
  common::parallel_blocks(n, block, [&](std::size_t, std::size_t b, std::size_t e) { f(b, e); });
}

// f(i) for every i in [0, n); each index is handled by exactly one task.
template <class F>
void for_each_index(std::size_t n, F&& f, std::size_t block = 4096) {
  for_blocks(n, block, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f(i);
  });
}

}  // namespace ostrel::boosting::detail
