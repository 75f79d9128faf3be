/*
 * Builds per-node directional features from a directed edge list and node embeddings, checks
 * directed metapaths against a declared schema, and expands labelled edges into pair nodes.
 * `compute_directional_features` sums edge weights and weighted timestamps at both ends of each
 * edge. It then averages neighbour embeddings along out-edges and in-edges through two
 * mean-neighbour CSR matrices passed to `csr_diffusion`, and hands each node's values to
 * `directional_row_features`. The other two functions stand alone and share no state.
 */
#include "neural/graph/utilities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_set>

#include "accelerator/operations.hpp"
#include "common/json/number_format.hpp"
#include "common/pool.hpp"
#include "neural/graph/features.hpp"

namespace ostrel::neural {

namespace acc = accelerator;

namespace {

// The CSR arrays are 32-bit, so both the running edge total and each neighbour id must fit under
// this bound.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The row-mean neighbour matrix: row v lists v's neighbours in edge order
// (repeats kept), each weighted 1 / (row length). Edge weights do not enter.
struct MeanNeighborCsr {
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<float> weights;
};

// `forward`: rows by source listing targets; otherwise rows by target
// listing sources. Endpoints were checked by the caller.
NeuralResult<MeanNeighborCsr> build_mean_neighbor_csr(std::uint64_t node_count, std::span<const Edge> edges,
                                                      bool forward) {
  // Counts are shifted one slot (row r counted at r + 1) so that the running sum below turns them
  // straight into row starts.
  std::vector<std::uint64_t> counts(node_count + 1, 0);
  for (const auto& [s, t] : edges) ++counts[(forward ? s : t) + 1];
  MeanNeighborCsr m;
  m.indptr.resize(node_count + 1, 0);
  std::uint64_t running = 0;
  for (std::uint64_t v = 0; v < node_count; ++v) {
    running += counts[v + 1];
    if (running > kU32Max) return neural_invalid("graph edge count exceeds u32");
    m.indptr[v + 1] = static_cast<std::uint32_t>(running);
  }
  m.indices.resize(edges.size());
  m.weights.resize(edges.size());
  // One write cursor per row, starting at its row start. Filling in a single pass over `edges`
  // keeps each row's neighbours in edge order.
  std::vector<std::uint64_t> next(m.indptr.begin(), m.indptr.end() - 1);
  for (const auto& [s, t] : edges) {
    const std::uint64_t row = forward ? s : t;
    const std::uint64_t neighbour = forward ? t : s;
    if (neighbour > kU32Max) return neural_invalid("graph node index exceeds u32");
    m.indices[next[row]++] = static_cast<std::uint32_t>(neighbour);
  }
  // Every entry of a row gets 1 / length, so the diffusion gives a plain mean. With 4 neighbours
  // each weight is 0.25. A row with no edges has no entries, so its quotient is never stored.
  for (std::uint64_t v = 0; v < node_count; ++v) {
    const std::uint32_t b = m.indptr[v], e = m.indptr[v + 1];
    const float w = 1.0f / static_cast<float>(e - b);
    for (std::uint32_t k = b; k < e; ++k) m.weights[k] = w;
  }
  return m;
}

// Timestamps relative to the middle of their finite range, narrowed to f32.
std::vector<float> centred_timestamps(std::span<const double> t) {
  // Only finite values set the range. If none are finite, lo stays above hi and the centre falls
  // back to 0. Non-finite inputs are still shifted and stay non-finite.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const double v : t)
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // With timestamps 100 and 300 the centre is 200 and the output is -100 and 100. Centring keeps
  // magnitudes small before the narrowing to f32.
  const double centre = lo <= hi ? lo + (hi - lo) / 2.0 : 0.0;
  std::vector<float> out(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = static_cast<float>(t[i] - centre);
  return out;
}

// On overflow this returns the u64 maximum, so a huge edge count times width still counts as large
// work rather than wrapping to a small number.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

}  // namespace

NeuralResult<DirectionalFeatureTable> compute_directional_features(
    std::uint64_t node_count, std::span<const Edge> edges, std::span<const std::vector<float>> embeddings,
    std::optional<std::span<const float>> edge_weights, std::optional<std::span<const double>> edge_timestamps,
    std::string_view feature_prefix, std::span<const std::string> requested, std::optional<std::string_view> backend) {
  // The checks run in order: prefix, then row count against node_count, then a single shared width
  // that is positive with finite values, then the weight and timestamp lengths.
  if (feature_prefix.empty()) return neural_invalid("directional feature prefix must be non-empty");
  if (embeddings.size() != node_count)
    return std::unexpected(NeuralError::invalid_row_count(node_count, embeddings.size()));
  const std::size_t width = embeddings.empty() ? 0 : embeddings.front().size();
  bool rows_ok = width > 0;
  for (std::size_t r = 0; rows_ok && r < embeddings.size(); ++r) {
    rows_ok = embeddings[r].size() == width;
    for (std::size_t c = 0; rows_ok && c < width; ++c) rows_ok = std::isfinite(embeddings[r][c]);
  }
  if (!rows_ok) return neural_invalid("embedding rows must be finite with a consistent positive width");
  if (edge_weights && edge_weights->size() != edges.size())
    return neural_invalid("edge_weights length must match edge count");
  if (edge_timestamps && edge_timestamps->size() != edges.size())
    return neural_invalid("edge_timestamps length must match edge count");
  const std::vector<float> times = edge_timestamps ? centred_timestamps(*edge_timestamps) : std::vector<float>();

  // Weight and weight x time sums at both ends, in edge order (f32).
  std::vector<float> out_strength(node_count, 0.0f), in_strength(node_count, 0.0f);
  std::vector<float> out_time(node_count, 0.0f), in_time(node_count, 0.0f);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto [s, t] = edges[i];
    // Endpoints are checked here, before either CSR is built. This is the caller check that
    // `build_mean_neighbor_csr` relies on.
    if (s >= node_count || t >= node_count) return neural_invalid("edge endpoint must be in [0, node_count)");
    const float w = edge_weights ? (*edge_weights)[i] : 1.0f;
    const float wt = w * (edge_timestamps ? times[i] : 0.0f);
    out_strength[s] += w;
    in_strength[t] += w;
    out_time[s] += wt;
    in_time[t] += wt;
  }

  OSTREL_TRY(auto selection, acc::select_backend_for_operation(backend, acc::AcceleratorOperation::CsrDiffusion));
  // A non-CPU backend is dropped for CPU when edges x width falls below
  // `kDirectionalDeviceMinimumWork`.
  if (selection.selected != "cpu" && saturating_product(edges.size(), width) < kDirectionalDeviceMinimumWork) {
    OSTREL_TRY(selection, acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::CsrDiffusion));
  }

  // The forward matrix averages each node's out-neighbours (targets). The reverse matrix averages
  // its in-neighbours (sources). Both read the same flat row-major embedding block.
  OSTREL_TRY(const auto forward, build_mean_neighbor_csr(node_count, edges, true));
  OSTREL_TRY(const auto reverse, build_mean_neighbor_csr(node_count, edges, false));
  std::vector<float> flat;
  flat.reserve(node_count * width);
  for (const auto& row : embeddings) flat.insert(flat.end(), row.begin(), row.end());
  OSTREL_TRY(const auto fwd_mean,
             acc::csr_diffusion(selection, forward.indptr, forward.indices, forward.weights, width, flat));
  OSTREL_TRY(const auto rev_mean,
             acc::csr_diffusion(selection, reverse.indptr, reverse.indices, reverse.weights, width, flat));

  std::array<std::string, kDirectionalFeatureCount> full_names;
  for (std::size_t k = 0; k < kDirectionalFeatureCount; ++k)
    full_names[k] = fmt::format("{}_{}", feature_prefix, kDirectionalFeatureNames[k]);
  // With no request every feature is kept in table order. Otherwise requested full names
  // ("prefix_name") are kept in request order. Unknown names are skipped, and a name requested
  // twice appears twice. The call fails only when nothing matches.
  std::vector<std::size_t> chosen;
  if (requested.empty()) {
    for (std::size_t k = 0; k < kDirectionalFeatureCount; ++k) chosen.push_back(k);
  } else {
    for (const auto& text : requested) {
      const auto it = std::find(full_names.begin(), full_names.end(), text);
      if (it != full_names.end()) chosen.push_back(static_cast<std::size_t>(it - full_names.begin()));
    }
    if (chosen.empty()) return neural_invalid("directional_features contains no recognized feature names");
  }

  DirectionalFeatureTable table;
  table.names.reserve(chosen.size());
  for (const std::size_t k : chosen) table.names.push_back(full_names[k]);
  // Row v reads only slot v of each sum and row v of each mean, so rows do not depend on one
  // another.
  table.rows = common::map_indices<std::vector<float>>(node_count, [&](std::size_t v) {
    const DirectionalInputs in{out_strength[v],
                               in_strength[v],
                               out_time[v],
                               in_time[v],
                               embeddings[v],
                               std::span<const float>(fwd_mean).subspan(v * width, width),
                               std::span<const float>(rev_mean).subspan(v * width, width)};
    return directional_row_features(in, chosen);
  });
  return table;
}

NeuralResult<void> validate_directed_metapath(std::span<const std::string> steps,
                                              std::span<const TypedEdgeText> edge_types) {
  // A metapath alternates node, relation, node, so its length is odd and at least 3.
  if (steps.size() < 3) return neural_invalid("directed metapath must contain node, relation, node");
  if (steps.size() % 2 == 0) return neural_invalid("directed metapath must alternate node/relation/node");
  for (const auto& s : steps)
    if (s.empty()) return neural_invalid("directed metapath steps must be non-empty");
  using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
  // Keys are views into `edge_types` and `steps`, which outlive this set.
  std::set<Key> declared;
  for (const auto& e : edge_types) declared.emplace(e.source_type, e.relation, e.target_type);
  // Each odd index is a relation checked with its neighbouring nodes. For [A, r, B, s, C] the
  // triples checked are (A, r, B) and (B, s, C).
  for (std::size_t i = 1; i + 1 < steps.size(); i += 2) {
    if (!declared.contains(Key(steps[i - 1], steps[i], steps[i + 1])))
      return neural_invalid(fmt::format("metapath edge ({}, {}, {}) is not in schema",
                                        common::json::display_string(steps[i - 1]),
                                        common::json::display_string(steps[i]),
                                        common::json::display_string(steps[i + 1])));
  }
  return {};
}

NeuralResult<PairNodeGraph> materialize_pair_nodes(std::span<const LabelledEdge> edges,
                                                   std::string_view source_to_pair_relation,
                                                   std::string_view pair_to_target_relation,
                                                   std::string_view pair_node_prefix, bool include_original_edges) {
  if (source_to_pair_relation.empty()) return neural_invalid("source_to_pair_relation must be non-empty");
  if (pair_to_target_relation.empty()) return neural_invalid("pair_to_target_relation must be non-empty");
  if (pair_node_prefix.empty()) return neural_invalid("pair_node_prefix must be non-empty");
  // Pair names join prefix, source and target with ':'. A colon inside an endpoint could make two
  // different edges yield the same name. For example, source "a:b" with target "c" and source "a"
  // with target "b:c" both give "p:a:b:c".
  for (const auto& e : edges)
    if (e.source.find(':') != std::string::npos || e.target.find(':') != std::string::npos)
      return neural_invalid("pair node sources and targets must not contain \":\"");
  PairNodeGraph out;
  // Originals, if kept, come first, followed by two edges per input edge: source to pair, then
  // pair to target.
  out.edges.reserve((include_original_edges ? 3 : 2) * edges.size());
  if (include_original_edges) out.edges.assign(edges.begin(), edges.end());
  std::unordered_set<std::string> seen;
  for (const auto& e : edges) {
    std::string pair = fmt::format("{}:{}:{}", pair_node_prefix, e.source, e.target);
    // A repeated (source, target) edge adds its pair node once but still adds both linking edges
    // again. `pair` is copied into the set and the list before the final move.
    if (seen.insert(pair).second) out.pair_nodes.push_back(pair);
    out.edges.push_back({e.source, pair, std::string(source_to_pair_relation)});
    out.edges.push_back({std::move(pair), e.target, std::string(pair_to_target_relation)});
  }
  return out;
}

}  // namespace ostrel::neural
