/*
 * Records one forward step of the graph transformer on a tape. step_record runs the shared
 * preparation, then the profile's temporal, spatial and head blocks in a fixed order. Each block
 * reads parameter leaves at the layout's tensor offsets and leaves its results in the StepContext.
 * The same templates run on a ScalarTape, which records nodes, and on a TapeCounter, which only
 * counts them. This lets graph_transformer_step size its tape from step_tape_node_count before
 * recording and assert that count afterwards. Blocks pass data only through context fields (input,
 * temporal, spatial and node states, predictions, routing), so each block relies on the fields
 * written by the blocks step_record ran before it.
 */
#include "graph_st/transformer/step.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>

#include "common/size_math.hpp"
#include "graph_st/transformer/kernels.hpp"
#include "graph_st/transformer/layer.hpp"
#include "graph_st/transformer/step_detail.hpp"

namespace ostrel::graph_st {

// An enum value outside the listed cases falls through to an empty name.
std::string_view graph_transformer_profile_name(GraphTransformerProfile profile) {
  switch (profile) {
    case GraphTransformerProfile::heterogeneous_mo_e: return "heterogeneous_mo_e";
    case GraphTransformerProfile::efficient_high_order: return "efficient_high_order";
    case GraphTransformerProfile::long_short_fusion: return "long_short_fusion";
    case GraphTransformerProfile::gated_graph_temporal: return "gated_graph_temporal";
    case GraphTransformerProfile::spatial_shift_graphon_mo_e: return "spatial_shift_graphon_mo_e";
  }
  return "";
}

// Only these two profiles read cx.hops. step_record builds the table for them alone, and
// step_hop_table_bytes reports zero bytes for every other profile.
bool graph_transformer_step_needs_hop_table(GraphTransformerProfile profile) {
  return profile == GraphTransformerProfile::heterogeneous_mo_e ||
         profile == GraphTransformerProfile::spatial_shift_graphon_mo_e;
}

// True only for long_short_fusion while training; every other profile, and any prediction, gives
// false.
bool graph_transformer_step_count_reads_step_counter(GraphTransformerProfile profile, bool training) {
  return profile == GraphTransformerProfile::long_short_fusion && training;
}

GraphTransformerStepSizes graph_transformer_step_sizes(const TrainableGraphTransformerState& state) {
  GraphTransformerStepSizes s;
  s.nodes = state.nodes;
  s.hidden = state.hidden;
  s.attention_heads = state.attention_heads;
  s.periodicity = state.periodicity;
  s.recent_window = state.recent_window;
  s.context_window = state.context_window;
  s.horizons = state.horizons;
  s.experts = state.experts;
  s.graph_order = state.graph_order;
  s.periodic_short_lag = state.periodic_short_lag;
  // The step counter travels with the sizes because the graphon noise draw reads it.
  s.steps = state.steps;
  return s;
}

GraphTransformerStepWindow graph_transformer_step_window(const GraphTransformerStepInput& input) {
  GraphTransformerStepWindow w;
  w.steps = input.steps;
  // Without a cache, frozen_patches stays unset, which step_tape_node_count reads back as no
  // cache.
  if (input.frozen_patch_cache != nullptr) w.frozen_patches = input.frozen_patch_cache->size();
  w.excluded_expert = input.excluded_expert;
  w.input_is_patched = input.input_is_patched;
  w.training = input.training;
  return w;
}

namespace step_detail {

// Worked example with periodicity 24, no short lag and a patch width of 4 for the example. Patched
// input gives step width 4, short and long periods 6, and lag patch width 1. Unpatched input gives
// step width 1, both periods 24, and lag patch width 4. The max with 1 keeps a lag shorter than
// one step from giving a period of 0.
StepPeriods step_periods(const GraphTransformerStepSizes& sizes, bool input_is_patched) {
  StepPeriods p;
  p.patch_width = graph_transformer_patch_width(sizes.periodicity);
  p.step_width = input_is_patched ? p.patch_width : 1;
  const std::uint64_t short_lag = sizes.periodic_short_lag != 0 ? sizes.periodic_short_lag : sizes.periodicity;
  p.short_period = std::max<std::uint64_t>(short_lag / p.step_width, 1);
  p.long_period = std::max<std::uint64_t>(sizes.periodicity / p.step_width, 1);
  // seasonal_lag_patch and the patch tokens measure in window steps when the
  // input is already patched.
  p.lag_patch_width = input_is_patched ? 1 : p.patch_width;
  return p;
}

// Each row keeps its edges in order, and a row without an edge to itself gets a weight-1 self edge
// appended last. For example, row 2 with edges to 0 and 3 becomes 0, 3, 2. A row that already has
// a self loop keeps its weight. Reserving edge_count + nodes covers the case of one added edge per
// row.
CsrAdjacency self_loop_graph(const CsrAdjacency& graph, std::size_t nodes) {
  CsrAdjacency out;
  out.indptr.reserve(nodes + 1);
  out.indices.reserve(graph.edge_count() + nodes);
  out.data.reserve(graph.edge_count() + nodes);
  out.indptr.push_back(0);
  for (std::size_t i = 0; i < nodes; ++i) {
    bool has_loop = false;
    for (std::uint64_t e = graph.indptr[i]; e < graph.indptr[i + 1]; ++e) {
      out.indices.push_back(graph.indices[e]);
      out.data.push_back(graph.data[e]);
      has_loop = has_loop || graph.indices[e] == i;
    }
    if (!has_loop) {
      out.indices.push_back(i);
      out.data.push_back(1.0);
    }
    out.indptr.push_back(out.indices.size());
  }
  return out;
}

}  // namespace step_detail

namespace {

using step_detail::StepContext;

// Multi-head softmax attention of one query: per head the scores over the
// head's columns (`score` records them), the softmax, and per column of the
// head the weighted sum of the values from a constant 0.
template <class Tape, class ScoreHead>
NodeVector step_softmax_attention(StepContext<Tape>& cx, const NodeList& values, ScoreHead score) {
  Tape& tape = cx.tape;
  const std::uint64_t H = cx.sizes.hidden;
  NodeVector out(H);
  for (std::uint64_t a = 0; a < cx.sizes.attention_heads; ++a) {
    // head_range gives the [lo, hi) columns of head a out of H. The scores, softmax and weighted
    // sums of one head use only those columns.
    const auto [lo, hi] = head_range(a, H, cx.sizes.attention_heads);
    const NodeVector scores = score(lo, hi);
    const NodeVector p = tape_softmax(tape, scores);
    const NodeList sliced = slice_head_columns(values, lo, hi);
    for (std::uint64_t i = 0; i < hi - lo; ++i) {
      // Each output column starts from its own constant 0 and adds p_j times value_j in key order
      // j = 0, 1, ...
      TapeIndex acc = tape_constant(tape, 0.0);
      for (std::size_t j = 0; j < p.size(); ++j) acc = tape_add(tape, acc, tape_mul(tape, p[j], sliced[j][i]));
      out[lo + i] = acc;
    }
  }
  return out;
}

// ---- preparation and input encoding ------------------------------------------

template <class Tape>
void step_prepare(StepContext<Tape>& cx) {
  Tape& tape = cx.tape;
  const CsrAdjacency& g = *cx.input.graph;
  const std::uint64_t N = cx.sizes.nodes;
  const std::uint64_t H = cx.sizes.hidden;
  const std::uint64_t T = cx.input.steps;
  const auto& o = cx.layout;

  // The row-normalised reverse adjacency and the self-loop graph are derived once here and kept in
  // the context for later blocks.
  cx.normalized_reverse = row_normalize_csr(reverse_normalized_adjacency(g, N));
  cx.self_loop = step_detail::self_loop_graph(g, N);
  // A counting tape reserves as many leaves as the layout total without reading any value. A
  // recording tape pushes the parameter values themselves.
  constexpr bool counting = kCountingTape<Tape>;
  if constexpr (counting)
    cx.leaves = tape_parameter_leaves(tape, cx.layout.total());
  else
    cx.leaves = tape_parameter_leaves(tape, cx.parameters);

  cx.window_nodes.resize(T);
  for (std::uint64_t t = 0; t < T; ++t) {
    if constexpr (counting) {
      cx.window_nodes[t] = tape_constants(tape, N);
    } else {
      // A window row may be wider than N; only its first N values are pushed.
      assert(cx.input.window[t].size() >= N);
      cx.window_nodes[t] = push_constant_row(tape, std::span<const double>(cx.input.window[t].data(), N));
    }
  }
  // Edge weights are pushed in CSR order, so cx.edge_weights[e] pairs with g.indices[e] in every
  // later loop over edges.
  cx.edge_weights = push_constant_row(tape, g.data);
  cx.normalized_edge_weights = push_constant_row(tape, cx.normalized_reverse.data);

  // With a frozen patch cache, the fusion profile marks every step inactive, so this function
  // records no neighbour sums or input states for any step.
  const bool cached = cx.input.profile == GraphTransformerProfile::long_short_fusion &&
                      cx.input.frozen_patch_cache != nullptr && T > 0;
  cx.active.assign(T, !cached);

  NodeList neighbour_sums(T);
  // Node n's neighbour sum at step t adds weight times the target's value over n's edges. For
  // example, edges to node 1 (0.5) and node 4 (2.0) give 0.5 x1 + 2.0 x4.
  for (std::uint64_t t = 0; t < T; ++t) {
    if (!cx.active[t]) continue;
    neighbour_sums[t].resize(N);
    for (std::uint64_t n = 0; n < N; ++n) {
      TapeIndex acc = tape_constant(tape, 0.0);
      for (std::uint64_t e = g.indptr[n]; e < g.indptr[n + 1]; ++e)
        acc = tape_add(tape, acc, tape_mul(tape, cx.edge_weights[e], cx.window_nodes[t][g.indices[e]]));
      neighbour_sums[t][n] = acc;
    }
  }

  std::vector<std::uint64_t> in_degree(N, 0);
  // in_degree counts how often a node appears as an edge target; out_degree comes from out_degrees
  // over all N rows.
  for (const std::uint64_t j : g.indices) ++in_degree[j];
  const std::vector<double> out_degree = out_degrees(g, 0, N);
  const NodeVector positions = push_relative_positions(tape, T);
  const std::vector<NodePair> phases =
      push_periodic_phase_pair(tape, T, cx.input.window_start, cx.periods.short_period, cx.periods.long_period);
  const std::vector<NodePair> degrees = push_degree_fractions(tape, N, g.indices, out_degree);

  // Seven channels per (step, node, unit): value, neighbour sum, the learned
  // periodic time encoding, the two phases and the two degree fractions;
  // then the two degree embeddings (degrees of N or more share row N).
  if constexpr (counting) {
    // A count's uniform node loops read node 0 (the fusion's second loop,
    // node 1) of a step before the last, so only the last step holds every
    // node: a long window costs a count no index list per (step, node).
    cx.input_states.assign(T, NodeList(std::min<std::uint64_t>(N, 2)));
    if (T > 0) cx.input_states[T - 1].assign(N, {});
  } else {
    cx.input_states.assign(T, NodeList(N));
  }
  const std::span<const TapeIndex> P = cx.leaves;
  for (std::uint64_t t = 0; t < T; ++t) {
    if (!cx.active[t]) continue;
    tape_uniform_loop(tape, N, [&](std::uint64_t n) {
      const std::uint64_t a = std::min<std::uint64_t>(N, in_degree[n]);
      const std::uint64_t b = std::min<std::uint64_t>(N, static_cast<std::uint64_t>(out_degree[n]));
      NodeVector& state = cx.input_states[t][n];
      state.resize(H);
      for (std::uint64_t d = 0; d < H; ++d) {
        // The learned time encoding of unit d is sin(f_d * position_t + phase_d), with the
        // frequencies from tensor 1 and the phases from tensor 2.
        const TapeIndex s = tape_sin(tape, tape_add(tape, tape_mul(tape, P[o[1] + d], positions[t]), P[o[2] + d]));
        const TapeIndex channels[7] = {cx.window_nodes[t][n], neighbour_sums[t][n], s, phases[t].first,
                                       phases[t].second, degrees[n].first, degrees[n].second};
        // Tensor 0 holds seven weight rows of H units followed by a bias row at offset 7H. Unit d
        // is tanh(bias + sum over k of w_kd * channel_k + both degree embeddings).
        TapeIndex acc = P[o[0] + 7 * H + d];
        for (std::uint64_t k = 0; k < 7; ++k)
          acc = tape_add(tape, acc, tape_mul(tape, P[o[0] + k * H + d], channels[k]));
        acc = tape_add(tape, acc, P[o[3] + a * H + d]);
        acc = tape_add(tape, acc, P[o[4] + b * H + d]);
        state[d] = tape_tanh(tape, acc);
      }
    });
    if constexpr (counting) replicate_first(cx.input_states[t]);
  }
}

// ---- temporal and spatial blocks ---------------------------------------------

// Last-step query over the node's own window with block 0 of tensors 5, 6, 7.
template <class Tape>
void step_softmax_temporal_block(StepContext<Tape>& cx) {
  Tape& tape = cx.tape;
  const std::uint64_t N = cx.sizes.nodes, H = cx.sizes.hidden, T = cx.input.steps;
  const auto& o = cx.layout;
  cx.temporal_state.assign(N, {});
  NodeList keys(T), values(T);
  // The key and value buffers are reused for every node. Only the last step forms the query, so
  // each node's whole window is summarised into one H-vector.
  tape_uniform_loop(tape, N, [&](std::uint64_t n) {
    // This reads input_states[T - 1]; T is at least 1 because check_step_call refuses zero steps.
    const NodeVector q = tape_dense(tape, cx.leaves, o[5], H, H, cx.input_states[T - 1][n]);
    for (std::uint64_t t = 0; t < T; ++t) {
      keys[t] = tape_dense(tape, cx.leaves, o[6], H, H, cx.input_states[t][n]);
      values[t] = tape_dense(tape, cx.leaves, o[7], H, H, cx.input_states[t][n]);
    }
    cx.temporal_state[n] = step_softmax_attention(
        cx, values, [&](std::uint64_t lo, std::uint64_t hi) { return head_dot_scores(tape, q, keys, lo, hi); });
  });
  if constexpr (kCountingTape<Tape>) replicate_first(cx.temporal_state);
}

// Every query node attends to every node's projected temporal state, with
// the hop-distance bias of tensor 11 (row N for N or more hops and for
// unreachable nodes); keys and values are projected again per query.
template <class Tape>
void step_spatial_block(StepContext<Tape>& cx) {
  Tape& tape = cx.tape;
  const std::uint64_t N = cx.sizes.nodes, H = cx.sizes.hidden;
  const auto& o = cx.layout;
  cx.spatial_state.assign(N, {});
  std::vector<KeyedScoreInput> keyed(N);
  NodeList values(N);
  tape_uniform_loop(tape, N, [&](std::uint64_t m) {
    const NodeVector q = tape_dense(tape, cx.leaves, o[8], H, H, cx.temporal_state[m]);
    // Keys and values of all N nodes are projected again inside every query's loop, so this block
    // records N * N projections for each of tensors 9 and 10.
    for (std::uint64_t j = 0; j < N; ++j) {
      keyed[j].key = tape_dense(tape, cx.leaves, o[9], H, H, cx.temporal_state[j]);
      values[j] = tape_dense(tape, cx.leaves, o[10], H, H, cx.temporal_state[j]);
      // A count has no hop table; which bias leaf is read does not change it.
      std::uint64_t hops = 0;
      // Hop counts are clamped to N, so the bias index runs from 0 to N and reads one of the N + 1
      // rows of tensor 11.
      if constexpr (!kCountingTape<Tape>) hops = std::min<std::uint64_t>(N, cx.hops[m][j]);
      keyed[j].bias = cx.leaves[o[11] + hops];
    }
    cx.spatial_state[m] = step_softmax_attention(cx, values, [&](std::uint64_t lo, std::uint64_t hi) {
      return head_dot_scores_with_key_bias(tape, q, keyed, lo, hi);
    });
  });
  if constexpr (kCountingTape<Tape>) replicate_first(cx.spatial_state);
}

// Three layers over every (step, node): causal temporal attention, then
// hop-biased spatial attention at the step, their sum feeding the next layer.
template <class Tape>
void step_heterogeneous_layers(StepContext<Tape>& cx) {
  Tape& tape = cx.tape;
  const std::uint64_t N = cx.sizes.nodes, H = cx.sizes.hidden, T = cx.input.steps;
  const auto& o = cx.layout;
  // m = H * (H + 1) is the stride from one layer's block to the next in tensors 5 to 10. Layer l
  // reads block l, while the hop bias of tensor 11 is shared by all three layers.
  const std::uint64_t m = H * (H + 1);
  NestedNodeList x = cx.input_states;
  constexpr bool counting = kCountingTape<Tape>;
  // A count's loops over steps fill steps 0 and 1 alone.
  const std::uint64_t held = counting ? std::min<std::uint64_t>(T, 2) : T;
  NestedNodeList temporal(held, NodeList(N)), spatial(held, NodeList(N));
  for (std::uint64_t l = 0; l < 3; ++l) {
    // Step t attends to steps 0 ..= t: its nodes grow by the same amount per step.
    tape_affine_loop(tape, T, [&](std::uint64_t t) {
      tape_uniform_loop(tape, N, [&](std::uint64_t n) {
        const NodeVector q = tape_dense(tape, cx.leaves, o[5] + l * m, H, H, x[t][n]);
        const NodeList keys = project_steps_through(tape, cx.leaves, x, n, 0, t, o[6] + l * m, H);
        const NodeList values = project_steps_through(tape, cx.leaves, x, n, 0, t, o[7] + l * m, H);
        temporal[t][n] = step_softmax_attention(
            cx, values, [&](std::uint64_t lo, std::uint64_t hi) { return head_dot_scores(tape, q, keys, lo, hi); });
      });
      if constexpr (counting) replicate_first(temporal[t]);
    });
    // A layer's spatial pass starts only after its temporal pass has filled every step, because
    // each query at step t reads every node's temporal result at t.
    tape_uniform_loop(tape, T, [&](std::uint64_t t) {
      tape_uniform_loop(tape, N, [&](std::uint64_t n) {
        const NodeVector q = tape_dense(tape, cx.leaves, o[8] + l * m, H, H, temporal[t][n]);
        const NodeList keys = project_nodes_at_step(tape, cx.leaves, temporal, t, 0, N, o[9] + l * m, H);
        const NodeList values = project_nodes_at_step(tape, cx.leaves, temporal, t, 0, N, o[10] + l * m, H);
        std::span<const std::uint64_t> hop_row;
        // A count leaves the hop row empty, since no hop table exists then.
        if constexpr (!kCountingTape<Tape>) hop_row = cx.hops[n];
        spatial[t][n] = step_softmax_attention(cx, values, [&](std::uint64_t lo, std::uint64_t hi) {
          return head_dot_scores_with_hop_bias(tape, cx.leaves, q, keys, hop_row, N, o[11], lo, hi);
        });
      });
      if constexpr (counting) replicate_first(spatial[t]);
    });
    // The next layer's input at each step is the elementwise sum of this layer's temporal and
    // spatial results.
    tape_uniform_loop(tape, T, [&](std::uint64_t t) { x[t] = add_rows_at(tape, temporal, spatial, t, 0, N); });
  }
  // A count filled the first steps alone; every step has the same shape.
  const std::uint64_t last = counting ? 0 : T - 1;
  cx.temporal_state = temporal[last];
  cx.spatial_state = spatial[last];
}

// Normalised linear attention of the last step over the node's own window,
// per head, with block 0 of tensors 5, 6, 7.
template <class Tape>
void step_linear_temporal_block(StepContext<Tape>& cx) {
  Tape& tape = cx.tape;
  const std::uint64_t N = cx.sizes.nodes, H = cx.sizes.hidden, T = cx.input.steps;
  const std::uint64_t heads = cx.sizes.attention_heads;
  const auto& o = cx.layout;
  // The vectors are sized up front so each head can copy its readout into columns lo to hi.
  cx.temporal_state.assign(N, NodeVector(H));
  NodeList keys(T), values(T);
  tape_uniform_loop(tape, N, [&](std::uint64_t n) {
    const NodeVector q = tape_dense(tape, cx.leaves, o[5], H, H, cx.input_states[T - 1][n]);
    for (std::uint64_t t = 0; t < T; ++t) {
      keys[t] = tape_dense(tape, cx.leaves, o[6], H, H, cx.input_states[t][n]);
      values[t] = tape_dense(tape, cx.leaves, o[7], H, H, cx.input_states[t][n]);
    }
    // For each head, the summary is built from all T steps' keys and values in that head's
    // columns. It is then read out with the last step's query and value.
    for (std::uint64_t a = 0; a < heads; ++a) {
      const auto [lo, hi] = head_range(a, H, heads);
      const LinearAttentionSummary s =
          linear_attention_summary(tape, slice_head_columns(keys, lo, hi), slice_head_columns(values, lo, hi));
      const NodeVector r = linear_attention_readout(tape, std::span<const TapeIndex>(q).subspan(lo, hi - lo), s,
                                                    std::span<const TapeIndex>(values[T - 1]).subspan(lo, hi - lo));
      std::copy(r.begin(), r.end(), cx.temporal_state[n].begin() + static_cast<std::ptrdiff_t>(lo));
    }
  });
}

// Sum over the nodes that each node's edges point to, with the raw edge
// weights, from one constant 0 shared by the whole list.
template <class Tape>
NodeList step_propagate(StepContext<Tape>& cx, const NodeList& x) {
  Tape& tape = cx.tape;
  const CsrAdjacency& g = *cx.input.graph;
  const std::uint64_t N = cx.sizes.nodes, H = cx.sizes.hidden;
  // One shared zero means every unit of a node without edges is that same constant node.
  const TapeIndex zero = tape_constant(tape, 0.0);
  NodeList out(N, NodeVector(H, zero));
  for (std::uint64_t n = 0; n < N; ++n)
    for (std::uint64_t e = g.indptr[n]; e < g.indptr[n + 1]; ++e)
      for (std::uint64_t d = 0; d < H; ++d)
        out[n][d] = tape_add(tape, out[n][d], tape_mul(tape, cx.edge_weights[e], x[g.indices[e]][d]));
  return out;
}

// K propagation orders: acc = X_0 + sum_k c_k (A_k (.) W_k prev_k).
template <class Tape>
void step_high_order(StepContext<Tape>& cx) {
  Tape& tape = cx.tape;
  const std::uint64_t N = cx.sizes.nodes, H = cx.sizes.hidden, T = cx.input.steps;
  const std::uint64_t heads = cx.sizes.attention_heads;
  const auto& o = cx.layout;
  const std::uint64_t m = H * (H + 1);
  // x starts as the last step's input states. acc accumulates the orders on top of x, and prev
  // holds the previous order's attention output (x itself at order 0).
  NodeList x = cx.input_states[T - 1];
  NodeList acc = x;
  NodeList prev = x;
  for (std::uint64_t k = 0; k < cx.sizes.graph_order; ++k) {
    // Adding cx.temporal_state requires the linear temporal block to have run first, which
    // step_record does for this profile.
    const NodeList y = add_rows(tape, x, cx.temporal_state, 0, N);
    const NodeList q = project_each_row(tape, cx.leaves, y, o[5], H);
    const NodeList keys = project_each_row(tape, cx.leaves, y, o[6], H);
    const NodeList values = project_each_row(tape, cx.leaves, y, o[7], H);
    // The per-head summaries cover all N nodes, so every node's readout attends over the whole
    // graph at this order.
    const std::vector<LinearAttentionSummary> summaries = heads_efficient_attention(tape, keys, values, H, heads);
    NodeList attended(N, NodeVector(H));
    tape_uniform_loop(tape, N, [&](std::uint64_t n) {
      for (std::uint64_t a = 0; a < heads; ++a) {
        const auto [lo, hi] = head_range(a, H, heads);
        const NodeVector r =
            linear_attention_readout(tape, std::span<const TapeIndex>(q[n]).subspan(lo, hi - lo), summaries[a],
                                     std::span<const TapeIndex>(values[n]).subspan(lo, hi - lo));
        std::copy(r.begin(), r.end(), attended[n].begin() + static_cast<std::ptrdiff_t>(lo));
      }
    });
    // The order coefficients are 1, 0.01 and 0.001 for orders 0, 1, and 2 or higher. For example,
    // graph_order 4 scales its terms by 1, 0.01, 0.001 and 0.001.
    const TapeIndex c = tape_constant(tape, k == 0 ? 1.0 : (k == 1 ? 0.01 : 0.001));
    tape_uniform_loop(tape, N, [&](std::uint64_t n) {
      // Order k reads block k of tensor 19, at stride H * (H + 1).
      const NodeVector dense = tape_dense(tape, cx.leaves, o[19] + k * m, H, H, prev[n]);
      for (std::uint64_t d = 0; d < H; ++d)
        acc[n][d] = tape_add(tape, acc[n][d], tape_mul(tape, c, tape_mul(tape, attended[n][d], dense[d])));
    });
    // The attention output becomes the next order's prev. x moves one hop along the raw edge
    // weights, so order k's attention sees inputs that have taken k propagation steps.
    prev = std::move(attended);
    x = step_propagate(cx, x);
  }
  cx.node_states = std::move(acc);
}

// The projected neighbour sum of gated_graph_temporal (block 0 of tensor 10).
template <class Tape>
void step_gated_graph_convolution(StepContext<Tape>& cx) {
  Tape& tape = cx.tape;
  const CsrAdjacency& g = *cx.input.graph;
  const std::uint64_t N = cx.sizes.nodes, H = cx.sizes.hidden;
  cx.graph_conv_state.assign(N, {});
  NodeVector sums(H);
  for (std::uint64_t n = 0; n < N; ++n) {
    // The sums restart from a fresh constant 0 for every node, so a node without edges projects a
    // vector of zeros.
    std::fill(sums.begin(), sums.end(), tape_constant(tape, 0.0));
    for (std::uint64_t e = g.indptr[n]; e < g.indptr[n + 1]; ++e)
      for (std::uint64_t d = 0; d < H; ++d)
        sums[d] = tape_add(tape, sums[d], tape_mul(tape, cx.edge_weights[e], cx.temporal_state[g.indices[e]][d]));
    cx.graph_conv_state[n] = tape_dense(tape, cx.leaves, cx.layout[10], H, H, sums);
  }
}

// out = g2 s + (1 - g2) tanh(s + g1 c), g1 = sigmoid(s + w_d c),
// g2 = sigmoid(c + b_d).
template <class Tape>
NodeVector step_gate_cell(StepContext<Tape>& cx, std::uint64_t n) {
  Tape& tape = cx.tape;
  const std::uint64_t H = cx.sizes.hidden;
  // Tensor 16 holds the per-unit weights w_d from offset 1 and the biases b_d from offset 1 + H.
  const std::uint64_t o16 = cx.layout[16];
  NodeVector out(H);
  for (std::uint64_t d = 0; d < H; ++d) {
    const TapeIndex s = cx.temporal_state[n][d];
    const TapeIndex c = cx.graph_conv_state[n][d];
    const TapeIndex g1 = tape_sigmoid(tape, tape_add(tape, s, tape_mul(tape, cx.leaves[o16 + 1 + d], c)));
    const TapeIndex g2 = tape_sigmoid(tape, tape_add(tape, c, cx.leaves[o16 + 1 + H + d]));
    const TapeIndex cand = tape_tanh(tape, tape_add(tape, s, tape_mul(tape, g1, c)));
    const TapeIndex one = tape_constant(tape, 1.0);
    const TapeIndex minus_one = tape_constant(tape, -1.0);
    const TapeIndex kept = tape_mul(tape, g2, s);
    // 1 - g2 is recorded as 1 + (-1) * g2 using add and mul. The two constants are pushed again
    // for every unit.
    const TapeIndex rest = tape_add(tape, one, tape_mul(tape, minus_one, g2));
    out[d] = tape_add(tape, kept, tape_mul(tape, rest, cand));
  }
  return out;
}

// ---- graphon experts and heads ---------------------------------------------------

// The logistic noise of one graphon gate, a pure function of the indices and
// the step counter, so training and prediction draw the same value.
double step_graphon_noise(std::uint64_t n, std::uint64_t e, std::uint64_t j, std::uint64_t d, std::uint64_t steps) {
  // The step counter is mixed into the word, so the same indices draw a different value once the
  // counter changes.
  std::uint64_t z = ((j * 0x94d049bb133111ebULL) ^ (e * 0x9e3779b97f4a7c15ULL) ^ steps) ^
                    (d * 0xd6e8fd506a6a5a93ULL) ^ (n * 0xbf58476d1ce4e5b9ULL);
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  // The top bits of the mixed word, scaled by the hex literal 0x1.0p-53 (2^-53), give r in the
  // unit interval, and log(r / (1 - r)) is its logit.
  const auto q = static_cast<double>((z >> 11) ^ (z >> 42));
  const double r = (q + 0.5) * 0x1.0p-53;
  return std::log(r / (1.0 - r));
}

// G[e] = sum over j of sigmoid(2 (a(e,n) a(e,j) + w(e,d) + temporal[n][d] +
// eps)) spatial[j][d], from the shared constant 0.
template <class Tape>
NodeList step_expert_graphons(StepContext<Tape>& cx, std::uint64_t n, TapeIndex zero) {
  Tape& tape = cx.tape;
  const std::uint64_t N = cx.sizes.nodes, H = cx.sizes.hidden, E = cx.sizes.experts;
  const auto& o = cx.layout;
  // Every expert's H sums start from the caller's single constant zero, which is shared across all
  // nodes.
  NodeList g(E, NodeVector(H, zero));
  for (std::uint64_t e = 0; e < E; ++e) {
    for (std::uint64_t j = 0; j < N; ++j) {
      for (std::uint64_t d = 0; d < H; ++d) {
        // a(e, n) is entry e * N + n of tensor 28, an E by N table, and w(e, d) is entry e * H + d
        // of tensor 29.
        TapeIndex u = tape_mul(tape, cx.leaves[o[28] + e * N + n], cx.leaves[o[28] + e * N + j]);
        u = tape_add(tape, u, cx.leaves[o[29] + e * H + d]);
        u = tape_add(tape, u, cx.temporal_state[n][d]);
        // Each node records E * N * H gates, so the whole block records E * N^2 * H. The noise
        // enters as a constant, so it gets no gradient.
        const TapeIndex eps = tape_constant(tape, step_graphon_noise(n, e, j, d, cx.sizes.steps));
        const TapeIndex two = tape_constant(tape, 2.0);
        const TapeIndex gate = tape_sigmoid(tape, tape_mul(tape, two, tape_add(tape, u, eps)));
        g[e][d] = tape_add(tape, g[e][d], tape_mul(tape, gate, cx.spatial_state[j][d]));
      }
    }
  }
  return g;
}

// x(n, e) = temporal + graphon (detached when an expert is excluded),
// recorded anew at every use.
template <class Tape>
NodeVector step_expert_input(StepContext<Tape>& cx, std::uint64_t n, const NodeVector& graphon) {
  Tape& tape = cx.tape;
  const NodeVector& t = cx.temporal_state[n];
  NodeVector x(t.size());
  // When any expert is excluded, every expert's graphon is copied into detached nodes before the
  // addition. Otherwise the graphon nodes are added directly.
  if (cx.input.excluded_expert) {
    const NodeVector detached = copy_nodes(tape, graphon);
    for (std::size_t d = 0; d < t.size(); ++d) x[d] = tape_add(tape, t[d], detached[d]);
  } else {
    for (std::size_t d = 0; d < t.size(); ++d) x[d] = tape_add(tape, t[d], graphon[d]);
  }
  return x;
}

// Bias of the row, then add(acc, mul(weight, x_d)) in unit order.
template <class Tape>
TapeIndex step_row_dot(StepContext<Tape>& cx, std::uint64_t row, std::span<const TapeIndex> x) {
  const std::uint64_t H = cx.sizes.hidden;
  // A row is H weights followed by its bias at row + H, so consecutive rows lie H + 1 leaves
  // apart.
  TapeIndex acc = cx.leaves[row + H];
  for (std::uint64_t d = 0; d < H; ++d) acc = tape_add(cx.tape, acc, tape_mul(cx.tape, cx.leaves[row + d], x[d]));
  return acc;
}

template <class Tape>
void step_graphon_heads(StepContext<Tape>& cx, std::uint64_t n, const NodeList& graphons) {
  Tape& tape = cx.tape;
  const std::uint64_t H = cx.sizes.hidden, E = cx.sizes.experts, Z = cx.sizes.horizons;
  const auto& o = cx.layout;
  NodeVector logits(E);
  for (std::uint64_t e = 0; e < E; ++e) {
    const NodeVector x = step_expert_input(cx, n, graphons[e]);
    // Gate logits come from tensor 12, one row of H + 1 per expert.
    logits[e] = step_row_dot(cx, o[12] + e * (H + 1), x);
    // excluded_expert is optional, and comparing it with e is false when it is empty. Adding -30
    // lowers that expert's softmax weight by a factor of about e^30 relative to its plain logit.
    if (cx.input.excluded_expert == e) logits[e] = tape_add(tape, logits[e], tape_constant(tape, -30.0));
  }
  const NodeVector g = tape_softmax(tape, logits);
  NodeVector& out = cx.predictions[n];
  out.resize(Z);
  for (std::uint64_t z = 0; z < Z; ++z) {
    TapeIndex acc = tape_constant(tape, 0.0);
    for (std::uint64_t e = 0; e < E; ++e) {
      const NodeVector x = step_expert_input(cx, n, graphons[e]);
      // The head for expert e and horizon z is row e * Z + z of tensor 15. For example, Z = 3, e =
      // 1 and z = 2 read row 5.
      const TapeIndex h = step_row_dot(cx, o[15] + (H + 1) * (e * Z + z), x);
      acc = tape_add(tape, acc, tape_mul(tape, g[e], h));
    }
    out[z] = acc;
  }
}

template <class Tape>
void step_mixture_heads(StepContext<Tape>& cx, std::uint64_t n) {
  Tape& tape = cx.tape;
  const std::uint64_t H = cx.sizes.hidden, E = cx.sizes.experts, Z = cx.sizes.horizons;
  const auto& o = cx.layout;
  const NodeVector& ts = cx.temporal_state[n];
  const NodeVector& ss = cx.spatial_state[n];
  // Two routers over all E experts: tensor 12 reads the temporal state and tensor 13 the spatial
  // state, each with its bias stored last.
  const NodeVector l1 = dense_rows_bias_last(tape, cx.leaves, ts, H, o[12], 0, E);
  const NodeVector l2 = dense_rows_bias_last(tape, cx.leaves, ss, H, o[13], 0, E);
  NodeVector g1 = tape_softmax(tape, l1);
  NodeVector g2 = tape_softmax(tape, l2);
  NodeVector& out = cx.predictions[n];
  out.resize(Z);
  for (std::uint64_t z = 0; z < Z; ++z) {
    TapeIndex acc1 = tape_constant(tape, 0.0);
    TapeIndex acc2 = tape_constant(tape, 0.0);
    for (std::uint64_t e = 0; e < E; ++e) {
      // Temporal experts use tensor 15 and spatial experts use tensor 14, both at row e * Z + z.
      // The prediction is the mean of the two mixtures.
      const std::uint64_t row15 = o[15] + (H + 1) * (e * Z + z);
      const std::uint64_t row14 = o[14] + (H + 1) * (e * Z + z);
      TapeIndex ha = cx.leaves[row15 + H];
      TapeIndex hb = cx.leaves[row14 + H];
      for (std::uint64_t d = 0; d < H; ++d) {
        ha = tape_add(tape, ha, tape_mul(tape, cx.leaves[row15 + d], ts[d]));
        hb = tape_add(tape, hb, tape_mul(tape, cx.leaves[row14 + d], ss[d]));
      }
      acc1 = tape_add(tape, acc1, tape_mul(tape, g1[e], ha));
      acc2 = tape_add(tape, acc2, tape_mul(tape, g2[e], hb));
    }
    const TapeIndex half = tape_constant(tape, 0.5);
    out[z] = tape_mul(tape, half, tape_add(tape, acc1, acc2));
  }
  // Each call appends two gate vectors, temporal first, so routing grows by two entries per node
  // in call order.
  cx.routing.push_back(std::move(g1));
  cx.routing.push_back(std::move(g2));
}

template <class Tape>
void step_linear_head(StepContext<Tape>& cx, std::uint64_t n) {
  const std::uint64_t H = cx.sizes.hidden, Z = cx.sizes.horizons;
  NodeVector& out = cx.predictions[n];
  out.resize(Z);
  // Horizon z reads row z of tensor 30 against the node's final state.
  for (std::uint64_t z = 0; z < Z; ++z) out[z] = step_row_dot(cx, cx.layout[30] + z * (H + 1), cx.node_states[n]);
}

// Every block of the profile in recording order: the one code path that
// records a step (ScalarTape) or counts its nodes (TapeCounter).
template <class Tape>
void step_record(StepContext<Tape>& cx) {
  constexpr bool counting = kCountingTape<Tape>;
  Tape& tape = cx.tape;
  const std::uint64_t N = cx.sizes.nodes;
  const GraphTransformerProfile profile = cx.input.profile;
  step_prepare(cx);
  if (profile == GraphTransformerProfile::gated_graph_temporal ||
      profile == GraphTransformerProfile::spatial_shift_graphon_mo_e)
    step_softmax_temporal_block(cx);
  if (profile == GraphTransformerProfile::efficient_high_order) step_linear_temporal_block(cx);
  // The hop table is built only when recording. A count skips it and the spatial code reads bias
  // row 0 instead, which records the same number of nodes.
  if constexpr (!counting)
    if (graph_transformer_step_needs_hop_table(profile)) cx.hops = hop_distances(*cx.input.graph, N);
  // The spatial block reads the temporal states written above and the hop table built just before.
  if (profile == GraphTransformerProfile::spatial_shift_graphon_mo_e) step_spatial_block(cx);

  // Predictions get one entry per node up front, and each head then resizes its node's entry to
  // the horizon count.
  cx.predictions.assign(N, {});
  switch (profile) {
    case GraphTransformerProfile::heterogeneous_mo_e:
      step_heterogeneous_layers(cx);
      cx.node_states.resize(N);
      for (std::uint64_t n = 0; n < N; ++n)
        cx.node_states[n] = add_rows(tape, cx.temporal_state, cx.spatial_state, n, n + 1)[0];
      tape_uniform_loop(tape, N, [&](std::uint64_t n) { step_mixture_heads(cx, n); });
      break;
    case GraphTransformerProfile::efficient_high_order:
      step_high_order(cx);
      tape_uniform_loop(tape, N, [&](std::uint64_t n) { step_linear_head(cx, n); });
      break;
    case GraphTransformerProfile::long_short_fusion:
      step_detail::step_long_short_fusion(cx);
      tape_uniform_loop(tape, N, [&](std::uint64_t n) { step_linear_head(cx, n); });
      break;
    case GraphTransformerProfile::gated_graph_temporal:
      step_gated_graph_convolution(cx);
      cx.node_states.resize(N);
      tape_uniform_loop(tape, N, [&](std::uint64_t n) { cx.node_states[n] = step_gate_cell(cx, n); });
      tape_uniform_loop(tape, N, [&](std::uint64_t n) { step_linear_head(cx, n); });
      break;
    case GraphTransformerProfile::spatial_shift_graphon_mo_e: {
      // One zero is shared by every node's graphon sums, so the block records it once.
      const TapeIndex zero = tape_constant(tape, 0.0);
      std::vector<NodeList> graphons(N);
      cx.node_states.resize(N);
      tape_uniform_loop(tape, N, [&](std::uint64_t n) {
        graphons[n] = step_expert_graphons(cx, n, zero);
        cx.node_states[n] = cx.temporal_state[n];
      });
      if constexpr (counting) replicate_first(graphons);
      tape_uniform_loop(tape, N, [&](std::uint64_t n) { step_graphon_heads(cx, n, graphons[n]); });
      break;
    }
  }
}

// The calls the step refuses as program faults.
void check_step_call(const GraphTransformerStepSizes& sizes, const GraphTransformerStepInput& input) {
  if (input.graph == nullptr) throw std::logic_error("graph transformer step without a graph");
  // Zero steps, heads or hidden units, or a graph whose node count differs from the state's, is
  // thrown as std::logic_error rather than returned as an error.
  if (input.steps == 0 || sizes.attention_heads == 0 || sizes.hidden == 0 || input.graph->node_count() != sizes.nodes)
    throw std::logic_error("graph transformer step called with an unchecked window");
}

}  // namespace

GraphTransformerStepOutput graph_transformer_step(const TrainableGraphTransformerState& state,
                                                  const GraphTransformerStepInput& input) {
  // Starts from a fresh tape.
  return graph_transformer_step(state, input, ScalarTape());
}

GraphTransformerStepOutput graph_transformer_step(const TrainableGraphTransformerState& state,
                                                  const GraphTransformerStepInput& input, ScalarTape tape) {
  // Passes no node count, so the counting pass below runs.
  return graph_transformer_step(state, input, std::move(tape), std::nullopt);
}

GraphTransformerStepOutput graph_transformer_step(const TrainableGraphTransformerState& state,
                                                  const GraphTransformerStepInput& input, ScalarTape tape,
                                                  std::optional<std::uint64_t> node_count) {
  const GraphTransformerStepSizes sizes = graph_transformer_step_sizes(state);
  if (input.graph == nullptr) throw std::logic_error("graph transformer step without a graph");
  // The window must hold at least input.steps rows. This check lives here and not in
  // check_step_call because a count never reads a window.
  if (input.window.size() < input.steps)
    throw std::logic_error("graph transformer step called with an unchecked window");
  check_step_call(sizes, input);
  // The parameter vector must be in full form, so a compact shard-local state is refused here.
  if (graph_transformer_layout_of(state).total() != state.parameters.size())
    throw std::logic_error("graph transformer state does not match its layout");
  // A given node_count replaces the counting pass; otherwise the whole step is recorded once more
  // on a TapeCounter. Either way the assert below expects exactly this many nodes.
  const std::uint64_t count =
      node_count ? *node_count
                 : step_tape_node_count(input.profile, sizes, *input.graph, graph_transformer_step_window(input));

  tape.clear(input.deferred_values);
  GraphTransformerStepOutput out{.predictions = {}, .routing = {}, .tape = std::move(tape), .node_states = {}};
  StepContext<ScalarTape> cx(state.parameters, input, sizes, out.tape);
  // The count is exact, so the tape is allocated once; the slack lets the
  // caller append a loss of a few nodes per prediction without doubling it.
  out.tape.reserve(count + kStepLossSlackPerPrediction * sizes.nodes * sizes.horizons + 64);
  step_record(cx);
  // This check holds only in builds without NDEBUG.
  assert(out.tape.size() == count);
  // The tape already lives in out; only the context's results are moved across.
  out.predictions = std::move(cx.predictions);
  out.routing = std::move(cx.routing);
  out.node_states = std::move(cx.node_states);
  return out;
}

std::uint64_t step_tape_node_count(GraphTransformerProfile profile, const GraphTransformerStepSizes& sizes,
                                   const CsrAdjacency& graph, const GraphTransformerStepWindow& window) {
  GraphTransformerStepInput input;
  input.profile = profile;
  input.steps = window.steps;
  input.graph = &graph;
  input.excluded_expert = window.excluded_expert;
  input.input_is_patched = window.input_is_patched;
  input.training = window.training;
  // The count reads the cache's length alone.
  FrozenPatchCache shape;
  if (window.frozen_patches) {
    // The cache shape matters because a cached fusion step marks every step inactive in
    // step_prepare.
    shape = FrozenPatchCache(*window.frozen_patches, 0, 0);
    input.frozen_patch_cache = &shape;
  }
  // These are the same checks as a recording call, except the window length, which a count never
  // reads.
  check_step_call(sizes, input);
  TapeCounter counter;
  // The parameter span is empty because counting leaves take only the layout total.
  StepContext<TapeCounter> cx({}, input, sizes, counter);
  step_record(cx);
  return counter.size();
}

std::uint64_t step_hop_table_bytes(GraphTransformerProfile profile, std::uint64_t nodes) {
  if (!graph_transformer_step_needs_hop_table(profile)) return 0;
  // Each entry of the N by N hop table takes 8 bytes, and the product saturates rather than wraps.
  // For example, 1000 nodes give 8,000,000 bytes.
  return common::saturating_product({8, nodes, nodes});
}

}  // namespace ostrel::graph_st
