#include "accelerator/backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "accelerator/metal/runtime.hpp"
#include "accelerator/workload.hpp"
#include "accelerator/webgpu/device.hpp"

namespace ostrel::accelerator {
namespace {

constexpr std::array<std::string_view, 7> kBackendNames = {"auto",  "cpu",   "cuda",  "directml",
                                                            "rocm",  "metal", "webgpu"};

constexpr std::array<std::string_view, kAcceleratorOperationCount> kOperationNames = {
    "vector_dispatch",          "affine",      "dense",        "pair_scoring",
    "pairwise_distance",        "csr_diffusion", "csr_diffusion_backward", "csr_row_softmax",
    "csr_row_softmax_backward", "adamw",       "layer_norm",   "scalar_graph",
    "scalar_graph_training",    "tanh_mlp_training"};

std::string join(std::span<const std::string> names) { return fmt::format("{}", fmt::join(names, ", ")); }

bool contains(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& entry : list)
    if (entry == name) return true;
  return false;
}

// Explicit (non-auto) request: look the canonical name up in the list.
AcceleratorResult<std::string> resolve_explicit(ComputeBackend backend, const std::vector<std::string>& available) {
  const std::string_view name = canonical_name(backend);
  if (backend == ComputeBackend::Cpu) return std::string(name);
  if (contains(available, name)) return std::string(name);
  return std::unexpected(AcceleratorError::invalid_argument(fmt::format(
      "requested compute backend {} is not available in this build; available backends: {}", name, join(available))));
}

// Auto never picks a WebGPU device that is a software rasteriser (adapter
// type CPU): it would only be a slower CPU. An explicit "webgpu" still runs
// there.
bool auto_may_pick(const std::string& entry) {
  if (entry == "cpu") return false;
  if (entry == "webgpu") return !webgpu::webgpu_adapter_is_cpu();
  return true;
}

std::string first_non_cpu_or_cpu(const std::vector<std::string>& available) {
  for (const auto& entry : available)
    if (auto_may_pick(entry)) return entry;
  return "cpu";
}

// The operations whose WebGPU kernels are one device thread walking the
// whole problem: the operation fronts run them on the CPU when the choice was
// automatic, so an automatic selection for them alone must not name webgpu.
bool auto_runs_on_cpu_under_webgpu(AcceleratorOperation operation) {
  return operation == AcceleratorOperation::ScalarGraph || operation == AcceleratorOperation::ScalarGraphTraining ||
         operation == AcceleratorOperation::TanhMlpTraining;
}

// The auto walk used by selection for operations: the first known non-cpu
// entry, else the first "cpu" entry. `skip_webgpu` leaves webgpu out when
// none of the operations would run there.
std::optional<std::string> auto_walk(const std::vector<std::string>& available, bool skip_webgpu = false) {
  for (const auto& entry : available)
    if (auto_may_pick(entry) && is_known_backend_name(entry) && !(skip_webgpu && entry == "webgpu")) return entry;
  for (const auto& entry : available)
    if (entry == "cpu") return entry;
  return std::nullopt;
}

}  // namespace

std::string AcceleratorError::debug() const {
  const std::string_view name = kind == Kind::Device           ? "Device"
                                : kind == Kind::NotImplemented ? "NotImplemented"
                                : kind == Kind::Interrupted    ? "Interrupted"
                                                               : "InvalidArgument";
  return fmt::format("{}(\"{}\")", name, message);
}

std::string_view canonical_name(ComputeBackend backend) {
  return kBackendNames[static_cast<std::size_t>(backend)];
}

std::string_view operation_name(AcceleratorOperation operation) {
  return kOperationNames[static_cast<std::size_t>(operation)];
}

AcceleratorResult<ComputeBackend> parse_compute_backend(std::optional<std::string_view> name) {
  std::string lowered(name.value_or("auto"));
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "auto") return ComputeBackend::Auto;
  if (lowered == "cpu") return ComputeBackend::Cpu;
  if (lowered == "cuda") return ComputeBackend::Cuda;
  if (lowered == "directml" || lowered == "dml") return ComputeBackend::DirectMl;
  if (lowered == "rocm" || lowered == "hip") return ComputeBackend::Rocm;
  if (lowered == "metal") return ComputeBackend::Metal;
  if (lowered == "webgpu") return ComputeBackend::WebGpu;
  return std::unexpected(AcceleratorError::invalid_argument(fmt::format(
      "unknown compute backend {}; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu", lowered)));
}

// Every selection asks the same once-per-process question, so the stored
// `available` list (and what auto picks) cannot depend on whether something
// listed the backends earlier in the process. The first call therefore
// creates the WebGPU device.
std::vector<std::string> available_backends() {
  static const bool metal = metal::metal_device_available();
  std::vector<std::string> names{"cpu"};
  // Listed only when a device exists: auto must never pick a backend that
  // can only fail on this machine.
  if (metal) names.emplace_back("metal");
  if (webgpu::webgpu_device_available()) names.emplace_back("webgpu");
  return names;
}

bool is_known_backend_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kKnown = {"cpu",  "cuda", "directml", "dml",
                                                             "rocm", "hip",  "metal",    "webgpu"};
  for (auto known : kKnown)
    if (known == name) return true;
  return false;
}

AcceleratorResult<BackendSelection> resolve_backend_selection(std::optional<std::string_view> name) {
  OSTREL_TRY(const ComputeBackend backend, parse_compute_backend(name));
  auto available = available_backends();
  if (backend == ComputeBackend::Auto) {
    std::string selected = first_non_cpu_or_cpu(available);
    return BackendSelection{"auto", std::move(selected), std::move(available)};
  }
  OSTREL_TRY(std::string selected, resolve_explicit(backend, available));
  return BackendSelection{std::string(canonical_name(backend)), std::move(selected), std::move(available)};
}

AcceleratorResult<BackendSelection> select_backend_for_operation(std::optional<std::string_view> name,
                                                                 AcceleratorOperation operation) {
  OSTREL_TRY(const ComputeBackend backend, parse_compute_backend(name));
  auto available = available_backends();
  if (backend != ComputeBackend::Auto) {
    OSTREL_TRY(std::string selected, resolve_explicit(backend, available));
    if (!is_known_backend_name(selected))
      return std::unexpected(AcceleratorError::invalid_argument(
          fmt::format("requested backend {} is available but does not implement operation {}", selected,
                      operation_name(operation))));
    return BackendSelection{std::string(canonical_name(backend)), std::move(selected), std::move(available)};
  }
  auto chosen = auto_walk(available, auto_runs_on_cpu_under_webgpu(operation));
  if (!chosen)
    return std::unexpected(AcceleratorError::invalid_argument(
        fmt::format("no available backend implements operation {}", operation_name(operation))));
  return BackendSelection{"auto", std::move(*chosen), std::move(available)};
}

AcceleratorResult<BackendSelection> select_backend_for_operations(std::optional<std::string_view> name,
                                                                  std::span<const AcceleratorOperation> operations) {
  if (operations.empty()) return resolve_backend_selection(name);
  OSTREL_TRY(const ComputeBackend backend, parse_compute_backend(name));
  auto available = available_backends();
  std::vector<std::string> names;
  names.reserve(operations.size());
  for (auto op : operations) names.emplace_back(operation_name(op));
  if (backend != ComputeBackend::Auto) {
    OSTREL_TRY(std::string selected, resolve_explicit(backend, available));
    // A known backend implements every operation at selection time; it
    // refuses what it cannot run when the operation is called.
    if (!is_known_backend_name(selected))
      return std::unexpected(AcceleratorError::invalid_argument(
          fmt::format("requested backend {} is available but lacks required operations: {}", selected, join(names))));
    return BackendSelection{std::string(canonical_name(backend)), std::move(selected), std::move(available)};
  }
  const bool none_on_webgpu = std::all_of(operations.begin(), operations.end(), auto_runs_on_cpu_under_webgpu);
  auto chosen = auto_walk(available, none_on_webgpu);
  if (!chosen)
    return std::unexpected(AcceleratorError::invalid_argument(
        fmt::format("no available backend implements complete operation set: {}", join(names))));
  return BackendSelection{"auto", std::move(*chosen), std::move(available)};
}

BackendSelection auto_backend_selection() {
  auto selection = resolve_backend_selection(std::nullopt);
  if (!selection) {
    // "cpu" is always listed, so auto resolution cannot fail.
    return BackendSelection{"auto", "cpu", {"cpu"}};
  }
  return std::move(*selection);
}

AcceleratorWorkloadDecision workload_decision(const BackendSelection& selection, AcceleratorOperation operation,
                                              std::uint64_t workload_size, std::uint64_t minimum_accelerated_size) {
  AcceleratorWorkloadDecision decision;
  decision.requested = selection.requested;
  decision.selected = selection.selected;
  decision.operation = std::string(operation_name(operation));
  decision.workload_size = workload_size;
  decision.minimum_accelerated_size = minimum_accelerated_size;
  decision.accelerated = is_accelerated(selection.selected, workload_size, minimum_accelerated_size);
  if (!decision.accelerated && selection.selected != "cpu") {
    decision.fallback_reason = fmt::format("workload size {} is below the accelerated dispatch threshold {}",
                                           workload_size, minimum_accelerated_size);
  }
  decision.executed = decision.accelerated ? selection.selected : "cpu";
  return decision;
}

}  // namespace ostrel::accelerator
