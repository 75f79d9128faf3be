// Backend names, availability and selection of the compute service, its
// error type and the workload gate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/json/fwd.hpp"

namespace ostrel::accelerator {

// The error of the whole compute service, down to the Metal and WebGPU
// driver layers. It displays as the message alone; callers wrap that text in
// their own messages.
struct AcceleratorError {
  enum class Kind {
    InvalidArgument,  // the caller's input or backend name is refused
    Device,           // a driver layer has no device or refused a request
    NotImplemented,   // the device exists but this build lacks the kernel
    Interrupted,      // a pending user interrupt stopped a long loop
  };

  Kind kind = Kind::InvalidArgument;
  std::string message;

  static AcceleratorError invalid_argument(std::string message) {
    return AcceleratorError{Kind::InvalidArgument, std::move(message)};
  }
  static AcceleratorError device(std::string message) { return AcceleratorError{Kind::Device, std::move(message)}; }
  static AcceleratorError not_implemented(std::string message) {
    return AcceleratorError{Kind::NotImplemented, std::move(message)};
  }
  static AcceleratorError interrupted() { return AcceleratorError{Kind::Interrupted, "interrupted"}; }
  const std::string& display() const { return message; }
  // InvalidArgument("message"), Device("message"), NotImplemented("message"), Interrupted("interrupted")
  std::string debug() const;
  friend bool operator==(const AcceleratorError&, const AcceleratorError&) = default;
};

template <class T>
using AcceleratorResult = common::Result<T, AcceleratorError>;

// Numeric codes 0..6 are part of the contract.
enum class ComputeBackend : std::uint8_t {
  Auto = 0,
  Cpu = 1,
  Cuda = 2,
  DirectMl = 3,
  Rocm = 4,
  Metal = 5,
  WebGpu = 6,
};

// "auto", "cpu", "cuda", "directml", "rocm", "metal", "webgpu".
std::string_view canonical_name(ComputeBackend backend);

// The fourteen operations, numbered from 0 in this order.
enum class AcceleratorOperation : std::uint8_t {
  VectorDispatch = 0,
  Affine = 1,
  Dense = 2,
  PairScoring = 3,
  PairwiseDistance = 4,
  CsrDiffusion = 5,
  CsrDiffusionBackward = 6,
  CsrRowSoftmax = 7,
  CsrRowSoftmaxBackward = 8,
  AdamW = 9,
  LayerNorm = 10,
  ScalarGraph = 11,
  ScalarGraphTraining = 12,
  TanhMlpTraining = 13,
};
inline constexpr std::size_t kAcceleratorOperationCount = 14;

// "vector_dispatch", "affine", ..., "tanh_mlp_training".
std::string_view operation_name(AcceleratorOperation operation);

// One backend choice. `selected` is what the operations dispatch on; a
// selection read back from storage is not re-validated.
struct BackendSelection {
  std::string requested;
  std::string selected;
  std::vector<std::string> available;
  friend bool operator==(const BackendSelection&, const BackendSelection&) = default;
};

struct AcceleratorWorkloadDecision {
  std::string requested;
  std::string selected;
  std::string executed;
  std::string operation;
  std::uint64_t workload_size = 0;
  std::uint64_t minimum_accelerated_size = 0;
  bool accelerated = false;
  std::optional<std::string> fallback_reason;
  friend bool operator==(const AcceleratorWorkloadDecision&,
                         const AcceleratorWorkloadDecision&) = default;
};

// An absent name means auto; matching is after ASCII lower-casing.
AcceleratorResult<ComputeBackend> parse_compute_backend(std::optional<std::string_view> name);

// "cpu", then every GPU backend that reports a usable device. The WebGPU
// answer is asked once per process and then reused.
std::vector<std::string> available_backends();

// Exact, case-sensitive; "auto" is not a backend name.
bool is_known_backend_name(std::string_view name);

AcceleratorResult<BackendSelection> resolve_backend_selection(std::optional<std::string_view> name);
AcceleratorResult<BackendSelection> select_backend_for_operation(
    std::optional<std::string_view> name, AcceleratorOperation operation);
AcceleratorResult<BackendSelection> select_backend_for_operations(
    std::optional<std::string_view> name, std::span<const AcceleratorOperation> operations);

// The selection's JSON record (accelerator/records.cpp): write it with
// common::json::to_text / to_value.
const common::json::RecordDesc& json_record(const BackendSelection*);

// The workload gate's JSON record (accelerator/records.cpp); an absent
// fallback reason is written null.
const common::json::RecordDesc& json_record(const AcceleratorWorkloadDecision*);

// The default selection for records that carry none (auto).
BackendSelection auto_backend_selection();

AcceleratorWorkloadDecision workload_decision(const BackendSelection& selection,
                                              AcceleratorOperation operation,
                                              std::uint64_t workload_size,
                                              std::uint64_t minimum_accelerated_size);

}  // namespace ostrel::accelerator
