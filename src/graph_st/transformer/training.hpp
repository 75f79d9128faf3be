// The training units the graph transformer fit schedules, one window each:
//
// - `supervised_training_step` (every profile but long_short_fusion): the
//   step in training mode on a fresh tape, mean squared error against the
//   target rows (plus 0.01 E sum f_e^2 load balancing for
//   heterogeneous_mo_e), then one optimiser update: the CPU reverse pass and
//   apply_graph_transformer_adamw on a "cpu" selection, the service's
//   evaluation of a deferred tape and the same optimiser otherwise
//   (train_graph_transformer_tape_on_accelerator). A failure leaves the
//   state unchanged.
// - `lsttn_window_loss` (long_short_fusion supervised batches): the loss of
//   one supervision window against the frame's masked, weighted targets and
//   its gradient, without updating anything. It is a pure function of its
//   shared inputs and the window start, always on the CPU, safe to map over
//   window starts in parallel; the fit sums the batch and applies the update.
// - `frozen_window_patches`: the frozen encoder's representations of one
//   window (the fit's cache entries).
//
// Window memory: `check_step_tape_memory` refuses, before anything is
// recorded, a window whose tape (step_tape_node_count x 40 bytes: the node
// and its adjoint) plus hop table exceeds the machine's memory, or whose
// node count exceeds the tape's 32-bit indices. The
// supervised step and the prediction forward call it themselves; the fit
// calls it once for the LSTTN window shape before mapping the window loss.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"
#include "graph_st/transformer/layout.hpp"
#include "graph_st/transformer/step.hpp"

namespace ostrel::graph_st {

// Bytes a recorded node is counted at with its reverse-pass adjoint in the
// memory checks (an upper bound: a node takes 17 bytes and its adjoint 8;
// the refusal texts quote this figure).
inline constexpr std::uint64_t kTapeBytesPerNode = 40;

// InvalidFrame "graph transformer window of {N} nodes needs {C} tape nodes,
// more than a tape's 4294967296 node indices" when a window's tape would
// need more nodes than its 32-bit operands can name (reachable only where
// the memory check passes such a tape: machines of over 160 GiB).
GraphResult<void> check_tape_node_range(std::uint64_t graph_nodes, std::uint64_t tape_nodes);

// InvalidFrame "graph transformer window of {N} nodes needs {B} bytes of
// tape, more than this machine's {M} bytes of memory" when the step of this
// input over `state` would not fit; else the step's node count, for the
// step to reserve without counting again. `known_count`: that count when the
// caller already has it.
GraphResult<std::uint64_t> check_step_tape_memory(const TrainableGraphTransformerState& state,
                                                  const GraphTransformerStepInput& input,
                                                  std::optional<std::uint64_t> known_count = std::nullopt);

// A tape and a reverse-pass buffer handed from one window to the next, so
// that a run maps each buffer's pages once per thread, not once per window
// (a window's tape runs to hundreds of megabytes).
// It also remembers the node counts of the window shapes it has seen: the
// windows of a fit have a few shapes, and a count runs the recorder.
struct StepScratch {
  ScalarTape tape;
  std::vector<double> adjoint;

  // step_tape_node_count of this input over `state`, remembered per shape.
  std::uint64_t node_count(const TrainableGraphTransformerState& state, const GraphTransformerStepInput& input);

 private:
  struct CountedShape {
    GraphTransformerProfile profile = GraphTransformerProfile::gated_graph_temporal;
    GraphTransformerStepSizes sizes;
    const CsrAdjacency* graph = nullptr;
    std::uint64_t edges = 0;
    GraphTransformerStepWindow window;
    std::uint64_t nodes = 0;
  };
  std::vector<CountedShape> counts_;
};

// One supervised window. `window` holds the normalised input rows,
// `targets` one row of N normalised values per forecast step (extra rows
// beyond the state's horizons count in the mean but are never paired).
// Returns the loss before the update.
struct SupervisedStepInput {
  GraphTransformerProfile profile = GraphTransformerProfile::gated_graph_temporal;
  std::span<const std::vector<double>> window;
  const CsrAdjacency* graph = nullptr;
  double learning_rate = 0.0;
  double weight_decay = 0.0;
  std::span<const std::vector<double>> targets;
  std::optional<std::uint64_t> excluded_expert;
  std::uint64_t window_start = 0;
  const ComputeBackendSelection* backend = nullptr;
  // Buffers kept from the previous window; nullptr: fresh ones.
  StepScratch* scratch = nullptr;
};
GraphResult<double> supervised_training_step(TrainableGraphTransformerState& state,
                                             const SupervisedStepInput& input);

// The target weight of (t, node) in the frame: 0 where the target mask is false, the
// imputed mask true or the owner mask false; else the target weight (1.0
// without weights).
double graph_target_weight(const GraphTemporalFrame& frame, std::size_t t, std::size_t node);

// start + the weights of row t for the nodes [node_begin, node_end), added
// node by node in ascending order.
double masked_target_weight_sum(const GraphTemporalFrame& frame, std::size_t t, std::size_t node_begin,
                                std::size_t node_end, double start);

// Scratch for windows run at once: a window takes one (a new one when every
// one is in use) and gives it back; at most one per concurrent window exists.
class StepScratchPool {
 public:
  std::unique_ptr<StepScratch> acquire();
  void release(std::unique_ptr<StepScratch> scratch);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<StepScratch>> free_;
};

// The read-only inputs every window of one LSTTN supervised phase shares.
struct LsttnWindowContext {
  const TrainableGraphTransformerState* state = nullptr;
  std::uint64_t lookback = 0;                        // L
  std::span<const std::uint64_t> window_starts;      // ascending
  std::span<const std::vector<double>> history;      // standardised rows [time][node]
  std::span<const std::vector<double>> loss_targets; // standardised target rows
  const CsrAdjacency* graph = nullptr;               // row-normalised
  const GraphTemporalFrame* frame = nullptr;         // owner, target, imputed masks, weights
  // One entry per window start, in list order; nullptr: recompute per window.
  const std::vector<FrozenPatchCache>* frozen_cache = nullptr;
  std::span<const std::vector<double>> time_of_day;  // empty when absent
  // Buffers reused between windows; nullptr: fresh ones per window.
  StepScratchPool* scratch = nullptr;
};

// The frozen representations of the window starting at row o, on the CPU.
FrozenPatchCache frozen_window_patches(const LsttnWindowContext& context, std::uint64_t o);

struct LsttnWindowLoss {
  double loss = 0.0;
  std::vector<double> gradient;  // one entry per parameter
};

// Sum of w sqrt(((p - y) target_scale)^2 + 1e-12) / max(sum of w, 1) over the
// nodes (outer) and horizons (inner) of the window at o, and its gradient.
// Preconditions (the fit's): o is a listed start, rows and masks cover
// o + L + Z - 1. Violations are program faults.
LsttnWindowLoss lsttn_window_loss(const LsttnWindowContext& context, std::uint64_t o);

}  // namespace ostrel::graph_st
