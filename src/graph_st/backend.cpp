/*
 * Wraps the compute service's backend resolution for graph models: each call forwards to an
 * accelerator function and turns any failure into a graph error through
 * backend_error_to_graph_error. select_graph_model_backend is the constructor path, which
 * short-circuits "cpu" and falls back from "auto" to the CPU; select_prediction_backend later
 * narrows a stored selection by workload size.
 */
#include "graph_st/backend.hpp"

namespace ostrel::graph_st {

namespace {

// Folds only A to Z, so other bytes must match exactly: "CPU" equals "cpu", and strings of
// different lengths never match.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

GraphResult<ComputeBackendSelection> lift(accelerator::AcceleratorResult<ComputeBackendSelection> r) {
  if (!r) return std::unexpected(backend_error_to_graph_error(r.error()));
  return std::move(*r);
}

}  // namespace

GraphResult<ComputeBackendSelection> select_graph_model_backend(std::optional<std::string_view> name,
                                                                std::span<const AcceleratorOperation> operations) {
  // An absent name becomes "cpu", which resolves without consulting the operation list.
  const std::string_view requested = name.value_or("cpu");
  if (equals_ascii_nocase(requested, "cpu")) return lift(accelerator::resolve_backend_selection("cpu"));
  auto chosen = accelerator::select_backend_for_operations(requested, operations);
  if (chosen) return std::move(*chosen);
  // Only "auto" falls back when no backend serves every operation; any other name returns the
  // selector's own error.
  if (equals_ascii_nocase(requested, "auto")) return lift(accelerator::resolve_backend_selection("cpu"));
  return std::unexpected(backend_error_to_graph_error(chosen.error()));
}

GraphResult<ComputeBackendSelection> compute_backend_selection_for(std::optional<std::string_view> name) {
  return lift(accelerator::resolve_backend_selection(name));
}

ComputeBackendSelection default_compute_backend_selection() { return accelerator::auto_backend_selection(); }

GraphResult<ComputeBackendSelection> select_prediction_backend(const ComputeBackendSelection& selection,
                                                               std::uint64_t rows, std::uint64_t width) {
  // saturating_mul makes a huge rows x width count UINT64_MAX rather than a small wrapped count
  // that would move the work to the CPU.
  if (is_cpu_selection(selection) || runs_accelerated(&selection, saturating_mul(rows, width))) return selection;
  return lift(accelerator::select_backend_for_operation("cpu", AcceleratorOperation::Affine));
}

std::vector<std::string> available_graph_backends() { return accelerator::available_backends(); }

}  // namespace ostrel::graph_st
