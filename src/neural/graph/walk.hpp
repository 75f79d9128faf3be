// Second-order biased random walks of node2vec and the alias sampler they
// share with the encoder's negative sampling.
//
// A walk is reproducible from (walk index, seed) alone: each walk owns a
// SplitMix64 stream seeded from its index, so callers generate walks in
// parallel over index blocks and keep them in index order. Used by the
// node2vec encoder (neural/embedding/node2vec.*) and, through it, by the
// standalone node2vec regressor and link predictor.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/rng.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

// Walker's alias method in Vose's construction: draw a column uniformly,
// keep it when probability[column] beats a uniform coin, else take its alias.
struct AliasTable {
  std::vector<float> probability;
  std::vector<std::uint32_t> alias;
};

// Fails with InvalidArgument carrying the first broken rule: no weights, a weight that is
// not finite or is negative (-0.0 is accepted), a total that is not positive
// or overflows f32. Tables are limited to 2^32 outcomes.
NeuralResult<AliasTable> build_alias_table(std::span<const float> weights);
// As above into `out` (its storage reused); `scaled` and the two work lists
// are scratch space owned by the caller.
NeuralResult<void> build_alias_table_into(std::span<const float> weights, AliasTable& out,
                                                        std::vector<float>& scaled,
                                                        std::vector<std::uint32_t>& small,
                                                        std::vector<std::uint32_t>& large);

// Two draws: column = next() mod n, coin = uniform f32; probability[column]
// > coin keeps the column, else its alias.
std::size_t sample_alias_table(const AliasTable& table, common::SplitMix64& rng);

// A uniform float in [0, 1): next() rounded to f32, times 2^-64.
inline float uniform_f32(common::SplitMix64& rng) {
  return static_cast<float>(rng.next_u64()) * 0x1.0p-64f;
}

// The graph a walk runs on. out_neighbors[u] lists (target, weight) in edge
// order, zero-weight edges left out; neighbor_sets[u] is the undirected
// adjacency of u, sorted ascending and without repeats (membership tests only).
struct Node2VecGraph {
  std::vector<std::vector<std::pair<std::uint64_t, float>>> out_neighbors;
  std::vector<std::vector<std::uint64_t>> neighbor_sets;
};

// What a walk reads of the encoder's configuration.
struct WalkParams {
  std::uint64_t walk_length = 16;
  float p = 1.0f;
  float q = 1.0f;
  std::uint64_t seed = 0;
};

// One weight per neighbour: w, w/p back to `previous`, w when the neighbour
// is adjacent to `previous`, w/q otherwise (w alone without a previous node).
void node2vec_transition_weights(std::span<const std::pair<std::uint64_t, float>> neighbors,
                                 std::optional<std::uint64_t> previous, const Node2VecGraph& graph, float p,
                                 float q, std::vector<float>& out);

// Scratch buffers of one thread's walks.
struct WalkScratch {
  std::vector<float> weights;
  std::vector<float> scaled;
  std::vector<std::uint32_t> small;
  std::vector<std::uint32_t> large;
  AliasTable table;
};

// Walk `walk_index` (starting at walk_index mod node_count, node_count >= 1)
// appended to `out`; the alias builder's refusal when a transition weight or
// their total overflows f32.
template <class Id>
NeuralResult<void> node2vec_walk_into(std::uint64_t node_count, const Node2VecGraph& graph,
                                                    const WalkParams& params, std::uint64_t walk_index,
                                                    WalkScratch& scratch, std::vector<Id>& out);

// The same walk as a fresh list of node ids.
NeuralResult<std::vector<std::uint64_t>> node2vec_walk(std::uint64_t node_count,
                                                                     const Node2VecGraph& graph,
                                                                     const WalkParams& params,
                                                                     std::uint64_t walk_index);

extern template NeuralResult<void> node2vec_walk_into<std::uint32_t>(
    std::uint64_t, const Node2VecGraph&, const WalkParams&, std::uint64_t, WalkScratch&, std::vector<std::uint32_t>&);
extern template NeuralResult<void> node2vec_walk_into<std::uint64_t>(
    std::uint64_t, const Node2VecGraph&, const WalkParams&, std::uint64_t, WalkScratch&, std::vector<std::uint64_t>&);

}  // namespace ostrel::neural
