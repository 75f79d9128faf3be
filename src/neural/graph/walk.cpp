/*
 * Builds alias tables from non-negative weights, samples them, and generates node2vec walks.
 * node2vec_walk_into handles each walk step: it reads the current node's out-neighbours and biases
 * their weights against the node visited before. It then rebuilds the alias table in the caller's
 * WalkScratch and samples one neighbour to append. build_alias_table and node2vec_walk allocate
 * fresh buffers and call the `_into` forms. Each walk seeds its own SplitMix64 from its index and
 * the seed, so no generator state is shared between walks.
 */
#include "neural/graph/walk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel::neural {

// Validates first, then rescales the weights so their mean is 1 and pairs each under-full column
// with an over-full donor until one work list runs out.
NeuralResult<void> build_alias_table_into(std::span<const float> weights, AliasTable& out,
                                                        std::vector<float>& scaled,
                                                        std::vector<std::uint32_t>& small,
                                                        std::vector<std::uint32_t>& large) {
  const std::size_t n = weights.size();
  if (n == 0) return neural_invalid("alias sampler requires at least one weight");
  if (n > std::numeric_limits<std::uint32_t>::max())
    return neural_invalid("alias sampler supports at most 4294967295 weights");
  float total = 0.0f;
  for (const float w : weights) {
    if (!std::isfinite(w) || w < 0.0f)
      return neural_invalid("alias sampler weights must be finite and non-negative");
    total += w;
  }
  if (!(total > 0.0f)) return neural_invalid("alias sampler weights must have positive total mass");
  // A total beyond f32 would scale every weight to zero or NaN.
  if (!std::isfinite(total)) return neural_invalid("alias sampler weights must have a finite total mass");
  const float nf = static_cast<float>(n);
  scaled.resize(n);
  out.probability.assign(n, 0.0f);
  out.alias.resize(n);
  small.clear();
  large.clear();
  for (std::size_t i = 0; i < n; ++i) {
    // For example, weights {1, 3} give n = 2 and total 4, so scaled is {0.5, 1.5}, small is {0}
    // and large is {1}.
    scaled[i] = weights[i] * nf / total;
    // Each column starts as its own alias, so a column that is never paired still maps to itself.
    out.alias[i] = static_cast<std::uint32_t>(i);
    (scaled[i] < 1.0f ? small : large).push_back(static_cast<std::uint32_t>(i));
  }
  while (!small.empty() && !large.empty()) {
    const std::uint32_t s = small.back();
    small.pop_back();
    // The donor stays on `large` until its remaining mass drops below 1. In the example, column 0
    // gets probability 0.5 with alias 1, and column 1 keeps 0.5 + 1.5 - 1 = 1.
    const std::uint32_t l = large.back();
    out.probability[s] = scaled[s];
    out.alias[s] = l;
    scaled[l] = (scaled[s] + scaled[l]) - 1.0f;
    if (scaled[l] < 1.0f) {
      large.pop_back();
      small.push_back(l);
    }
  }
  // Columns left on either list should hold exactly 1 but may be off by rounding, so they are set
  // to 1 and never take their alias. Column 1 then gets drawn 0.5 + 0.5 x 0.5 = 0.75 of the time.
  for (const std::uint32_t i : small) out.probability[i] = 1.0f;
  for (const std::uint32_t i : large) out.probability[i] = 1.0f;
  return {};
}

NeuralResult<AliasTable> build_alias_table(std::span<const float> weights) {
  AliasTable t;
  std::vector<float> scaled;
  std::vector<std::uint32_t> small, large;
  auto ok = build_alias_table_into(weights, t, scaled, small, large);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return t;
}

std::size_t sample_alias_table(const AliasTable& table, common::SplitMix64& rng) {
  // The table must be non-empty, because its size is the modulus.
  const std::size_t column = static_cast<std::size_t>(rng.next_u64() % table.probability.size());
  const float coin = uniform_f32(rng);
  // The comparison is strict, so a column with probability 0 is never kept. A column with
  // probability 1 is always kept, since the coin is below 1.
  return table.probability[column] > coin ? column : table.alias[column];
}

void node2vec_transition_weights(std::span<const std::pair<std::uint64_t, float>> neighbors,
                                 std::optional<std::uint64_t> previous, const Node2VecGraph& graph, float p,
                                 float q, std::vector<float>& out) {
  out.resize(neighbors.size());
  // On the walk's first step there is no node to return to, so the raw edge weights are used.
  if (!previous) {
    for (std::size_t i = 0; i < neighbors.size(); ++i) out[i] = neighbors[i].second;
    return;
  }
  const float inv_p = 1.0f / p;
  const float inv_q = 1.0f / q;
  // binary_search relies on neighbor_sets being sorted ascending. `previous` must be a valid node
  // index.
  const std::vector<std::uint64_t>& adjacent = graph.neighbor_sets[*previous];
  for (std::size_t i = 0; i < neighbors.size(); ++i) {
    const auto [x, w] = neighbors[i];
    float c;
    // A return to `previous` is tested before adjacency, so it gets 1/p even when `previous` is
    // also in its own adjacency set.
    if (x == *previous) {
      c = inv_p;
    } else if (std::binary_search(adjacent.begin(), adjacent.end(), x)) {
      c = 1.0f;
    } else {
      c = inv_q;
    }
    out[i] = w * c;
  }
}

template <class Id>
NeuralResult<void> node2vec_walk_into(std::uint64_t node_count, const Node2VecGraph& graph,
                                                    const WalkParams& params, std::uint64_t walk_index,
                                                    WalkScratch& scratch, std::vector<Id>& out) {
  const std::size_t begin = out.size();
  // The walk always starts with one node, even when walk_length is 0. For example, node_count 5
  // and walk_index 12 start at node 2.
  out.push_back(static_cast<Id>(walk_index % node_count));
  if (params.walk_length < 2) return {};
  // The walk index, the seed and a fixed constant are mixed into the seed, so the same pair always
  // reproduces the same walk.
  common::SplitMix64 rng((walk_index * common::kSeedMix) ^ params.seed ^ 0xc0ffee77d15a5eedULL);
  std::uint64_t length = 1;
  while (length < params.walk_length) {
    const std::uint64_t cur = out.back();
    const auto& neighbors = graph.out_neighbors[cur];
    // A node with no out-edges ends the walk early, so it can be shorter than walk_length.
    if (neighbors.empty()) break;
    std::optional<std::uint64_t> previous;
    // Positions are counted from `begin`, because `out` may already hold earlier walks.
    if (length >= 2) previous = static_cast<std::uint64_t>(out[begin + length - 2]);
    node2vec_transition_weights(neighbors, previous, graph, params.p, params.q, scratch.weights);
    // A total that is zero or NaN fails the test below, and the step then falls back to a uniform
    // choice among the neighbours.
    float total = -0.0f;
    for (const float w : scratch.weights) total += w;
    std::size_t pick;
    if (!(total > 0.0f)) {
      pick = static_cast<std::size_t>(rng.next_u64() % neighbors.size());
    } else {
      // An infinite weight, for example w/p with p = 0, makes the builder refuse, and the walk
      // stops with that error.
      auto ok = build_alias_table_into(scratch.weights, scratch.table, scratch.scaled, scratch.small, scratch.large);
      if (!ok) return ok;
      pick = sample_alias_table(scratch.table, rng);
    }
    out.push_back(static_cast<Id>(neighbors[pick].first));
    ++length;
  }
  return {};
}

// These are the two id widths declared extern in the header.
template NeuralResult<void> node2vec_walk_into<std::uint32_t>(std::uint64_t, const Node2VecGraph&,
                                                                            const WalkParams&, std::uint64_t,
                                                                            WalkScratch&, std::vector<std::uint32_t>&);
template NeuralResult<void> node2vec_walk_into<std::uint64_t>(std::uint64_t, const Node2VecGraph&,
                                                                            const WalkParams&, std::uint64_t,
                                                                            WalkScratch&, std::vector<std::uint64_t>&);

NeuralResult<std::vector<std::uint64_t>> node2vec_walk(std::uint64_t node_count,
                                                                     const Node2VecGraph& graph,
                                                                     const WalkParams& params,
                                                                     std::uint64_t walk_index) {
  WalkScratch scratch;
  std::vector<std::uint64_t> walk;
  // Each call allocates new scratch buffers; for many walks, reuse one WalkScratch through
  // node2vec_walk_into.
  auto ok = node2vec_walk_into(node_count, graph, params, walk_index, scratch, walk);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return walk;
}

}  // namespace ostrel::neural
