#include "py/runtime/thread_pool_cache.hpp"

#include <algorithm>
#include <system_error>

namespace ostrel::py {

std::expected<ThreadPoolCache::PoolHandle, TextError> ThreadPoolCache::acquire(std::size_t threads) {
  // Counts above what the thread library can run share its widest pool, so
  // the cache holds at most one pool per usable count.
  threads = std::clamp<std::size_t>(threads, 1, common::max_pool_threads());
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(TextError(kPoisonedCacheMessage));
  try {
    if (auto it = pools_.find(threads); it != pools_.end()) return it->second;
    PoolHandle pool;
    try {
      pool = build_(threads);
    } catch (const std::system_error& e) {
      return std::unexpected(TextError(e.code().message() + " (os error " + std::to_string(e.code().value()) + ")"));
    }
    pools_.emplace(threads, pool);
    return pool;
  } catch (...) {
    // A fault while the map may be half-updated: refuse every later call.
    poisoned_ = true;
    throw;
  }
}

ThreadPoolCache::PoolHandle ThreadPoolCache::build_pool(std::size_t threads) {
  auto pool = std::make_shared<common::ThreadPool>(threads);
  // Start the arena now rather than on the first job, so a thread that
  // cannot be started fails here, under the cache's error path.
  pool->run([] {});
  return pool;
}

ThreadPoolCache& thread_pool_cache() {
  // Deliberately leaked: pools and their threads live until the process
  // ends, and no destructor may run against them at interpreter exit.
  static ThreadPoolCache* cache = new ThreadPoolCache();
  return *cache;
}

}  // namespace ostrel::py
