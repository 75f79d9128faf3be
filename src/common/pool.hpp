// Thread pools and parallel loops. Every parallel loop of the engine goes
// through these helpers so that block boundaries depend only on the data
// size and results can be reduced in block order, whatever the thread count.
//
// oneTBB stays inside pool.cpp: the loops below are thin templates that hand
// the caller's body to a non-template function as a FunctionRef, at the cost
// of one indirect call per block (per sub-range for parallel_for), so the
// compiler never sees oneTBB's headers in the files that use them.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/function_ref.hpp"
#include "common/interrupt.hpp"

namespace ostrel::common {

// Hardware threads of this machine, at least 1.
std::size_t processor_count();

// The most threads a pool can run at once: the thread library's limit on
// parallelism (the processors it may use, unless the process lowered it),
// at least 1. Larger requests get this many, so no count can overflow the
// library's int or make it print its worker-limit warning.
std::size_t max_pool_threads();

namespace pool_detail {
class Arena;
using BlockBody = FunctionRef<void(std::size_t k, std::size_t begin, std::size_t end)>;
using RangeBody = FunctionRef<void(std::size_t begin, std::size_t end)>;
using Task = FunctionRef<void()>;

// f(k, begin, end) for blocks k in [0, blocks), spread over the caller's arena.
void run_blocks(std::size_t n, std::size_t block, std::size_t blocks, BlockBody f);
// f(begin, end) over sub-ranges of [0, n) chosen by the scheduler.
void run_ranges(std::size_t n, RangeBody f);
void run_fork_join(Task a, Task b);
}  // namespace pool_detail

// A oneTBB task arena of a fixed size: `threads` capped to
// [1, max_pool_threads()]. Work started with run() and every parallel loop
// nested inside it stays in this arena.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t threads() const { return threads_; }

  // Runs f() in the arena and returns its value. A worker of this arena runs
  // it inline; exceptions thrown by f reach the caller.
  template <class F>
  decltype(auto) run(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      execute(pool_detail::Task(f));
    } else if constexpr (std::is_reference_v<R>) {
      std::remove_reference_t<R>* out = nullptr;
      auto call = [&] { out = &f(); };
      execute(pool_detail::Task(call));
      return static_cast<R>(*out);
    } else {
      std::optional<R> out;
      auto call = [&] { out.emplace(f()); };
      execute(pool_detail::Task(call));
      return R(std::move(*out));
    }
  }

 private:
  void execute(pool_detail::Task f);

  std::size_t threads_;
  pool_detail::Arena* arena_;
};

// The process-wide pool of processor_count() threads, created on first use.
ThreadPool& global_pool();

// Maximum concurrency of the arena the caller runs in.
std::size_t current_concurrency();

// a() and b(), possibly at the same time.
template <class A, class B>
void fork_join(A&& a, B&& b) {
  pool_detail::run_fork_join(pool_detail::Task(a), pool_detail::Task(b));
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
  pool_detail::run_blocks(n, block, blocks, pool_detail::BlockBody(f));
}

// f(begin, end) over the same fixed blocks.
template <class F>
void for_blocks(std::size_t n, std::size_t block, F&& f) {
  parallel_blocks(n, block, [&](std::size_t, std::size_t begin, std::size_t end) { f(begin, end); });
}

// for_blocks for long searches: a block starts only while the host has not
// asked to stop (common/interrupt.hpp). False when some block was skipped
// for an interrupt; the blocks that ran are complete.
template <class F>
bool for_blocks_unless_interrupted(std::size_t n, std::size_t block, F&& f) {
  std::atomic<bool> stopped{false};
  for_blocks(n, block, [&](std::size_t begin, std::size_t end) {
    if (stopped.load(std::memory_order_relaxed) || interrupt_requested()) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    f(begin, end);
  });
  return !stopped.load();
}

// One value per block, returned in block order.
template <class T, class F>
std::vector<T> map_blocks(std::size_t n, std::size_t block, F&& f) {
  std::vector<T> out(block_count(n, block));
  parallel_blocks(n, block, [&](std::size_t k, std::size_t b, std::size_t e) { out[k] = f(k, b, e); });
  return out;
}

// f(i) for every i in [0, n), in any order; each index is handled by exactly
// one task, indices grouped in fixed blocks of `block`.
template <class F>
void for_each_index(std::size_t n, F&& f, std::size_t block = 4096) {
  for_blocks(n, block, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f(i);
  });
}

// f(i) for every i in [0, n), in any order, in sub-ranges the scheduler picks
// (for a few heavy items: columns, features, quantile levels).
template <class F>
void parallel_for(std::size_t n, F&& f) {
  if (n == 0) return;
  if (n == 1) {
    f(std::size_t{0});
    return;
  }
  auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f(i);
  };
  pool_detail::run_ranges(n, pool_detail::RangeBody(body));
}

// f(i) for i in [0, n) in parallel; result i lands in slot i.
template <class T, class F>
std::vector<T> map_indices(std::size_t n, F&& f) {
  std::vector<T> out(n);
  parallel_for(n, [&](std::size_t i) { out[i] = f(i); });
  return out;
}

// The lowest failed index of a parallel loop. Tasks above it may skip their
// work; tasks below it still run, so the first failure in index order is the
// same for every thread count and schedule.
class LowestFailure {
 public:
  explicit LowestFailure(std::size_t none) : lowest_(none) {}
  // True when index i comes after a failure already seen.
  bool after_failure(std::size_t i) const { return i > lowest_.load(std::memory_order_relaxed); }
  void note(std::size_t i) {
    std::size_t seen = lowest_.load(std::memory_order_relaxed);
    while (i < seen && !lowest_.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<std::size_t> lowest_;
};

}  // namespace ostrel::common
