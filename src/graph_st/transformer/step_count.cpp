// The node count of a long_short_fusion step, block by block, written out
// from the recording order of step.cpp and step_fusion.cpp. The other
// profiles count by running the recorder on a TapeCounter; this profile
// still counts by formula because its recorder, counted, materialises every
// position's N node states (about a second for a 60,000-node window against
// milliseconds here). Saturating arithmetic: a count that does not fit is
// 2^64 - 1, which every caller refuses.
#include <algorithm>
#include <limits>

#include "common/size_math.hpp"
#include "graph_st/transformer/layer.hpp"
#include "graph_st/transformer/kernels.hpp"
#include "graph_st/transformer/step_detail.hpp"

namespace ostrel::graph_st {

namespace {

struct StepCount {
  std::uint64_t v = 0;
  StepCount() = default;
  StepCount(std::uint64_t x) : v(x) {}  // NOLINT: counts mix freely with sizes
  friend StepCount operator+(StepCount a, StepCount b) { return common::saturating_add(a.v, b.v); }
  friend StepCount operator*(StepCount a, StepCount b) { return common::saturating_mul(a.v, b.v); }
  StepCount& operator+=(StepCount b) { return *this = *this + b; }
};

using C = StepCount;

// tape_dense with I inputs, O outputs and an input of at least I nodes.
C count_dense(C inputs, C outputs) { return C(2) * outputs * inputs; }

// csr_diffuse over N nodes of width H with M edges.
C count_diffuse(C N, C M, C H) { return N * H + C(2) * M * H; }

std::uint64_t self_loop_edges(const CsrAdjacency& g, std::uint64_t N) {
  std::uint64_t added = 0;
  for (std::uint64_t i = 0; i < N; ++i) {
    bool loop = false;
    for (std::uint64_t e = g.indptr[i]; e < g.indptr[i + 1] && !loop; ++e) loop = g.indices[e] == i;
    added += loop ? 0 : 1;
  }
  return g.edge_count() + added;
}

// Scores, softmax per non-empty row (every row of the self-loop graph).
C count_adaptive(C N, C Ms) { return C(28) * Ms + C(3) * N; }

C count_long_short_fusion(const GraphTransformerStepSizes& s, const CsrAdjacency& g,
                          const GraphTransformerStepWindow& w, const GraphTransformerParameterLayout& layout) {
  const std::uint64_t N = s.nodes, H = s.hidden, T = w.steps;
  const C M = g.edge_count(), Ms = self_loop_edges(g, N);
  const step_detail::StepPeriods periods = step_detail::step_periods(s, w.input_is_patched);
  const std::uint64_t pw = std::max<std::uint64_t>(periods.lag_patch_width, 1);
  const std::uint64_t patches = w.frozen_patches ? *w.frozen_patches : (T + pw - 1) / pw;
  C total = 0;

  // Seasonal patches and their graph block.
  std::uint64_t kept = 0;
  for (const std::uint64_t q : {periods.short_period, periods.long_period}) {
    const std::uint64_t d = std::max<std::uint64_t>(q / pw, 1);
    if (d >= patches) continue;
    const std::uint64_t c = patches - 1 - d;
    const std::uint64_t len = std::min(T, (c + 1) * pw) - c * pw;
    total += w.frozen_patches ? C(N) * C(H) : C(N) * C(H) * C(len + 3);
    ++kept;
  }
  for (std::uint64_t l = 0; l < kept; ++l) {
    total += count_adaptive(N, Ms) + C(2) * count_diffuse(N, M, H) + C(2) * count_diffuse(N, M, H) +
             C(2) * count_diffuse(N, Ms, H) + C(N) * count_dense(7 * H, H);
    if (w.training)
      for (std::uint64_t a = 0; a < N; ++a)
        for (std::uint64_t i = 0; i < H; ++i) total += diffusion_mix_drops(l, s.steps, H, a, i) ? 1 : 2;
  }

  // Per node: patch tokens, trend, the node's constant 0 and the fusion.
  C per_node = w.frozen_patches ? C(patches) * C(H) : C(H) * C(T + 5 * patches);
  std::uint64_t nl = patches;
  for (std::uint64_t l = 0; l < 4; ++l) {
    const std::uint64_t dil = std::uint64_t{1} << l;
    const std::uint64_t outputs = (nl + 1) / 2;
    for (std::uint64_t j = 0; j < outputs; ++j) {
      const std::uint64_t taps = 1 + (2 * j >= dil ? 1 : 0) + (2 * j + dil < nl ? 1 : 0);
      per_node += C(H) * (C(2 * taps) * C(H) + C(13));
    }
    const std::uint64_t windows = (outputs + 1) / 2;
    for (std::uint64_t v = 0; v < windows; ++v) {
      const std::uint64_t first = v == 0 ? 0 : 2 * v - 1;
      const std::uint64_t last = std::min(2 * v + 2, outputs);
      per_node += C(H) * C(last - first - 1);
    }
    nl = windows;
  }
  per_node += C(1) + count_dense(3 * H, H) + C(H) + count_dense(H, H) + count_dense(2 * H, H) + C(H);
  total += C(N) * per_node;

  // The short branch, once.
  const std::uint64_t r = std::min(T, s.recent_window);
  std::uint64_t positions = std::max<std::uint64_t>(r + 1, 13);
  total += C(1) + C(r) * C(N) * (C(1) + count_dense(2, H)) + C(positions) * C(N) * C(H) + count_adaptive(N, Ms);
  for (std::uint64_t j = 0; j < 8; ++j) {
    const std::uint64_t d = j % 2 == 0 ? 1 : 2;
    const std::uint64_t lout = positions - d;
    total += C(lout) * C(N) * (C(10) * C(H) * C(H) + C(4) * C(H));
    total += C(lout) * (C(2) * count_diffuse(N, M, H) + C(2) * count_diffuse(N, M, H) +
                        C(2) * count_diffuse(N, Ms, H) + C(N) * count_dense(7 * H, H) + C(N) * C(H));
    if (w.training) {
      const std::uint64_t seed = (j << 48) ^ s.steps;
      for (std::uint64_t p = 0; p < lout; ++p)
        for (std::uint64_t e = 0; e < N; ++e)
          for (std::uint64_t k = 0; k < H; ++k) total += tape_dropout_drops(seed, k + (N * p + e) * H, 0.3) ? 1 : 2;
    }
    total += C(H) * (C(16) * C(lout) * C(N) + C(5));
    positions = lout;
  }
  total += C(N) * (C(4) * C(H) * C(H) + C(4) * C(H));
  return total;
}

}  // namespace

std::uint64_t step_hop_table_bytes(GraphTransformerProfile profile, std::uint64_t nodes) {
  if (!graph_transformer_step_needs_hop_table(profile)) return 0;
  return (C(8) * C(nodes) * C(nodes)).v;
}

std::uint64_t step_detail::long_short_fusion_node_count(const GraphTransformerStepSizes& s, const CsrAdjacency& g,
                                                        const GraphTransformerStepWindow& w) {
  const std::uint64_t N = s.nodes, H = s.hidden, T = w.steps;
  const C M = g.edge_count();
  const GraphTransformerParameterLayout layout =
      graph_transformer_parameter_layout(N, H, s.horizons, s.experts, s.graph_order, s.periodicity, s.context_window);

  // Preparation and input encoding (none with a frozen cache).
  const bool cached = w.frozen_patches && T > 0;
  const C active = cached ? 0 : T;
  C total = C(layout.total()) + C(T) * C(N) + C(2) * M + active * (C(N) + C(2) * M) + C(3) * C(T) + C(2) * C(N) +
            C(20) * active * C(N) * C(H);
  // The fusion, then the linear head.
  total += count_long_short_fusion(s, g, w, layout) + C(2) * C(N) * C(s.horizons) * C(H);
  return total.v;
}

}  // namespace ostrel::graph_st
