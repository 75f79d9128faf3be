/*
 * Keeps one process-wide installed platform with a kernel cache tied to it, and builds Metal
 * kernel contexts (device, command queue, compiled pipeline) from that cache for each kernel
 * family. The default platform finds no device, and testing::install_platform swaps in another
 * one, bumping a generation counter while keeping earlier platforms and caches alive. The cache
 * looks up the device lazily, compiles each source once into a library and keeps one pipeline per
 * source and entry, all under one mutex. Failures are wrapped in each family's message texts.
 * Per-thread slots, reusable buffers that grow only when too short, and a one-dimensional dispatch
 * helper support running the kernels.
 */
#include "accelerator/metal/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "accelerator/metal/sources.hpp"
#include "accelerator/metal/testing.hpp"

namespace ostrel::accelerator::metal {
namespace {

// Linux has no Metal: the default device lookup finds nothing.
class NoMetalPlatform final : public Platform {
 public:
  // Because this returns null, KernelCache::device reports kNoDevice and metal_device_available is
  // false.
  std::shared_ptr<Device> create_system_default_device() override { return nullptr; }
};

// An empty text yields the detail alone; otherwise text is a format string whose placeholder
// receives the detail, so "failed to load Metal affine kernel: {}" with "x" gives "failed to load
// Metal affine kernel: x".
std::string fill(std::string_view text, std::string_view detail) {
  if (text.empty()) return std::string(detail);
  return fmt::format(fmt::runtime(text), detail);
}

// The platform's failure inside the family's text; the kind is kept.
AcceleratorError in_text(std::string_view text, AcceleratorError platform_error) {
  platform_error.message = fill(text, platform_error.message);
  return platform_error;
}

// The installed platform with its kernel cache. Replaced platforms are kept
// alive, so a reference handed out earlier never dangles.
struct Installed {
  // Taken only by install; readers go through the atomic pointers below without locking.
  std::mutex mutex;
  std::vector<std::shared_ptr<Platform>> platforms;
  std::vector<std::unique_ptr<KernelCache>> caches;
  std::atomic<Platform*> platform{nullptr};
  std::atomic<KernelCache*> cache{nullptr};
  // Starts at 1, and the constructor's own install raises it to 2, so callers never see 1.
  std::atomic<std::uint64_t> generation{1};

  // Installing at construction means platform() and kernel_cache() never load a null pointer.
  Installed() { install(std::make_shared<NoMetalPlatform>()); }
  void install(std::shared_ptr<Platform> next) {
    std::lock_guard lock(mutex);
    platforms.push_back(std::move(next));
    caches.push_back(std::make_unique<KernelCache>(*platforms.back()));
    // The vectors own the objects through smart pointers, so growing them moves only the pointers
    // and these raw pointers stay valid.
    platform.store(platforms.back().get());
    cache.store(caches.back().get());
    generation.fetch_add(1);
  }
};

// A function-local static is built on first use, with initialisation safe across threads.
Installed& installed() {
  static Installed instance;
  return instance;
}

// The NUL separator keeps pairs apart: source "ab" with entry "c" gives "ab\0c", while "a" with
// "bc" gives "a\0bc".
std::string cache_key(std::string_view source, std::string_view entry) {
  std::string key;
  key.reserve(source.size() + entry.size() + 1);
  key.append(source).push_back('\0');
  key.append(entry);
  return key;
}

}  // namespace

Platform& platform() { return *installed().platform.load(); }

// Relaxed, so this load gives no ordering with the platform or cache loads.
std::uint64_t platform_generation() { return installed().generation.load(std::memory_order_relaxed); }

KernelCache& kernel_cache() { return *installed().cache.load(); }

void testing::install_platform(std::shared_ptr<Platform> platform) {
  // Passing null restores the platform without a device.
  installed().install(platform ? std::move(platform) : std::make_shared<NoMetalPlatform>());
}

// Asks the platform directly on each call rather than going through the cache.
bool metal_device_available() { return platform().create_system_default_device() != nullptr; }

// Only a found device is kept; after a failed lookup, the next call tries again.
AcceleratorResult<std::shared_ptr<Device>> KernelCache::device() {
  std::lock_guard lock(mutex_);
  if (!device_) device_ = platform_.create_system_default_device();
  if (!device_) return std::unexpected(AcceleratorError::device(std::string(kNoDevice)));
  return device_;
}

AcceleratorResult<std::shared_ptr<Pipeline>> KernelCache::pipeline(std::string_view source, std::string_view entry,
                                                                   const FamilyTexts& texts) {
  // The device is fetched before mutex_ is taken, because device() locks the same non-recursive
  // mutex.
  OSTREL_TRY(auto device, this->device());
  // Compiling under the lock makes concurrent first users of a source wait
  // for the one compilation instead of repeating it.
  std::lock_guard lock(mutex_);
  const std::string key = cache_key(source, entry);
  if (auto found = pipelines_.find(key); found != pipelines_.end()) return found->second;
  // Libraries are keyed by source text alone, so every entry of one source shares a single
  // compilation, and compilations_ counts only real compiles.
  auto library = libraries_.find(source);
  if (library == libraries_.end()) {
    ++compilations_;
    auto compiled = device->compile_library(source, CompileOptions{.fast_math_enabled = false});
    // A failed compile is not stored, so the next request compiles again.
    if (!compiled) return std::unexpected(in_text(texts.compile, std::move(compiled).error()));
    library = libraries_.emplace(std::string(source), std::move(*compiled)).first;
  }
  // A missing entry fails with the load text, but the compiled library stays cached.
  if (!library->second->has_function(entry))
    return std::unexpected(
        AcceleratorError::device(fill(texts.load, fmt::format("Function '{}' does not exist", entry))));
  auto pipeline = library->second->new_pipeline(entry);
  if (!pipeline) return std::unexpected(in_text(texts.pipeline, std::move(pipeline).error()));
  pipelines_.emplace(key, *pipeline);
  return std::move(*pipeline);
}

std::uint64_t KernelCache::compilations() const {
  std::lock_guard lock(mutex_);
  return compilations_;
}

AcceleratorResult<MetalKernelContext> build_context(KernelCache& cache, std::string_view source,
                                                    std::string_view entry, const FamilyTexts& texts) {
  OSTREL_TRY(auto device, cache.device());
  OSTREL_TRY(auto pipeline, cache.pipeline(source, entry, texts));
  // Device and pipeline are shared through the cache, but each context gets a new command queue.
  auto queue = device->new_command_queue();
  return MetalKernelContext{std::move(device), std::move(queue), std::move(pipeline)};
}

AcceleratorResult<MetalKernelContext> build_context(Platform& platform, std::string_view source,
                                                    std::string_view entry, const FamilyTexts& texts) {
  // This local cache lives only for the call; the returned context keeps its device and pipeline
  // through shared pointers.
  KernelCache fresh(platform);
  return build_context(fresh, source, entry, texts);
}

AcceleratorResult<MetalKernelContext> build_kernel_context(std::string_view source, std::string_view entry) {
  // The generic texts carry the entry name as their first placeholder.
  const std::string compile = fmt::format("failed to compile Metal kernel {}: {{}}", entry);
  const std::string load = fmt::format("failed to load Metal kernel {}: {{}}", entry);
  const std::string pipeline = fmt::format("failed to create Metal pipeline {}: {{}}", entry);
  return build_context(kernel_cache(), source, entry, FamilyTexts{compile, load, pipeline});
}

AcceleratorResult<MetalKernelContext> build_affine_context() {
  return build_context(kernel_cache(), kAffineSource, "affine_scores_f32",
                       {"failed to compile Metal affine kernel: {}", "failed to load Metal affine kernel: {}",
                        "failed to create Metal affine pipeline: {}"});
}

AcceleratorResult<MetalKernelContext> build_dense_context() {
  return build_context(kernel_cache(), kDenseSource, "dense_layer_f32",
                       {"failed to compile Metal dense layer kernel: {}", "failed to load Metal dense layer kernel: {}",
                        "failed to create Metal dense layer pipeline: {}"});
}

AcceleratorResult<MetalKernelContext> build_pair_scoring_context() {
  return build_context(kernel_cache(), kPairScoringSource, "pair_sigmoid_scores_f32",
                       {"failed to compile Metal pair scoring kernel: {}",
                        "failed to load Metal pair scoring kernel: {}",
                        "failed to create Metal pair scoring pipeline: {}"});
}

AcceleratorResult<MetalScalarGraphContext> build_scalar_graph_context() {
  // With empty load and pipeline texts, those errors carry only the platform's detail.
  const FamilyTexts texts{"failed to compile Metal scalar-graph kernel: {}", "", ""};
  OSTREL_TRY(auto built, build_context(kernel_cache(), kScalarGraphSource, "evaluate_scalar_graph_f32", texts));
  MetalScalarGraphContext context;
  context.device = std::move(built.device);
  context.queue = std::move(built.queue);
  context.pipeline = std::move(built.pipeline);
  return context;
}

AcceleratorResult<MetalScalarGraphTrainingContext> build_scalar_graph_training_context() {
  const FamilyTexts texts{"failed to compile Metal scalar-graph training kernels: {}", "", ""};
  KernelCache& cache = kernel_cache();
  MetalScalarGraphTrainingContext context;
  // Fetching the device first makes a missing device fail before any compilation.
  OSTREL_TRY(context.device, cache.device());
  // One source: the first entry point compiles it, the others reuse it.
  const std::string_view source = kScalarGraphTrainingSource;
  // Each failure returns at once, and pipelines built before it stay in the cache.
  OSTREL_TRY(context.evaluate_pipeline, cache.pipeline(source, "evaluate_scalar_graph_f32", texts));
  OSTREL_TRY(context.backward_pipeline, cache.pipeline(source, "backward_scalar_graph_f32", texts));
  OSTREL_TRY(context.gather_pipeline, cache.pipeline(source, "gather_parameter_gradients_f32", texts));
  OSTREL_TRY(context.adamw_pipeline, cache.pipeline(source, "adamw_scalar_graph_f32", texts));
  context.queue = context.device->new_command_queue();
  return context;
}

ThreadSlots& thread_slots() {
  // thread_local gives each thread its own slots, so they are used without locking.
  thread_local ThreadSlots slots;
  return slots;
}

std::shared_ptr<Buffer> fill_reusable_buffer(Device& device, std::shared_ptr<Buffer>& slot,
                                             std::span<const std::byte> data) {
  // Empty data still gets a 1-byte buffer; a slot is replaced only when shorter than needed, so
  // bytes past data.size() may remain from earlier fills.
  const std::uint64_t required = std::max<std::uint64_t>(data.size(), 1);
  if (!slot || slot->length() < required) slot = device.new_buffer(required);
  if (!data.empty()) std::memcpy(slot->contents(), data.data(), data.size());
  return slot;
}

// For n = 10 and width 32 this gives 10; a width of 0 is treated as 1.
std::uint64_t threadgroup_width(std::uint64_t n, std::uint32_t thread_execution_width) {
  return std::min<std::uint64_t>(n, std::max<std::uint32_t>(thread_execution_width, 1));
}

void run_kernel_1d(Queue& queue, const std::shared_ptr<Pipeline>& pipeline,
                   std::vector<std::shared_ptr<Buffer>> buffers, std::uint64_t count) {
  // An empty grid has nothing to compute, and the kernels do not test their
  // position against the (at most 1-byte) buffers.
  if (count == 0) return;
  Dispatch dispatch;
  dispatch.pipeline = pipeline;
  dispatch.buffers = std::move(buffers);
  dispatch.threads_per_grid = {count, 1, 1};
  dispatch.threads_per_threadgroup = {threadgroup_width(count, pipeline->thread_execution_width()), 1, 1};
  // Blocks until the single dispatch has finished.
  queue.run_and_wait(std::span<const Dispatch>(&dispatch, 1));
}

}  // namespace ostrel::accelerator::metal
