// The WebGPU frame shared by every WebGPU kernel: the process-wide device,
// buffer conventions, the generic kernel runner and the read-back.
//
// Every WebGPU call goes through the small `Layer` / `Device` interface
// below. The real layer (native_layer.cpp) loads wgpu-native at run time with
// dlopen; nothing is linked. The library path comes from
// OSTREL_WEBGPU_LIBRARY (an empty value disables WebGPU), else from the path
// the Python module hands over at import (the installed `wgpu` wheel). The
// library is loaded, and the device requested, on first use only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"

namespace ostrel::accelerator::webgpu {

// Buffer usage flags, with the values of the WebGPU standard.
namespace usage {
inline constexpr std::uint32_t kMapRead = 0x0001;
inline constexpr std::uint32_t kCopySrc = 0x0004;
inline constexpr std::uint32_t kCopyDst = 0x0008;
inline constexpr std::uint32_t kStorage = 0x0080;
}  // namespace usage

enum class BindingAccess { ReadOnly, ReadWrite };

class Buffer {
 public:
  virtual ~Buffer() = default;
  virtual std::uint64_t size() const = 0;
};

struct Binding {
  std::shared_ptr<Buffer> buffer;
  BindingAccess access = BindingAccess::ReadOnly;
};

// Labels of the objects of one compute dispatch. The generic family gives
// every object the kernel label; the own-pipeline family one label each.
struct DispatchLabels {
  std::string module;
  std::string bind_group_layout;
  std::string pipeline_layout;
  std::string pipeline;
  std::string bind_group;
  std::string encoder;
  std::string pass;
};

// One shader module with entry point "main", one bind group (binding k =
// entry k, compute stage, whole buffer), one pass with one dispatch of
// (workgroups, 1, 1), submitted without waiting.
struct ComputeDispatch {
  DispatchLabels labels;
  std::string_view wgsl_source;
  std::vector<Binding> bindings;
  std::uint32_t workgroups = 0;
  std::uint32_t workgroups_y = 1;
};

// The device limits the runners check sizes against before creating
// anything (wgpu-native aborts on what it rejects without an error scope).
// Defaults: the WebGPU standard's default limits, which the device requests.
struct DeviceLimits {
  std::uint64_t max_storage_buffer_binding_size = 134'217'728;
  std::uint64_t max_buffer_size = 268'435'456;
  std::uint32_t max_workgroups_per_dimension = 65'535;
};

// What the adapter reported: its type (WebGPU's adapter type names:
// "discrete", "integrated", "cpu", "unknown"), backend and device name.
struct AdapterInfo {
  std::string type = "unknown";
  std::string backend;
  std::string name;
  bool is_cpu() const { return type == "cpu"; }
};

// Outcome of a read mapping, delivered through the map callback; a failure
// is a Device error with the layer's text.
using MapResult = AcceleratorResult<void>;

// A WebGPU device together with its queue.
class Device {
 public:
  virtual ~Device() = default;
  // Created unmapped.
  virtual std::shared_ptr<Buffer> create_buffer(std::string_view label, std::uint64_t size, std::uint32_t usage) = 0;
  // The queue's buffer write at offset 0.
  virtual void write_buffer(Buffer& buffer, std::span<const std::byte> bytes) = 0;
  // Rejections of the layer (limits, lost device) come back as Device
  // errors with the layer's text.
  virtual AcceleratorResult<void> dispatch(const ComputeDispatch& dispatch) = 0;
  // Encodes (with the encoder label) and submits a copy of `bytes` from
  // offset 0 of `source` to offset 0 of `target`.
  virtual void copy_and_submit(std::string_view encoder_label, Buffer& source, Buffer& target, std::uint64_t bytes) = 0;
  // Requests a read mapping of the whole buffer. The callback runs inside a
  // later poll or submission, at most once; the layer may drop it unrun.
  virtual void map_read_async(Buffer& buffer, std::function<void(MapResult)> callback) = 0;
  // Blocks until all work submitted so far has completed.
  virtual void poll_wait() = 0;
  virtual std::span<const std::byte> mapped_range(Buffer& buffer) = 0;
  virtual void unmap(Buffer& buffer) = 0;

  virtual DeviceLimits limits() const { return {}; }
  virtual AdapterInfo adapter_info() const { return {}; }
  // Error scopes of the calling thread: every layer error raised between a
  // push and its pop comes back from the pop (validation and out-of-memory
  // errors), and a lost device fails every pop. Without them wgpu-native
  // would abort the process.
  virtual void push_error_scope() {}
  virtual AcceleratorResult<void> pop_error_scope() { return {}; }
};

// One error scope of `device`, popped on every exit. A push takes the
// device's scope lock until the matching pop, so a scope left open by an
// exception (std::bad_alloc from a read-back vector) would block every later
// WebGPU call of the process; the destructor pops it and drops the answer.
class ErrorScope {
 public:
  explicit ErrorScope(Device& device) : device_(&device) { device.push_error_scope(); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
  ~ErrorScope() {
    if (device_ == nullptr) return;
    try {
      (void)device_->pop_error_scope();
    } catch (...) {  // already unwinding or discarding: the answer is not needed
    }
  }
  // Pops now and gives the scope's answer; the destructor then does nothing.
  AcceleratorResult<void> pop() { return std::exchange(device_, nullptr)->pop_error_scope(); }

 private:
  Device* device_;
};

// Runs `body` (a callable giving an AcceleratorResult) inside one error
// scope of `device`. A layer error caught by the scope is the outcome, even
// when the body failed later on its account (a read-back of a buffer that
// was never made). An exception from the body closes the scope and passes.
template <class Body>
auto with_error_scope(Device& device, Body&& body) -> decltype(body()) {
  ErrorScope scope(device);
  auto outcome = body();
  if (auto popped = scope.pop(); !popped) return std::unexpected(std::move(popped).error());
  return outcome;
}

enum class PowerPreference { LowPower, HighPerformance };

// The entry to a WebGPU implementation: instance, adapter and device.
class Layer {
 public:
  virtual ~Layer() = default;
  // Adapter and device request with the default limits; a failure is a
  // Device error with the layer's own text.
  virtual AcceleratorResult<void> request_adapter(PowerPreference preference) = 0;
  virtual AcceleratorResult<std::shared_ptr<Device>> request_device() = 0;
};

// The wgpu-native layer over the library at `path` (loaded on the first
// adapter request); a missing library, a missing entry point or another
// major version is the adapter request's failure.
std::unique_ptr<Layer> native_layer(std::string path);

// Where the library comes from: OSTREL_WEBGPU_LIBRARY when set (empty:
// WebGPU disabled), else the handed-over path, else nothing.
void set_webgpu_library_path(std::string path);
std::optional<std::string> webgpu_library_path();

struct SharedWebGpuDevice {
  std::shared_ptr<Device> device;  // also owns the queue
};

// New adapter and device from `layer`, or the creation failure.
AcceleratorResult<SharedWebGpuDevice> create_shared_webgpu_device(Layer& layer);

// The process-wide device, created on first use (concurrent first callers
// wait for the single creation). A failed creation is final for the
// process; a forked child starts afresh and creates its own on first use.
std::optional<SharedWebGpuDevice> shared_webgpu_device();
bool webgpu_device_available();
// Whether the device already exists, without creating it.
bool webgpu_device_ready();
// Whether the existing device runs on a CPU adapter (a software rasteriser
// such as llvmpipe); false while there is none. Never creates it.
bool webgpu_adapter_is_cpu();
// The reason the device is unavailable ("" while it was not tried or when
// it exists): the dropped creation text, kept for diagnostics.
std::string webgpu_unavailable_reason();

// Fixed failure texts of the frame.
inline constexpr std::string_view kNoSharedDevice = "failed to initialize the shared WebGPU device";

// One buffer a runner is about to create, for the limit checks.
struct PlannedBuffer {
  std::string_view label;
  std::uint64_t bytes = 0;
};

// Refuses, before anything is created, a buffer above the device's storage
// binding or buffer size limit and a dispatch above its workgroup count per
// dimension, naming the limit and the size.
AcceleratorResult<void> check_limits(const DeviceLimits& limits, std::span<const PlannedBuffer> buffers,
                                     std::uint64_t workgroups_x, std::uint64_t workgroups_y = 1);

// Buffer byte size for n elements of 4 bytes: the generic family never makes
// an empty buffer, the own-pipeline family sizes exactly.
std::uint64_t generic_buffer_bytes(std::uint64_t elements);
std::uint64_t own_pipeline_buffer_bytes(std::uint64_t elements);

// Generic-family kernel: every object gets `kernel_label`, the bind group
// layout follows `bindings` (4 to 8 entries), the workgroup count is raised
// to at least 1 (a count in y spreads rows past the per-dimension limit).
AcceleratorResult<void> run_wgsl_kernel(Device& device, std::string_view kernel_label, std::string_view wgsl_source,
                                        std::vector<Binding> bindings, std::uint32_t workgroups,
                                        std::uint32_t workgroups_y = 1);

// Copies `bytes` of `source` into a staging buffer, maps it and gives
// bytes / 4 floats (rounded down). Waits for the GPU.
AcceleratorResult<std::vector<float>> read_back_f32(Device& device, Buffer& source, std::uint64_t bytes);

}  // namespace ostrel::accelerator::webgpu
