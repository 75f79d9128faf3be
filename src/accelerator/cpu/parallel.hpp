// Parallel loops of the CPU kernels, on the common pool's fixed blocks. They
// run in the caller's task arena, so a call made from inside a worker pool
// stays in that pool.
#pragma once

#include <cstddef>

#include "common/pool.hpp"

namespace ostrel::accelerator::cpu {

// f(begin, end) over fixed blocks [k*block, min(n, (k+1)*block)).
template <class F>
void for_blocks(std::size_t n, std::size_t block, F&& f) {
  if (n == 0) return;
  common::parallel_blocks(n, block, [&](std::size_t, std::size_t begin, std::size_t end) { f(begin, end); });
}

}  // namespace ostrel::accelerator::cpu
