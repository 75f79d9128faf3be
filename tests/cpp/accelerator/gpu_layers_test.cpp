// Host-side logic of the WebGPU and Metal layers, driven through fake
// devices (this machine has neither).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <thread>

#include "accelerator/metal/operations.hpp"
#include "accelerator/metal/runtime.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator/webgpu/device.hpp"
#include "accelerator/webgpu/operations.hpp"

namespace acc = ostrel::accelerator;
namespace wg = ostrel::accelerator::webgpu;
namespace mt = ostrel::accelerator::metal;

namespace {

// ---- WebGPU ----

struct FakeWgBuffer : wg::Buffer {
  // label and usage record what create_buffer was given, bytes is the buffer's storage, and mapped
  // follows map_read_async and unmap.
  std::string label;
  std::uint32_t usage = 0;
  std::vector<std::byte> bytes;
  bool mapped = false;
  std::uint64_t size() const override { return bytes.size(); }
};

// Deliver runs the map callback with success, Fail runs it with a device-lost error, and Drop
// discards it without running it.
enum class MapBehaviour { Deliver, Fail, Drop };

// Records every dispatch and created buffer in memory. map_read_async only stores the callback and
// poll_wait runs it, so code under test gets no read-back unless it polls after mapping.
struct FakeWgDevice : wg::Device {
  MapBehaviour behaviour = MapBehaviour::Deliver;
  // When nonzero, read mappings from this one on (counted from 1) fail.
  int fail_from_map = 0;
  // Counts the callbacks that poll_wait takes, including failed ones; fail_from_map is compared
  // against this count.
  int maps = 0;
  // Stands in for a kernel: adds 1 to every float of every read-write binding.
  bool bump_outputs = false;
  std::vector<wg::ComputeDispatch> dispatches;
  std::vector<std::shared_ptr<FakeWgBuffer>> created;
  // Holds one callback at a time, so a second map before a poll replaces the first.
  std::function<void(wg::MapResult)> pending;
  int unmaps = 0;

  std::shared_ptr<wg::Buffer> create_buffer(std::string_view label, std::uint64_t size, std::uint32_t usage) override {
    auto b = std::make_shared<FakeWgBuffer>();
    b->label = label;
    b->usage = usage;
    b->bytes.resize(size);
    created.push_back(b);
    return b;
  }
  // Copies into the start of the buffer; the caller must not pass more bytes than the buffer
  // holds.
  void write_buffer(wg::Buffer& buffer, std::span<const std::byte> bytes) override {
    std::memcpy(static_cast<FakeWgBuffer&>(buffer).bytes.data(), bytes.data(), bytes.size());
  }
  acc::AcceleratorResult<void> dispatch(const wg::ComputeDispatch& d) override {
    dispatches.push_back(d);
    // Adds 1 to each whole 4-byte float of every read-write binding, so a later read-back shows
    // which buffers a dispatch could write, and how many times.
    if (bump_outputs)
      for (const auto& b : d.bindings) {
        if (b.access != wg::BindingAccess::ReadWrite) continue;
        auto& bytes = static_cast<FakeWgBuffer&>(*b.buffer).bytes;
        for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
          float v;
          std::memcpy(&v, bytes.data() + at, 4);
          v += 1.0f;
          std::memcpy(bytes.data() + at, &v, 4);
        }
      }
    return {};
  }
  // Copies the first bytes from source to target and ignores the label.
  void copy_and_submit(std::string_view, wg::Buffer& source, wg::Buffer& target, std::uint64_t bytes) override {
    std::memcpy(static_cast<FakeWgBuffer&>(target).bytes.data(), static_cast<FakeWgBuffer&>(source).bytes.data(),
                bytes);
  }
  void map_read_async(wg::Buffer& buffer, std::function<void(wg::MapResult)> callback) override {
    static_cast<FakeWgBuffer&>(buffer).mapped = true;
    pending = std::move(callback);
  }
  // The callback is moved out and pending is cleared before it runs, because a moved-from
  // std::function is left in an unspecified state and a second poll must find nothing to run.
  void poll_wait() override {
    auto callback = std::move(pending);
    pending = nullptr;
    if (!callback) return;
    ++maps;
    // For example, fail_from_map = 2 lets the first map succeed and fails the second one and every
    // one after it.
    if (fail_from_map != 0 && maps >= fail_from_map) {
      callback(std::unexpected(acc::AcceleratorError::device("device lost")));
      return;
    }
    // Drop matches neither branch, so the callback is destroyed when this function returns.
    if (behaviour == MapBehaviour::Deliver) callback({});
    if (behaviour == MapBehaviour::Fail) callback(std::unexpected(acc::AcceleratorError::device("device lost")));
    // Drop: the callback is destroyed unrun.
  }
  // Returns the whole buffer whether or not it is mapped.
  std::span<const std::byte> mapped_range(wg::Buffer& buffer) override {
    return static_cast<FakeWgBuffer&>(buffer).bytes;
  }
  // unmaps lets a test check that each mapping was released.
  void unmap(wg::Buffer& buffer) override {
    static_cast<FakeWgBuffer&>(buffer).mapped = false;
    ++unmaps;
  }
};

// Four threads race to make the first use of the shared device; every one of them must see the
// same availability, and shared_webgpu_device must agree with it.
TEST(WebGpuFrame, ConcurrentFirstUsersSeeOneOutcome) {
  std::vector<std::thread> threads;
  std::atomic<int> available{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { available += wg::webgpu_device_available() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(available.load(), wg::webgpu_device_available() ? 4 : 0);
  EXPECT_EQ(wg::shared_webgpu_device().has_value(), wg::webgpu_device_available());
}

// The fake layer fails the adapter request until adapter_ok is set, and then fails the device
// request; each message gets its own prefix and keeps the Device kind.
TEST(WebGpuFrame, CreationFailureTexts) {
  struct Layer : wg::Layer {
    bool adapter_ok = false;
    acc::AcceleratorResult<void> request_adapter(wg::PowerPreference p) override {
      EXPECT_EQ(p, wg::PowerPreference::HighPerformance);
      if (!adapter_ok) return std::unexpected(acc::AcceleratorError::device("none found"));
      return {};
    }
    acc::AcceleratorResult<std::shared_ptr<wg::Device>> request_device() override {
      return std::unexpected(acc::AcceleratorError::device("limits"));
    }
  } layer;
  auto created = wg::create_shared_webgpu_device(layer);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().display(), "failed to request a WebGPU adapter: none found");
  EXPECT_EQ(created.error().kind, acc::AcceleratorError::Kind::Device);
  layer.adapter_ok = true;
  created = wg::create_shared_webgpu_device(layer);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().display(), "failed to request a WebGPU device: limits");
}

// Zero elements still get one 4-byte slot, and 5 elements take 5*4 = 20 bytes.
TEST(WebGpuFrame, BufferSizes) {
  EXPECT_EQ(wg::generic_buffer_bytes(0), 4u);
  EXPECT_EQ(wg::generic_buffer_bytes(5), 20u);
  EXPECT_EQ(wg::own_pipeline_buffer_bytes(5), 20u);
}

// All four bindings share one buffer; only the last is read-write.
TEST(WebGpuFrame, GenericKernelLabelsAndWorkgroups) {
  FakeWgDevice device;
  auto a = device.create_buffer("a", 4, wg::usage::kStorage | wg::usage::kCopyDst);
  std::vector<wg::Binding> bindings(4, wg::Binding{a, wg::BindingAccess::ReadOnly});
  bindings[3].access = wg::BindingAccess::ReadWrite;
  ASSERT_TRUE(wg::run_wgsl_kernel(device, "webgpu-adamw", "src", bindings, 0).has_value());
  ASSERT_EQ(device.dispatches.size(), 1u);
  const auto& d = device.dispatches[0];
  EXPECT_EQ(d.workgroups, 1u);  // a count of 0 dispatches one workgroup
  for (const auto* label : {&d.labels.module, &d.labels.bind_group_layout, &d.labels.pipeline_layout,
                            &d.labels.pipeline, &d.labels.bind_group, &d.labels.encoder, &d.labels.pass})
    EXPECT_EQ(*label, "webgpu-adamw");
  EXPECT_EQ(d.bindings.size(), 4u);
  EXPECT_EQ(d.bindings[3].access, wg::BindingAccess::ReadWrite);
  // A nonzero count of 7 is passed through unchanged.
  ASSERT_TRUE(wg::run_wgsl_kernel(device, "webgpu-adamw", "src", bindings, 7).has_value());
  EXPECT_EQ(device.dispatches[1].workgroups, 7u);
}

// Asking for 14 bytes yields three floats, as 12 does, because only whole floats are returned; the
// staging buffer is sized to the requested bytes and is left unmapped.
TEST(WebGpuFrame, ReadBack) {
  for (std::uint64_t bytes : {12u, 14u}) {
    FakeWgDevice device;
    auto source = std::static_pointer_cast<FakeWgBuffer>(device.create_buffer("out", 16, wg::usage::kCopySrc));
    const float values[4] = {1.5f, -2.0f, 3.25f, 9.0f};
    std::memcpy(source->bytes.data(), values, 16);
    auto floats = wg::read_back_f32(device, *source, bytes);
    ASSERT_TRUE(floats.has_value());
    EXPECT_EQ(*floats, (std::vector<float>{1.5f, -2.0f, 3.25f}));
    const auto& staging = *device.created.back();
    EXPECT_EQ(staging.label, "webgpu-readback");
    EXPECT_EQ(staging.size(), bytes);
    EXPECT_EQ(staging.usage, wg::usage::kMapRead | wg::usage::kCopyDst);
    EXPECT_FALSE(staging.mapped);
  }
}

// Fail passes the device's error on with a prefix, while Drop, whose callback never runs, is
// reported as a disconnected channel.
TEST(WebGpuFrame, ReadBackFailures) {
  struct Case {
    MapBehaviour behaviour;
    std::string error;
  };
  for (const auto& c : {Case{MapBehaviour::Fail, "failed to map WebGPU readback buffer: device lost"},
                        Case{MapBehaviour::Drop, "WebGPU readback channel disconnected"}}) {
    FakeWgDevice device;
    device.behaviour = c.behaviour;
    auto source = device.create_buffer("out", 8, wg::usage::kCopySrc);
    auto floats = wg::read_back_f32(device, *source, 8);
    ASSERT_FALSE(floats.has_value());
    EXPECT_EQ(floats.error().display(), c.error);
  }
}

// The AdamW step and the scalar-graph training step read back several
// arrays; they change the caller's arrays only once every read-back has
// succeeded, so a failure at any of them leaves parameters and moments as
// they were.
TEST(WebGpuFrame, FailedReadBackLeavesCallerArrays) {
  using F32 = std::vector<float>;
  // bump_outputs adds 1 to each read-write buffer, so success shows p, m and v each raised by 1. A
  // failing value of 0 disables failures; 2 and 3 fail after at least one read-back has already
  // succeeded.
  const F32 p0{1, 2}, m0{0.5f, 0.25f}, v0{0.125f, 4};
  const F32 gradients{1, -1};
  for (const int failing : {0, 2, 3}) {
    FakeWgDevice device;
    device.bump_outputs = true;
    device.fail_from_map = failing;
    F32 p = p0, m = m0, v = v0;
    auto stepped = wg::adamw_step_on(device, p, m, v, gradients, 1, 0.1f, 0);
    if (failing == 0) {
      ASSERT_TRUE(stepped.has_value());
      EXPECT_EQ(p, (F32{2, 3}));
      EXPECT_EQ(m, (F32{1.5f, 1.25f}));
      EXPECT_EQ(v, (F32{1.125f, 5}));
      continue;
    }
    ASSERT_FALSE(stepped.has_value());
    EXPECT_EQ(stepped.error().display(), "failed to map WebGPU readback buffer: device lost");
    EXPECT_EQ(device.maps, failing);  // the first failure stops the reading
    EXPECT_EQ(p, p0);
    EXPECT_EQ(m, m0);
    EXPECT_EQ(v, v0);
  }

  // [parameter 0, copy(0)] with loss 1; four read-backs: values, p, m, v.
  const F32 values{0, 0};
  // Opcodes 1 and 11 make node 0 a parameter and node 1 its copy, as the comment above says.
  const std::vector<std::uint8_t> ops{1, 11};
  const std::vector<std::uint32_t> zeros{0, 0};
  const acc::ScalarGraphView graph{values, ops, zeros, zeros};
  // Values are read first, so failing at maps 2, 3 and 4 puts the failure at the p, m and v
  // read-backs in turn, each after values has succeeded.
  for (const int failing : {0, 2, 3, 4}) {
    FakeWgDevice device;
    device.bump_outputs = true;
    device.fail_from_map = failing;
    F32 p = p0, m = m0, v = v0;
    auto loss = wg::scalar_graph_train_step_on(device, graph, zeros, 1, p, m, v, 1, 0.1f, 0);
    if (failing == 0) {
      ASSERT_TRUE(loss.has_value());
      // The buffers as the "kernel" left them: its three dispatches
      // (forward, backward, optimiser) each added 1.
      EXPECT_EQ(*loss, 3.0f);
      EXPECT_EQ(p, (F32{4, 5}));
      EXPECT_EQ(v, (F32{3.125f, 7}));
      continue;
    }
    ASSERT_FALSE(loss.has_value()) << failing;
    EXPECT_EQ(p, p0) << failing;
    EXPECT_EQ(m, m0) << failing;
    EXPECT_EQ(v, v0) << failing;
  }
}

// What each runner hands the device: buffer labels and usages in binding
// order, the kernel label, the parameter record and the workgroup count.
TEST(WebGpuFrame, GenericKernelBuffersAndRecords) {
  using F32 = std::vector<float>;
  // The step count 7 and the rates 0.5 and 0.25 are distinct values, so each one can be found in
  // the parameter record.
  FakeWgDevice device;
  F32 p{1, 2, 3}, m{0, 0, 0}, v{0, 0, 0};
  ASSERT_TRUE(wg::adamw_step_on(device, p, m, v, F32{1, 1, 1}, 7, 0.5f, 0.25f).has_value());
  ASSERT_EQ(device.dispatches.size(), 1u);
  const auto& d = device.dispatches[0];
  EXPECT_EQ(d.labels.module, "webgpu-adamw");
  EXPECT_EQ(d.workgroups, 1u);
  std::vector<std::string> labels;
  for (const auto& b : d.bindings) labels.push_back(static_cast<FakeWgBuffer&>(*b.buffer).label);
  EXPECT_EQ(labels, (std::vector<std::string>{"adamw-p", "adamw-m", "adamw-v", "adamw-g", "adamw-params"}));
  const auto& record = static_cast<FakeWgBuffer&>(*d.bindings[4].buffer).bytes;
  // The 16-byte record holds two u32 fields, the parameter count 3 and the step 7, then the two
  // float rates in the order they were passed.
  ASSERT_EQ(record.size(), 16u);
  std::uint32_t fields[2];
  float rates[2];
  std::memcpy(fields, record.data(), 8);
  std::memcpy(rates, record.data() + 8, 8);
  EXPECT_EQ(fields[0], 3u);
  EXPECT_EQ(fields[1], 7u);
  EXPECT_EQ(rates[0], 0.5f);
  EXPECT_EQ(rates[1], 0.25f);

  // The training step's eight storage buffers: the per-stage limit.
  FakeWgDevice train;
  // A two-node graph holding one parameter and its copy, trained with a single parameter q.
  const F32 values{0, 0};
  const std::vector<std::uint8_t> ops{1, 11};
  const std::vector<std::uint32_t> zeros{0, 0};
  F32 q{1};
  F32 qm{0}, qv{0};
  ASSERT_TRUE(wg::scalar_graph_train_step_on(train, {values, ops, zeros, zeros}, zeros, 1, q, qm, qv, 1, 0.1f, 0));
  // Forward, backward, optimiser.
  ASSERT_EQ(train.dispatches.size(), 3u);
  labels.clear();
  for (const auto& b : train.dispatches[0].bindings) labels.push_back(static_cast<FakeWgBuffer&>(*b.buffer).label);
  EXPECT_EQ(labels, (std::vector<std::string>{"sg-values", "sg-graph", "sg-p", "sg-m", "sg-v", "sg-grad",
                                              "sg-pgrad", "sg-config"}));
  // The graph buffer packs four u32 per node with the opcode first; the other three are zero
  // because every index passed here is zero.
  const auto& graph = static_cast<FakeWgBuffer&>(*train.dispatches[0].bindings[1].buffer).bytes;
  std::uint32_t nodes[8];
  ASSERT_EQ(graph.size(), sizeof nodes);
  std::memcpy(nodes, graph.data(), sizeof nodes);
  EXPECT_EQ(std::vector<std::uint32_t>(nodes, nodes + 8), (std::vector<std::uint32_t>{1, 0, 0, 0, 11, 0, 0, 0}));
  EXPECT_EQ(train.dispatches[0].labels.pass, "webgpu-scalar-train");
}

// Keeps the parameter record of every dispatch (binding `record`) as u32
// fields instead of the dispatches themselves, so that a long run stays small.
struct RecordingWgDevice : FakeWgDevice {
  // The index of the binding whose bytes are read as the record; dispatch reads it without a
  // bounds check, so it must be valid for every dispatch.
  std::size_t record = 0;
  // Only the first 16 records and workgroup counts are kept, while count and step_sum cover every
  // dispatch.
  std::vector<std::vector<std::uint32_t>> records;
  std::vector<std::uint32_t> workgroups;
  std::uint64_t count = 0;
  std::uint64_t step_sum = 0;  // field 3 of every record (the tanh-MLP steps)
  acc::AcceleratorResult<void> dispatch(const wg::ComputeDispatch& d) override {
    const auto& bytes = static_cast<FakeWgBuffer&>(*d.bindings[record].buffer).bytes;
    std::vector<std::uint32_t> fields(bytes.size() / 4);
    std::memcpy(fields.data(), bytes.data(), fields.size() * 4);
    ++count;
    // Records shorter than four fields add nothing to step_sum.
    step_sum += fields.size() > 3 ? fields[3] : 0;
    if (records.size() < 16) {
      records.push_back(std::move(fields));
      workgroups.push_back(d.workgroups);
    }
    return {};
  }
};

using Fields = std::vector<std::uint32_t>;

// Loops longer than one dispatch may run are cut into ranges, in order; each
// dispatch's record carries its range.
TEST(WebGpuFrame, LongLoopsAreSplitAcrossDispatches) {
  using F32 = std::vector<float>;
  // A chain of copies: one node per level, walked in order.
  const std::size_t n = 40'000;
  // Node 0 has opcode 0 and every later node copies the node before it, so each node depends on
  // the previous one.
  const F32 values(n, 0.0f);
  std::vector<std::uint8_t> ops(n, 11);
  ops[0] = 0;
  std::vector<std::uint32_t> previous(n, 0);
  for (std::size_t i = 1; i < n; ++i) previous[i] = static_cast<std::uint32_t>(i - 1);
  const std::vector<std::uint32_t> zeros(n, 0);
  RecordingWgDevice graph;
  graph.record = 4;
  // Each record is the node count and a half-open range, with 16,384 nodes per dispatch: 0 to
  // 16,384, 16,384 to 32,768, then 32,768 to 40,000.
  ASSERT_TRUE(wg::scalar_graph_on(graph, {values, ops, previous, zeros}).has_value());
  EXPECT_EQ(graph.records,
            (std::vector<Fields>{{40'000, 0, 16'384}, {40'000, 16'384, 32'768}, {40'000, 32'768, 40'000}}));

  // A wide graph goes a level per dispatch: 512 sums of the two leaves, then
  // 256 products of those sums.
  const std::size_t wide = 2 + 512 + 256;
  // Nodes 0 and 1 are leaves, nodes 2 to 513 apply opcode 2 to them, and nodes 514 to 769 apply
  // opcode 3 to node i - 512 on both sides, which reads nodes 2 to 257.
  F32 wide_values(wide, 1.0f);
  std::vector<std::uint8_t> wide_ops(wide, 2);
  wide_ops[0] = wide_ops[1] = 0;
  std::vector<std::uint32_t> wide_left(wide, 0), wide_right(wide, 1);
  for (std::size_t i = 514; i < wide; ++i) {
    wide_ops[i] = 3;
    wide_left[i] = wide_right[i] = static_cast<std::uint32_t>(i - 512);
  }
  RecordingWgDevice levels;
  levels.record = 5;
  ASSERT_TRUE(wg::scalar_graph_on(levels, {wide_values, wide_ops, wide_left, wide_right}).has_value());
  EXPECT_EQ(levels.records, (std::vector<Fields>{{0, 512}, {512, 768}}));
  // The workgroup counts 8 and 4 divide the 512 and 256 nodes of the two levels into 64 nodes per
  // workgroup.
  EXPECT_EQ(levels.workgroups, (Fields{8, 4}));
  // Its training step (the leaves as parameter nodes): the two levels
  // forward, the two levels backward, then the parameter nodes, the
  // parameter gradients (fields 0 to 2: phase, begin, end) and the
  // optimiser.
  RecordingWgDevice level_train;
  level_train.record = 5;
  std::vector<std::uint8_t> train_ops = wide_ops;
  train_ops[0] = train_ops[1] = 1;
  // All ids are 0, so both parameter leaves map to the single parameter in q; the last node, wide
  // - 1, is passed as the loss.
  const std::vector<std::uint32_t> two_ids(wide, 0);
  F32 q{0.5f}, qm{0.0f}, qv{0.0f};
  ASSERT_TRUE(wg::scalar_graph_train_step_on(level_train, {wide_values, train_ops, wide_left, wide_right}, two_ids,
                                             wide - 1, q, qm, qv, 1, 0.1f, 0)
                  .has_value());
  // Seven dispatches; only the first six are compared by phase, and the seventh is the optimiser.
  ASSERT_EQ(level_train.records.size(), 7u);
  std::vector<Fields> phases;
  for (std::size_t k = 0; k < 6; ++k)
    phases.push_back(Fields(level_train.records[k].begin(), level_train.records[k].begin() + 3));
  EXPECT_EQ(phases, (std::vector<Fields>{{0, 0, 512}, {0, 512, 768}, {1, 512, 768}, {1, 0, 512}, {1, 768, 770},
                                         {2, 0, 1}}));

  // Training: forward slices up, backward slices down, then one optimiser
  // thread per parameter (fields 6 to 8: phase, begin, end).
  RecordingWgDevice train;
  // A 20,000-node copy chain with 70 parameters; node 5 is passed as the loss, and every id is 0.
  train.record = 7;
  const std::size_t m = 20'000;
  const F32 leaves(m, 0.0f);
  const std::vector<std::uint8_t> copies(ops.begin(), ops.begin() + m);
  const std::vector<std::uint32_t> ids(m, 0), chain(previous.begin(), previous.begin() + m);
  F32 p(70, 1.0f), first(70, 0.0f), second(70, 0.0f);
  ASSERT_TRUE(
      wg::scalar_graph_train_step_on(train, {leaves, copies, chain, ids}, ids, 5, p, first, second, 1, 0.1f, 0)
          .has_value());
  ASSERT_EQ(train.records.size(), 5u);
  std::vector<Fields> ranges;
  for (const auto& r : train.records) ranges.push_back(Fields(r.begin() + 6, r.end()));
  // Backward slices are counted down from the top, so the first takes the upper 16,384 nodes
  // (3,616 to 20,000) and the second takes what is left (0 to 3,616).
  EXPECT_EQ(ranges, (std::vector<Fields>{{0, 0, 16'384}, {0, 16'384, 20'000}, {1, 3'616, 20'000}, {1, 0, 3'616},
                                         {2, 0, 0}}));
  // The optimiser dispatch uses two workgroups for 70 parameters.
  EXPECT_EQ(train.workgroups, (Fields{1, 1, 1, 1, 2}));
}

// tanh-MLP epochs run as steps across dispatches, each starting at the row
// where the last one stopped; counts past 32 bits are run in full.
TEST(WebGpuFrame, TanhMlpStepsAcrossDispatches) {
  using F32 = std::vector<float>;
  using Rows = std::vector<std::vector<float>>;
  // 64 units of 300 inputs: 72 steps per dispatch.
  const Rows x(50, F32(300, 0.5f));
  // 50 rows over 3 epochs make 150 steps: 72 + 72 + 6.
  const F32 y(50, 1.0f);
  F32 p(64 * 300 + 2 * 64 + 1, 0.01f);
  RecordingWgDevice device;
  device.record = 3;
  ASSERT_TRUE(wg::train_tanh_mlp_on(device, acc::row_block(x).view(), y, 64, 3, 0.1f, p, {}).has_value());
  std::vector<Fields> steps_and_rows;
  for (const auto& r : device.records) steps_and_rows.push_back({r[3], r[8]});
  // Field 8 is the starting row: 0, then 72 mod 50 = 22, then 144 mod 50 = 44.
  EXPECT_EQ(steps_and_rows, (std::vector<Fields>{{72, 0}, {72, 22}, {6, 44}}));

  // 2^32 + 1 epochs of one row are not their low 32 bits (one epoch).
  RecordingWgDevice many;
  // One row, one hidden unit, and four parameters.
  many.record = 3;
  F32 q{0.1f, 0.2f, 0.3f, 0.4f};
  const std::uint64_t epochs = (std::uint64_t{1} << 32) + 1;
  ASSERT_TRUE(
      wg::train_tanh_mlp_on(many, acc::row_block(Rows{{1}}).view(), F32{1}, 1, epochs, 0.1f, q, {}).has_value());
  // The steps summed over every dispatch equal the full 64-bit epoch count, so nothing is dropped
  // when the count is split.
  EXPECT_EQ(many.step_sum, epochs);
  EXPECT_GT(many.count, 1u);

  // Refused before anything is made: a step too long for one invocation, and
  // more steps than a 64-bit count holds.
  RecordingWgDevice refused;
  // 30,000 inputs with 1 hidden unit is refused as too large for one step.
  const Rows wide(1, F32(30'000, 1.0f));
  F32 big(30'000 + 3, 0.0f);
  auto too_wide = wg::train_tanh_mlp_on(refused, acc::row_block(wide).view(), F32{1}, 1, 1, 0.1f, big, {});
  ASSERT_FALSE(too_wide.has_value());
  EXPECT_EQ(too_wide.error().display(),
            "a tanh network of 30000 inputs and 1 hidden units is too large for one WebGPU training step");
  // Two rows times the largest 64-bit epoch count overflows the step count.
  auto too_long = wg::train_tanh_mlp_on(refused, acc::row_block(Rows(2, F32{1})).view(), F32{1, 1}, 1,
                                        std::numeric_limits<std::uint64_t>::max(), 0.1f, q, {});
  ASSERT_FALSE(too_long.has_value());
  // Neither refusal dispatched anything or created a buffer.
  EXPECT_EQ(refused.count, 0u);
  EXPECT_TRUE(refused.created.empty());
}

// ---- Metal ----

struct FakeMtBuffer : mt::Buffer {
  // The buffer's bytes; length and contents both read them.
  std::vector<std::byte> bytes;
  std::uint64_t length() const override { return bytes.size(); }
  std::byte* contents() override { return bytes.data(); }
};

// A thread execution width of 32, which sets the threadgroup width in DispatchGeometry.
struct FakePipeline : mt::Pipeline {
  std::uint32_t width = 32;
  std::uint32_t thread_execution_width() const override { return width; }
};

// Records the dispatches it is handed and returns at once.
struct FakeQueue : mt::Queue {
  std::vector<mt::Dispatch> runs;
  void run_and_wait(std::span<const mt::Dispatch> dispatches) override {
    runs.insert(runs.end(), dispatches.begin(), dispatches.end());
  }
};

// has_function looks up entries, and new_pipeline fails with pipeline_error whenever that text is
// non-empty.
struct FakeLibrary : mt::Library {
  std::vector<std::string> entries;
  std::string pipeline_error;
  bool has_function(std::string_view entry) const override {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  }
  acc::AcceleratorResult<std::shared_ptr<mt::Pipeline>> new_pipeline(std::string_view) override {
    if (!pipeline_error.empty()) return std::unexpected(acc::AcceleratorError::device(pipeline_error));
    return std::make_shared<FakePipeline>();
  }
};

// compile_library fails when compile_error is non-empty and otherwise returns the shared fake
// library.
struct FakeMtDevice : mt::Device {
  std::string compile_error;
  std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
  // Counts only new_buffer calls; new_buffer_with_bytes is not counted.
  int buffers_made = 0;
  acc::AcceleratorResult<std::shared_ptr<mt::Library>> compile_library(std::string_view,
                                                                       const mt::CompileOptions&) override {
    if (!compile_error.empty()) return std::unexpected(acc::AcceleratorError::device(compile_error));
    return library;
  }
  std::shared_ptr<mt::Buffer> new_buffer(std::uint64_t length) override {
    ++buffers_made;
    auto b = std::make_shared<FakeMtBuffer>();
    b->bytes.resize(length);
    return b;
  }
  std::shared_ptr<mt::Buffer> new_buffer_with_bytes(std::span<const std::byte> bytes) override {
    auto b = std::make_shared<FakeMtBuffer>();
    b->bytes.assign(bytes.begin(), bytes.end());
    return b;
  }
  std::shared_ptr<mt::Queue> new_command_queue() override { return std::make_shared<FakeQueue>(); }
};

struct FakePlatform : mt::Platform {
  std::shared_ptr<FakeMtDevice> device;
  // Returns a null device until the test sets one, which yields the no-device error.
  std::shared_ptr<mt::Device> create_system_default_device() override { return device; }
};

// Templates for compile, load and pipeline failures, in that order; {} takes the platform's
// message.
const mt::FamilyTexts kDenseTexts{"failed to compile Metal dense layer kernel: {}",
                                  "failed to load Metal dense layer kernel: {}",
                                  "failed to create Metal dense layer pipeline: {}"};

// The steps go through the failure order: no device, then compilation, then a missing entry
// function, then pipeline creation, and finally success.
TEST(MetalRuntime, BuildFailureTexts) {
  FakePlatform platform;
  auto built = mt::build_context(platform, "src", "dense_layer_f32", kDenseTexts);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().display(), "no Metal device is available");
  EXPECT_EQ(built.error().kind, acc::AcceleratorError::Kind::Device);

  platform.device = std::make_shared<FakeMtDevice>();
  platform.device->compile_error = "syntax error";
  built = mt::build_context(platform, "src", "dense_layer_f32", kDenseTexts);
  EXPECT_EQ(built.error().display(), "failed to compile Metal dense layer kernel: syntax error");

  platform.device->compile_error.clear();
  built = mt::build_context(platform, "src", "dense_layer_f32", kDenseTexts);
  EXPECT_EQ(built.error().display(),
            "failed to load Metal dense layer kernel: Function 'dense_layer_f32' does not exist");

  platform.device->library->entries = {"dense_layer_f32"};
  platform.device->library->pipeline_error = "too many registers";
  built = mt::build_context(platform, "src", "dense_layer_f32", kDenseTexts);
  EXPECT_EQ(built.error().display(), "failed to create Metal dense layer pipeline: too many registers");

  platform.device->library->pipeline_error.clear();
  built = mt::build_context(platform, "src", "dense_layer_f32", kDenseTexts);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->queue && built->pipeline && built->device);

  // Families whose entry and pipeline failures are the platform text alone.
  platform.device->library->entries.clear();
  // An empty template leaves only the platform text.
  built = mt::build_context(platform, "src", "evaluate_scalar_graph_f32",
                            {"failed to compile Metal scalar-graph kernel: {}", "", ""});
  EXPECT_EQ(built.error().display(), "Function 'evaluate_scalar_graph_f32' does not exist");
}

// A failed build leaves the slot empty and unborrowed; the next call builds 41, and the body
// raises it to 42.
TEST(MetalRuntime, ThreadContextRetriesAfterFailureAndCaches) {
  mt::ThreadSlot<int> slot;
  int builds = 0;
  bool fail = true;
  auto build = [&]() -> acc::AcceleratorResult<int> {
    ++builds;
    if (fail) return std::unexpected(acc::AcceleratorError::device("no Metal device is available"));
    return 41;
  };
  auto body = [](int& context) -> acc::AcceleratorResult<int> { return ++context; };
  auto r = mt::with_thread_context(slot, build, body);
  EXPECT_EQ(r.error().display(), "no Metal device is available");
  EXPECT_FALSE(slot.context.has_value());
  EXPECT_FALSE(slot.borrowed);
  fail = false;
  // The cached context is reused and raised to 43, so there are only two builds in total: one
  // failed and one that succeeded.
  EXPECT_EQ(*mt::with_thread_context(slot, build, body), 42);
  EXPECT_EQ(*mt::with_thread_context(slot, build, body), 43);
  EXPECT_EQ(builds, 2);
}

// This machine has no Metal device, so each call fails and leaves the dense slot empty, and the
// second call tries again.
TEST(MetalRuntime, OperationsWithoutDeviceCacheNothing) {
  const std::vector<std::vector<float>> x{{1}};
  const std::vector<float> w{1}, b{0};
  for (int i = 0; i < 2; ++i) {
    auto y = mt::dense_layer(acc::row_block(x).view(), w, b);
    ASSERT_FALSE(y.has_value());
    EXPECT_EQ(y.error().display(), "no Metal device is available");
    EXPECT_EQ(y.error().kind, acc::AcceleratorError::Kind::Device);
    EXPECT_FALSE(mt::thread_slots().dense.context.has_value());
  }
}

// A buffer is reused while it is large enough and replaced only when the data grows; shorter data
// overwrites just its own bytes.
TEST(MetalRuntime, ReusableBuffersOnlyGrow) {
  FakeMtDevice device;
  std::shared_ptr<mt::Buffer> slot;
  const std::byte big[8] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                            std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
  auto first = mt::fill_reusable_buffer(device, slot, big);
  EXPECT_EQ(first->length(), 8u);
  auto second = mt::fill_reusable_buffer(device, slot, std::span<const std::byte>(big, 3));
  EXPECT_EQ(second, first);  // reused
  EXPECT_EQ(std::to_integer<int>(second->contents()[3]), 4);  // bytes past the data are left
  const std::byte bigger[12] = {};
  auto third = mt::fill_reusable_buffer(device, slot, bigger);
  EXPECT_NE(third, first);
  EXPECT_EQ(third->length(), 12u);
  std::shared_ptr<mt::Buffer> empty_slot;
  EXPECT_EQ(mt::fill_reusable_buffer(device, empty_slot, {})->length(), 1u);  // never zero-length
  // Three buffers were made: the 8-byte one, the 12-byte one, and the 1-byte one for the empty
  // slot.
  EXPECT_EQ(device.buffers_made, 3);
}

// The width is the smaller of the thread count and the execution width, and at least 1 when the
// execution width is 0.
TEST(MetalRuntime, DispatchGeometry) {
  EXPECT_EQ(mt::threadgroup_width(100, 32), 32u);
  EXPECT_EQ(mt::threadgroup_width(5, 32), 5u);
  EXPECT_EQ(mt::threadgroup_width(5, 0), 1u);
  FakeQueue queue;
  auto pipeline = std::make_shared<FakePipeline>();
  // Zero threads submit no dispatch.
  mt::run_kernel_1d(queue, pipeline, {}, 0);
  EXPECT_TRUE(queue.runs.empty());
  auto buffer = std::make_shared<FakeMtBuffer>();
  // 100 threads form a one-dimensional grid with threadgroups of the pipeline's width, 32, and
  // both buffers are passed on.
  mt::run_kernel_1d(queue, pipeline, {buffer, buffer}, 100);
  ASSERT_EQ(queue.runs.size(), 1u);
  EXPECT_EQ(queue.runs[0].threads_per_grid, (std::array<std::uint64_t, 3>{100, 1, 1}));
  EXPECT_EQ(queue.runs[0].threads_per_threadgroup, (std::array<std::uint64_t, 3>{32, 1, 1}));
  EXPECT_EQ(queue.runs[0].buffers.size(), 2u);
}

}  // namespace
