// Parallel loops of the CPU kernels. They run in the caller's task arena, so
// a call made from inside a worker pool stays in that pool.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>

namespace ostrel::accelerator::cpu {

// f(begin, end) over fixed blocks [k*block, min(n, (k+1)*block)).
template <class F>
void for_blocks(std::size_t n, std::size_t block, F&& f) {
  if (n == 0) return;
  const std::size_t blocks = (n + block - 1) / block;
  if (blocks == 1) {
    f(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k != r.end(); ++k) {
      const std::size_t begin = k * block;
      const std::size_t end = begin + block < n ? begin + block : n;
      f(begin, end);
    }
  });
}

}  // namespace ostrel::accelerator::cpu
