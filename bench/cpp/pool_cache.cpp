// Cost of a worker-pool cache hit: run_in_thread_pool with a trivial job
// against running the same job directly in an already-held pool, and the
// cost of a small parallel job through each.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <string>

#include "common/pool.hpp"
#include "py/runtime/thread_pool_cache.hpp"

namespace {

// Minimal error type that gives the jobs' std::expected<long, Err> results an error alternative;
// every job here returns a value.
struct Err {
  std::string m;
  static Err invalid_input(std::string s) { return Err{std::move(s)}; }
};

// Mean wall time per call in nanoseconds: one steady_clock span around reps back-to-back calls,
// divided by reps, so the clock is read only twice. For example, 200000 calls taking 40 ms give
// 200 ns.
template <class F>
double time_per_call(int reps, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
}

}  // namespace

int main() {
  ostrel::py::ThreadPoolCache cache;
  ostrel::common::ThreadPool direct(4);
  // The volatile store makes every result be written, so the compiler cannot drop the timed calls.
  volatile long sink = 0;
  const int reps = 200000;
  auto trivial = [&] { return std::expected<long, Err>(1); };
  // The cache is asked for 4 threads, the same count as direct, so the two timings run the same
  // job at the same width.
  const double via_cache = time_per_call(reps, [&] { sink = sink + *ostrel::py::run_in_thread_pool(cache, 4, trivial); });
  const double via_pool = time_per_call(reps, [&] { sink = sink + *direct.run(trivial); });
  std::printf("trivial job: cache %.0f ns/call, held pool %.0f ns/call, ratio %.2f\n", via_cache, via_pool,
              via_cache / via_pool);
  // Small real job: parallel_for adds 0..4095 into an atomic, giving 4095*4096/2 = 8386560, so the
  // ratio shows overhead against actual work.
  auto loop = [&] {
    std::atomic<long> s{0};
    ostrel::common::parallel_for(4096, [&](std::size_t i) { s += static_cast<long>(i); });
    return std::expected<long, Err>(s.load());
  };
  // Only 2000 repetitions, because each call now does 4096 steps.
  const double loop_cache = time_per_call(2000, [&] { sink = sink + *ostrel::py::run_in_thread_pool(cache, 4, loop); });
  const double loop_pool = time_per_call(2000, [&] { sink = sink + *direct.run(loop); });
  std::printf("4096-step parallel loop: cache %.0f ns/call, held pool %.0f ns/call, ratio %.2f\n", loop_cache,
              loop_pool, loop_cache / loop_pool);
  return 0;
}
