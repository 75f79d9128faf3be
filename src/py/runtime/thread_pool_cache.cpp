#include "py/runtime/thread_pool_cache.hpp"

namespace ostrel::py {

ThreadPoolCache& thread_pool_cache() {
  // Deliberately leaked: pools and their threads live until the process
  // ends, and no destructor may run against them at interpreter exit.
  static ThreadPoolCache* cache = new ThreadPoolCache();
  return *cache;
}

}  // namespace ostrel::py
