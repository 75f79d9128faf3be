// Per-row graph feature routines: the 23 directional features of a node,
// link pair features of two node embeddings, and booster rows of dense side
// features followed by an embedding. Pure and independent per call, so
// callers run them over index ranges on the pool and keep index order.
// (The walk and its transition weights live in graph/walk.*, the embedding
// lookup with fallback in embedding/table.*.)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "neural/error.hpp"

namespace ostrel::neural {

inline constexpr std::size_t kDirectionalFeatureCount = 23;

// Names in index order. Several names share one value (see
// directional_row_features): 3, 9, 12, 16, 18 are the outbound strength a;
// 4, 10, 13, 17, 19 the inbound strength b; 14 repeats 0, 15 repeats 1,
// 20 repeats 6, 21 repeats 7 and 22 repeats 5.
extern const std::array<std::string_view, kDirectionalFeatureCount> kDirectionalFeatureNames;

// What the directional feature computation prepares for node k: weight sums
// of the edges leaving (a) and entering (b) it, weight x timestamp sums of
// the same (c, d), the node's embedding x and two neighbour aggregates y, z.
struct DirectionalInputs {
  float a = 0.0f;
  float b = 0.0f;
  float c = 0.0f;
  float d = 0.0f;
  std::span<const float> x;
  std::span<const float> y;
  std::span<const float> z;
};

// f32 cosine: 0 for an empty or zero vector; the dot runs over the shorter
// length, each norm over its whole vector; sums start from -0.0.
float directional_cosine(std::span<const float> x, std::span<const float> y);

// All 23 values by index.
std::array<float, kDirectionalFeatureCount> directional_feature_row(const DirectionalInputs& in);

// The values at the requested indices (each below 23), in request order.
std::vector<float> select_directional_features(std::span<const float> values, std::span<const std::size_t> indices);

// directional_feature_row, then select_directional_features.
std::vector<float> directional_row_features(const DirectionalInputs& in, std::span<const std::size_t> indices);

// The pair row of two embeddings eu, ev: eu, ev, |eu_i - ev_i| and
// eu_i * ev_i over the shorter width, written through `out`, which must hold
// link_pair_width(eu.size(), ev.size()) values.
std::size_t link_pair_width(std::size_t u_width, std::size_t v_width);
template <class T>
void write_link_pair_row(std::span<const float> eu, std::span<const float> ev, T* out);

// The pair row of nodes u and v; an id beyond the node count fails with
// "node id {} exceeds graph size {}". `dim` is the embedding width the
// caller declared (kept for its interface).
NeuralResult<std::vector<float>> link_pair_features(std::span<const std::vector<float>> embeddings, std::size_t dim,
                                                    std::uint64_t u, std::uint64_t v);

// Side-feature row r (when present and in range), then the embedding values
// r*dim .. r*dim+dim-1 of the flat list, widened to f64.
std::vector<double> embedding_feature_row(std::size_t r, const std::vector<std::vector<double>>* side,
                                          std::span<const float> embeddings, std::size_t dim);

}  // namespace ostrel::neural
