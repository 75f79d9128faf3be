// A Metal platform for the tests: runs the kernel sources, compiled as C++
// against shim/metal_stdlib, on the CPU, one grid thread at a time. The
// runners and the kernels are thereby checked end to end on Linux, though
// the shim cannot show that the Metal compiler accepts the sources.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/metal/runtime.hpp"

namespace metal_shim {

namespace mt = ostrel::accelerator::metal;

// Runs one thread of a kernel: the address of each binding (offset
// applied) and the thread's grid position.
using KernelThread = void (*)(std::byte* const* bindings, std::uint32_t x, std::uint32_t y);

struct CompiledKernel {
  std::string_view entry;
  KernelThread thread;
  std::size_t bindings;  // parameters before the thread position
};

// The kernels of one embedded source text; empty for any other text. Each
// kernel's [[buffer(n)]] attributes must count 0, 1, 2, ... in parameter
// order (the shim binds by position), else the source is refused.
std::vector<CompiledKernel> compile_source(std::string_view source, std::string& error);

// One encoder as the shim ran it.
struct RunRecord {
  std::string entry;
  mt::Dispatch dispatch;
  bool in_pool = false;  // run inside an autorelease pool
};

class ShimPlatform final : public mt::Platform {
 public:
  // Run every grid's threads last to first: a kernel whose threads read
  // each other's outputs within a dispatch gives other results.
  bool reverse = false;
  std::uint32_t execution_width = 4;
  bool has_device = true;

  std::shared_ptr<mt::Device> create_system_default_device() override;
  std::unique_ptr<mt::AutoreleasePool> push_autorelease_pool() override;

  // Everything below is guarded by `mutex`.
  std::mutex mutex;
  std::vector<RunRecord> runs;
  std::vector<bool> compiled_with_fast_math;
  std::vector<std::string> problems;  // geometry or binding faults seen
  std::size_t buffers_made = 0;
  std::size_t queues_made = 0;
  std::atomic<long> live_buffers{0};  // made and not yet released
  std::atomic<int> open_pools{0};      // pushed and not yet popped

  std::vector<std::string> entries_run();
  void clear_log();
};

}  // namespace metal_shim
