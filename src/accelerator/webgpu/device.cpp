/*
 * Keeps one WebGPU device per process and supplies the helpers kernels use with it: a limits
 * check, buffer sizing, a single-call dispatch and a blocking read-back of f32 data. The library
 * path comes from OSTREL_WEBGPU_LIBRARY, or else from set_webgpu_library_path.
 * shared_webgpu_device runs a small state machine in a process-wide cell. It moves from Empty
 * through Creating to Ready or Unavailable, so only one thread attempts creation and the outcome
 * is kept. The status queries only read that state and never create a device. A fork handler gives
 * the child a fresh Empty cell.
 */
#include "accelerator/webgpu/device.hpp"
#include "accelerator/webgpu/testing.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ostrel::accelerator::webgpu {
namespace {

// The layer's failure after a fixed lead; the kind is kept.
AcceleratorError after(std::string_view lead, AcceleratorError layer_error) {
  // The error kind is kept and only the text is prefixed: a layer message "x" becomes "failed to
  // request a WebGPU device: x".
  layer_error.message.insert(0, lead);
  return layer_error;
}

// A function-local static is constructed on first use, so it is ready even when first reached from
// another static's initialisation.
std::mutex& path_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::string>& handed_path() {
  static std::optional<std::string> path;
  return path;
}

// The shared device cell. It is never freed: the device lives as long as the
// process (releasing it from a static destructor would race the library's
// own teardown). A forked child gets a fresh cell; the parent's handles stay
// unreleased there, as the child must not touch the parent's device.
struct Cell {
  // Creating is held only while one thread runs creation outside the lock; all others wait on
  // `changed`.
  enum class State { Empty, Creating, Ready, Unavailable };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Empty;
  // Set only on reaching Ready, either by creation or by testing::install_shared_device.
  std::optional<SharedWebGpuDevice> device;
  // Holds the creation failure text once Unavailable; install clears it.
  std::string reason;
};

std::atomic<Cell*> g_cell{nullptr};

// Runs in the child after fork. It swaps in a new Empty cell, so the child creates its own device
// and never locks a mutex that another parent thread may have held at the fork.
void reset_in_child() { g_cell.store(new Cell, std::memory_order_release); }

Cell& cell() {
  // The static initialiser runs this once, so the fork handler is registered only once per
  // process.
  static const bool registered = [] {
    g_cell.store(new Cell, std::memory_order_release);
    pthread_atfork(nullptr, nullptr, reset_in_child);
    return true;
  }();
  (void)registered;
  return *g_cell.load(std::memory_order_acquire);
}

AcceleratorResult<SharedWebGpuDevice> create_from_configured_layer() {
  auto path = webgpu_library_path();
  if (!path)
    return std::unexpected(AcceleratorError::device(
        "failed to request a WebGPU adapter: no WebGPU library (OSTREL_WEBGPU_LIBRARY is empty or unset and no "
        "wgpu package was found)"));
  auto layer = native_layer(std::move(*path));
  return create_shared_webgpu_device(*layer);
}

}  // namespace

void set_webgpu_library_path(std::string path) {
  std::lock_guard lock(path_mutex());
  handed_path() = std::move(path);
}

std::optional<std::string> webgpu_library_path() {
  // The environment variable wins over a handed path. Set but empty means no library at all, even
  // if a path was handed in.
  if (const char* env = std::getenv("OSTREL_WEBGPU_LIBRARY")) {
    if (*env == '\0') return std::nullopt;
    return std::string(env);
  }
  std::lock_guard lock(path_mutex());
  return handed_path();
}

AcceleratorResult<SharedWebGpuDevice> create_shared_webgpu_device(Layer& layer) {
  // The adapter result is only checked for failure; the device is then requested from the layer.
  if (auto adapter = layer.request_adapter(PowerPreference::HighPerformance); !adapter)
    return std::unexpected(after("failed to request a WebGPU adapter: ", std::move(adapter).error()));
  auto device = layer.request_device();
  if (!device) return std::unexpected(after("failed to request a WebGPU device: ", std::move(device).error()));
  return SharedWebGpuDevice{std::move(*device)};
}

std::optional<SharedWebGpuDevice> shared_webgpu_device() {
  Cell& c = cell();
  std::unique_lock lock(c.mutex);
  // Waits out another thread's creation. After it, the state is Empty only if no attempt has run
  // yet.
  c.changed.wait(lock, [&] { return c.state != Cell::State::Creating; });
  if (c.state == Cell::State::Empty) {
    // One creation; concurrent first callers wait for its outcome. The
    // creation text is kept for diagnostics only.
    c.state = Cell::State::Creating;
    // Released during creation so that status queries such as webgpu_device_ready do not block on
    // a possibly slow library load.
    lock.unlock();
    auto created = create_from_configured_layer();
    lock.lock();
    if (created) {
      c.device = std::move(*created);
      c.state = Cell::State::Ready;
    } else {
      c.reason = std::move(created).error().message;
      c.state = Cell::State::Unavailable;
    }
    // Waiters wake to Ready or Unavailable and return at once. A failure is kept, so later calls
    // in this process do not retry.
    c.changed.notify_all();
  }
  // Empty when the state is Unavailable.
  return c.device;
}

// May trigger creation and block until it finishes.
bool webgpu_device_available() { return shared_webgpu_device().has_value(); }

// Overrides any current state, including Unavailable, and wakes threads waiting on creation.
void testing::install_shared_device(SharedWebGpuDevice device) {
  Cell& c = cell();
  std::lock_guard lock(c.mutex);
  c.device = std::move(device);
  c.reason.clear();
  c.state = Cell::State::Ready;
  c.changed.notify_all();
}

// Never creates: false until some caller has made the device.
bool webgpu_device_ready() {
  Cell& c = cell();
  std::lock_guard lock(c.mutex);
  return c.state == Cell::State::Ready;
}

bool webgpu_adapter_is_cpu() {
  Cell& c = cell();
  std::lock_guard lock(c.mutex);
  // Dereferences the device only once Ready has been checked, and never starts creation.
  return c.state == Cell::State::Ready && c.device->device->adapter_info().is_cpu();
}

std::string webgpu_unavailable_reason() {
  Cell& c = cell();
  std::lock_guard lock(c.mutex);
  return c.reason;
}

// Each buffer is checked against the binding-size limit first and then the buffer-size limit,
// returning on the first excess. With a 1000-byte binding limit, a 1200-byte buffer reports the
// binding limit even if it also exceeds the buffer limit. Only the x and y workgroup counts are
// checked.
AcceleratorResult<void> check_limits(const DeviceLimits& limits, std::span<const PlannedBuffer> buffers,
                                     std::uint64_t workgroups_x, std::uint64_t workgroups_y) {
  for (const auto& b : buffers) {
    if (b.bytes > limits.max_storage_buffer_binding_size)
      return std::unexpected(AcceleratorError::device(
          fmt::format("WebGPU buffer {} needs {} bytes, above the device's maximum storage buffer binding size of "
                      "{} bytes",
                      b.label, b.bytes, limits.max_storage_buffer_binding_size)));
    if (b.bytes > limits.max_buffer_size)
      return std::unexpected(AcceleratorError::device(
          fmt::format("WebGPU buffer {} needs {} bytes, above the device's maximum buffer size of {} bytes", b.label,
                      b.bytes, limits.max_buffer_size)));
  }
  for (const std::uint64_t count : {workgroups_x, workgroups_y})
    if (count > limits.max_workgroups_per_dimension)
      return std::unexpected(AcceleratorError::device(
          fmt::format("WebGPU dispatch needs {} workgroups in one dimension, above the device's limit of {} "
                      "workgroups per dimension",
                      count, limits.max_workgroups_per_dimension)));
  return {};
}

// Never below 4 bytes: 0 elements gives 4, and 10 gives 40, so an empty input still gets a
// non-empty buffer.
std::uint64_t generic_buffer_bytes(std::uint64_t elements) { return std::max<std::uint64_t>(4 * elements, 4); }

// No minimum: 0 elements gives 0 bytes.
std::uint64_t own_pipeline_buffer_bytes(std::uint64_t elements) { return 4 * elements; }

AcceleratorResult<void> run_wgsl_kernel(Device& device, std::string_view kernel_label, std::string_view wgsl_source,
                                        std::vector<Binding> bindings, std::uint32_t workgroups,
                                        std::uint32_t workgroups_y) {
  const std::string label(kernel_label);
  // One label fills all seven label slots. Workgroup counts of 0 are raised to 1, so every
  // dispatch runs at least one workgroup.
  ComputeDispatch dispatch{
      DispatchLabels{label, label, label, label, label, label, label},
      wgsl_source,
      std::move(bindings),
      std::max<std::uint32_t>(workgroups, 1),
      std::max<std::uint32_t>(workgroups_y, 1),
  };
  return device.dispatch(dispatch);
}

AcceleratorResult<std::vector<float>> read_back_f32(Device& device, Buffer& source, std::uint64_t bytes) {
  auto staging = device.create_buffer("webgpu-readback", bytes, usage::kMapRead | usage::kCopyDst);
  // The copy is submitted before mapping, so the map sees the kernel's output.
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
    // Runs when the last holder, the callback, is destroyed. If the layer drops the callback
    // unrun, the channel closes with no result.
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
    // The sent flag keeps only the first result should the callback run more than once.
    if (!sender->sent) sender->channel->result = std::move(result);
    sender->sent = true;
  });
  // From here, the sender lives only as long as the callback does.
  sender.reset();  // the callback now holds the only sender

  MapResult outcome;
  // Polls with no timeout until a result arrives or the channel closes. The result is checked
  // before closed, so a delivered result always wins.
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
  // Holds bytes / 4 floats, so 10 bytes give 2. Copying the smaller of the two sizes leaves any
  // tail beyond a shorter mapped range at zero.
  std::vector<float> values(static_cast<std::size_t>(bytes / 4));
  std::memcpy(values.data(), range.data(), std::min<std::size_t>(range.size(), values.size() * 4));
  // Unmapped only after the copy, because the mapped range is unusable once unmapped.
  device.unmap(*staging);
  return values;
}

}  // namespace ostrel::accelerator::webgpu
