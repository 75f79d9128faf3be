// How a graph model obtains the compute backend of its accelerated
// operations, and the workload gate those operations share. The names,
// availability and selection algorithms belong to the compute service; this
// wraps them and turns their failures into InvalidBackend.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/workload.hpp"
#include "common/size_math.hpp"
#include "graph_st/error.hpp"

namespace ostrel::graph_st {

// The record every graph model keeps under `backend` in its configuration.
using ComputeBackendSelection = accelerator::BackendSelection;

// The operations each graph model asks for when it is constructed.
using AcceleratorOperation = accelerator::AcceleratorOperation;
inline constexpr std::array<AcceleratorOperation, 3> kDcrnnOperations{AcceleratorOperation::Affine, AcceleratorOperation::CsrDiffusion, AcceleratorOperation::Dense};
inline constexpr std::array<AcceleratorOperation, 2> kGraphWaveNetOperations{AcceleratorOperation::Affine, AcceleratorOperation::CsrDiffusion};
inline constexpr std::array<AcceleratorOperation, 2> kStaeformerOperations{AcceleratorOperation::Affine, AcceleratorOperation::CsrDiffusion};
inline constexpr std::array<AcceleratorOperation, 2> kPropagationDelayOperations{AcceleratorOperation::CsrDiffusion, AcceleratorOperation::Affine};
inline constexpr std::array<AcceleratorOperation, 6> kGraphTransformerOperations{
    AcceleratorOperation::AdamW, AcceleratorOperation::Dense, AcceleratorOperation::LayerNorm, AcceleratorOperation::CsrRowSoftmax, AcceleratorOperation::ScalarGraph, AcceleratorOperation::ScalarGraphTraining};

// True when the selection runs the CPU reference paths ("cpu" exactly).
inline bool is_cpu_selection(const ComputeBackendSelection& selection) { return selection.selected == "cpu"; }

using common::saturating_add;
using common::saturating_mul;

// True when an operation of this workload (elements, edges or multiply-adds,
// as each caller counts them) goes to the compute service; below the
// service's minimum the same formula runs on the CPU in 64-bit floats.
inline bool runs_accelerated(const ComputeBackendSelection* selection, std::uint64_t workload) {
  return selection != nullptr && accelerator::is_accelerated(selection->selected, workload);
}

// A constructor's selection: no name means "cpu"; "cpu" in any ASCII case
// skips the operation list; "auto" falls back to the CPU when no backend
// implements the whole list.
GraphResult<ComputeBackendSelection> select_graph_model_backend(std::optional<std::string_view> name,
                                                                std::span<const AcceleratorOperation> operations);

// The compute service's selection for a name (no operation list).
GraphResult<ComputeBackendSelection> compute_backend_selection_for(std::optional<std::string_view> name);

// What a stored configuration without `backend` receives (auto; never fails).
ComputeBackendSelection default_compute_backend_selection();

// The selection for scoring rows x width with the affine operation: small
// workloads on an accelerated selection move to the CPU selection.
GraphResult<ComputeBackendSelection> select_prediction_backend(const ComputeBackendSelection& selection,
                                                               std::uint64_t rows, std::uint64_t width);

// The compute service's backends of this build, unchanged.
std::vector<std::string> available_graph_backends();

}  // namespace ostrel::graph_st
