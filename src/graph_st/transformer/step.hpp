// The graph transformer step: one window's forward computation of one of the
// five profiles, recorded on a fresh ScalarTape. Every loss, gradient and
// forecast of the graph transformer goes through `graph_transformer_step`:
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
// recording (the step reserves it up front, so a tape never reallocates).
// With N nodes, H hidden, A heads, T steps, E experts, Z horizons, K orders,
// M edges (M' of the graph with self loops) and L the parameter count, the
// dominant terms per profile are:
//   all profiles  L + T N + 2M + T (N + 2M) + 3T + 2N + 20 T N H   (prep)
//   gated_graph_temporal   N (4T + 2) H^2 (temporal) + 2N H^2 + 2M H
//                          + 15 N H + 2 N Z H
//   spatial_shift_graphon_mo_e  N (4T + 2) H^2 + N (4N + 2) H^2 (spatial)
//                          + 10 E N^2 H (graphons) + N E (Z + 1)(3H + 2)
//   heterogeneous_mo_e     3 [N H^2 (2T + 2T(T + 1)) (causal temporal)
//                          + T N (4N + 2) H^2 (spatial)] + attention terms
//                          O(T^2 N A + T N^2 A)
//   efficient_high_order   N (4T + 2) H^2 + K (8 N H^2 + ~4 N H^2 / A
//                          (summaries and readouts) + 2M H)
//   long_short_fusion      short branch: 8 layers of (10 H^2 + 14 H^2) per
//                          position and node over <= max(r + 1, 13)
//                          positions, plus 4H per recent (step, node) and
//                          the trend O(T H^2) per node
// i.e. O(N^2 H^2) per spatial block, O(T^2 N H^2) per heterogeneous
// temporal part, 10 E N^2 H for the graphons. Besides the tape (32 bytes a
// node), heterogeneous_mo_e and spatial_shift_graphon_mo_e hold the N x N
// hop table (8 N^2 bytes, `step_hop_table_bytes`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "graph_st/csr.hpp"
#include "graph_st/tape/tape.hpp"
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

// cache[patch][node] = H floats: long-history patch representations of the
// frozen encoder.
using FrozenPatchCache = std::vector<std::vector<std::vector<float>>>;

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

// Records the forward pass of `input.profile` over `state` on a new tape.
GraphTransformerStepOutput graph_transformer_step(const TrainableGraphTransformerState& state,
                                                  const GraphTransformerStepInput& input);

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
};
GraphTransformerStepSizes graph_transformer_step_sizes(const TrainableGraphTransformerState& state);

// What of one window changes the node count besides the graph.
struct GraphTransformerStepWindow {
  std::uint64_t steps = 0;                       // T
  std::optional<std::uint64_t> frozen_patches;   // length of the frozen cache
  std::optional<std::uint64_t> excluded_expert;  // the excluded expert, if any
  bool input_is_patched = false;
  bool training = false;
};
GraphTransformerStepWindow graph_transformer_step_window(const GraphTransformerStepInput& input);

// The exact node count of graph_transformer_step for these sizes, graph and
// window, computed without recording (saturates at 2^64 - 1), so callers can
// refuse a window whose tape would not fit before allocating anything.
std::uint64_t step_tape_node_count(GraphTransformerProfile profile, const GraphTransformerStepSizes& sizes,
                                   const CsrAdjacency& graph, const GraphTransformerStepWindow& window);

// Bytes of the hop table the step holds besides the tape: 8 N^2 for the two
// profiles that read it, else 0 (saturating).
std::uint64_t step_hop_table_bytes(GraphTransformerProfile profile, std::uint64_t nodes);

}  // namespace ostrel::graph_st
