// The few parallel primitives the tree builder uses, over the shared pool.
// Block boundaries depend only on the data size and results are gathered in
// block order, so nothing the builder returns depends on the thread count.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "common/pool.hpp"

namespace ostrel::boosting::tree_detail {

inline std::size_t block_count(std::size_t n, std::size_t block) { return block == 0 ? 0 : (n + block - 1) / block; }

template <class A, class B>
inline void fork_join(A&& a, B&& b) {
  common::fork_join(std::forward<A>(a), std::forward<B>(b));
}
template <class F>
inline void parallel_for(std::size_t n, F&& f) {
  common::parallel_for(n, std::forward<F>(f));
}

// f(k, begin, end) for the fixed blocks [k*block, min(n, (k+1)*block)).
template <class F>
inline void parallel_blocks(std::size_t n, std::size_t block, F&& f) {
  const std::size_t blocks = block_count(n, block);
  parallel_for(blocks, [&](std::size_t k) {
    const std::size_t b = k * block;
    const std::size_t e = b + block < n ? b + block : n;
    f(k, b, e);
  });
}

// f(i) for i in [0, n) in parallel; result i lands in slot i.
template <class T, class F>
std::vector<T> map_indices(std::size_t n, F&& f) {
  std::vector<T> out(n);
  parallel_for(n, [&](std::size_t i) { out[i] = f(i); });
  return out;
}

}  // namespace ostrel::boosting::tree_detail
