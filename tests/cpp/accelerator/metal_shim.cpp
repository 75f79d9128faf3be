/*
 * Implements the shim's device, library, pipeline, queue and buffer objects, all of which report
 * into the one ShimPlatform they were made from. A device compiles a source through compile_source
 * and returns a library whose pipelines each hold one compiled kernel and the platform's execution
 * width. A queue runs each dispatch on the calling thread. Every run is logged before its geometry
 * and bindings are checked, and faults are appended to `problems` instead of failing the call, so
 * tests inspect the platform afterwards. Buffers and pools count themselves up and down in the
 * platform's atomic counters.
 */
#include "metal_shim.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace metal_shim {
namespace {

namespace acc = ostrel::accelerator;

// Exactly as long as asked, so that AddressSanitizer sees any access past
// the end.
struct ShimBuffer final : mt::Buffer {
  // Construction and destruction keep `live` equal to the number of ShimBuffers alive; the counter
  // is held by reference, so the platform must outlive every buffer.
  explicit ShimBuffer(std::atomic<long>& live) : live(live) { ++live; }
  ~ShimBuffer() override { --live; }
  std::atomic<long>& live;
  std::vector<std::byte> bytes;
  std::uint64_t length() const override { return bytes.size(); }
  std::byte* contents() override { return bytes.data(); }
};

struct ShimPipeline final : mt::Pipeline {
  CompiledKernel kernel;
  std::uint32_t width = 1;
  // Stays 1 unless new_pipeline sets it from the library.
  std::uint32_t thread_execution_width() const override { return width; }
};

class ShimQueue final : public mt::Queue {
 public:
  explicit ShimQueue(ShimPlatform& platform) : platform_(platform) {}

  // Dispatches run strictly one after another on this thread, each finished before the next
  // starts, so the call returns only when all have run.
  void run_and_wait(std::span<const mt::Dispatch> dispatches) override {
    for (const mt::Dispatch& d : dispatches) run(d);
  }

 private:
  void problem(std::string text) {
    std::lock_guard lock(platform_.mutex);
    platform_.problems.push_back(std::move(text));
  }

  void run(const mt::Dispatch& d) {
    // The cast assumes every pipeline in a dispatch came from a ShimLibrary.
    const auto& pipeline = static_cast<const ShimPipeline&>(*d.pipeline);
    const CompiledKernel& k = pipeline.kernel;
    {
      std::lock_guard lock(platform_.mutex);
      // in_pool is true when any autorelease pool is open at the moment of the run.
      platform_.runs.push_back({std::string(k.entry), d, platform_.open_pools.load() > 0});
    }
    const auto [gx, gy, gz] = d.threads_per_grid;
    // The expected threadgroup is one row of min(grid width, pipeline width, at least 1): width 4
    // with gx = 3 expects (3, 1, 1), with gx = 10 expects (4, 1, 1). A mismatch is only recorded
    // and the kernel still runs.
    const std::uint64_t width = std::min<std::uint64_t>(gx, std::max<std::uint32_t>(pipeline.width, 1));
    if (d.threads_per_threadgroup != std::array<std::uint64_t, 3>{width, 1, 1})
      problem(fmt::format("{}: threadgroup ({}, {}, {}) for a grid of width {}", k.entry,
                          d.threads_per_threadgroup[0], d.threads_per_threadgroup[1], d.threads_per_threadgroup[2],
                          gx));
    // A bad grid is likewise recorded without stopping the run.
    if (gx == 0 || gy == 0 || gz != 1) problem(fmt::format("{}: grid ({}, {}, {})", k.entry, gx, gy, gz));
    // A wrong binding count stops the run, since kernel threads read the addresses by position.
    if (d.buffers.size() != k.bindings) {
      problem(fmt::format("{}: {} buffers bound, the kernel takes {}", k.entry, d.buffers.size(), k.bindings));
      return;
    }
    std::vector<std::byte*> addresses;
    for (std::size_t i = 0; i < d.buffers.size(); ++i) {
      // Only an offset at or past the buffer's end is refused; reads past the end from a valid
      // offset are left to the exactly sized buffer.
      if (d.offset(i) >= d.buffers[i]->length()) {
        problem(fmt::format("{}: binding {} at offset {} of a {}-byte buffer", k.entry, i, d.offset(i),
                            d.buffers[i]->length()));
        return;
      }
      addresses.push_back(d.buffers[i]->contents() + d.offset(i));
    }
    const std::uint64_t total = gx * gy * gz;
    for (std::uint64_t t = 0; t < total; ++t) {
      // With `reverse`, a 3 x 2 grid runs index 5 (x = 2, y = 1) first and index 0 last.
      const std::uint64_t index = platform_.reverse ? total - 1 - t : t;
      k.thread(addresses.data(), static_cast<std::uint32_t>(index % gx), static_cast<std::uint32_t>(index / gx));
    }
  }

  ShimPlatform& platform_;
};

class ShimLibrary final : public mt::Library {
 public:
  ShimLibrary(std::vector<CompiledKernel> kernels, std::uint32_t width) : kernels_(std::move(kernels)), width_(width) {}

  bool has_function(std::string_view entry) const override { return find(entry) != nullptr; }

  acc::AcceleratorResult<std::shared_ptr<mt::Pipeline>> new_pipeline(std::string_view entry) override {
    auto pipeline = std::make_shared<ShimPipeline>();
    // The pipeline holds its own copy of the kernel record and the library's width.
    pipeline->kernel = *find(entry);
    pipeline->width = width_;
    return pipeline;
  }

 private:
  // Linear search by exact entry name; with repeated names the first wins.
  const CompiledKernel* find(std::string_view entry) const {
    for (const CompiledKernel& k : kernels_)
      if (k.entry == entry) return &k;
    return nullptr;
  }

  std::vector<CompiledKernel> kernels_;
  std::uint32_t width_;
};

class ShimDevice final : public mt::Device {
 public:
  explicit ShimDevice(ShimPlatform& platform) : platform_(platform) {}

  acc::AcceleratorResult<std::shared_ptr<mt::Library>> compile_library(std::string_view source,
                                                                       const mt::CompileOptions& options) override {
    {
      std::lock_guard lock(platform_.mutex);
      // Recorded before compiling, so refused sources still appear in the log.
      platform_.compiled_with_fast_math.push_back(options.fast_math_enabled);
    }
    std::string error;
    std::vector<CompiledKernel> kernels = compile_source(source, error);
    // An empty kernel list means the source was refused; compile_source's error text becomes the
    // device error.
    if (kernels.empty()) return std::unexpected(acc::AcceleratorError::device(error));
    // The width is read now, so changing execution_width later leaves this library's pipelines
    // unchanged.
    return std::make_shared<ShimLibrary>(std::move(kernels), platform_.execution_width);
  }

  std::shared_ptr<mt::Buffer> new_buffer(std::uint64_t length) override {
    auto buffer = std::make_shared<ShimBuffer>(platform_.live_buffers);
    // Fresh device memory holds no meaningful values: fill it with a
    // pattern that shows up if a kernel reads it unwritten.
    buffer->bytes.assign(length, std::byte{0xA5});
    count();
    return buffer;
  }

  std::shared_ptr<mt::Buffer> new_buffer_with_bytes(std::span<const std::byte> bytes) override {
    auto buffer = std::make_shared<ShimBuffer>(platform_.live_buffers);
    // Copies exactly the given bytes, so the buffer is exactly as long as the span.
    buffer->bytes.assign(bytes.begin(), bytes.end());
    count();
    return buffer;
  }

  std::shared_ptr<mt::Queue> new_command_queue() override {
    std::lock_guard lock(platform_.mutex);
    ++platform_.queues_made;
    return std::make_shared<ShimQueue>(platform_);
  }

 private:
  void count() {
    std::lock_guard lock(platform_.mutex);
    ++platform_.buffers_made;
  }

  ShimPlatform& platform_;
};

}  // namespace

std::unique_ptr<mt::AutoreleasePool> ShimPlatform::push_autorelease_pool() {
  struct Pool final : mt::AutoreleasePool {
    // The count stays raised while the returned object lives; destroying it pops the pool.
    explicit Pool(std::atomic<int>& open) : open(open) { ++open; }
    ~Pool() override { --open; }
    std::atomic<int>& open;
  };
  return std::make_unique<Pool>(open_pools);
}

std::shared_ptr<mt::Device> ShimPlatform::create_system_default_device() {
  // With has_device false the platform reports no device by returning null.
  if (!has_device) return nullptr;
  return std::make_shared<ShimDevice>(*this);
}

std::vector<std::string> ShimPlatform::entries_run() {
  std::lock_guard lock(mutex);
  std::vector<std::string> entries;
  // Copied under the lock so callers can read the entries while queues may still be logging runs.
  for (const RunRecord& r : runs) entries.push_back(r.entry);
  return entries;
}

void ShimPlatform::clear_log() {
  std::lock_guard lock(mutex);
  // Only the run log is cleared; problems, counters and the fast-math log are kept.
  runs.clear();
}

}  // namespace metal_shim
