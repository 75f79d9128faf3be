// The WebGPU frame shared by every WebGPU kernel: the process-wide device,
// buffer conventions, the generic kernel runner and the read-back.
//
// Every WebGPU call goes through the small `Layer` / `Device` interface
// below. This build links no WebGPU implementation: the layer's adapter
// request fails, so the shared device is unavailable for the whole process
// and "webgpu" is never listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
};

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

// The layer of this build: no implementation, no adapter.
Layer& platform_layer();

struct SharedWebGpuDevice {
  std::shared_ptr<Device> device;  // also owns the queue
};

// New adapter and device from `layer`, or the creation failure.
AcceleratorResult<SharedWebGpuDevice> create_shared_webgpu_device(Layer& layer);

// The process-wide device, created on first use (concurrent first callers
// wait for the single creation). A failed creation is final.
std::optional<SharedWebGpuDevice> shared_webgpu_device();
bool webgpu_device_available();

// Fixed failure texts of the frame.
inline constexpr std::string_view kNoSharedDevice = "failed to initialize the shared WebGPU device";

// Buffer byte size for n elements of 4 bytes: the generic family never makes
// an empty buffer, the own-pipeline family sizes exactly.
std::uint64_t generic_buffer_bytes(std::uint64_t elements);
std::uint64_t own_pipeline_buffer_bytes(std::uint64_t elements);

// Generic-family kernel: every object gets `kernel_label`, the bind group
// layout follows `bindings` (4 to 8 entries), the workgroup count is raised
// to at least 1.
AcceleratorResult<void> run_wgsl_kernel(Device& device, std::string_view kernel_label, std::string_view wgsl_source,
                                        std::vector<Binding> bindings, std::uint32_t workgroups);

// Copies `bytes` of `source` into a staging buffer, maps it and gives
// bytes / 4 floats (rounded down). Waits for the GPU.
AcceleratorResult<std::vector<float>> read_back_f32(Device& device, Buffer& source, std::uint64_t bytes);

}  // namespace ostrel::accelerator::webgpu
