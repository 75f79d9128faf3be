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

std::uint64_t fusion_position_rows(const StepContext& cx) {
  return (cx.layout[33] - cx.layout[32]) / cx.sizes.hidden;
}

NodeList fusion_patch_tokens(StepContext& cx, std::uint64_t n) {
  const std::uint64_t H = cx.sizes.hidden, T = cx.input.steps;
  NodeList tokens;
  if (cx.input.frozen_patch_cache != nullptr) {
    const FrozenPatchCache& cache = *cx.input.frozen_patch_cache;
    tokens.reserve(cache.size());
    for (std::uint64_t p = 0; p < cache.size(); ++p) tokens.push_back(push_constant_row_f32(cx.tape, cache.row(p, n)));
    return tokens;
  }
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
TapeIndex fusion_gelu(ScalarTape& tape, TapeIndex v) {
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
NodeVector fusion_trend(StepContext& cx, NodeList tokens) {
  ScalarTape& tape = cx.tape;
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
  if (tokens.empty()) throw std::logic_error("long-term trend without patch tokens");
  return tokens.back();
}

// The eight-layer gated short branch over the last min(T, recent_window)
// steps (with leading zero positions up to 13), returning N short states.
NodeList fusion_short_branch(StepContext& cx) {
  ScalarTape& tape = cx.tape;
  const std::uint64_t N = cx.sizes.nodes, H = cx.sizes.hidden, T = cx.input.steps;
  const auto& o = cx.layout;
  const std::uint64_t HH = H * H;
  const std::uint64_t r = std::min(T, cx.sizes.recent_window);
  const std::uint64_t s0 = T - r;
  const std::uint64_t L = std::max<std::uint64_t>(r + 1, 13);

  const TapeIndex zero = tape_constant(tape, 0.0);
  NestedNodeList x(L, NodeList(N, NodeVector(H, zero)));
  const std::uint64_t tod_period = std::max<std::uint64_t>(cx.periods.long_period, 1);
  for (std::uint64_t t = s0; t < T; ++t) {
    for (std::uint64_t n = 0; n < N; ++n) {
      const double tau = !cx.input.time_of_day.empty()
                             ? cx.input.time_of_day[t][n]
                             : static_cast<double>((cx.input.window_start + t) % tod_period) /
                                   static_cast<double>(tod_period);
      const TapeIndex inputs[2] = {cx.window_nodes[t][n], tape_constant(tape, tau)};
      x[L - r + (t - s0)][n] = tape_dense(tape, cx.leaves, o[18], 2, H, inputs);
    }
  }
  NestedNodeList skip(L, NodeList(N, NodeVector(H)));
  for (auto& position : skip)
    for (auto& node : position)
      for (auto& unit : node) unit = tape_constant(tape, 0.0);
  const NodeVector adaptive = adaptive_neighbour_weights(tape, cx.leaves, cx.self_loop, o[24], o[25], N);

  for (std::uint64_t j = 0; j < kShortDilations.size(); ++j) {
    const std::uint64_t d = kShortDilations[j];
    const std::uint64_t lout = x.size() - d;
    const std::uint64_t Lj = o[18] + 3 * H + j * H * (12 * H + 6);
    NestedNodeList gated(lout, NodeList(N, NodeVector(H)));
    NestedNodeList skip_next(lout, NodeList(N));
    for (std::uint64_t p = 0; p < lout; ++p) {
      for (std::uint64_t n = 0; n < N; ++n) {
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
      }
    }
    NestedNodeList mixed(lout);
    for (std::uint64_t p = 0; p < lout; ++p) {
      const NodeList& gp = gated[p];
      const NodeList a1 = csr_diffuse(tape, *cx.input.graph, cx.edge_weights, gp, H);
      const NodeList a1a1 = csr_diffuse(tape, *cx.input.graph, cx.edge_weights, a1, H);
      const NodeList a2 = csr_diffuse(tape, cx.normalized_reverse, cx.normalized_edge_weights, gp, H);
      const NodeList a2a2 = csr_diffuse(tape, cx.normalized_reverse, cx.normalized_edge_weights, a2, H);
      const NodeList aa = csr_diffuse(tape, cx.self_loop, adaptive, gp, H);
      const NodeList aaaa = csr_diffuse(tape, cx.self_loop, adaptive, aa, H);
      const DiffusionResidualInputs inputs{&gated, {&a1, &a1a1, &a2, &a2a2, &aa, &aaaa}};
      mixed[p] = diffusion_mix_with_residual(tape, cx.leaves, inputs, Lj + 4 * HH + 2 * H, H, x, d, j, p, N, 0, N,
                                             cx.input.training, cx.sizes.steps);
    }
    // Normalisation per unit across all positions and nodes.
    NodeList rows;
    rows.reserve(lout * N);
    for (const NodeList& position : mixed)
      for (const NodeVector& node : position) rows.push_back(node);
    const auto count = static_cast<double>(lout * N);
    NestedNodeList normalised(lout, NodeList(N, NodeVector(H)));
    for (std::uint64_t i = 0; i < H; ++i) {
      const TapeIndex mean = tape_mean_fold(tape, rows, i, count, tape_constant(tape, 0.0));
      const TapeIndex var = tape_variance_fold(tape, rows, i, mean, count, tape_constant(tape, 0.0));
      const TapeIndex eps = tape_constant(tape, 1e-5);
      const TapeIndex sd = tape_sqrt(tape, tape_add(tape, var, eps));
      for (std::uint64_t p = 0; p < lout; ++p) {
        for (std::uint64_t n = 0; n < N; ++n) {
          const TapeIndex minus_one = tape_constant(tape, -1.0);
          const TapeIndex centred = tape_add(tape, mixed[p][n][i], tape_mul(tape, mean, minus_one));
          const TapeIndex scaled = tape_mul(tape, tape_div(tape, centred, sd), cx.leaves[Lj + 12 * HH + 4 * H + i]);
          normalised[p][n][i] = tape_add(tape, scaled, cx.leaves[Lj + 12 * HH + 5 * H + i]);
        }
      }
    }
    x = std::move(normalised);
    skip = std::move(skip_next);
  }
  const std::uint64_t ff = o[18] + 3 * H + 8 * H * (12 * H + 6);
  return last_state_feed_forward(tape, cx.leaves, skip, 0, N, ff, ff + H * (H + 1), H);
}

NodeVector fusion_concat(std::initializer_list<const NodeVector*> parts) {
  NodeVector out;
  for (const NodeVector* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

void fusion_relu_in_place(ScalarTape& tape, NodeVector& x, TapeIndex zero) {
  for (TapeIndex& v : x) v = tape_max(tape, v, zero);
}

}  // namespace

void step_long_short_fusion(StepContext& cx) {
  ScalarTape& tape = cx.tape;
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
  for (std::uint64_t n = 0; n < N; ++n) {
    const NodeVector trend = fusion_trend(cx, fusion_patch_tokens(cx, n));
    // One constant 0 per node: the missing seasonal vectors and the ReLUs.
    const TapeIndex zero = tape_constant(tape, 0.0);
    const NodeVector missing(H, zero);
    const NodeVector& s0 = !seasonal.empty() ? seasonal[0][n] : missing;
    const NodeVector& s1 = seasonal.size() > 1 ? seasonal[1][n] : missing;
    if (n == 0) short_states = fusion_short_branch(cx);
    NodeVector y1 = tape_dense(tape, cx.leaves, o[27], 3 * H, H, fusion_concat({&trend, &s0, &s1}));
    fusion_relu_in_place(tape, y1, zero);
    const NodeVector y2 = tape_dense(tape, cx.leaves, o[27] + (3 * H + 1) * H, H, H, y1);
    NodeVector state =
        tape_dense(tape, cx.leaves, o[27] + (4 * H + 2) * H, 2 * H, H, fusion_concat({&short_states[n], &y2}));
    fusion_relu_in_place(tape, state, zero);
    cx.node_states[n] = std::move(state);
  }
}

}  // namespace ostrel::graph_st::step_detail
