// Worker pools of the boosting classes: one pool per distinct thread count,
// built on first use and kept for the life of the process. A count above
// what the thread library can run (common::max_pool_threads) gets the widest
// pool, so the cache never holds more pools than there are usable counts.
//
// This header needs only the common layer (no interpreter), so the cache is
// unit-tested from C++ on its own. Callers release the interpreter lock
// before calling run_in_thread_pool: the cache mutex is never held together
// with it, and jobs touch no Python object.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/pool.hpp"
#include "py/runtime/text_error.hpp"

namespace ostrel::py {

// Processors online, asked from the OS on every call; 1 when unknown.
inline std::size_t processors_online() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

inline constexpr const char* kPoisonedCacheMessage = "thread-pool cache poisoned";

class ThreadPoolCache {
 public:
  using PoolHandle = std::shared_ptr<common::ThreadPool>;
  // Builds a started pool; throws std::system_error when the OS refuses a thread.
  using Builder = std::function<PoolHandle(std::size_t threads)>;

  ThreadPoolCache() : build_(&build_pool) {}
  // Tests replace the builder to see refused and faulting builds.
  explicit ThreadPoolCache(Builder build) : build_(std::move(build)) {}
  ThreadPoolCache(const ThreadPoolCache&) = delete;
  ThreadPoolCache& operator=(const ThreadPoolCache&) = delete;

  // The pool of `threads` workers (clamped to [1, max_pool_threads()]),
  // built on the first request for that count. The error is the text of an InvalidInput: the cache is
  // poisoned, or the OS refused to start a thread (nothing is cached then,
  // so a later call tries again).
  std::expected<PoolHandle, TextError> acquire(std::size_t threads);

  // Pools built so far.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return pools_.size();
  }
  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  static PoolHandle build_pool(std::size_t threads);

  Builder build_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::size_t, PoolHandle> pools_;
};

// The process-wide cache, created on first use and never torn down.
ThreadPoolCache& thread_pool_cache();

// Runs job() in the pool of `n_threads` workers (absent: one per processor
// online) and returns its result unchanged. The job returns
// std::expected<T, E> where E has E::invalid_input(std::string) (CoreError);
// when no pool can be had that error is returned and the job never runs.
// A caller that is already a worker of that pool runs the job inline; a
// worker of another pool queues it and keeps working for its own pool while
// it waits. Parallel loops inside the job stay in the pool, and exceptions
// thrown by the job reach the caller.
template <class F>
auto run_in_thread_pool(ThreadPoolCache& cache, std::optional<std::uint64_t> n_threads, F&& job)
    -> decltype(job()) {
  using Result = decltype(job());
  using Error = typename Result::error_type;
  const std::size_t n = n_threads ? static_cast<std::size_t>(*n_threads) : processors_online();
  auto pool = cache.acquire(n);
  if (!pool) return std::unexpected(Error::invalid_input(std::move(pool.error().text)));
  // `pool` keeps this call's reference until the job has finished.
  return (*pool)->run(std::forward<F>(job));
}

template <class F>
auto run_in_thread_pool(std::optional<std::uint64_t> n_threads, F&& job) -> decltype(job()) {
  return run_in_thread_pool(thread_pool_cache(), n_threads, std::forward<F>(job));
}

}  // namespace ostrel::py
