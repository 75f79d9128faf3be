// The worker-pool cache of the Python runtime. Its header needs only the
// common layer, so it is tested here with the pool helpers it builds on.
#include "py/runtime/thread_pool_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

using ostrel::py::ThreadPoolCache;
using ostrel::py::run_in_thread_pool;
namespace common = ostrel::common;

namespace {

// Gives the pool helpers an error type with an invalid_input factory. The refused and poisoned
// cases below return errors of this type whose message was built by the runtime.
struct FakeError {
  std::string message;
  static FakeError invalid_input(std::string m) { return FakeError{std::move(m)}; }
};
template <class T>
using R = std::expected<T, FakeError>;

}  // namespace

// Pools wider than the machine allows are capped, so tests that need two
// distinct counts need two usable threads.
#define SKIP_WITHOUT_TWO_THREADS() \
  if (common::max_pool_threads() < 2) GTEST_SKIP() << "needs two usable threads"

TEST(ThreadPoolCache, OnePoolPerCountReusedAcrossCalls) {
  SKIP_WITHOUT_TWO_THREADS();
  ThreadPoolCache cache;
  auto a = cache.acquire(2);
  auto b = cache.acquire(2);
  auto c = cache.acquire(1);
  ASSERT_TRUE(a && b && c);
  // Equal pointers mean the second acquire reused the pool; a different count makes a separate
  // pool, so the cache holds two.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ((*a)->threads(), 2u);
  EXPECT_EQ(cache.size(), 2u);
  // An absent count means one thread per processor online.
  auto online = cache.acquire(ostrel::py::processors_online());
  // With no count, the job runs with processors_online() threads. The next acquire of that count
  // returns the same pool, so the nullopt call used that cached entry.
  auto r = run_in_thread_pool(cache, std::nullopt, [] { return R<std::size_t>(common::current_concurrency()); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ostrel::py::processors_online());
  EXPECT_EQ(cache.acquire(ostrel::py::processors_online())->get(), online->get());
}

TEST(ThreadPoolCache, CountsBeyondTheMachineShareTheWidestPool) {
  ThreadPoolCache cache;
  const std::size_t top = common::max_pool_threads();
  EXPECT_GE(top, 1u);
  // Huge counts once crashed or wrapped when narrowed to the library's int.
  for (std::size_t n : {top, top + 1, std::size_t{2147483647}, std::size_t{4294967297}, std::size_t{1000000000000}}) {
    auto r = run_in_thread_pool(cache, n, [] { return R<std::size_t>(common::current_concurrency()); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, top) << n;
  }
  EXPECT_EQ(cache.size(), 1u);
  // A count of 0 still builds a one-thread pool.
  EXPECT_EQ(cache.acquire(0)->get()->threads(), 1u);
  EXPECT_EQ(common::ThreadPool(std::size_t{1} << 40).threads(), top);
}

TEST(ThreadPoolCache, JobsRunInTheirPoolAndNestedLoopsStayThere) {
  SKIP_WITHOUT_TWO_THREADS();
  ThreadPoolCache cache;
  auto r = run_in_thread_pool(cache, 2, [] {
    std::atomic<std::size_t> widest{0};
    // parallel_for inside a pool job runs on that job's pool. The compare-exchange loop raises
    // widest to the largest concurrency any iteration saw, retrying when another thread changed it
    // first.
    common::parallel_for(64, [&](std::size_t) {
      std::size_t c = common::current_concurrency(), w = widest.load();
      while (c > w && !widest.compare_exchange_weak(w, c)) {
      }
    });
    return R<std::size_t>(widest.load());
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
}

TEST(ThreadPoolCache, WorkerOfSamePoolRunsInlineOtherPoolQueues) {
  SKIP_WITHOUT_TWO_THREADS();
  ThreadPoolCache cache;
  auto r = run_in_thread_pool(cache, 2, [&] {
    const auto outer = std::this_thread::get_id();
    // A call from a worker with its own pool's count runs inline on the calling thread. Queuing it
    // would need a worker of a pool that is already busy with this job.
    auto same = run_in_thread_pool(cache, 2, [&] { return R<bool>(std::this_thread::get_id() == outer); });
    // A different count goes to its own pool, which has one thread.
    auto other = run_in_thread_pool(cache, 1, [] { return R<std::size_t>(common::current_concurrency()); });
    return R<std::pair<bool, std::size_t>>(std::pair{same.value(), other.value()});
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first);
  EXPECT_EQ(r->second, 1u);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ThreadPoolCache, JobErrorsAndFaultsReachTheCallerAndLeaveTheCacheUsable) {
  ThreadPoolCache cache;
  // A job's error value comes back unchanged as the call's result.
  auto err = run_in_thread_pool(cache, 2, [] { return R<int>(std::unexpected(FakeError{"bad rows"})); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "bad rows");
  const auto* before = cache.acquire(2)->get();
  // An exception thrown inside parallel_for propagates out of run_in_thread_pool to the caller.
  EXPECT_THROW(run_in_thread_pool(cache, 2,
                                  [] {
                                    common::parallel_for(100, [](std::size_t i) {
                                      if (i == 63) throw std::runtime_error("fault");
                                    });
                                    return R<int>(0);
                                  }),
               std::runtime_error);
  // A job's exception neither poisons the cache nor replaces the cached pool.
  EXPECT_FALSE(cache.poisoned());
  EXPECT_EQ(cache.acquire(2)->get(), before);
  EXPECT_EQ(run_in_thread_pool(cache, 2, [] { return R<int>(7); }).value(), 7);
}

// Sixteen threads race to build the same count. All of them must end up with the one pool, and
// each job still sees all 1000 iterations.
TEST(ThreadPoolCache, ManyCallersWithOneCountBuildOnePool) {
  ThreadPoolCache cache;
  std::vector<std::thread> callers;
  std::vector<const common::ThreadPool*> seen(16);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    callers.emplace_back([&, t] {
      auto r = run_in_thread_pool(cache, 2, [&] {
        std::atomic<int> n{0};
        common::parallel_for(1000, [&](std::size_t) { ++n; });
        return R<int>(n.load());
      });
      EXPECT_EQ(r.value(), 1000);
      seen[t] = cache.acquire(2)->get();
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(cache.size(), 1u);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(ThreadPoolCache, RefusedBuildCachesNothingAndFaultingBuildPoisons) {
  SKIP_WITHOUT_TWO_THREADS();
  int builds = 0;
  bool refuse = true;
  // The injected builder counts its calls. It throws EAGAIN while refuse is set and a logic_error
  // for count 1.
  ThreadPoolCache cache([&](std::size_t n) {
    ++builds;
    if (refuse) throw std::system_error(EAGAIN, std::generic_category());
    if (n == 1) throw std::logic_error("fault while building");
    return std::make_shared<common::ThreadPool>(n);
  });
  bool ran = false;
  auto refused = run_in_thread_pool(cache, 2, [&] {
    ran = true;
    return R<int>(1);
  });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(ran);
  // A refused build returns an error whose message is the system text followed by " (os error N)".
  // The job is not run and nothing is cached.
  EXPECT_EQ(refused.error().message, std::system_error(EAGAIN, std::generic_category()).code().message() +
                                         " (os error " + std::to_string(EAGAIN) + ")");
  EXPECT_EQ(cache.size(), 0u);
  // A later call with the same count builds again.
  refuse = false;
  // The retry calls the builder again, so there are two builds in all.
  EXPECT_EQ(run_in_thread_pool(cache, 2, [] { return R<int>(5); }).value(), 5);
  EXPECT_EQ(builds, 2);

  // A fault under the cache mutex poisons the cache for good.
  EXPECT_THROW((void)cache.acquire(1), std::logic_error);
  // The builder threw while the cache mutex was held, so the cache stays poisoned.
  EXPECT_TRUE(cache.poisoned());
  // Even count 2, already cached, is refused once the cache is poisoned, and the job does not run.
  auto poisoned = run_in_thread_pool(cache, 2, [&] {
    ran = true;
    return R<int>(1);
  });
  ASSERT_FALSE(poisoned);
  EXPECT_FALSE(ran);
  EXPECT_EQ(poisoned.error().message, "thread-pool cache poisoned");
}
