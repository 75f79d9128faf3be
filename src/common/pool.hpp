// Thread pools over oneTBB. Every parallel loop of the engine goes through
// these helpers so that block boundaries depend only on the data size and
// results can be reduced in block order, whatever the thread count.
#pragma once

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel::common {

// Hardware threads of this machine, at least 1.
std::size_t processor_count();

// A oneTBB task arena of a fixed size. Work started with run() and every
// parallel loop nested inside it stays in this arena.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t threads() const { return threads_; }

  template <class F>
  decltype(auto) run(F&& f) {
    return arena_.execute(std::forward<F>(f));
  }

 private:
  std::size_t threads_;
  tbb::task_arena arena_;
};

// The process-wide pool of processor_count() threads, created on first use.
ThreadPool& global_pool();

// Maximum concurrency of the arena the caller runs in.
std::size_t current_concurrency();

template <class A, class B>
void fork_join(A&& a, B&& b) {
  tbb::parallel_invoke(std::forward<A>(a), std::forward<B>(b));
}

inline std::size_t block_count(std::size_t n, std::size_t block) {
  return block == 0 ? 0 : (n + block - 1) / block;
}

// f(k, begin, end) for every block k; block k covers
// [k*block, min(n, (k+1)*block)).
template <class F>
void parallel_blocks(std::size_t n, std::size_t block, F&& f) {
  const std::size_t blocks = block_count(n, block);
  if (blocks == 0) return;
  if (blocks == 1) {
    f(std::size_t{0}, std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t k = r.begin(); k != r.end(); ++k) {
                        const std::size_t b = k * block;
                        const std::size_t e = b + block < n ? b + block : n;
                        f(k, b, e);
                      }
                    });
}

// One value per block, returned in block order.
template <class T, class F>
std::vector<T> map_blocks(std::size_t n, std::size_t block, F&& f) {
  std::vector<T> out(block_count(n, block));
  parallel_blocks(n, block, [&](std::size_t k, std::size_t b, std::size_t e) { out[k] = f(k, b, e); });
  return out;
}

// f(i) for every i in [0, n), in any order.
template <class F>
void parallel_for(std::size_t n, F&& f) {
  if (n == 0) return;
  if (n == 1) {
    f(std::size_t{0});
    return;
  }
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { f(i); });
}

}  // namespace ostrel::common
