/*
 * Runs the per-window training units around the recorded step. A node count, remembered per window
 * shape in a StepScratch, is checked against memory and the tape's index range;
 * graph_transformer_step records the window on the scratch's tape; the loss is appended to that
 * tape, and its value and reverse-pass gradient are read back. supervised_training_step then
 * updates the parameters on the CPU or passes the tape to the accelerator, while lsttn_window_loss
 * only returns the loss and gradient. The tape is moved back into its scratch afterwards (for
 * lsttn_window_loss only with a pool), and StepScratchPool lends scratches under a mutex.
 */
#include "graph_st/transformer/training.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "common/memory.hpp"
#include "common/result.hpp"
#include "graph_st/tape/tape.hpp"
#include "graph_st/transformer/lsttn.hpp"
#include "graph_st/transformer/optimizer.hpp"

namespace ostrel::graph_st {

// Fails only when the count exceeds kTapeNodeLimit; a count equal to the limit passes.
GraphResult<void> check_tape_node_range(std::uint64_t graph_nodes, std::uint64_t tape_nodes) {
  if (tape_nodes > kTapeNodeLimit)
    return graph_invalid(fmt::format(
        "graph transformer window of {} nodes needs {} tape nodes, more than a tape's {} node indices", graph_nodes,
        tape_nodes, kTapeNodeLimit));
  return {};
}

GraphResult<std::uint64_t> check_step_tape_memory(const TrainableGraphTransformerState& state,
                                                  const GraphTransformerStepInput& input,
                                                  std::optional<std::uint64_t> known_count) {
  // A known count skips rerunning the counter.
  const std::uint64_t nodes = known_count ? *known_count
                                          : step_tape_node_count(input.profile, graph_transformer_step_sizes(state),
                                                                 *input.graph, graph_transformer_step_window(input));
  // Saturating arithmetic keeps a huge count from wrapping to a small byte figure that would pass;
  // for scale, 100 million nodes at 40 bytes is 4 GB, plus the hop table.
  std::uint64_t bytes = saturating_mul(nodes, kTapeBytesPerNode);
  const std::uint64_t hop = step_hop_table_bytes(input.profile, state.nodes);
  bytes = saturating_add(bytes, hop);
  const std::uint64_t memory = common::physical_memory_bytes();
  if (bytes > memory)
    return graph_invalid(fmt::format(
        "graph transformer window of {} nodes needs {} bytes of tape, more than this machine's {} bytes of memory",
        state.nodes, bytes, memory));
  // Only on machines whose memory would hold such a tape.
  OSTREL_TRY_VOID(check_tape_node_range(state.nodes, nodes));
  return nodes;
}

// A shape matches on the profile, the sizes, the graph's address and its current edge count, and
// the window, so the same graph object with changed edges is counted again.
std::uint64_t StepScratch::node_count(const TrainableGraphTransformerState& state,
                                      const GraphTransformerStepInput& input) {
  // The count depends on the sizes, the graph and the window's shape only.
  // The step counter is a size only where it seeds a dropout that is counted.
  GraphTransformerStepSizes sizes = graph_transformer_step_sizes(state);
  // Zeroing the step counter when it does not affect the count lets the windows of different
  // batches share one entry.
  if (!graph_transformer_step_count_reads_step_counter(input.profile, input.training)) sizes.steps = 0;
  const GraphTransformerStepWindow window = graph_transformer_step_window(input);
  const CsrAdjacency& graph = *input.graph;
  for (const CountedShape& c : counts_)
    if (c.profile == input.profile && c.sizes == sizes && c.graph == &graph && c.edges == graph.edge_count() &&
        c.window == window)
      return c.nodes;
  const std::uint64_t nodes = step_tape_node_count(input.profile, sizes, graph, window);
  // A fit alternates between a few shapes (and a training fusion sees a new
  // step counter per batch): a bound keeps a long-lived scratch small.
  if (counts_.size() >= 16) counts_.erase(counts_.begin());
  counts_.push_back(CountedShape{input.profile, sizes, &graph, graph.edge_count(), window, nodes});
  return nodes;
}

GraphResult<double> supervised_training_step(TrainableGraphTransformerState& state,
                                             const SupervisedStepInput& input) {
  // Any non-CPU selection records with deferred values and trains on the accelerator.
  const bool accelerated = !is_cpu_selection(*input.backend);
  GraphTransformerStepInput step;
  step.excluded_expert = input.excluded_expert;
  step.profile = input.profile;
  step.window = input.window;
  step.steps = input.window.size();
  step.graph = input.graph;
  step.window_start = input.window_start;
  step.deferred_values = accelerated;
  step.training = true;
  StepScratch own;
  // Without a caller's scratch, a local one serves, and its tape is dropped on return.
  StepScratch& scratch = input.scratch != nullptr ? *input.scratch : own;
  OSTREL_TRY(const std::uint64_t tape_nodes, check_step_tape_memory(state, step, scratch.node_count(state, step)));
  // The scratch's tape is moved into the step, and the loss is then recorded on out.tape, which
  // GiveBack moves back; a failed check above returns before the move and leaves the tape in
  // place.
  GraphTransformerStepOutput out = graph_transformer_step(state, step, std::move(scratch.tape), tape_nodes);
  // The tape goes back to the scratch on every return below.
  struct GiveBack {
    ScalarTape& from;
    ScalarTape& to;
    ~GiveBack() { to = std::move(from); }
  } give_back{out.tape, scratch.tape};
  ScalarTape& tape = out.tape;
  TapeIndex sum = tape_constant(tape, 0.0);
  std::size_t total = 0;
  for (const auto& row : input.targets) total += row.size();
  // The mean divides by every target entry, paired or not: three rows of 10 with two horizons give
  // 20 squared errors, each multiplied by 1/30. No targets give a divisor of 1 and a loss of 0.
  const TapeIndex inv = tape_constant(tape, 1.0 / static_cast<double>(std::max<std::size_t>(total, 1)));
  // Pairs stop at the smaller of the state's nodes and the prediction count, and at the smaller of
  // its horizons and the target rows.
  const std::size_t nodes = std::min<std::size_t>(state.nodes, out.predictions.size());
  const std::size_t paired = std::min<std::size_t>(state.horizons, input.targets.size());
  for (std::size_t i = 0; i < nodes; ++i)
    for (std::size_t h = 0; h < paired; ++h) {
      const double y = input.targets[h][i];
      const TapeIndex d = tape_add(tape, out.predictions[i][h], tape_constant(tape, -y));
      sum = tape_add(tape, sum, tape_mul(tape, tape_mul(tape, d, d), inv));
    }
  // f_e is expert e's routing weight averaged over the records; the term 0.01 E f_e^2, summed over
  // the experts, gives 0.01 for four experts at 0.25 each.
  if (input.profile == GraphTransformerProfile::heterogeneous_mo_e && !out.routing.empty()) {
    const std::size_t routers = out.routing.size();
    const TapeIndex r_node = tape_constant(tape, static_cast<double>(routers));
    const TapeIndex e_node = tape_constant(tape, static_cast<double>(state.experts));
    const TapeIndex coef = tape_constant(tape, 0.01);
    for (std::size_t e = 0; e < state.experts; ++e) {
      TapeIndex s = tape_constant(tape, 0.0);
      for (const NodeVector& record : out.routing) s = tape_add(tape, s, record[e]);
      const TapeIndex f = tape_div(tape, s, r_node);
      sum = tape_add(tape, sum, tape_mul(tape, coef, tape_mul(tape, e_node, tape_mul(tape, f, f))));
    }
  }

  if (accelerated)
    return train_graph_transformer_tape_on_accelerator(state, tape, sum, *input.backend, input.learning_rate,
                                                       input.weight_decay);
  // On the CPU, the loss is read before the reverse pass fills a gradient of one entry per
  // parameter, reusing the scratch's adjoint buffer; an optimiser failure returns its error
  // instead of the loss.
  const double loss = tape.value(sum);
  const std::vector<double> gradient = tape_gradient(tape, sum, state.parameters.size(), scratch.adjoint);
  OSTREL_TRY_VOID(apply_graph_transformer_adamw(state, gradient, *input.backend, input.learning_rate,
                                                input.weight_decay));
  return loss;
}

// The masks are checked before the weights, so an excluded target is 0 whatever its weight; a
// frame with no masks and no weights gives 1.0.
double graph_target_weight(const GraphTemporalFrame& frame, std::size_t t, std::size_t node) {
  if (frame.target_mask && !(*frame.target_mask)[t][node]) return 0.0;
  if (frame.imputed_mask && (*frame.imputed_mask)[t][node]) return 0.0;
  if (frame.owner_mask && !(*frame.owner_mask)[node]) return 0.0;
  return frame.target_weights ? (*frame.target_weights)[t][node] : 1.0;
}

double masked_target_weight_sum(const GraphTemporalFrame& frame, std::size_t t, std::size_t node_begin,
                                std::size_t node_end, double start) {
  for (std::size_t n = node_begin; n < node_end; ++n) start += graph_target_weight(frame, t, n);
  return start;
}

// Encodes the lookback rows starting at o; an empty result throws rather than returning an error.
FrozenPatchCache frozen_window_patches(const LsttnWindowContext& context, std::uint64_t o) {
  auto cache = frozen_long_history_cache(*context.state, context.history.subspan(o, context.lookback),
                                         context.lookback, nullptr);
  if (!cache) {
    // The CPU encoder has no failing operation; reaching this is a program
    // fault, which the call guard reports as an internal fault.
    throw std::logic_error("CPU frozen LSTTN transformer is infallible");
  }
  return std::move(*cache);
}

// The first target row is v = o + L, and horizon h compares prediction h with row v + h.
LsttnWindowLoss lsttn_window_loss(const LsttnWindowContext& context, std::uint64_t o) {
  const TrainableGraphTransformerState& state = *context.state;
  const std::uint64_t v = o + context.lookback;
  const std::size_t n = state.nodes, z = state.horizons;

  FrozenPatchCache own;
  const FrozenPatchCache* cache = nullptr;
  if (context.frozen_cache != nullptr) {
    // The cache index is o's place in the ascending starts: starts 0, 5, 10 with o = 5 give entry
    // 1.
    const auto it = std::lower_bound(context.window_starts.begin(), context.window_starts.end(), o);
    cache = &(*context.frozen_cache)[static_cast<std::size_t>(it - context.window_starts.begin())];
  } else {
    own = frozen_window_patches(context, o);
    cache = &own;
  }

  GraphTransformerStepInput step;
  step.profile = GraphTransformerProfile::long_short_fusion;
  step.window = context.history.subspan(o, context.lookback);
  step.steps = context.lookback;
  step.graph = context.graph;
  step.window_start = o;
  step.frozen_patch_cache = cache;
  if (!context.time_of_day.empty()) step.time_of_day = context.time_of_day.subspan(o, context.lookback);
  step.training = true;
  std::unique_ptr<StepScratch> scratch =
      context.scratch != nullptr ? context.scratch->acquire() : std::make_unique<StepScratch>();
  const std::uint64_t tape_nodes = scratch->node_count(state, step);
  GraphTransformerStepOutput out = graph_transformer_step(state, step, std::move(scratch->tape), tape_nodes);
  ScalarTape& tape = out.tape;

  TapeIndex acc = tape_constant(tape, 0.0);
  double weight_sum = -0.0;
  for (std::size_t h = 0; h < z; ++h) weight_sum = masked_target_weight_sum(*context.frame, v + h, 0, n, weight_sum);
  // Totals below 1 divide by 1, so weights summing to 0.5 leave each term scaled by its own weight
  // alone.
  const TapeIndex inv = tape_constant(tape, 1.0 / std::max(weight_sum, 1.0));
  for (std::size_t node = 0; node < n; ++node)
    for (std::size_t h = 0; h < z; ++h) {
      const std::size_t t = v + h;
      const double w = graph_target_weight(*context.frame, t, node);
      if (w == 0.0) continue;  // a NaN weight is not 0 and counts
      const double y = context.loss_targets[t][node];
      const TapeIndex d = tape_add(tape, out.predictions[node][h], tape_constant(tape, -y));
      const TapeIndex e = tape_mul(tape, d, tape_constant(tape, state.target_scale));
      const TapeIndex q = tape_mul(tape, e, e);
      // sqrt(e^2 + 1e-12) is close to |e| but has a finite gradient at 0, where it gives 1e-6.
      const TapeIndex r = tape_sqrt(tape, tape_add(tape, q, tape_constant(tape, 1e-12)));
      const TapeIndex f = tape_mul(tape, inv, tape_constant(tape, w));
      acc = tape_add(tape, acc, tape_mul(tape, r, f));
    }
  LsttnWindowLoss result;
  result.loss = tape.value(acc);
  result.gradient = tape_gradient(tape, acc, state.parameters.size(), scratch->adjoint);
  // Only a pooled scratch gets its tape back; a fresh one is freed with its tape when it leaves
  // scope.
  if (context.scratch != nullptr) {
    scratch->tape = std::move(tape);
    context.scratch->release(std::move(scratch));
  }
  return result;
}

// Hands out the most recently released scratch, or a new one when none is free.
std::unique_ptr<StepScratch> StepScratchPool::acquire() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (free_.empty()) return std::make_unique<StepScratch>();
  std::unique_ptr<StepScratch> out = std::move(free_.back());
  free_.pop_back();
  return out;
}

// The pool keeps every scratch given back, with no bound of its own.
void StepScratchPool::release(std::unique_ptr<StepScratch> scratch) {
  const std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(std::move(scratch));
}

}  // namespace ostrel::graph_st
