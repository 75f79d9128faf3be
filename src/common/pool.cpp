#include "common/pool.hpp"

#include <algorithm>
#include <thread>

namespace ostrel::common {

std::size_t processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

ThreadPool::ThreadPool(std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)), arena_(static_cast<int>(threads_)) {}

ThreadPool& global_pool() {
  static ThreadPool pool(processor_count());
  return pool;
}

std::size_t current_concurrency() {
  const int n = tbb::this_task_arena::max_concurrency();
  return n <= 0 ? 1 : static_cast<std::size_t>(n);
}

}  // namespace ostrel::common
