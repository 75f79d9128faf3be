// Control around the WebGPU kernels, on fake devices: error scopes that
// close whatever the body does, tanh-MLP training in bounded calls that stop
// for Ctrl-C, and automatic selections that name the backend that runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "accelerator/bounded_training.hpp"
#include "accelerator/cpu/kernels.hpp"
#include "accelerator/device_guard.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator/webgpu/device.hpp"
#include "accelerator/webgpu/operations.hpp"
#include "accelerator/webgpu/testing.hpp"
#include "common/interrupt.hpp"

namespace webgpu_control_tests {
namespace {

namespace acc = ostrel::accelerator;
namespace wg = ostrel::accelerator::webgpu;
using F32 = std::vector<float>;
using Rows = std::vector<std::vector<float>>;

struct HostBuffer : wg::Buffer {
  std::vector<std::byte> bytes;
  std::uint64_t size() const override { return bytes.size(); }
};

// Buffers in host memory, dispatches counted and not run, read mappings
// delivered at the next poll.
struct HostDevice : wg::Device {
  int dispatches = 0;
  int read_backs = 0;
  std::function<void(wg::MapResult)> pending;
  std::shared_ptr<wg::Buffer> create_buffer(std::string_view, std::uint64_t size, std::uint32_t) override {
    auto b = std::make_shared<HostBuffer>();
    b->bytes.resize(size);
    return b;
  }
  void write_buffer(wg::Buffer& buffer, std::span<const std::byte> bytes) override {
    std::memcpy(static_cast<HostBuffer&>(buffer).bytes.data(), bytes.data(), bytes.size());
  }
  acc::AcceleratorResult<void> dispatch(const wg::ComputeDispatch&) override {
    ++dispatches;
    return {};
  }
  void copy_and_submit(std::string_view, wg::Buffer& source, wg::Buffer& target, std::uint64_t bytes) override {
    std::memcpy(static_cast<HostBuffer&>(target).bytes.data(), static_cast<HostBuffer&>(source).bytes.data(), bytes);
  }
  void map_read_async(wg::Buffer&, std::function<void(wg::MapResult)> callback) override {
    pending = std::move(callback);
  }
  void poll_wait() override {
    if (auto callback = std::exchange(pending, nullptr)) {
      ++read_backs;
      callback({});
    }
  }
  std::span<const std::byte> mapped_range(wg::Buffer& buffer) override { return static_cast<HostBuffer&>(buffer).bytes; }
  void unmap(wg::Buffer&) override {}
};

// Error scopes that hold a lock from push to pop, as wgpu-native's do, and
// buffer creation that can fail as an allocation does.
struct LockingDevice : HostDevice {
  std::timed_mutex scope_lock;
  int open_scopes = 0;
  int throw_at_buffer = 0;  // counted from 1; 0: never
  int buffers = 0;
  std::shared_ptr<wg::Buffer> create_buffer(std::string_view label, std::uint64_t size, std::uint32_t usage) override {
    if (++buffers == throw_at_buffer) throw std::bad_alloc();
    return HostDevice::create_buffer(label, size, usage);
  }
  void push_error_scope() override {
    // A scope left open by another thread would block here for good.
    if (!scope_lock.try_lock_for(std::chrono::seconds(10))) throw std::runtime_error("error scope lock still held");
    ++open_scopes;
  }
  acc::AcceleratorResult<void> pop_error_scope() override {
    --open_scopes;
    scope_lock.unlock();
    return {};
  }
};

// An allocation failure inside a scoped body passes as std::bad_alloc and
// still closes the scope, so a later call from another thread gets the
// device instead of blocking for good.
TEST(WebGpuErrorScope, ClosesWhenTheBodyThrows) {
  const F32 values{1, 3, 2, 2}, gamma{1, 1}, beta{0, 0};
  LockingDevice device;
  device.throw_at_buffer = 2;
  EXPECT_THROW((void)wg::layer_norm_on(device, values, 2, 2, gamma, beta), std::bad_alloc);
  EXPECT_EQ(device.open_scopes, 0);
  EXPECT_THROW((void)wg::with_error_scope(device, []() -> acc::AcceleratorResult<void> { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_EQ(device.open_scopes, 0);

  device.throw_at_buffer = 0;
  std::string outcome;
  std::thread other([&] {
    try {
      auto normalised = wg::layer_norm_on(device, values, 2, 2, gamma, beta);
      outcome = normalised ? "ran" : normalised.error().display();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  });
  other.join();
  EXPECT_EQ(outcome, "ran");
  EXPECT_EQ(device.open_scopes, 0);
}

// Cutting the steps of a training run into calls (whole epochs, or runs of
// rows within an epoch) trains exactly what one call trains.
TEST(BoundedTanhMlpTraining, SplitCallsTrainAsOneCall) {
  const Rows x{{0.5f, -1}, {1, 0.25f}, {-0.75f, 2}, {0.1f, 0.1f}, {2, -0.5f}};
  const F32 y{1, -1, 0.5f, 0, 2};
  const F32 offsets{0.1f, -0.2f, 0, 0.3f, 0};
  const F32 p0{0.1f, -0.2f, 0.3f, 0.05f, -0.1f, 0.2f, 0.01f, -0.02f, 0.03f, 0.4f, -0.3f, 0.2f, 0.1f};  // h 3, w 2
  // Work per row: 3 * h * (w + 1) = 27.
  struct Case {
    const char* label;
    std::uint64_t work_per_run;
    std::uint64_t calls;  // for 7 epochs of 5 rows
  };
  const Case cases[] = {
      {"one call", 1 << 20, 1},
      {"two epochs per call", 270, 4},
      {"one epoch per call", 135, 7},
      {"two rows per call", 54, 21},
      {"one row per call", 1, 35},
  };
  for (const bool log_loss : {false, true}) {
    acc::TanhMlpTrainingOptions options;
    options.loss = log_loss ? acc::TanhMlpLoss::LogLoss : acc::TanhMlpLoss::SquaredError;
    options.weight_decay = log_loss ? 0.01f : 0.0f;
    options.offsets = offsets;
    F32 whole = p0;
    ASSERT_TRUE(acc::cpu::train_tanh_mlp(acc::row_block(x).view(), y, 3, 7, 0.05f, whole, options).has_value());
    for (const auto& c : cases) {
      F32 split = p0;
      std::uint64_t calls = 0;
      auto trained = acc::train_tanh_mlp_in_bounded_runs(
          acc::row_block(x).view(), y, 3, 7, split, offsets, c.work_per_run,
          [&](acc::MatrixView<const float> rows, std::span<const float> targets, std::span<const float> offs,
              std::uint64_t epochs, std::span<float> p) {
            ++calls;
            acc::TanhMlpTrainingOptions part = options;
            part.offsets = offs;
            return acc::cpu::train_tanh_mlp(rows, targets, 3, epochs, 0.05f, p, part);
          });
      ASSERT_TRUE(trained.has_value()) << c.label;
      EXPECT_EQ(calls, c.calls) << c.label;
      EXPECT_EQ(split, whole) << c.label << (log_loss ? " log loss" : "");
    }
  }
}

std::atomic<int> g_checks_before_interrupt{-1};

using ostrel::test::in_child;

// An explicit "webgpu" training of 2^40 epochs runs as bounded calls, each
// one read back before the next; an interrupt stops it between two, and the
// caller's parameters are as they were although the device moved them.
TEST(BoundedTanhMlpTraining, WebGpuStopsBetweenCallsAndKeepsTheParameters) {
  in_child([] {
    auto device = std::make_shared<HostDevice>();
    wg::testing::install_shared_device(wg::SharedWebGpuDevice{device});
    const acc::BackendSelection webgpu{"webgpu", "webgpu", {"cpu", "webgpu"}};
    const F32 p0{0.1f, 0.2f, 0.3f, 0.4f};  // h 1, w 1
    F32 p = p0;
    g_checks_before_interrupt = 3;
    ostrel::common::set_interrupt_hook([]() noexcept { return g_checks_before_interrupt.fetch_sub(1) <= 0; });
    auto trained =
        acc::train_tanh_mlp(webgpu, acc::row_block(Rows{{0.5f}}).view(), F32{1}, 1, std::uint64_t{1} << 40, 0.1f, p);
    ostrel::common::set_interrupt_hook(nullptr);
    if (trained || trained.error().kind != acc::AcceleratorError::Kind::Interrupted) return 1;
    if (device->read_backs != 3) return 2;
    if (p != p0) return 3;
    return 0;
  });
}

// Under auto on a GPU adapter, the three operations that the fronts keep on
// the CPU are reported as "cpu" (what runs), and they do run there; the
// other operations, and sets that need one of the others, name webgpu.
TEST(WebGpuAutoSelection, NamesTheBackendThatRuns) {
  in_child([] {
    struct Gpu : HostDevice {
      wg::AdapterInfo adapter_info() const override { return wg::AdapterInfo{"discrete", "vulkan", "fake"}; }
    };
    auto gpu = std::make_shared<Gpu>();
    wg::testing::install_shared_device(wg::SharedWebGpuDevice{gpu});
    using Op = acc::AcceleratorOperation;
    for (std::size_t i = 0; i < acc::kAcceleratorOperationCount; ++i) {
      const auto op = static_cast<Op>(i);
      const bool on_cpu = op == Op::ScalarGraph || op == Op::ScalarGraphTraining || op == Op::TanhMlpTraining;
      auto s = acc::select_backend_for_operation(std::nullopt, op);
      if (!s || s->requested != "auto" || s->selected != (on_cpu ? "cpu" : "webgpu")) return 10 + int(i);
      if (s->available != std::vector<std::string>{"cpu", "webgpu"}) return 30;
      if (acc::workload_decision(*s, op, 1 << 20, 16384).executed != (on_cpu ? "cpu" : "webgpu")) return 31;
    }
    const Op cpu_only[] = {Op::ScalarGraph, Op::TanhMlpTraining};
    const Op mixed[] = {Op::TanhMlpTraining, Op::Dense};
    auto a = acc::select_backend_for_operations(std::nullopt, cpu_only);
    auto b = acc::select_backend_for_operations(std::nullopt, mixed);
    if (!a || a->selected != "cpu" || !b || b->selected != "webgpu") return 32;
    auto e = acc::select_backend_for_operation("webgpu", Op::TanhMlpTraining);
    if (!e || e->selected != "webgpu") return 33;
    // The automatic selection runs the CPU path; the device is not touched.
    auto s = acc::select_backend_for_operation(std::nullopt, Op::TanhMlpTraining);
    F32 on_auto{0.1f, 0.2f, 0.3f, 0.4f}, on_cpu = on_auto;
    const Rows x{{0.5f}};
    const F32 y{1};
    if (!acc::train_tanh_mlp(*s, acc::row_block(x).view(), y, 1, 3, 0.1f, on_auto)) return 34;
    if (!acc::train_tanh_mlp(acc::BackendSelection{"cpu", "cpu", {"cpu"}}, acc::row_block(x).view(), y, 1, 3, 0.1f,
                             on_cpu))
      return 35;
    if (on_auto != on_cpu || gpu->dispatches != 0) return 36;
    return 0;
  });
}

}  // namespace
}  // namespace webgpu_control_tests
