#include "accelerator/webgpu/device.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ostrel::accelerator::webgpu {
namespace {

// No WebGPU implementation is linked into this build.
class NoWebGpuLayer final : public Layer {
 public:
  AcceleratorResult<void> request_adapter(PowerPreference) override {
    return std::unexpected(AcceleratorError::device("no WebGPU implementation is linked into this build"));
  }
  AcceleratorResult<std::shared_ptr<Device>> request_device() override {
    return std::unexpected(AcceleratorError::device("no WebGPU adapter"));
  }
};

// The layer's failure after a fixed lead; the kind is kept.
AcceleratorError after(std::string_view lead, AcceleratorError layer_error) {
  layer_error.message.insert(0, lead);
  return layer_error;
}

}  // namespace

Layer& platform_layer() {
  static NoWebGpuLayer layer;
  return layer;
}

AcceleratorResult<SharedWebGpuDevice> create_shared_webgpu_device(Layer& layer) {
  if (auto adapter = layer.request_adapter(PowerPreference::HighPerformance); !adapter)
    return std::unexpected(after("failed to request a WebGPU adapter: ", std::move(adapter).error()));
  auto device = layer.request_device();
  if (!device) return std::unexpected(after("failed to request a WebGPU device: ", std::move(device).error()));
  return SharedWebGpuDevice{std::move(*device)};
}

std::optional<SharedWebGpuDevice> shared_webgpu_device() {
  // Function-local static: one creation, concurrent first callers wait. The
  // creation error is dropped; only the outcome is kept.
  static const std::optional<SharedWebGpuDevice> cell = []() -> std::optional<SharedWebGpuDevice> {
    auto created = create_shared_webgpu_device(platform_layer());
    if (!created) return std::nullopt;
    return std::move(*created);
  }();
  return cell;
}

bool webgpu_device_available() { return shared_webgpu_device().has_value(); }

std::uint64_t generic_buffer_bytes(std::uint64_t elements) { return std::max<std::uint64_t>(4 * elements, 4); }

std::uint64_t own_pipeline_buffer_bytes(std::uint64_t elements) { return 4 * elements; }

AcceleratorResult<void> run_wgsl_kernel(Device& device, std::string_view kernel_label, std::string_view wgsl_source,
                                        std::vector<Binding> bindings, std::uint32_t workgroups) {
  const std::string label(kernel_label);
  ComputeDispatch dispatch{
      DispatchLabels{label, label, label, label, label, label, label},
      wgsl_source,
      std::move(bindings),
      std::max<std::uint32_t>(workgroups, 1),
  };
  return device.dispatch(dispatch);
}

AcceleratorResult<std::vector<float>> read_back_f32(Device& device, Buffer& source, std::uint64_t bytes) {
  auto staging = device.create_buffer("webgpu-readback", bytes, usage::kMapRead | usage::kCopyDst);
  device.copy_and_submit("webgpu-readback-encoder", source, *staging, bytes);

  // The callback hands its result over a one-slot channel; a callback that
  // the layer drops without running closes the channel empty.
  struct Channel {
    std::mutex mutex;
    std::optional<MapResult> result;
    bool closed = false;
  };
  auto channel = std::make_shared<Channel>();
  struct Sender {
    std::shared_ptr<Channel> channel;
    bool sent = false;
    ~Sender() {
      if (!channel) return;
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
    }
  };
  auto sender = std::make_shared<Sender>();
  sender->channel = channel;
  device.map_read_async(*staging, [sender](MapResult result) mutable {
    std::lock_guard lock(sender->channel->mutex);
    if (!sender->sent) sender->channel->result = std::move(result);
    sender->sent = true;
  });
  sender.reset();  // the callback now holds the only sender

  MapResult outcome;
  for (;;) {
    {
      std::lock_guard lock(channel->mutex);
      if (channel->result) {
        outcome = std::move(*channel->result);
        break;
      }
      if (channel->closed) {
        device.unmap(*staging);
        return std::unexpected(AcceleratorError::device("WebGPU readback channel disconnected"));
      }
    }
    device.poll_wait();
    sched_yield();
  }
  if (!outcome) return std::unexpected(after("failed to map WebGPU readback buffer: ", std::move(outcome).error()));

  const auto range = device.mapped_range(*staging);
  std::vector<float> values(static_cast<std::size_t>(bytes / 4));
  std::memcpy(values.data(), range.data(), std::min<std::size_t>(range.size(), values.size() * 4));
  device.unmap(*staging);
  return values;
}

}  // namespace ostrel::accelerator::webgpu
