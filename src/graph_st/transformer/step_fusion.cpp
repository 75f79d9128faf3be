// The long/short-term fusion of long_short_fusion: seasonal patches mixed
// over three graphs, a four-stage dilated trend convolution over the node's
// patch tokens, an eight-layer gated short branch over the recent steps, and
// the fusion of the three.
#include <algorithm>
#include <array>
#include <stdexcept>

#include "graph_st/transformer/kernels.hpp"
#include "graph_st/transformer/layer.hpp"
#include "graph_st/transformer/step_detail.hpp"

namespace ostrel::graph_st::step_detail {

namespace {

// Dilations of the short branch's eight layers.
constexpr std::array<std::uint64_t, 8> kShortDilations = {1, 2, 1, 2, 1, 2, 1, 2};

// The number of rows in the patch-position table that starts at layout[32], taken from its gap to
// layout[33]; a gap of 48 entries with H = 16 gives 3 rows.
template <class Tape>
std::uint64_t fusion_position_rows(const StepContext<Tape>& cx) {
  return (cx.layout[33] - cx.layout[32]) / cx.sizes.hidden;
}

// Builds one token per patch for node n. With a frozen cache, each cache entry's row for n enters
// the tape as constants, so no gradient reaches the cache. Without one, the window's input states
// are cut into patches of lag_patch_width steps, and patch_token embeds each patch together with
// its position row.
template <class Tape>
NodeList fusion_patch_tokens(StepContext<Tape>& cx, std::uint64_t n) {
  const std::uint64_t H = cx.sizes.hidden, T = cx.input.steps;
  NodeList tokens;
  if (cx.input.frozen_patch_cache != nullptr) {
    const FrozenPatchCache& cache = *cx.input.frozen_patch_cache;
    tokens.reserve(cache.size());
    for (std::uint64_t p = 0; p < cache.size(); ++p) {
      // A count sees the cache's length alone.
      if constexpr (kCountingTape<Tape>)
        tokens.push_back(tape_constants(cx.tape, H));
      else
        tokens.push_back(push_constant_row_f32(cx.tape, cache.row(p, n)));
    }
    return tokens;
  }
  // The last patch may be short: T = 10 and w = 4 give count 3, over steps [0, 4), [4, 8) and [8,
  // 10).
  const std::uint64_t w = cx.periods.lag_patch_width;
  const std::uint64_t count = (T + w - 1) / w;
  tokens.reserve(count);
  for (std::uint64_t p = 0; p < count; ++p) {
    const std::uint64_t s0 = p * w, s1 = std::min(T, (p + 1) * w);
    const std::span<const NodeList> steps(cx.input_states.data() + s0, s1 - s0);
    tokens.push_back(patch_token(cx.tape, cx.leaves, steps, n, p, cx.layout[32], fusion_position_rows(cx), H));
  }
  return tokens;
}

// 0.5 v (1 + tanh(0.7978845608028654 (v + 0.044715 v^3))).
template <class Tape>
TapeIndex fusion_gelu(Tape& tape, TapeIndex v) {
  // Computes v cubed first; every call records its own constant nodes, so each unit passed in adds
  // the same number of nodes to the tape.
  const TapeIndex c3 = tape_mul(tape, tape_mul(tape, v, v), v);
  const TapeIndex k1 = tape_constant(tape, 0.7978845608028654);
  const TapeIndex k2 = tape_constant(tape, 0.044715);
  const TapeIndex inner = tape_mul(tape, k1, tape_add(tape, v, tape_mul(tape, k2, c3)));
  const TapeIndex half = tape_constant(tape, 0.5);
  const TapeIndex one = tape_constant(tape, 1.0);
  return tape_mul(tape, half, tape_mul(tape, v, tape_add(tape, one, tape_tanh(tape, inner))));
}

// Four stride-2 stages (dilations 1, 2, 4, 8) of convolution, GELU and max
// pooling; the long-term vector is the last token left.
template <class Tape>
NodeVector fusion_trend(StepContext<Tape>& cx, NodeList tokens) {
  // Each stage's parameters are three H x H tap matrices, indexed by tap, input unit and output
  // unit, followed by H biases, so stage l starts at layout[17] + l (3H^2 + H). A stage keeps
  // ceil(n/2) outputs, and pooling keeps ceil of half of those: 24 tokens become 12 then 6, then 3
  // and 2, then 1 and 1, then 1 and 1.
  Tape& tape = cx.tape;
  const std::uint64_t H = cx.sizes.hidden;
  for (std::uint64_t l = 0; l < 4; ++l) {
    const std::uint64_t dil = std::uint64_t{1} << l;
    const std::uint64_t nl = tokens.size();
    const std::uint64_t outputs = (nl + 1) / 2;
    const std::uint64_t B = cx.layout[17] + l * (3 * H * H + H);
    NodeList conv(outputs, NodeVector(H));
    for (std::uint64_t j = 0; j < outputs; ++j) {
      for (std::uint64_t i = 0; i < H; ++i) {
        TapeIndex acc = cx.leaves[B + 3 * H * H + i];
        auto tap = [&](std::uint64_t t, std::uint64_t input) {
          for (std::uint64_t k = 0; k < H; ++k)
            acc = tape_add(tape, acc, tape_mul(tape, cx.leaves[B + t * H * H + k * H + i], tokens[input][k]));
        };
        // Taps that fall outside the tokens are left out, as zero padding would: with dilation 4,
        // output j = 1 has no left tap since 2 < 4, and its right tap is used only when 6 < n.
        if (2 * j >= dil) tap(0, 2 * j - dil);
        tap(1, 2 * j);
        if (2 * j + dil < nl) tap(2, 2 * j + dil);
        conv[j][i] = fusion_gelu(tape, acc);
      }
    }
    const std::uint64_t windows = (outputs + 1) / 2;
    NodeList pooled(windows);
    for (std::uint64_t w = 0; w < windows; ++w) pooled[w] = max_pool_steps(tape, conv, w, 0, H);
    tokens = std::move(pooled);
  }
  // Tokens run out only when there were none to begin with, since zero tokens give (0 + 1) / 2 = 0
  // outputs at every stage.
  if (tokens.empty()) throw std::logic_error("long-term trend without patch tokens");
  return tokens.back();
}

// The eight-layer gated short branch over the last min(T, recent_window)
// steps (with leading zero positions up to 13), returning N short states.
template <class Tape>
NodeList fusion_short_branch(StepContext<Tape>& cx) {
  // The inputs fill the last r of L positions and zeros fill the first L - r. Each of the eight
  // layers drops d positions, 12 in all, so an L of at least 13 leaves one position at the end.
  // For example, T = 12 with a recent window of 12 gives r = 12 and L = 13: one zero position and
  // 12 embedded steps.
  Tape& tape = cx.tape;
  const std::uint64_t N = cx.sizes.nodes, H = cx.sizes.hidden, T = cx.input.steps;
  const auto& o = cx.layout;
  const std::uint64_t HH = H * H;
  const std::uint64_t r = std::min(T, cx.sizes.recent_window);
  const std::uint64_t s0 = T - r;
  const std::uint64_t L = std::max<std::uint64_t>(r + 1, 13);

  // Position by node by unit. A count runs every node loop below as a
  // uniform loop on node 0, so it holds node 0's row of each position alone.
  const std::uint64_t held = kCountingTape<Tape> ? std::min<std::uint64_t>(N, 1) : N;
  auto positions = [&](std::uint64_t count, const NodeVector& row) {
    return NestedNodeList(count, NodeList(held, row));
  };
  const TapeIndex zero = tape_constant(tape, 0.0);
  NestedNodeList x = positions(L, NodeVector(H, zero));
  // tau is the given time of day, or else the step's phase in the long period: window start 300, t
  // = 0 and a period of 288 give 12 / 288. The max keeps the divisor at least 1.
  const std::uint64_t tod_period = std::max<std::uint64_t>(cx.periods.long_period, 1);
  for (std::uint64_t t = s0; t < T; ++t) {
    tape_uniform_loop(tape, N, [&](std::uint64_t n) {
      const double tau = !cx.input.time_of_day.empty()
                             ? cx.input.time_of_day[t][n]
                             : static_cast<double>((cx.input.window_start + t) % tod_period) /
                                   static_cast<double>(tod_period);
      const TapeIndex inputs[2] = {cx.window_nodes[t][n], tape_constant(tape, tau)};
      // Embeds (value, tau) with the dense layer at layout[18], whose 2H weights and H biases are
      // the 3H entries skipped before the first layer.
      x[L - r + (t - s0)][n] = tape_dense(tape, cx.leaves, o[18], 2, H, inputs);
    });
  }
  // Skip sums start at zero at every position, each unit with its own constant node.
  NestedNodeList skip = positions(L, NodeVector(H));
  for (auto& position : skip)
    tape_uniform_loop(tape, N, [&](std::uint64_t n) {
      for (auto& unit : position[n]) unit = tape_constant(tape, 0.0);
    });
  const NodeVector adaptive = adaptive_neighbour_weights(tape, cx.leaves, cx.self_loop, o[24], o[25], N);

  for (std::uint64_t j = 0; j < kShortDilations.size(); ++j) {
    const std::uint64_t d = kShortDilations[j];
    const std::uint64_t lout = x.size() - d;
    // Layer j's block is H (12H + 6) entries: filter and gate taps (4H^2) and their biases (2H),
    // the diffusion mixing from Lj + 4H^2 + 2H, the skip projection at Lj + 11H^2 + 3H, and the
    // normalisation scale and shift at Lj + 12H^2 + 4H and + 5H.
    const std::uint64_t Lj = o[18] + 3 * H + j * H * (12 * H + 6);
    NestedNodeList gated = positions(lout, NodeVector(H));
    NestedNodeList skip_next(lout, NodeList(held));
    // Output p reads positions p and p + d, so the outputs stay aligned with the end of the
    // sequence; the skip sum carries over from position p + d for the same reason.
    for (std::uint64_t p = 0; p < lout; ++p) {
      tape_uniform_loop(tape, N, [&](std::uint64_t n) {
        NodeVector& g = gated[p][n];
        for (std::uint64_t i = 0; i < H; ++i) {
          TapeIndex filter = cx.leaves[Lj + 4 * HH + i];
          TapeIndex gate = cx.leaves[Lj + 4 * HH + H + i];
          for (std::uint64_t tap = 0; tap < 2; ++tap) {
            const NodeVector& in = x[p + tap * d][n];
            for (std::uint64_t k = 0; k < H; ++k) {
              filter = tape_add(tape, filter, tape_mul(tape, cx.leaves[Lj + tap * HH + k * H + i], in[k]));
              gate = tape_add(tape, gate, tape_mul(tape, cx.leaves[Lj + 2 * HH + tap * HH + k * H + i], in[k]));
            }
          }
          // Named first: argument evaluation order would not fix the node order.
          const TapeIndex filtered = tape_tanh(tape, filter);
          const TapeIndex gated_by = tape_sigmoid(tape, gate);
          g[i] = tape_mul(tape, filtered, gated_by);
        }
        const NodeVector y = tape_dense(tape, cx.leaves, Lj + 11 * HH + 3 * H, H, H, g);
        NodeVector& s = skip_next[p][n];
        s.resize(H);
        for (std::uint64_t i = 0; i < H; ++i) s[i] = tape_add(tape, skip[p + d][n][i], y[i]);
      });
    }
    NestedNodeList mixed(lout);
    std::array<NodeList, 6> diffused;
    // Two hops each over the given graph with its edge weights, over the normalised reverse graph,
    // and over the self-loop graph with the learned adaptive weights.
    auto diffuse = [&](std::uint64_t p) {
      const NodeList& gp = gated[p];
      diffused[0] = csr_diffuse(tape, *cx.input.graph, cx.edge_weights, gp, H);
      diffused[1] = csr_diffuse(tape, *cx.input.graph, cx.edge_weights, diffused[0], H);
      diffused[2] = csr_diffuse(tape, cx.normalized_reverse, cx.normalized_edge_weights, gp, H);
      diffused[3] = csr_diffuse(tape, cx.normalized_reverse, cx.normalized_edge_weights, diffused[2], H);
      diffused[4] = csr_diffuse(tape, cx.self_loop, adaptive, gp, H);
      diffused[5] = csr_diffuse(tape, cx.self_loop, adaptive, diffused[4], H);
    };
    auto mix = [&](std::uint64_t p) {
      const DiffusionResidualInputs inputs{
          &gated, {&diffused[0], &diffused[1], &diffused[2], &diffused[3], &diffused[4], &diffused[5]}};
      mixed[p] = diffusion_mix_with_residual(tape, cx.leaves, inputs, Lj + 4 * HH + 2 * H, H, x, d, j, p, N, 0, N,
                                             cx.input.training, cx.sizes.steps);
    };
    if constexpr (kCountingTape<Tape>) {
      // The diffusions append the same nodes at every position; the mixing's
      // dropout does not, so it is counted position by position.
      tape_uniform_loop(tape, lout, diffuse);
      for (std::uint64_t p = 0; p < lout; ++p) mix(p);
    } else {
      for (std::uint64_t p = 0; p < lout; ++p) {
        diffuse(p);
        mix(p);
      }
    }
    // Normalisation per unit across all positions and nodes.
    NodeList rows;
    if constexpr (kCountingTape<Tape>) {
      // The folds count every row on the first.
      rows.resize(lout * N);
      if (!rows.empty()) rows[0] = mixed[0][0];
    } else {
      rows.reserve(lout * N);
      for (const NodeList& position : mixed)
        for (const NodeVector& node : position) rows.push_back(node);
    }
    // The divisor counts every position and node, in a count too, where rows holds only the first.
    const auto count = static_cast<double>(lout * N);
    NestedNodeList normalised = positions(lout, NodeVector(H));
    for (std::uint64_t i = 0; i < H; ++i) {
      const TapeIndex mean = tape_mean_fold(tape, rows, i, count, tape_constant(tape, 0.0));
      const TapeIndex var = tape_variance_fold(tape, rows, i, mean, count, tape_constant(tape, 0.0));
      const TapeIndex eps = tape_constant(tape, 1e-5);
      const TapeIndex sd = tape_sqrt(tape, tape_add(tape, var, eps));
      for (std::uint64_t p = 0; p < lout; ++p)
        tape_uniform_loop(tape, N, [&](std::uint64_t n) {
          // Each unit becomes (value - mean) / sqrt(var + 1e-5), times the layer's scale, plus its
          // shift; the mean is subtracted by adding its product with -1.
          const TapeIndex minus_one = tape_constant(tape, -1.0);
          const TapeIndex centred = tape_add(tape, mixed[p][n][i], tape_mul(tape, mean, minus_one));
          const TapeIndex scaled = tape_mul(tape, tape_div(tape, centred, sd), cx.leaves[Lj + 12 * HH + 4 * H + i]);
          normalised[p][n][i] = tape_add(tape, scaled, cx.leaves[Lj + 12 * HH + 5 * H + i]);
        });
    }
    x = std::move(normalised);
    skip = std::move(skip_next);
  }
  // The entries after the eight layers hold the final feed-forward, whose first block takes H (H +
  // 1) entries; it works on the skip sums, not on x.
  const std::uint64_t ff = o[18] + 3 * H + 8 * H * (12 * H + 6);
  return last_state_feed_forward(tape, cx.leaves, skip, 0, N, ff, ff + H * (H + 1), H);
}

NodeVector fusion_concat(std::initializer_list<const NodeVector*> parts) {
  NodeVector out;
  for (const NodeVector* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

template <class Tape>
void fusion_relu_in_place(Tape& tape, NodeVector& x, TapeIndex zero) {
  for (TapeIndex& v : x) v = tape_max(tape, v, zero);
}

}  // namespace

// Builds the short- and long-period seasonal patches, leaving out any that seasonal_lag_patch does
// not return, and mixes them over the graphs with seasonal_graph_block. It then fuses, per node,
// the trend, the two seasonal vectors and that node's short state through three dense layers.
template <class Tape>
void step_long_short_fusion(StepContext<Tape>& cx) {
  Tape& tape = cx.tape;
  const std::uint64_t N = cx.sizes.nodes, H = cx.sizes.hidden;
  const auto& o = cx.layout;

  std::vector<NodeList> patches;
  for (const std::uint64_t period : {cx.periods.short_period, cx.periods.long_period}) {
    std::optional<NodeList> patch = seasonal_lag_patch(tape, period, cx.periods.lag_patch_width,
                                                       cx.input.frozen_patch_cache, cx.input_states, N, H);
    if (patch) patches.push_back(std::move(*patch));
  }
  SeasonalGraphs graphs;
  graphs.graph = cx.input.graph;
  graphs.edge_weights = cx.edge_weights;
  graphs.normalized_reverse = &cx.normalized_reverse;
  graphs.normalized_edge_weights = cx.normalized_edge_weights;
  graphs.self_loop = &cx.self_loop;
  SeasonalTables tables;
  tables.row_tables[0] = o[20];
  tables.column_tables[0] = o[21];
  tables.row_tables[1] = o[22];
  tables.column_tables[1] = o[23];
  tables.mixing_base = o[26];
  const std::vector<NodeList> seasonal =
      seasonal_graph_block(tape, cx.leaves, patches, graphs, tables, H, N, cx.input.training, cx.sizes.steps);

  NodeList short_states;
  cx.node_states.assign(N, {});
  auto fuse_node = [&](std::uint64_t n) {
    const NodeVector trend = fusion_trend(cx, fusion_patch_tokens(cx, n));
    // One constant 0 per node: the missing seasonal vectors and the ReLUs.
    const TapeIndex zero = tape_constant(tape, 0.0);
    const NodeVector missing(H, zero);
    // Fewer than two seasonal outputs leave the missing ones as zeros, which keeps the first dense
    // layer's input at 3H.
    const NodeVector& s0 = !seasonal.empty() ? seasonal[0][n] : missing;
    const NodeVector& s1 = seasonal.size() > 1 ? seasonal[1][n] : missing;
    // The short branch covers every node but is recorded once, inside node 0's fusion, before any
    // node reads short_states.
    if (n == 0) short_states = fusion_short_branch(cx);
    // The three layers sit back to back from layout[27]: 3H to H with (3H + 1) H entries, then H
    // to H with (H + 1) H entries, then 2H to H starting at (4H + 2) H.
    NodeVector y1 = tape_dense(tape, cx.leaves, o[27], 3 * H, H, fusion_concat({&trend, &s0, &s1}));
    fusion_relu_in_place(tape, y1, zero);
    const NodeVector y2 = tape_dense(tape, cx.leaves, o[27] + (3 * H + 1) * H, H, H, y1);
    NodeVector state =
        tape_dense(tape, cx.leaves, o[27] + (4 * H + 2) * H, 2 * H, H, fusion_concat({&short_states[n], &y2}));
    fusion_relu_in_place(tape, state, zero);
    cx.node_states[n] = std::move(state);
  };
  // Node 0 also records the short branch; the other nodes append alike.
  if (N > 0) fuse_node(0);
  tape_uniform_loop(tape, N > 0 ? N - 1 : 0, [&](std::uint64_t n) { fuse_node(n + 1); });
  // In a count, the loop above sets only node 0's entry; replicate_first is applied to node_states
  // for that case.
  if constexpr (kCountingTape<Tape>) replicate_first(cx.node_states);
}

// Instantiates the template here for the recording tape and the counter, so callers need only the
// declaration.
template void step_long_short_fusion(StepContext<ScalarTape>& cx);
template void step_long_short_fusion(StepContext<TapeCounter>& cx);

}  // namespace ostrel::graph_st::step_detail
