#include "common/pool.hpp"

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <thread>

namespace ostrel::common {

namespace pool_detail {

// A thread-local of this module, written by every thread that joins a pool.
// A module loaded at run time gets its thread-local block on a thread's
// first use, and glibc aborts the process ("cannot allocate memory for
// thread-local data") when that allocation fails. Taking the block when a
// worker joins, before any work, keeps a later allocation failure an
// ordinary one (MemoryError in Python), since every thread-local of the
// module shares the block.
thread_local volatile unsigned char t_joined = 0;

class JoinObserver final : public tbb::task_scheduler_observer {
 public:
  explicit JoinObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~JoinObserver() override { observe(false); }
  void on_scheduler_entry(bool) override { t_joined = 1; }
};

class Arena {
 public:
  explicit Arena(int threads) : arena(threads), joined(arena) {}
  tbb::task_arena arena;
  JoinObserver joined;
};

void run_blocks(std::size_t n, std::size_t block, std::size_t blocks, BlockBody f) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k != r.end(); ++k) {
      const std::size_t b = k * block;
      const std::size_t e = b + block < n ? b + block : n;
      f(k, b, e);
    }
  });
}

void run_ranges(std::size_t n, RangeBody f) {
  // The same partitioning as tbb::parallel_for(0, n, body): a blocked range of
  // grain 1 under the auto partitioner.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
}

void run_fork_join(Task a, Task b) {
  tbb::parallel_invoke([&] { a(); }, [&] { b(); });
}

}  // namespace pool_detail

std::size_t processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t max_pool_threads() {
  const std::size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return limit == 0 ? 1 : limit;
}

ThreadPool::ThreadPool(std::size_t threads)
    : threads_(std::clamp<std::size_t>(threads, 1, max_pool_threads())), arena_(new pool_detail::Arena(static_cast<int>(threads_))) {}

ThreadPool::~ThreadPool() { delete arena_; }

void ThreadPool::execute(pool_detail::Task f) {
  arena_->arena.execute([&] { f(); });
}

ThreadPool& global_pool() {
  static ThreadPool pool(processor_count());
  return pool;
}

std::size_t current_concurrency() {
  const int n = tbb::this_task_arena::max_concurrency();
  return n <= 0 ? 1 : static_cast<std::size_t>(n);
}

}  // namespace ostrel::common
