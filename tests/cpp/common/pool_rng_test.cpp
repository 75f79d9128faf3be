/*
 * Checks the thread pool's block helpers, its fault and interrupt handling, and the random
 * generators. All parallel work runs inside ThreadPool::run, where current_concurrency reports the
 * pool's thread count. Block splits are expected to depend only on the total size and block
 * length, not on the thread count. Exceptions thrown in a task must come out of run. LowestFailure
 * lets tasks skip indices after the lowest failure without skipping any before it. The interrupt
 * test sets a process-wide hook driven by global counters and removes it at the end.
 */
#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>
#include <stdexcept>

using namespace ostrel::common;

TEST(Pool, BlocksDependOnlyOnSize) {
  for (std::size_t threads : {1u, 2u, 8u}) {
    ThreadPool pool(threads);
    auto sums = pool.run([] {
      // Block k covers the half-open range [b, e) with b = k * 100; 1003 values give 11 blocks,
      // the last being [1000, 1003).
      return map_blocks<std::size_t>(1003, 100, [](std::size_t k, std::size_t b, std::size_t e) {
        EXPECT_EQ(b, k * 100);
        std::size_t s = 0;
        for (std::size_t i = b; i < e; ++i) s += i;
        return s;
      });
    });
    ASSERT_EQ(sums.size(), 11u);
    // The blocks together cover 0 to 1002 once each: 1003 * 1002 / 2 = 502503.
    EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), std::size_t{0}), 1003u * 1002u / 2u);
  }
  // The count rounds up: 0 values give no block, 10 give one, 11 give two.
  EXPECT_EQ(block_count(0, 10), 0u);
  EXPECT_EQ(block_count(10, 10), 1u);
  EXPECT_EQ(block_count(11, 10), 2u);
}

TEST(Pool, RunsInsideArenaAndCarriesFaults) {
  ThreadPool pool(2);
  EXPECT_EQ(pool.run([] { return current_concurrency(); }), 2u);
  std::atomic<int> count{0};
  pool.run([&] { fork_join([&] { ++count; }, [&] { ++count; }); });
  EXPECT_EQ(count.load(), 2);
  // One task throws at index 57, and run is expected to rethrow that exception to the caller.
  EXPECT_THROW(pool.run([] { parallel_for(100, [](std::size_t i) { if (i == 57) throw std::runtime_error("x"); }); }),
               std::runtime_error);
}

TEST(Rng, KnownSequences) {
  // Reference values of SplitMix64 seeded with 0.
  SplitMix64 s(0);
  EXPECT_EQ(s.next_u64(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(s.next_u64(), 0x6e789e6aa1b965f4ULL);
  Lcg64 l(1);
  EXPECT_EQ(l.next_u64(), 6364136223846793005ULL + 1442695040888963407ULL);
  SplitMix64 f(42);
  // A thousand draws all stay in the half-open range [0, 1).
  for (int i = 0; i < 1000; ++i) {
    double v = f.next_f64();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
  }
}

TEST(Pool, LowestFailureNeverSkipsEarlierIndices) {
  // Every index from 10 on fails, index 10 last of all: the indices before it
  // must still run, whichever failure is seen first.
  for (std::size_t threads : {1u, 8u}) {
    ThreadPool pool(threads);
    std::vector<std::atomic<int>> ran(64);
    LowestFailure failed(64);
    pool.run([&] {
      for_each_index(
          64,
          [&](std::size_t i) {
            // Indices above the lowest failure noted so far are skipped; lower ones must still
            // run.
            if (failed.after_failure(i)) return;
            ran[i].store(1);
            // Holding index 10 back lets indices 11 to 63 fail first, so a skip that ignored
            // later, lower failures would show up as a missed index below 10.
            if (i == 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (i >= 10) failed.note(i);
          },
          1);
    });
    for (std::size_t i = 0; i <= 10; ++i) EXPECT_EQ(ran[i].load(), 1) << i;
    // The lowest failure is 10, so 11 counts as after it and 10 itself does not.
    EXPECT_TRUE(failed.after_failure(11));
    EXPECT_FALSE(failed.after_failure(10));
  }
}

namespace {
std::atomic<int> g_hook_calls{0};
std::atomic<int> g_stop_after{1 << 30};
// fetch_add returns the count before this call, so with g_stop_after at 5 the hook answers false
// for five calls and true from the sixth on; 1 << 30 never stops within this test.
bool counting_hook() noexcept { return g_hook_calls.fetch_add(1) >= g_stop_after.load(); }
}  // namespace

// Blocks stop starting once the host asks; those that ran are whole, and a
// loop the host never stops runs every block.
TEST(Pool, BlocksStopStartingOnAnInterrupt) {
  set_interrupt_hook(&counting_hook);
  for (int stop_after : {1 << 30, 5}) {
    g_hook_calls = 0;
    g_stop_after = stop_after;
    std::vector<std::atomic<int>> seen(100);
    ThreadPool pool(4);
    const bool complete = pool.run([&] {
      return for_blocks_unless_interrupted(100, 10, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) seen[i] += 1;
      });
    });
    std::size_t ran = 0;
    for (std::size_t k = 0; k < 10; ++k) {
      int in_block = 0;
      for (std::size_t i = 10 * k; i < 10 * k + 10; ++i) in_block += seen[i].load();
      // Each block of ten either ran whole or not at all.
      EXPECT_TRUE(in_block == 0 || in_block == 10);
      ran += in_block == 10 ? 1 : 0;
    }
    EXPECT_EQ(complete, stop_after != 5);
    EXPECT_EQ(ran == 10, complete);
    // With the hook answering true from its sixth call, no more than five blocks are allowed to
    // finish.
    EXPECT_LE(ran, stop_after == 5 ? 5u : 10u);
  }
  // The hook is global, so it is cleared to keep it out of later tests.
  set_interrupt_hook(nullptr);
}
