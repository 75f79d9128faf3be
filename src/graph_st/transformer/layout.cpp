/*
 * Computes the flat parameter layout of the graph transformer from its sizes and builds fresh
 * trainable states over it. The private template tensor_sizes gives the 45 tensor lengths once.
 * graph_transformer_parameter_layout prefix-sums them in 64 bits, while
 * graph_transformer_parameter_total sums them in 128 bits to detect overflow. The shared-segment
 * list and the fresh-state initialiser both read offsets from that layout. A change to any size
 * formula therefore shifts every later offset for all of them at once.
 */
#include "graph_st/transformer/layout.hpp"

#include <algorithm>
#include <limits>

#include "common/rng.hpp"

namespace ostrel::graph_st {

// Integer division, then a floor of 1: periodicity 288 gives 12, and any periodicity below 48
// gives 1.
std::uint64_t graph_transformer_patch_width(std::uint64_t periodicity) { return std::max<std::uint64_t>(periodicity / 24, 1); }

namespace {

// The tensor sizes in layout order, in the integer type U (a wider one
// tells whether the total fits 64 bits).
template <class U>
std::array<U, kGraphTransformerTensorCount> tensor_sizes(U N, U H, U Z, U E, U K, std::uint64_t periodicity,
                                                          std::uint64_t context_window) {
  const std::uint64_t patch = graph_transformer_patch_width(periodicity);
  const U w = patch;
  // Ceiling of context_window over the patch width, never below 1: a window of 100 with patch 12
  // gives 8 + 1 = 9 positions, and a window of 0 gives 1.
  const U positions = std::max<std::uint64_t>(context_window / patch + (context_window % patch != 0 ? 1 : 0), 1);
  // One H x H weight followed by an H bias, the extent of a single dense projection in the
  // encoder.
  const U m = H * (H + 1);
  // Two dense layers, H to 4H and 4H to H: 4H² + 4H plus 4H² + H, walked at exactly these offsets
  // by encode_node_patches.
  const U feed_forward = H * (8 * H + 5);
  return {
      8 * H, H, H, (N + 1) * H, (N + 1) * H,                           // 0 .. 4
      4 * m, 4 * m, 4 * m, 4 * m, 4 * m, 4 * m,                       // 5 .. 10
      N + 1,                                                          // 11
      E * (H + 1), E * (H + 1), Z * E * (H + 1), Z * E * (H + 1),     // 12 .. 15
      (K + 6) * H, 4 * H * (3 * H + 1), H * (98 * H + 53), K * m,     // 16 .. 19
      10 * N, 10 * N, 10 * N, 10 * N, 10 * N, 10 * N,                 // 20 .. 25
      2 * H * (7 * H + 1), H * (6 * H + 3),                           // 26 .. 27
      N * E,                                                          // 28
      E * H, Z * (H + 1), H, positions * H, (H + 1) * w, (w + 1) * H,  // 29 .. 34
      4 * feed_forward, 16 * H, 4 * m,                                // 35 .. 37
      m, m, m, m, m, feed_forward, 4 * H,                             // 38 .. 44
  };
}

}  // namespace

GraphTransformerParameterLayout graph_transformer_parameter_layout(std::uint64_t nodes, std::uint64_t hidden,
                                                                   std::uint64_t horizons, std::uint64_t experts,
                                                                   std::uint64_t graph_order,
                                                                   std::uint64_t periodicity,
                                                                   std::uint64_t context_window) {
  const auto sizes = tensor_sizes<std::uint64_t>(nodes, hidden, horizons, experts, graph_order, periodicity,
                                                 context_window);
  GraphTransformerParameterLayout layout;
  // offsets[0] stays 0 from value initialisation, and each offsets[k + 1] adds tensor k's size to
  // offsets[k]. The additions are unchecked; graph_transformer_parameter_total is the checked
  // count.
  for (std::size_t k = 0; k < sizes.size(); ++k) layout.offsets[k + 1] = layout.offsets[k] + sizes[k];
  return layout;
}

std::optional<std::uint64_t> graph_transformer_parameter_total(std::uint64_t nodes, std::uint64_t hidden,
                                                               std::uint64_t horizons, std::uint64_t experts,
                                                               std::uint64_t graph_order, std::uint64_t periodicity,
                                                               std::uint64_t context_window) {
  // Every size is at most a cubic of 64-bit counts capped at 2^40 below, so
  // 128 bits cannot overflow.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  // periodicity and context_window stay uncapped because they reach the sizes only as the patch
  // width and the position count, each multiplied by at most H + 1.
  if (nodes > kCap || hidden > kCap || horizons > kCap || experts > kCap || graph_order > kCap) return std::nullopt;
  using Wide = unsigned __int128;
  const auto sizes = tensor_sizes<Wide>(nodes, hidden, horizons, experts, graph_order, periodicity, context_window);
  Wide total = 0;
  for (const Wide s : sizes) total += s;
  // The terms are the same ones the layout adds, so a value returned here equals the layout's
  // total() for these sizes.
  if (total > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

GraphTransformerParameterLayout graph_transformer_layout_of(const TrainableGraphTransformerState& s) {
  return graph_transformer_parameter_layout(s.nodes, s.hidden, s.horizons, s.experts, s.graph_order, s.periodicity,
                                            s.context_window);
}

// The tensors left between segments (3, 4, 11, 20 .. 25 and 28) are exactly the ones whose sizes
// involve the node count.
std::array<SharedSegment, 5> graph_transformer_shared_segments(const GraphTransformerParameterLayout& o) {
  return {SharedSegment{"input_time", o[0], o[3]}, SharedSegment{"attention", o[5], o[11]},
          SharedSegment{"routing_temporal", o[12], o[20]}, SharedSegment{"periodic_fusion", o[26], o[28]},
          SharedSegment{"decoder", o[29], o[45]}};
}

std::array<SharedSegment, 5> graph_transformer_shared_segments(const TrainableGraphTransformerState& state) {
  return graph_transformer_shared_segments(graph_transformer_layout_of(state));
}

TrainableGraphTransformerState new_trainable_graph_transformer_state(
    std::uint64_t nodes, std::uint64_t hidden, std::uint64_t attention_heads, std::uint64_t periodicity,
    std::uint64_t recent_window, std::uint64_t context_window, std::uint64_t horizons, std::uint64_t experts,
    std::uint64_t graph_order) {
  TrainableGraphTransformerState s;
  s.nodes = nodes;
  s.hidden = hidden;
  s.attention_heads = attention_heads;
  s.periodicity = periodicity;
  s.recent_window = recent_window;
  s.context_window = context_window;
  s.horizons = horizons;
  s.experts = experts;
  s.graph_order = graph_order;
  // The layout is computed from the sizes assigned just above, so those assignments must come
  // first.
  const GraphTransformerParameterLayout o = graph_transformer_layout_of(s);
  const std::uint64_t total = o.total();
  const std::uint64_t H = hidden;

  s.parameters.resize(total);
  common::XorShift64 rng(kGraphTransformerInitSeed);
  // Each draw maps a 64-bit integer x to (x / 2^64 - 0.5) x 0.08, a value within [-0.04, 0.04].
  // Draws fill the vector in index order, so the same sizes reproduce the same vector.
  for (double& p : s.parameters) p = (static_cast<double>(rng.next_u64()) * 0x1.0p-64 - 0.5) * 0.08;

  // Layer-norm gains start at 1; their biases keep the random draw.
  auto ones = [&](std::uint64_t start) { std::fill_n(s.parameters.begin() + static_cast<std::ptrdiff_t>(start), H, 1.0); };
  // Tensor 36 holds four layers of (gain, bias, gain, bias), each H long. Even j picks the gains
  // that the encoder reads at 4Hl and 4Hl + 2H.
  for (std::uint64_t j = 0; j < 16; j += 2) ones(o[36] + j * H);
  // Tensor 44, used as the decoder layer's norm base, has the same gain, bias, gain, bias order
  // over its 4H values.
  ones(o[44]);
  ones(o[44] + 2 * H);
  // Eight gain vectors inside tensor 18: the first starts after H(12H + 7) values and each next
  // one lies H(12H + 6) further on. For H = 2 they start at 62, 122, ... 482, and the last ends at
  // 484, inside the tensor's 498 values.
  for (std::uint64_t j = 0; j < 8; ++j) ones(o[18] + H * (12 * H + 7) + j * H * (12 * H + 6));

  // Both AdamW moment vectors start at zero and have the same length as the parameters.
  s.first_moment.assign(total, 0.0);
  s.second_moment.assign(total, 0.0);
  return s;
}

}  // namespace ostrel::graph_st
