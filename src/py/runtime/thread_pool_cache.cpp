#include "py/runtime/thread_pool_cache.hpp"

#include <system_error>

namespace ostrel::py {

std::expected<ThreadPoolCache::PoolHandle, TextError> ThreadPoolCache::acquire(std::size_t threads) {
  if (threads == 0) threads = 1;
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
