/*
 * Covers how a backend name is parsed, resolved against what this build offers, and turned into a
 * per-workload dispatch decision. Parsing folds case and accepts aliases. Resolution refuses any
 * backend missing from available_backends, naming it canonically. workload_decision falls back to
 * cpu when the selection is cpu or the size is under the minimum. Machine-dependent expectations
 * come from listed() and auto_choice(), which ask the WebGPU module for a device, so the tests
 * hold whether or not one exists.
 */
#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "accelerator/workload.hpp"
#include "accelerator/webgpu/device.hpp"
#include "common/json/json.hpp"

namespace acc = ostrel::accelerator;
using acc::AcceleratorOperation;
using acc::ComputeBackend;

namespace {

// Tail of every unknown-name error; the rejected name, lowercased but not trimmed, is inserted
// before it.
const std::string kUnknown = "; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu";

TEST(BackendParse, AcceptedNamesAndRefusals) {
  struct Case {
    std::optional<std::string_view> name;
    std::optional<ComputeBackend> expected;
    std::string error;
  };
  // An absent name means auto, case is folded, and dml and hip are aliases. An error repeats the
  // name lowercased and untrimmed: an empty name leaves "backend " followed directly by the tail,
  // and OpenCL appears as opencl.
  const Case cases[] = {
      {std::nullopt, ComputeBackend::Auto, ""},
      {"auto", ComputeBackend::Auto, ""},
      {"AUTO", ComputeBackend::Auto, ""},
      {"Auto", ComputeBackend::Auto, ""},
      {"CPU", ComputeBackend::Cpu, ""},
      {"cuda", ComputeBackend::Cuda, ""},
      {"dml", ComputeBackend::DirectMl, ""},
      {"DirectML", ComputeBackend::DirectMl, ""},
      {"HIP", ComputeBackend::Rocm, ""},
      {"rocm", ComputeBackend::Rocm, ""},
      {"Metal", ComputeBackend::Metal, ""},
      {"WebGPU", ComputeBackend::WebGpu, ""},
      {"", std::nullopt, "unknown compute backend " + kUnknown},
      {" cpu", std::nullopt, "unknown compute backend  cpu" + kUnknown},
      {"cpu ", std::nullopt, "unknown compute backend cpu " + kUnknown},
      {"OpenCL", std::nullopt, "unknown compute backend opencl" + kUnknown},
  };
  for (const auto& c : cases) {
    auto parsed = acc::parse_compute_backend(c.name);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.name.value_or("<absent>");
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      // Only the absent case lacks a name, and it always parses, so *c.name is reached only for
      // present names.
      ASSERT_FALSE(parsed.has_value()) << *c.name;
      EXPECT_EQ(parsed.error().display(), c.error);
    }
  }
}

TEST(BackendParse, CodesAndNames) {
  // The enum values are fixed numbers: WebGpu is 6 and TanhMlpTraining is 13.
  EXPECT_EQ(static_cast<int>(ComputeBackend::WebGpu), 6);
  EXPECT_EQ(acc::canonical_name(ComputeBackend::DirectMl), "directml");
  EXPECT_EQ(acc::operation_name(AcceleratorOperation::VectorDispatch), "vector_dispatch");
  EXPECT_EQ(acc::operation_name(AcceleratorOperation::CsrRowSoftmaxBackward), "csr_row_softmax_backward");
  EXPECT_EQ(acc::operation_name(AcceleratorOperation::TanhMlpTraining), "tanh_mlp_training");
  EXPECT_EQ(static_cast<int>(AcceleratorOperation::TanhMlpTraining), 13);
}

TEST(BackendParse, KnownNames) {
  for (auto name : {"cpu", "cuda", "directml", "dml", "rocm", "hip", "metal", "webgpu"})
    EXPECT_TRUE(acc::is_known_backend_name(name)) << name;
  // Unlike parsing, this check is exact and lowercase only, and auto is not a backend name.
  for (auto name : {"auto", "Metal", "", "CPU"}) EXPECT_FALSE(acc::is_known_backend_name(name)) << name;
}

// The list this process offers: no Metal device here; "webgpu" when the
// WebGPU library gave a device (a listing creates it).
std::vector<std::string> listed() {
  std::vector<std::string> names{"cpu"};
  if (acc::webgpu::webgpu_device_available()) names.emplace_back("webgpu");
  return names;
}

// What auto picks: never a WebGPU device on a CPU adapter.
std::string auto_choice() {
  return acc::webgpu::webgpu_device_available() && !acc::webgpu::webgpu_adapter_is_cpu() ? "webgpu" : "cpu";
}

TEST(BackendSelection, AvailableListOnThisBuild) {
  // Called twice because the first listing may create the WebGPU device, and a repeat call must
  // give the same list.
  EXPECT_EQ(acc::available_backends(), listed());
  EXPECT_EQ(acc::available_backends(), listed());
}

TEST(BackendSelection, ResolveTable) {
  struct Case {
    std::optional<std::string_view> name;
    std::string requested;
    std::string selected;
    std::string error;
  };
  const auto available = acc::available_backends();
  // The list is cpu, then webgpu if present, so its last entry tells whether WebGPU came up.
  const bool webgpu = available.back() == "webgpu";
  const std::string list = "; available backends: " + std::string(webgpu ? "cpu, webgpu" : "cpu");
  // requested holds the canonical lowercase name, and errors name the canonical backend, so HIP is
  // reported as rocm and dml as directml.
  const Case cases[] = {
      {std::nullopt, "auto", auto_choice(), ""},
      {"AUTO", "auto", auto_choice(), ""},
      {"CPU", "cpu", "cpu", ""},
      {"HIP", "", "", "requested compute backend rocm is not available in this build" + list},
      {"dml", "", "", "requested compute backend directml is not available in this build" + list},
      {"DirectML", "", "", "requested compute backend directml is not available in this build" + list},
      {"cuda", "", "", "requested compute backend cuda is not available in this build" + list},
      {"metal", "", "", "requested compute backend metal is not available in this build" + list},
      webgpu ? Case{"webgpu", "webgpu", "webgpu", ""}
             : Case{"webgpu", "", "", "requested compute backend webgpu is not available in this build" + list},
      {"", "", "", "unknown compute backend " + kUnknown},
  };
  // none and set try select_backend_for_operations with zero and with two operations. With this
  // build's list, each call resolves exactly like resolve_backend_selection.
  const std::span<const AcceleratorOperation> none;
  const AcceleratorOperation set[] = {AcceleratorOperation::Dense, AcceleratorOperation::CsrDiffusion};
  for (const auto& c : cases) {
    const std::string label(c.name.value_or("<absent>"));
    // With this build's list the three entry points agree.
    for (const auto& selection : std::vector<acc::AcceleratorResult<acc::BackendSelection>>{acc::resolve_backend_selection(c.name),
                           acc::select_backend_for_operation(c.name, AcceleratorOperation::CsrDiffusion),
                           acc::select_backend_for_operations(c.name, none),
                           acc::select_backend_for_operations(c.name, set)}) {
      if (c.error.empty()) {
        ASSERT_TRUE(selection.has_value()) << label;
        EXPECT_EQ(selection->requested, c.requested) << label;
        EXPECT_EQ(selection->selected, c.selected) << label;
        // available is the build's list whatever was requested.
        EXPECT_EQ(selection->available, available);
      } else {
        ASSERT_FALSE(selection.has_value()) << label;
        EXPECT_EQ(selection.error().display(), c.error) << label;
      }
    }
  }
}

TEST(BackendSelection, AutoDefault) {
  const auto selection = acc::auto_backend_selection();
  EXPECT_EQ(selection.requested, "auto");
  EXPECT_EQ(selection.selected, auto_choice());
}

TEST(BackendSelection, ErrorForms) {
  auto error = acc::AcceleratorError::invalid_argument("bad input");
  EXPECT_EQ(error.display(), "bad input");
  // debug() wraps the quoted text in the error kind's name; display() is the bare text.
  EXPECT_EQ(error.debug(), "InvalidArgument(\"bad input\")");
  EXPECT_EQ(acc::AcceleratorError::device("no adapter").debug(), "Device(\"no adapter\")");
  EXPECT_EQ(acc::AcceleratorError::not_implemented("k").debug(), "NotImplemented(\"k\")");
}

TEST(WorkloadDecision, Gate) {
  const acc::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
  const acc::BackendSelection metal{"auto", "metal", {"cpu", "metal"}};
  // A cpu selection below the minimum runs on cpu with no fallback reason, unlike the metal case
  // below.
  auto d = acc::workload_decision(cpu, AcceleratorOperation::Dense, 10, 16384);
  EXPECT_FALSE(d.accelerated);
  EXPECT_EQ(d.executed, "cpu");
  EXPECT_EQ(d.operation, "dense");
  EXPECT_FALSE(d.fallback_reason.has_value());
  // A cpu selection never accelerates, even above the threshold.
  EXPECT_FALSE(acc::workload_decision(cpu, AcceleratorOperation::Dense, 1 << 20, 16).accelerated);

  d = acc::workload_decision(metal, AcceleratorOperation::PairScoring, 100, 16384);
  EXPECT_FALSE(d.accelerated);
  EXPECT_EQ(d.executed, "cpu");
  EXPECT_EQ(d.requested, "auto");
  EXPECT_EQ(d.selected, "metal");
  EXPECT_EQ(d.workload_size, 100u);
  EXPECT_EQ(d.minimum_accelerated_size, 16384u);
  EXPECT_EQ(d.fallback_reason, "workload size 100 is below the accelerated dispatch threshold 16384");

  // At exactly the minimum the workload accelerates, so the comparison is size >= minimum.
  d = acc::workload_decision(metal, AcceleratorOperation::PairScoring, 16384, 16384);
  EXPECT_TRUE(d.accelerated);
  EXPECT_EQ(d.executed, "metal");
  EXPECT_FALSE(d.fallback_reason.has_value());
}

// The models' gate and the reported decision are one rule, whose default
// minimum is 16384 and whose boundary accelerates.
TEST(WorkloadDecision, ModelsGateMatchesReport) {
  EXPECT_EQ(acc::kMinimumAcceleratedWorkload, 16384u);
  const acc::BackendSelection webgpu{"webgpu", "webgpu", {"cpu", "webgpu"}};
  const acc::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
  for (const auto* s : {&webgpu, &cpu})
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{16383}, std::uint64_t{16384}, UINT64_MAX}) {
      const bool gate = acc::is_accelerated(s->selected, size);
      EXPECT_EQ(gate, acc::workload_decision(*s, AcceleratorOperation::Dense, size, 16384).accelerated);
      EXPECT_EQ(gate, s == &webgpu && size >= 16384) << s->selected << " " << size;
    }
  // The three-argument form takes its own minimum: 1024 accelerates, 1023 does not.
  EXPECT_TRUE(acc::is_accelerated("metal", 1024, 1024));
  EXPECT_FALSE(acc::is_accelerated("metal", 1023, 1024));
}

}  // namespace

TEST(BackendSelectionJson, ValueTreeMembersInKeyOrder) {
  ostrel::accelerator::BackendSelection s{"auto", "cpu", {"cpu"}};
  // Members come out sorted by key, not in declaration order: available, requested, selected.
  EXPECT_EQ(ostrel::common::json::to_value(s).to_compact(),
            R"({"available":["cpu"],"requested":"auto","selected":"cpu"})");
}
