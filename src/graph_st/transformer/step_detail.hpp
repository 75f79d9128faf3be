// Internals shared by the graph transformer step's translation units (the
// recorder and the long/short-term fusion); not a public interface.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph_st/transformer/step.hpp"

namespace ostrel::graph_st::step_detail {

// Widths and periods of one call, in window steps.
struct StepPeriods {
  std::uint64_t patch_width = 1;      // max(P / 24, 1)
  std::uint64_t step_width = 1;       // patch width when the input is patched, else 1
  std::uint64_t short_period = 1;     // max((short lag or P) / step width, 1)
  std::uint64_t long_period = 1;      // max(P / step width, 1)
  std::uint64_t lag_patch_width = 1;  // patch width of the seasonal patches and tokens
};
StepPeriods step_periods(const GraphTransformerStepSizes& sizes, bool input_is_patched);

// The graph with a self loop of weight 1 appended to every row that has none.
CsrAdjacency self_loop_graph(const CsrAdjacency& graph, std::size_t nodes);

// Everything one call prepares and the blocks pass along. A TapeCounter
// context has no parameter values and never reads the window's values, the
// frozen cache's rows or the hop table (which it does not build).
template <class Tape>
struct StepContext {
  StepContext(std::span<const double> params, const GraphTransformerStepInput& in, const GraphTransformerStepSizes& sz,
              Tape& tp)
      : parameters(params),
        input(in),
        sizes(sz),
        layout(graph_transformer_parameter_layout(sz.nodes, sz.hidden, sz.horizons, sz.experts, sz.graph_order,
                                                  sz.periodicity, sz.context_window)),
        periods(step_periods(sz, in.input_is_patched)),
        tape(tp) {}

  std::span<const double> parameters;
  const GraphTransformerStepInput& input;
  GraphTransformerStepSizes sizes;
  GraphTransformerParameterLayout layout;
  StepPeriods periods;
  Tape& tape;

  CsrAdjacency normalized_reverse;
  CsrAdjacency self_loop;
  NodeVector leaves;
  NodeList window_nodes;  // T x N
  NodeVector edge_weights;
  NodeVector normalized_edge_weights;
  std::vector<bool> active;
  NestedNodeList input_states;  // T x N x H (inactive steps empty)
  std::vector<std::vector<std::uint64_t>> hops;

  NodeList temporal_state;
  NodeList spatial_state;
  NodeList graph_conv_state;
  NodeList node_states;
  NodeList predictions;
  NodeList routing;
};

// Seasonal patches, then per node the trend, the seasonal vectors, the short
// branch (with the first node) and the fusion; fills node_states.
template <class Tape>
void step_long_short_fusion(StepContext<Tape>& cx);

}  // namespace ostrel::graph_st::step_detail
