// The WebGPU layer over wgpu-native, loaded at run time.
//
// Nothing is linked: the library is dlopen'ed on the first adapter request
// and every entry point is resolved with dlsym into one table, typed by the
// vendored headers of the release this build was written against (a library
// of another major version is refused). The layer installs an uncaptured-
// error callback and a device-lost callback, because wgpu-native aborts the
// process on either without them, and wraps calls in error scopes so that a
// rejected request becomes the call's error.
//
// Shader modules, bind group layouts and pipelines are compiled once per
// process and kept, keyed by the WGSL text and the binding accesses; buffers,
// bind groups and command encoders are made per call.
#include <dlfcn.h>
#include <sched.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "accelerator/webgpu/device.hpp"
#include <wgpu.h>

namespace ostrel::accelerator::webgpu {
namespace {

// The major release the vendored headers describe; load_api compares the top byte of the library's
// version word with it and refuses any other value.
constexpr std::uint32_t kSupportedMajor = 29;

// Every entry point the layer uses, typed by the vendored declarations.
#define OSTREL_WGPU_ENTRIES(X)                 \
  X(wgpuGetVersion)                            \
  X(wgpuCreateInstance)                        \
  X(wgpuInstanceRequestAdapter)                \
  X(wgpuInstanceProcessEvents)                 \
  X(wgpuAdapterGetInfo)                        \
  X(wgpuAdapterInfoFreeMembers)                \
  X(wgpuAdapterRequestDevice)                  \
  X(wgpuAdapterRelease)                        \
  X(wgpuDeviceGetQueue)                        \
  X(wgpuDeviceGetLimits)                       \
  X(wgpuDeviceCreateBuffer)                    \
  X(wgpuDeviceCreateShaderModule)              \
  X(wgpuDeviceCreateBindGroupLayout)           \
  X(wgpuDeviceCreatePipelineLayout)            \
  X(wgpuDeviceCreateComputePipeline)           \
  X(wgpuDeviceCreateBindGroup)                 \
  X(wgpuDeviceCreateCommandEncoder)            \
  X(wgpuDevicePushErrorScope)                  \
  X(wgpuDevicePopErrorScope)                   \
  X(wgpuDevicePoll)                            \
  X(wgpuBufferRelease)                         \
  X(wgpuBufferMapAsync)                        \
  X(wgpuBufferGetConstMappedRange)             \
  X(wgpuBufferUnmap)                           \
  X(wgpuQueueWriteBuffer)                      \
  X(wgpuQueueSubmit)                           \
  X(wgpuShaderModuleRelease)                   \
  X(wgpuBindGroupLayoutRelease)                \
  X(wgpuPipelineLayoutRelease)                 \
  X(wgpuComputePipelineRelease)                \
  X(wgpuBindGroupRelease)                      \
  X(wgpuCommandEncoderBeginComputePass)        \
  X(wgpuCommandEncoderCopyBufferToBuffer)      \
  X(wgpuCommandEncoderFinish)                  \
  X(wgpuCommandEncoderRelease)                 \
  X(wgpuComputePassEncoderSetPipeline)         \
  X(wgpuComputePassEncoderSetBindGroup)        \
  X(wgpuComputePassEncoderDispatchWorkgroups)  \
  X(wgpuComputePassEncoderEnd)                 \
  X(wgpuComputePassEncoderRelease)             \
  X(wgpuCommandBufferRelease)

// One function pointer per entry of OSTREL_WGPU_ENTRIES, each typed by decltype of the vendored
// declaration, so every call through the table is checked against the headers; all start null and
// load_api either fills every one or refuses the library.
struct Api {
#define OSTREL_WGPU_MEMBER(name) decltype(&::name) name = nullptr;
  OSTREL_WGPU_ENTRIES(OSTREL_WGPU_MEMBER)
#undef OSTREL_WGPU_MEMBER
};

// The result borrows the text's storage rather than holding its own, so the string must stay alive
// for as long as the descriptor that carries it is in use.
WGPUStringView view(std::string_view text) { return WGPUStringView{text.data(), text.size()}; }

// Null data gives an empty string; a length of WGPU_STRLEN marks text ended by a terminator, read
// up to it, otherwise exactly `length` bytes are copied, so text without a terminator is read
// correctly.
std::string text_of(WGPUStringView v) {
  if (v.data == nullptr) return {};
  return v.length == WGPU_STRLEN ? std::string(v.data) : std::string(v.data, v.length);
}

// The library and its table, loaded once per process and never unloaded (a
// forked child shares the mapping).
AcceleratorResult<const Api*> load_api(const std::string& path) {
  // Function statics: one cache and one lock per process, shared by every NativeLayer, so several
  // layers over the same path load the library once.
  static std::mutex mutex;
  static std::unordered_map<std::string, const Api*> loaded;
  std::lock_guard lock(mutex);
  // A path already loaded returns its table without another dlopen; refusals are not cached, so a
  // later request for the same path tries again.
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than at a
  // later call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror can return null when no error text is pending, hence the fallback text below.
    const char* why = dlerror();
    return std::unexpected(AcceleratorError::device(
        fmt::format("cannot load the WebGPU library {}: {}", path, why != nullptr ? why : "unknown error")));
  }
  auto api = std::make_unique<Api>();
  // Every refusal after a successful dlopen closes the handle before returning, so a refused
  // library does not stay mapped; the unique_ptr frees the partial table.
  auto fail = [&](std::string message) -> AcceleratorResult<const Api*> {
    dlclose(handle);
    return std::unexpected(AcceleratorError::device(std::move(message)));
  };
  // The version first: another release may lack or change entry points.
  api->wgpuGetVersion = reinterpret_cast<decltype(&::wgpuGetVersion)>(dlsym(handle, "wgpuGetVersion"));
  if (api->wgpuGetVersion == nullptr)
    return fail(fmt::format("the WebGPU library {} has no entry point wgpuGetVersion", path));
  const std::uint32_t version = api->wgpuGetVersion();
  // The version word holds the major number in its top byte, then minor and patch in the next two
  // bytes; a library whose top byte is 28 gives major 28, which differs from 29 and is refused as
  // "28.x.y; this build needs 29.x".
  const std::uint32_t major = version >> 24;
  if (major != kSupportedMajor)
    return fail(fmt::format("the WebGPU library {} is wgpu-native {}.{}.{}; this build needs {}.x", path, major,
                            (version >> 16) & 0xff, (version >> 8) & 0xff, kSupportedMajor));
// For each entry, looks the symbol up under its own name, casts it to the declared type and stops
// at the first missing one, naming it; wgpuGetVersion, already checked, is resolved again with the
// rest.
#define OSTREL_WGPU_RESOLVE(name)                                                               \
  api->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                        \
  if (api->name == nullptr) return fail(fmt::format("the WebGPU library {} has no entry point {}", path, #name));
  OSTREL_WGPU_ENTRIES(OSTREL_WGPU_RESOLVE)
#undef OSTREL_WGPU_RESOLVE
  const Api* kept = api.release();  // lives with the mapping, for the process
  loaded.emplace(path, kept);
  return kept;
}

// Gives the names AdapterInfo::type documents; any other enum value becomes "unknown", which is
// also AdapterInfo's default.
std::string_view adapter_type_name(WGPUAdapterType type) {
  switch (type) {
    case WGPUAdapterType_DiscreteGPU: return "discrete";
    case WGPUAdapterType_IntegratedGPU: return "integrated";
    case WGPUAdapterType_CPU: return "cpu";
    default: return "unknown";
  }
}

// Any value outside the listed ones, including the undefined backend type, gives "undefined".
std::string_view backend_name(WGPUBackendType type) {
  switch (type) {
    case WGPUBackendType_Null: return "null";
    case WGPUBackendType_WebGPU: return "webgpu";
    case WGPUBackendType_D3D11: return "d3d11";
    case WGPUBackendType_D3D12: return "d3d12";
    case WGPUBackendType_Metal: return "metal";
    case WGPUBackendType_Vulkan: return "vulkan";
    case WGPUBackendType_OpenGL: return "opengl";
    case WGPUBackendType_OpenGLES: return "opengles";
    default: return "undefined";
  }
}

// State the device callbacks write; it outlives the device (never freed).
struct DeviceEvents {
  // Set by the device-lost callback, which may run on any thread; pop_error_scope reads the flag
  // without the mutex as a quick check, then reads the message under it.
  std::atomic<bool> lost{false};
  // Guards both strings, because either callback may write while another thread reads.
  std::mutex mutex;
  std::string lost_message;
  // The text of the latest error that escaped every scope; each new one overwrites the previous.
  std::string last_uncaptured;
};

// Owns one library buffer handle and releases it on destruction, so dropping the last shared_ptr
// frees the GPU buffer; copying is deleted so that the handle is released once.
class NativeBuffer final : public Buffer {
 public:
  // The size is recorded at creation and never asked of the handle; map_read_async and
  // mapped_range use it as the whole-buffer length.
  NativeBuffer(const Api& api, WGPUBuffer handle, std::uint64_t size) : api_(api), handle_(handle), size_(size) {}
  ~NativeBuffer() override {
    // A null handle is not released.
    if (handle_ != nullptr) api_.wgpuBufferRelease(handle_);
  }
  NativeBuffer(const NativeBuffer&) = delete;
  NativeBuffer& operator=(const NativeBuffer&) = delete;
  std::uint64_t size() const override { return size_; }
  WGPUBuffer handle() const { return handle_; }

 private:
  const Api& api_;
  WGPUBuffer handle_;
  std::uint64_t size_;
};

// Precondition: every Buffer handed to this device must be a NativeBuffer made by its
// create_buffer, since the cast is unchecked.
WGPUBuffer handle_of(Buffer& buffer) { return static_cast<NativeBuffer&>(buffer).handle(); }

// The two objects kept per kernel: the bind group layout is needed again for each dispatch's bind
// group, the pipeline for each pass; neither is released while cached.
struct CachedPipeline {
  WGPUBindGroupLayout layout = nullptr;
  WGPUComputePipeline pipeline = nullptr;
};

class NativeDevice final : public Device {
 public:
  NativeDevice(const Api& api, WGPUInstance instance, WGPUDevice device, DeviceEvents* events, AdapterInfo info)
      : api_(api), instance_(instance), device_(device), queue_(api.wgpuDeviceGetQueue(device)), events_(events),
        info_(std::move(info)) {
    // limits_ keeps DeviceLimits' standard defaults unless the query succeeds, so a failing query
    // leaves the values the device was requested with.
    WGPULimits limits = WGPU_LIMITS_INIT;
    if (api_.wgpuDeviceGetLimits(device_, &limits) == WGPUStatus_Success) {
      limits_.max_storage_buffer_binding_size = limits.maxStorageBufferBindingSize;
      limits_.max_buffer_size = limits.maxBufferSize;
      limits_.max_workgroups_per_dimension = limits.maxComputeWorkgroupsPerDimension;
    }
  }
  // The device lives for the process: nothing is released here (see the
  // shared device cell).

  std::shared_ptr<Buffer> create_buffer(std::string_view label, std::uint64_t size, std::uint32_t usage) override {
    WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
    desc.label = view(label);
    desc.usage = usage;
    desc.size = size;
    // Matches the header's promise that buffers are created unmapped; read-back maps them later
    // through map_read_async.
    desc.mappedAtCreation = false;
    // The handle is wrapped as returned; a rejected creation is reported through the surrounding
    // error scope, not by this call.
    return std::make_shared<NativeBuffer>(api_, api_.wgpuDeviceCreateBuffer(device_, &desc), size);
  }

  void write_buffer(Buffer& buffer, std::span<const std::byte> bytes) override {
    // Writes from offset 0 for the span's full length, so the span must fit within the buffer.
    api_.wgpuQueueWriteBuffer(queue_, handle_of(buffer), 0, bytes.data(), bytes.size());
  }

  AcceleratorResult<void> dispatch(const ComputeDispatch& d) override {
    // Kernels with the same source and accesses share one compiled pipeline; a build failure
    // returns before any bind group or encoder is made.
    OSTREL_TRY(const CachedPipeline pipeline, pipeline_for(d));
    std::vector<WGPUBindGroupEntry> entries(d.bindings.size());
    // Binding k becomes entry k over the whole buffer, matching the layout pipeline_for built for
    // the same binding order.
    for (std::size_t k = 0; k < entries.size(); ++k) {
      entries[k] = WGPU_BIND_GROUP_ENTRY_INIT;
      entries[k].binding = static_cast<std::uint32_t>(k);
      entries[k].buffer = handle_of(*d.bindings[k].buffer);
      entries[k].offset = 0;
      entries[k].size = WGPU_WHOLE_SIZE;
    }
    WGPUBindGroupDescriptor group_desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    group_desc.label = view(d.labels.bind_group);
    group_desc.layout = pipeline.layout;
    group_desc.entryCount = entries.size();
    group_desc.entries = entries.data();
    // Made per call because it names this call's buffers; it is released only after the commands
    // that use it have been submitted.
    WGPUBindGroup group = api_.wgpuDeviceCreateBindGroup(device_, &group_desc);

    WGPUCommandEncoderDescriptor encoder_desc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    encoder_desc.label = view(d.labels.encoder);
    WGPUCommandEncoder encoder = api_.wgpuDeviceCreateCommandEncoder(device_, &encoder_desc);
    WGPUComputePassDescriptor pass_desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
    pass_desc.label = view(d.labels.pass);
    WGPUComputePassEncoder pass = api_.wgpuCommandEncoderBeginComputePass(encoder, &pass_desc);
    api_.wgpuComputePassEncoderSetPipeline(pass, pipeline.pipeline);
    api_.wgpuComputePassEncoderSetBindGroup(pass, 0, group, 0, nullptr);
    // x comes from workgroups, y from workgroups_y, z is 1; the counts are not checked here, which
    // is what check_limits is for.
    api_.wgpuComputePassEncoderDispatchWorkgroups(pass, d.workgroups, d.workgroups_y, 1);
    api_.wgpuComputePassEncoderEnd(pass);
    // The pass is ended and released before submit finishes the encoder, because WebGPU does not
    // allow finishing an encoder while a pass is open.
    api_.wgpuComputePassEncoderRelease(pass);
    submit(encoder);
    api_.wgpuBindGroupRelease(group);
    // Success means submitted, not run; layer rejections of this call surface through the caller's
    // error scope.
    return {};
  }

  void copy_and_submit(std::string_view encoder_label, Buffer& source, Buffer& target, std::uint64_t bytes) override {
    WGPUCommandEncoderDescriptor encoder_desc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    encoder_desc.label = view(encoder_label);
    WGPUCommandEncoder encoder = api_.wgpuDeviceCreateCommandEncoder(device_, &encoder_desc);
    // From offset 0 to offset 0; `bytes` must fit in both buffers, and WebGPU requires copy sizes
    // to be a multiple of 4.
    api_.wgpuCommandEncoderCopyBufferToBuffer(encoder, handle_of(source), 0, handle_of(target), 0, bytes);
    submit(encoder);
  }

  void map_read_async(Buffer& buffer, std::function<void(MapResult)> callback) override {
    WGPUBufferMapCallbackInfo info = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
    // The callback may run on any thread, inside a poll or submission, not only during event
    // processing.
    info.mode = WGPUCallbackMode_AllowSpontaneous;
    info.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* userdata, void*) {
      // Takes ownership back of the heap function, so it is freed on every path, including a
      // cancellation where it is never called.
      std::unique_ptr<std::function<void(MapResult)>> f(static_cast<std::function<void(MapResult)>*>(userdata));
      // A cancelled callback is a dropped one: the caller's channel closes
      // empty when `f` is destroyed unrun.
      if (status == WGPUMapAsyncStatus_CallbackCancelled) return;
      if (status == WGPUMapAsyncStatus_Success)
        (*f)(MapResult{});
      else
        (*f)(std::unexpected(AcceleratorError::device(text_of(message))));
    };
    // Moved to the heap because the library carries only a raw pointer; the callback above frees
    // it.
    info.userdata1 = new std::function<void(MapResult)>(std::move(callback));
    // Maps the whole buffer, offset 0 to size(); the buffer needs kMapRead usage for this to
    // succeed.
    api_.wgpuBufferMapAsync(handle_of(buffer), WGPUMapMode_Read, 0, buffer.size(), info);
  }

  // `true` makes the poll wait until submitted work is done; pending map callbacks can run inside
  // it.
  void poll_wait() override { api_.wgpuDevicePoll(device_, true, nullptr); }

  std::span<const std::byte> mapped_range(Buffer& buffer) override {
    // Asks for the same whole range map_read_async mapped; a null pointer, as for a buffer not
    // mapped, gives an empty span.
    const void* data = api_.wgpuBufferGetConstMappedRange(handle_of(buffer), 0, buffer.size());
    if (data == nullptr) return {};
    // The span points into the library's mapping and is valid only until unmap, so callers must
    // copy the floats out first.
    return {static_cast<const std::byte*>(data), static_cast<std::size_t>(buffer.size())};
  }

  void unmap(Buffer& buffer) override { api_.wgpuBufferUnmap(handle_of(buffer)); }

  DeviceLimits limits() const override { return limits_; }
  AdapterInfo adapter_info() const override { return info_; }

  // wgpu-native keeps one error-scope stack per device, not per thread: a
  // scope pushed by one thread would catch another thread's errors. So a
  // thread holds the device's scope lock from its outermost push to the
  // matching pop (recursive: the pipeline cache nests a scope of its own),
  // and scoped work of two threads never interleaves.
  void push_error_scope() override {
    // Locked before the pushes and held until pop_error_scope; being recursive, it lets
    // pipeline_for's nested ErrorScope lock again on the same thread.
    scope_mutex_.lock();
    // Out-of-memory is pushed first and validation on top, so pop_error_scope pops validation
    // first, then out-of-memory.
    api_.wgpuDevicePushErrorScope(device_, WGPUErrorFilter_OutOfMemory);
    api_.wgpuDevicePushErrorScope(device_, WGPUErrorFilter_Validation);
  }

  AcceleratorResult<void> pop_error_scope() override {
    // Unlocked on every exit; both scopes are popped before anything that
    // can throw, so the device's scope stack stays balanced.
    std::unique_lock<std::recursive_mutex> held(scope_mutex_, std::adopt_lock);
    ScopeAnswer validation, memory;
    pop_one(validation);
    pop_one(memory);
    // Released as soon as both scopes are off the stack; building the error text below needs no
    // lock.
    held.unlock();
    // A lost device outranks both scope answers, so every pop after the loss fails with the loss
    // text.
    if (events_->lost.load()) {
      std::lock_guard lock(events_->mutex);
      return std::unexpected(AcceleratorError::device("the WebGPU device was lost: " + events_->lost_message));
    }
    // When both scopes caught an error, validation is the one reported.
    if (validation.failed()) return validation.error();
    if (memory.failed()) return memory.error();
    return {};
  }

 private:
  // Finishes the encoder into one command buffer, submits it alone, then releases both, since
  // neither is used again.
  void submit(WGPUCommandEncoder encoder) {
    WGPUCommandBufferDescriptor desc = WGPU_COMMAND_BUFFER_DESCRIPTOR_INIT;
    WGPUCommandBuffer commands = api_.wgpuCommandEncoderFinish(encoder, &desc);
    api_.wgpuQueueSubmit(queue_, 1, &commands);
    api_.wgpuCommandBufferRelease(commands);
    api_.wgpuCommandEncoderRelease(encoder);
  }

  // The answer of one popped scope.
  struct ScopeAnswer {
    // Atomic because the callback may store it while the waiting loop reads; the release store
    // publishes the other fields to the acquire load.
    std::atomic<bool> done{false};
    WGPUPopErrorScopeStatus status = WGPUPopErrorScopeStatus_Success;
    WGPUErrorType type = WGPUErrorType_NoError;
    std::string message;
    // Only a successful pop that carries an error type counts as failed; a non-success pop status
    // is not reported here, and device loss is checked separately in pop_error_scope.
    bool failed() const { return status == WGPUPopErrorScopeStatus_Success && type != WGPUErrorType_NoError; }
    std::unexpected<AcceleratorError> error() const {
      // Any type other than validation or out-of-memory is labelled "internal".
      const std::string_view kind = type == WGPUErrorType_Validation    ? "validation"
                                    : type == WGPUErrorType_OutOfMemory ? "out-of-memory"
                                                                        : "internal";
      return std::unexpected(AcceleratorError::device(fmt::format("WebGPU {} error: {}", kind, message)));
    }
  };

  // Pops one scope and waits for its answer on this thread. Never throws:
  // the callback runs inside the library, where no exception may pass.
  void pop_one(ScopeAnswer& answer) noexcept {
    WGPUPopErrorScopeCallbackInfo info = WGPU_POP_ERROR_SCOPE_CALLBACK_INFO_INIT;
    // The callback runs only inside wgpuInstanceProcessEvents, which the loop below drives on this
    // thread, so `answer` on the caller's frame is still alive when it is written.
    info.mode = WGPUCallbackMode_AllowProcessEvents;
    info.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* userdata,
                       void*) {
      auto* a = static_cast<ScopeAnswer*>(userdata);
      a->status = status;
      a->type = type;
      try {
        a->message = text_of(message);
      } catch (...) {
        // The string assignment can throw std::bad_alloc; catching it here keeps exceptions from
        // crossing into the library.
        a->message = {};  // out of memory for the text: the kind is still reported
      }
      a->done.store(true, std::memory_order_release);
    };
    info.userdata1 = &answer;
    api_.wgpuDevicePopErrorScope(device_, info);
    // Process events, then yield if still not answered, and repeat until the callback has run; the
    // loop has no timeout.
    while (!answer.done.load(std::memory_order_acquire)) {
      api_.wgpuInstanceProcessEvents(instance_);
      if (!answer.done.load(std::memory_order_acquire)) sched_yield();
    }
  }

  // The module, layout and pipeline of one kernel, built on first use (under
  // the lock, so concurrent first users compile once) inside a scope of its
  // own: a kernel that fails to build is not kept.
  AcceleratorResult<CachedPipeline> pipeline_for(const ComputeDispatch& d) {
    // The key is the WGSL text, a NUL separator, then 'r' or 'w' per binding: the same shader with
    // (ReadOnly, ReadWrite) keys as source + "\0rw", distinct from "\0rr", because its layout
    // differs.
    std::string key(d.wgsl_source);
    key.push_back('\0');
    for (const auto& b : d.bindings) key.push_back(b.access == BindingAccess::ReadOnly ? 'r' : 'w');
    // Held across the whole build, so a concurrent first user of the same kernel waits and then
    // finds it cached.
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;

    // A nested scope on this thread: it locks the recursive scope lock again and pushes two more
    // scopes, so build errors land here rather than in the dispatch caller's scope.
    ErrorScope scope(*this);
    WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
    wgsl.code = view(d.wgsl_source);
    WGPUShaderModuleDescriptor module_desc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    // The WGSL source goes in through the descriptor's chain; the view borrows d.wgsl_source,
    // which outlives the call.
    module_desc.nextInChain = &wgsl.chain;
    module_desc.label = view(d.labels.module);
    WGPUShaderModule module = api_.wgpuDeviceCreateShaderModule(device_, &module_desc);

    std::vector<WGPUBindGroupLayoutEntry> entries(d.bindings.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
      entries[k] = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
      entries[k].binding = static_cast<std::uint32_t>(k);
      entries[k].visibility = WGPUShaderStage_Compute;
      // ReadOnly becomes read-only storage and ReadWrite read-write storage; a mismatch with the
      // shader's declared access makes the build fail inside the scope.
      entries[k].buffer.type = d.bindings[k].access == BindingAccess::ReadOnly ? WGPUBufferBindingType_ReadOnlyStorage
                                                                               : WGPUBufferBindingType_Storage;
      entries[k].buffer.hasDynamicOffset = false;
      // A minimum binding size of 0 leaves the size check to dispatch time.
      entries[k].buffer.minBindingSize = 0;
    }
    WGPUBindGroupLayoutDescriptor layout_desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    layout_desc.label = view(d.labels.bind_group_layout);
    layout_desc.entryCount = entries.size();
    layout_desc.entries = entries.data();
    WGPUBindGroupLayout layout = api_.wgpuDeviceCreateBindGroupLayout(device_, &layout_desc);

    WGPUPipelineLayoutDescriptor pipeline_layout_desc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    pipeline_layout_desc.label = view(d.labels.pipeline_layout);
    pipeline_layout_desc.bindGroupLayoutCount = 1;
    // A single layout, group 0, matching the group index that dispatch sets.
    pipeline_layout_desc.bindGroupLayouts = &layout;
    WGPUPipelineLayout pipeline_layout = api_.wgpuDeviceCreatePipelineLayout(device_, &pipeline_layout_desc);

    WGPUComputePipelineDescriptor pipeline_desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
    pipeline_desc.label = view(d.labels.pipeline);
    pipeline_desc.layout = pipeline_layout;
    pipeline_desc.compute.module = module;
    // Entry point fixed to "main", as ComputeDispatch documents.
    pipeline_desc.compute.entryPoint = view("main");
    WGPUComputePipeline pipeline = api_.wgpuDeviceCreateComputePipeline(device_, &pipeline_desc);
    // The pipeline layout and module are not used after pipeline creation, so they are released at
    // once; only the bind group layout and pipeline are kept.
    api_.wgpuPipelineLayoutRelease(pipeline_layout);
    api_.wgpuShaderModuleRelease(module);

    // Errors of any of the four creations come back from this pop; on failure the built objects
    // are released and nothing is cached, so the next call builds again.
    if (auto built = scope.pop(); !built) {
      api_.wgpuComputePipelineRelease(pipeline);
      api_.wgpuBindGroupLayoutRelease(layout);
      return std::unexpected(std::move(built).error());
    }
    // Cached for the process and never released.
    const CachedPipeline kept{layout, pipeline};
    cache_.emplace(std::move(key), kept);
    return kept;
  }

  const Api& api_;
  WGPUInstance instance_;
  WGPUDevice device_;
  WGPUQueue queue_;
  // Shared with the device callbacks; not owned here and never freed.
  DeviceEvents* events_;
  AdapterInfo info_;
  DeviceLimits limits_;
  // Held from a thread's outermost push to the matching pop, so scoped work of different threads
  // runs one thread at a time.
  std::recursive_mutex scope_mutex_;
  // Guards cache_ only.
  std::mutex cache_mutex_;
  std::unordered_map<std::string, CachedPipeline> cache_;
};

class NativeLayer final : public Layer {
 public:
  // Only stores the path; the library is loaded by the first request_adapter.
  explicit NativeLayer(std::string path) : path_(std::move(path)) {}

  AcceleratorResult<void> request_adapter(PowerPreference preference) override {
    // Loads or reuses the library table; a refusal returns before any instance exists.
    OSTREL_TRY(api_, load_api(path_));
    // A null descriptor asks for the default instance options.
    instance_ = api_->wgpuCreateInstance(nullptr);
    if (instance_ == nullptr) return std::unexpected(AcceleratorError::device("cannot create a WebGPU instance"));

    struct Answer {
      bool done = false;
      WGPURequestAdapterStatus status = WGPURequestAdapterStatus_Error;
      WGPUAdapter adapter = nullptr;
      std::string message;
    } answer;
    WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
    options.powerPreference = preference == PowerPreference::HighPerformance ? WGPUPowerPreference_HighPerformance
                                                                             : WGPUPowerPreference_LowPower;
    // A software adapter is not forced; whatever adapter comes back is recorded in info_, which is
    // what webgpu_adapter_is_cpu later reports on.
    options.forceFallbackAdapter = false;
    WGPURequestAdapterCallbackInfo info = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
    info.mode = WGPUCallbackMode_AllowProcessEvents;
    info.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message, void* userdata,
                       void*) {
      auto* a = static_cast<Answer*>(userdata);
      a->status = status;
      a->adapter = adapter;
      a->message = text_of(message);
      a->done = true;
    };
    // The callback writes into `answer` on this frame; in AllowProcessEvents mode it runs only
    // inside the event processing below, while the frame is alive.
    info.userdata1 = &answer;
    api_->wgpuInstanceRequestAdapter(instance_, &options, info);
    // Driven to completion on this thread: process events, yield, repeat.
    while (!answer.done) {
      api_->wgpuInstanceProcessEvents(instance_);
      if (!answer.done) sched_yield();
    }
    // A successful status with a null adapter also fails; an empty message falls back to "no
    // adapter".
    if (answer.status != WGPURequestAdapterStatus_Success || answer.adapter == nullptr)
      return std::unexpected(
          AcceleratorError::device(answer.message.empty() ? std::string("no adapter") : answer.message));
    adapter_ = answer.adapter;

    WGPUAdapterInfo adapter_info = WGPU_ADAPTER_INFO_INIT;
    // Best effort: if the query fails, info_ keeps AdapterInfo's defaults ("unknown" type, empty
    // backend and name).
    if (api_->wgpuAdapterGetInfo(adapter_, &adapter_info) == WGPUStatus_Success) {
      info_.type = adapter_type_name(adapter_info.adapterType);
      info_.backend = backend_name(adapter_info.backendType);
      info_.name = text_of(adapter_info.device);
      // Frees the library-owned strings after text_of copied them into info_.
      api_->wgpuAdapterInfoFreeMembers(adapter_info);
    }
    return {};
  }

  AcceleratorResult<std::shared_ptr<Device>> request_device() override {
    // Needs a prior successful request_adapter, and consumes its adapter, so a second call fails
    // with "no adapter".
    if (adapter_ == nullptr) return std::unexpected(AcceleratorError::device("no adapter"));
    auto* events = new DeviceEvents;  // outlives the device: never freed
    WGPUDeviceDescriptor desc = WGPU_DEVICE_DESCRIPTOR_INIT;
    // Null required limits give the standard's default limits, the same values DeviceLimits
    // defaults to.
    desc.requiredLimits = nullptr;  // the standard's default limits
    // Loss may be reported from any thread, hence the mutex and the atomic flag in DeviceEvents.
    desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    desc.deviceLostCallbackInfo.callback = [](WGPUDevice const*, WGPUDeviceLostReason, WGPUStringView message,
                                              void* userdata, void*) {
      auto* e = static_cast<DeviceEvents*>(userdata);
      std::lock_guard lock(e->mutex);
      e->lost_message = text_of(message);
      // The text is written before the flag is set, both under the mutex, so a reader that sees
      // `lost` and then locks finds the text.
      e->lost.store(true);
    };
    desc.deviceLostCallbackInfo.userdata1 = events;
    desc.uncapturedErrorCallbackInfo.callback = [](WGPUDevice const*, WGPUErrorType, WGPUStringView message,
                                                   void* userdata, void*) {
      // Every call runs inside error scopes, so this sees only what escaped
      // them; it is kept, never fatal.
      auto* e = static_cast<DeviceEvents*>(userdata);
      std::lock_guard lock(e->mutex);
      e->last_uncaptured = text_of(message);
    };
    desc.uncapturedErrorCallbackInfo.userdata1 = events;

    struct Answer {
      bool done = false;
      WGPURequestDeviceStatus status = WGPURequestDeviceStatus_Error;
      WGPUDevice device = nullptr;
      std::string message;
    } answer;
    WGPURequestDeviceCallbackInfo info = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
    info.mode = WGPUCallbackMode_AllowProcessEvents;
    info.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* userdata,
                       void*) {
      auto* a = static_cast<Answer*>(userdata);
      a->status = status;
      a->device = device;
      a->message = text_of(message);
      a->done = true;
    };
    info.userdata1 = &answer;
    api_->wgpuAdapterRequestDevice(adapter_, &desc, info);
    while (!answer.done) {
      api_->wgpuInstanceProcessEvents(instance_);
      if (!answer.done) sched_yield();
    }
    // Released whether or not the device request succeeded; only the device is needed afterwards.
    api_->wgpuAdapterRelease(adapter_);
    adapter_ = nullptr;
    if (answer.status != WGPURequestDeviceStatus_Success || answer.device == nullptr)
      return std::unexpected(
          AcceleratorError::device(answer.message.empty() ? std::string("no device") : answer.message));
    // The instance stays with the device: error-scope answers are delivered
    // through its event processing.
    return std::make_shared<NativeDevice>(*api_, instance_, answer.device, events, info_);
  }

 private:
  std::string path_;
  // Null until request_adapter loads the table; points into load_api's process-wide cache.
  const Api* api_ = nullptr;
  // Created by request_adapter and handed to the device, whose pops drive its event processing.
  WGPUInstance instance_ = nullptr;
  WGPUAdapter adapter_ = nullptr;
  AdapterInfo info_;
};

}  // namespace

// The path is stored, not loaded; load failures come back from the first request_adapter.
std::unique_ptr<Layer> native_layer(std::string path) { return std::make_unique<NativeLayer>(std::move(path)); }

}  // namespace ostrel::accelerator::webgpu
