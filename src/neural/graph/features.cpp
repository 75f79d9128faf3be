/*
 * Builds feature rows for directed links and for nodes. `directional_feature_row` turns one
 * `DirectionalInputs` into a fixed array of derived values (two cosines, the raw strengths `a` and
 * `b`, their shares and a drift), and callers keep chosen columns by index through
 * `select_directional_features`. `link_pair_features` and `write_link_pair_row` lay two embeddings
 * side by side, then their elementwise absolute difference and product. `embedding_feature_row`
 * appends one node's embedding to its optional side features.
 */
#include "neural/graph/features.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace ostrel::neural {

// Names match positions in `directional_feature_row`'s array, and several names share one value:
// positions 3, 9, 12, 16 and 18 all hold `in.a`.
const std::array<std::string_view, kDirectionalFeatureCount> kDirectionalFeatureNames = {
    "source_target_embedding", "target_source_embedding", "forward_reverse_similarity_delta",
    "source_outbound_strength", "target_inbound_strength", "flow_imbalance_ratio",
    "directed_temporal_drift", "source_target_affinity", "target_source_affinity",
    "forward_flow_weight", "reverse_flow_weight", "flow_asymmetry",
    "source_out_degree_weighted", "target_in_degree_weighted", "od_forward_similarity",
    "od_reverse_similarity", "origin_outbound_strength", "destination_inbound_strength",
    "forward_flow_volume_30d", "reverse_flow_volume_30d", "directional_market_drift",
    "directional_acceptance_rate", "directional_price_pressure",
};

// Norms cover each whole vector but the dot product covers only the shorter length. An empty or
// all-zero input gives 0, so there is never a division by zero.
float directional_cosine(std::span<const float> x, std::span<const float> y) {
  if (x.empty() || y.empty()) return 0.0f;
  float xx = -0.0f;
  for (const float v : x) xx += v * v;
  float yy = -0.0f;
  for (const float v : y) yy += v * v;
  if (xx == 0.0f || yy == 0.0f) return 0.0f;
  float dot = -0.0f;
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) dot += x[i] * y[i];
  return dot / (std::sqrt(xx) * std::sqrt(yy));
}

std::array<float, kDirectionalFeatureCount> directional_feature_row(const DirectionalInputs& in) {
  const float s1 = directional_cosine(in.x, in.y);
  const float s2 = directional_cosine(in.x, in.z);
  const float a = in.a;
  const float b = in.b;
  // Drift needs both strengths nonzero. For example, c=6, a=2, d=3, b=3 gives 3 - 1 = 2.
  const float drift = (a != 0.0f && b != 0.0f) ? in.c / a - in.d / b : 0.0f;
  const float t = a + b;
  float ratio = 0.0f, asym = 0.0f, share_a = 0.0f, share_b = 0.0f;
  // When a + b is zero, which includes a=-1 and b=1, all four values stay 0. For example, a=3 and
  // b=1 give ratio 0.5, asym 0.5 and shares 0.75 and 0.25.
  if (t != 0.0f) {
    ratio = (a - b) / t;
    asym = std::abs(a - b) / t;
    share_a = a / t;
    share_b = b / t;
  }
  return {s1, s2, s1 - s2, a, b, ratio, drift, share_a, share_b, a, b, asym,
          a, b, s1, s2, a, b, a, b, drift, share_a, ratio};
}

// Each index must be below `values.size()`. Repeats are allowed, and the output keeps the indices'
// order.
std::vector<float> select_directional_features(std::span<const float> values, std::span<const std::size_t> indices) {
  std::vector<float> out;
  out.reserve(indices.size());
  for (const std::size_t i : indices) out.push_back(values[i]);
  return out;
}

std::vector<float> directional_row_features(const DirectionalInputs& in, std::span<const std::size_t> indices) {
  const auto all = directional_feature_row(in);
  return select_directional_features(all, indices);
}

// Widths 4 and 3 give 4 + 3 + 2*3 = 13 slots, matching what `write_link_pair_row` writes.
std::size_t link_pair_width(std::size_t u_width, std::size_t v_width) {
  return u_width + v_width + 2 * std::min(u_width, v_width);
}

template <class T>
void write_link_pair_row(std::span<const float> eu, std::span<const float> ev, T* out) {
  // |a - b| and a * b stay f32, as the pair scores are; only the store widens.
  const std::size_t m = std::min(eu.size(), ev.size());
  for (const float x : eu) *out++ = static_cast<T>(x);
  for (const float x : ev) *out++ = static_cast<T>(x);
  for (std::size_t i = 0; i < m; ++i) *out++ = static_cast<T>(std::abs(eu[i] - ev[i]));
  for (std::size_t i = 0; i < m; ++i) *out++ = static_cast<T>(eu[i] * ev[i]);
}
template void write_link_pair_row<float>(std::span<const float>, std::span<const float>, float*);
template void write_link_pair_row<double>(std::span<const float>, std::span<const float>, double*);

NeuralResult<std::vector<float>> link_pair_features(std::span<const std::vector<float>> embeddings, std::size_t,
                                                    std::uint64_t u, std::uint64_t v) {
  const std::uint64_t n = embeddings.size();
  // Both ids are checked before either embedding is read.
  if (u >= n) return neural_invalid(fmt::format("node id {} exceeds graph size {}", u, n));
  if (v >= n) return neural_invalid(fmt::format("node id {} exceeds graph size {}", v, n));
  const auto& eu = embeddings[u];
  const auto& ev = embeddings[v];
  std::vector<float> out(link_pair_width(eu.size(), ev.size()));
  write_link_pair_row<float>(eu, ev, out.data());
  return out;
}

std::vector<double> embedding_feature_row(std::size_t r, const std::vector<std::vector<double>>* side,
                                          std::span<const float> embeddings, std::size_t dim) {
  std::vector<double> out;
  // A null table or a row past its end yields only the embedding. For example, 2 side values and
  // dim 3 give 5 values. `embeddings` must hold at least (r+1)*dim floats.
  if (side && r < side->size()) {
    out.reserve((*side)[r].size() + dim);
    out = (*side)[r];
  }
  out.reserve(out.size() + dim);
  for (std::size_t k = 0; k < dim; ++k) out.push_back(static_cast<double>(embeddings[r * dim + k]));
  return out;
}

}  // namespace ostrel::neural
