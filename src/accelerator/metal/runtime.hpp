// The Metal kernel runtime: default device lookup, run-time compilation of
// kernel sources into pipelines, per-thread kernel contexts, grow-only
// reusable buffers and one-dimensional dispatch.
//
// Every Metal call goes through the small `Platform` interface below. On
// this build (Linux) the platform finds no device, so every Metal operation
// fails with "no Metal device is available" and nothing is cached. Tests
// install a platform of their own through metal/testing.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "accelerator/backend.hpp"

namespace ostrel::accelerator::metal {

inline constexpr std::string_view kNoDevice = "no Metal device is available";

class Buffer {
 public:
  virtual ~Buffer() = default;
  virtual std::uint64_t length() const = 0;
  virtual std::byte* contents() = 0;  // shared storage
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual std::uint32_t thread_execution_width() const = 0;
};

class Library;

// One compute encoder of a command buffer.
struct Dispatch {
  std::shared_ptr<Pipeline> pipeline;
  std::vector<std::shared_ptr<Buffer>> buffers;  // bound at 0, 1, 2, ...
  // Byte offset of each binding; bindings past the end of the list are at 0.
  std::vector<std::uint64_t> offsets;
  std::array<std::uint64_t, 3> threads_per_grid{1, 1, 1};
  std::array<std::uint64_t, 3> threads_per_threadgroup{1, 1, 1};

  std::uint64_t offset(std::size_t binding) const { return binding < offsets.size() ? offsets[binding] : 0; }
};

// Kernels are compiled with fast math off: the NaN rule of the maximum and
// the non-finite checks of the scalar-graph results depend on IEEE
// semantics.
struct CompileOptions {
  bool fast_math_enabled = false;
};

class Queue {
 public:
  virtual ~Queue() = default;
  // One command buffer with one encoder per dispatch, in order; commits and
  // waits until completed.
  virtual void run_and_wait(std::span<const Dispatch> dispatches) = 0;
};

// Failures are Device errors carrying the platform's localizedDescription.
class Device {
 public:
  virtual ~Device() = default;
  virtual AcceleratorResult<std::shared_ptr<Library>> compile_library(std::string_view source,
                                                                      const CompileOptions& options) = 0;
  virtual std::shared_ptr<Buffer> new_buffer(std::uint64_t length) = 0;
  virtual std::shared_ptr<Buffer> new_buffer_with_bytes(std::span<const std::byte> bytes) = 0;
  virtual std::shared_ptr<Queue> new_command_queue() = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  // False when the library has no function of that name.
  virtual bool has_function(std::string_view entry) const = 0;
  virtual AcceleratorResult<std::shared_ptr<Pipeline>> new_pipeline(std::string_view entry) = 0;
};

// An autorelease pool, popped when the object is destroyed. On macOS the
// command buffers and encoders of a run are autoreleased objects, freed
// when the pool around the run ends.
class AutoreleasePool {
 public:
  virtual ~AutoreleasePool() = default;
};

// The one entry to Metal: the system default device, or none.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::shared_ptr<Device> create_system_default_device() = 0;
  // A platform without autoreleased objects needs no pool.
  virtual std::unique_ptr<AutoreleasePool> push_autorelease_pool() { return nullptr; }
};

// The installed platform: this build's own (no Metal: never a device), or
// one a test installed.
Platform& platform();

// Bumped whenever a test installs a platform, so that contexts built on the
// previous one are dropped.
std::uint64_t platform_generation();

// Whether the platform has a default device; "metal" is listed only then.
bool metal_device_available();

}  // namespace ostrel::accelerator::metal

namespace ostrel::accelerator::metal {

// Failure texts of one kernel family; "{}" is the platform's description.
// An empty load or pipeline text means the platform text alone.
struct FamilyTexts {
  std::string_view compile;
  std::string_view load;
  std::string_view pipeline;
};

struct MetalKernelContext {
  std::shared_ptr<Device> device;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<Pipeline> pipeline;
};

struct MetalScalarGraphContext {
  std::array<std::shared_ptr<Buffer>, 6> buffers;
  std::shared_ptr<Device> device;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<Pipeline> pipeline;
};

struct MetalScalarGraphTrainingContext {
  std::array<std::shared_ptr<Buffer>, 16> buffers;
  std::shared_ptr<Device> device;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<Pipeline> evaluate_pipeline;
  std::shared_ptr<Pipeline> backward_pipeline;
  std::shared_ptr<Pipeline> gather_pipeline;
  std::shared_ptr<Pipeline> adamw_pipeline;
};

// Compiled kernels, kept for the process: a compiled library and a
// pipeline state are immutable and may be used from any thread, and
// compiling is the largest fixed cost of a call, so each source is compiled
// once and each entry point made into a pipeline once. The device is kept
// with them. Failures are not kept: the next request tries again.
class KernelCache {
 public:
  explicit KernelCache(Platform& platform) : platform_(platform) {}
  // The system default device, or "no Metal device is available".
  AcceleratorResult<std::shared_ptr<Device>> device();
  // Compile (the family's compile text), entry point (load text) and
  // pipeline (pipeline text), in that order. Needs a device first.
  AcceleratorResult<std::shared_ptr<Pipeline>> pipeline(std::string_view source, std::string_view entry,
                                                        const FamilyTexts& texts);
  // Compilations run so far (each source at most once while it succeeds).
  std::uint64_t compilations() const;

 private:
  Platform& platform_;
  mutable std::mutex mutex_;
  std::shared_ptr<Device> device_;
  std::map<std::string, std::shared_ptr<Library>, std::less<>> libraries_;
  std::map<std::string, std::shared_ptr<Pipeline>, std::less<>> pipelines_;
  std::uint64_t compilations_ = 0;
};

// The installed platform's cache.
KernelCache& kernel_cache();

// Device lookup, compile, entry point, pipeline, queue; the first failure
// gives the family's text (a Device error) and everything made so far is
// released. The first form builds afresh on `platform`; the second takes
// the device and pipeline from `cache` and makes a new queue.
AcceleratorResult<MetalKernelContext> build_context(Platform& platform, std::string_view source,
                                                    std::string_view entry, const FamilyTexts& texts);
AcceleratorResult<MetalKernelContext> build_context(KernelCache& cache, std::string_view source,
                                                    std::string_view entry, const FamilyTexts& texts);
// The generic builder: texts name the entry point.
AcceleratorResult<MetalKernelContext> build_kernel_context(std::string_view source, std::string_view entry);

AcceleratorResult<MetalKernelContext> build_affine_context();
AcceleratorResult<MetalKernelContext> build_dense_context();
AcceleratorResult<MetalKernelContext> build_pair_scoring_context();
AcceleratorResult<MetalScalarGraphContext> build_scalar_graph_context();
AcceleratorResult<MetalScalarGraphTrainingContext> build_scalar_graph_training_context();

// The five cached kernel families, one slot each per thread.
enum class Slot { Affine, Dense, PairScoring, ScalarGraph, ScalarGraphTraining };

// Runs `body` with this thread's context of a slot, building it first when
// the slot is empty. A failed build leaves the slot empty (the next call
// tries again) and returns its error.
template <class Context>
struct ThreadSlot {
  std::optional<Context> context;
  bool borrowed = false;
  std::uint64_t generation = 0;  // the platform generation it was built on
};

template <class Context, class Builder, class Body>
auto with_thread_context(ThreadSlot<Context>& slot, Builder&& build, Body&& body)
    -> std::invoke_result_t<Body, Context&> {
  // Operations never nest on one thread, so the slot is free here.
  slot.borrowed = true;
  if (slot.generation != platform_generation()) {
    slot.context.reset();
    slot.generation = platform_generation();
  }
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{slot.borrowed};
  if (!slot.context) {
    OSTREL_TRY(auto built, build());
    slot.context.emplace(std::move(built));
  }
  return body(*slot.context);
}

// This thread's slots; released with their buffers when the thread ends.
struct ThreadSlots {
  ThreadSlot<MetalKernelContext> affine;
  ThreadSlot<MetalKernelContext> dense;
  ThreadSlot<MetalKernelContext> pair_scoring;
  ThreadSlot<MetalScalarGraphContext> scalar_graph;
  ThreadSlot<MetalScalarGraphTrainingContext> scalar_graph_training;
};
ThreadSlots& thread_slots();

// Grow-only reuse: keeps a buffer of at least max(count * width, 1) bytes
// in `slot`, copies the data to its start and gives the caller a reference.
std::shared_ptr<Buffer> fill_reusable_buffer(Device& device, std::shared_ptr<Buffer>& slot,
                                             std::span<const std::byte> data);

// Threads per threadgroup for n work items: min(n, max(width, 1)).
std::uint64_t threadgroup_width(std::uint64_t n, std::uint32_t thread_execution_width);

// One dispatch of n threads with the buffers bound in order; commits and
// waits. A count of 0 dispatches nothing.
void run_kernel_1d(Queue& queue, const std::shared_ptr<Pipeline>& pipeline,
                   std::vector<std::shared_ptr<Buffer>> buffers, std::uint64_t count);

}  // namespace ostrel::accelerator::metal
