// The graph transformer step: one window's forward computation of one of the
// five profiles, recorded on a ScalarTape (a new one, or one cleared for
// reuse). Every loss, gradient and forecast of the graph transformer goes
// through `graph_transformer_step`:
//
// - training appends its loss to the returned tape and runs tape_gradient
//   (or hands the tape to the compute service when `deferred_values`);
// - prediction reads the values of the `predictions` nodes;
// - the frozen-encoder path passes a frozen patch cache (long_short_fusion).
//
// The step computes no loss and reports no error: the callers validate the
// window, the graph and the sizes first (a positive head count, T >= 1,
// window rows and graph of the state's node count, the state's sizes
// matching its layout, H >= 1 and experts >= 1 where the profile reads
// them). A broken invariant is a program fault (std::logic_error or a debug
// assertion), never a result.
//
// Node order. Parameter leaves come first (leaf j is node j), then the
// window constants, the raw and normalised edge weights, the neighbour sums,
// the position/phase/degree constants and the seven-channel input encoding
// (20 nodes per step, node and unit); then each profile's blocks in a fixed
// order. The order is part of the result (node numbers, the accelerator's
// graph), so two calls with equal state and input build identical tapes,
// and `deferred_values` changes only the stored values of computed nodes.
//
// Threads: the step runs on the calling thread and only reads the state and
// the input; several steps may run at once on different tapes.
//
// Size. `step_tape_node_count` gives the exact node count of a call without
// recording (the step reserves it up front, so a tape never reallocates):
// the recorder itself runs on a TapeCounter, which stores and computes
// nothing and counts the body of a loop that appends alike at every index
// once, so the count cannot drift from the recording.
// With N nodes, H hidden, A heads (h_a = width of head a), T steps, E
// experts, Z horizons, K orders, M edges (Ms of the graph with self loops
// added) and L parameters, and the pieces
//   att(n, b) = A n (6 + b) + 3A + 4nH + H       softmax attention over n keys
//                                                 (b = 1 with a score bias)
//   S(n, h)   = n (3h + 2) + h (n + 1) + h^2 (2n + 1)   linear-attention summary
//   R(h)      = 2h^2 + 7h + 5                     linear-attention readout
// the counts are
//   prep  = L + TN + 2M + 3T + 2N + Ta (N + 2M) + 20 Ta N H
//           (Ta = T, or 0 for long_short_fusion with a frozen cache)
//   gated_graph_temporal  prep + N [(4T + 2) H^2 + att(T, 0)]
//           + N + 2MH + 2N H^2 + 15 N H + 2 N Z H
//   spatial_shift_graphon_mo_e  prep + N [(4T + 2) H^2 + att(T, 0)]
//           + N [(4N + 2) H^2 + att(N, 1)] + 1 + 10 E N^2 H
//           + N [E (x + 2H) + 2 [excluded < E] + 5E + 3 + Z (1 + E (x + 2H + 2))]
//           (x = H, or 2H when an expert is excluded)
//   heterogeneous_mo_e  prep + 3 [N (2T H^2 + T (T + 1)(2H^2 + 3A + 2H)
//           + 3AT + TH) + T N ((4N + 2) H^2 + att(N, 1)) + T N H]
//           + N H + N [4EH + 10E + 6 + Z (5 + E (4H + 4))]
//   efficient_high_order  prep + N [(4T + 2) H^2 + sum_a (S(T, h_a) + R(h_a))]
//           + K [N H + 6N H^2 + sum_a S(N, h_a) + N sum_a R(h_a) + 2
//                + N (2H^2 + 3H) + 2MH] + 2 N Z H
//   long_short_fusion  prep + seasonal patches (N H (len + 3) each, N H
//           cached) + per kept patch (28 Ms + 3N + 6 N H + 8 M H + 4 Ms H
//           + 14 N H^2 + dropout) + N [trend + 12 H^2 + 2H + 1 + tokens]
//           + short branch (1 + r N (4H + 1) + Ls N H + 28 Ms + 3N + per
//           layer with lout positions: lout N (24 H^2 + 11H)
//           + lout (8MH + 4 Ms H) + H (16 lout N + 5) + dropout)
//           + N (4 H^2 + 4H) + 2 N Z H
//           (r = min(T, recent window), Ls = max(r + 1, 13); the trend is
//           O(H^2) per patch token; a dropout unit costs 1 node when dropped
//           and 2 when kept, both in training only)
// i.e. O(N^2 H^2) per spatial block, O(T^2 N H^2) per heterogeneous
// temporal part, 10 E N^2 H for the graphons. Besides the tape (17 bytes a
// node, plus room for a loss of kStepLossSlackPerPrediction nodes per
// prediction), heterogeneous_mo_e and spatial_shift_graphon_mo_e hold the
// N x N hop table (8 N^2 bytes, `step_hop_table_bytes`); the reverse pass
// adds 8 bytes a node.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "graph_st/csr.hpp"
#include "graph_st/tape/tape.hpp"
#include "graph_st/transformer/frozen_cache.hpp"
#include "graph_st/transformer/layout.hpp"

namespace ostrel::graph_st {

enum class GraphTransformerProfile {
  heterogeneous_mo_e,
  efficient_high_order,
  long_short_fusion,
  gated_graph_temporal,
  spatial_shift_graphon_mo_e,
};

// "heterogeneous_mo_e", "efficient_high_order", "long_short_fusion",
// "gated_graph_temporal", "spatial_shift_graphon_mo_e".
std::string_view graph_transformer_profile_name(GraphTransformerProfile profile);

// Whether the profile's attention reads the all-pairs hop table.
bool graph_transformer_step_needs_hop_table(GraphTransformerProfile profile);

// One window. The step only reads what the pointers and spans refer to; they
// must outlive the call.
struct GraphTransformerStepInput {
  // spatial_shift_graphon_mo_e only: detach the expert graphons in the
  // expert inputs and add -30 to this expert's router logit.
  std::optional<std::uint64_t> excluded_expert;
  GraphTransformerProfile profile = GraphTransformerProfile::gated_graph_temporal;
  // T rows of N normalised values, oldest first.
  std::span<const std::vector<double>> window;
  std::uint64_t steps = 0;  // T
  const CsrAdjacency* graph = nullptr;
  // Absolute index of the first step: the phase origin of the encodings.
  std::uint64_t window_start = 0;
  // long_short_fusion only; nullptr when absent.
  const FrozenPatchCache* frozen_patch_cache = nullptr;
  // T rows of N time-of-day fractions; empty when absent.
  std::span<const std::vector<double>> time_of_day;
  bool input_is_patched = false;
  bool deferred_values = false;
  // Turns on the dropout of the long/short-term fusion's mixing layers.
  bool training = false;
};

struct GraphTransformerStepOutput {
  NodeList predictions;  // N lists of Z nodes, normalised scale
  NodeList routing;      // heterogeneous_mo_e: 2N lists of E (node 0 router 1,
                         // node 0 router 2, node 1 ...); empty otherwise
  ScalarTape tape;       // every node of the call
  NodeList node_states;  // N lists of H nodes
};

// Nodes per prediction the returned tape has room for beyond the step's own
// (a squared-error loss needs 4), so appending a loss does not reallocate it.
inline constexpr std::uint64_t kStepLossSlackPerPrediction = 8;

// Records the forward pass of `input.profile` over `state` on a new tape.
GraphTransformerStepOutput graph_transformer_step(const TrainableGraphTransformerState& state,
                                                  const GraphTransformerStepInput& input);
// The same, recording on `tape` after clearing it: a tape handed back from
// an earlier window keeps its buffers, so the pass writes to pages already
// mapped. The result does not depend on what the tape held.
GraphTransformerStepOutput graph_transformer_step(const TrainableGraphTransformerState& state,
                                                  const GraphTransformerStepInput& input, ScalarTape tape);
// The same with the window's node count already known (step_tape_node_count
// of this state and input, e.g. from the caller's memory check), so it is not
// counted again.
GraphTransformerStepOutput graph_transformer_step(const TrainableGraphTransformerState& state,
                                                  const GraphTransformerStepInput& input, ScalarTape tape,
                                                  std::optional<std::uint64_t> node_count);

// The state members the step's node count depends on.
struct GraphTransformerStepSizes {
  std::uint64_t nodes = 0;
  std::uint64_t hidden = 0;
  std::uint64_t attention_heads = 0;
  std::uint64_t periodicity = 0;
  std::uint64_t recent_window = 0;
  std::uint64_t context_window = 0;
  std::uint64_t horizons = 0;
  std::uint64_t experts = 0;
  std::uint64_t graph_order = 0;
  std::uint64_t periodic_short_lag = 0;
  std::uint64_t steps = 0;  // the optimiser counter: the dropout seed
  bool operator==(const GraphTransformerStepSizes&) const = default;
};
GraphTransformerStepSizes graph_transformer_step_sizes(const TrainableGraphTransformerState& state);

// What of one window changes the node count besides the graph.
struct GraphTransformerStepWindow {
  std::uint64_t steps = 0;                       // T
  std::optional<std::uint64_t> frozen_patches;   // length of the frozen cache
  std::optional<std::uint64_t> excluded_expert;  // the excluded expert, if any
  bool input_is_patched = false;
  bool training = false;
  bool operator==(const GraphTransformerStepWindow&) const = default;
};
GraphTransformerStepWindow graph_transformer_step_window(const GraphTransformerStepInput& input);

// Whether the node count reads the sizes' step counter: only the dropout of
// the long/short-term fusion's training steps (whose keep/drop decisions
// differ in node count) is seeded by it.
bool graph_transformer_step_count_reads_step_counter(GraphTransformerProfile profile, bool training);

// The exact node count of graph_transformer_step for these sizes, graph and
// window, computed without recording (saturates at 2^64 - 1), so callers can
// refuse a window whose tape would not fit before allocating anything. The
// same preconditions as the step (T >= 1, heads >= 1, H >= 1, a graph of N
// nodes; a program fault otherwise).
std::uint64_t step_tape_node_count(GraphTransformerProfile profile, const GraphTransformerStepSizes& sizes,
                                   const CsrAdjacency& graph, const GraphTransformerStepWindow& window);

// Bytes of the hop table the step holds besides the tape: 8 N^2 for the two
// profiles that read it, else 0 (saturating).
std::uint64_t step_hop_table_bytes(GraphTransformerProfile profile, std::uint64_t nodes);

}  // namespace ostrel::graph_st
