// Fixed-block parallel loops for the core area. Block boundaries depend only
// on the range size, so results never depend on the thread count; loops run
// in whichever oneTBB arena (pool) the caller is in.
#pragma once

#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace ostrel::core::detail {

// f(begin, end) over [0, n) in blocks of `block` elements.
template <class F>
void for_blocks(std::size_t n, std::size_t block, F&& f) {
  if (n == 0) return;
  const std::size_t blocks = (n + block - 1) / block;
  if (blocks == 1) {
    f(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t k = r.begin(); k != r.end(); ++k) {
                        f(k * block, std::min(n, (k + 1) * block));
                      }
                    },
                    tbb::simple_partitioner());
}

// f(i) for every i in [0, n); each index is handled by exactly one task.
template <class F>
void for_each_index(std::size_t n, F&& f, std::size_t block = 4096) {
  for_blocks(n, block, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f(i);
  });
}

}  // namespace ostrel::core::detail
