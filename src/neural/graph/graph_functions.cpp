/*
 * Validates inputs and runs the directional-feature, metapath and pair-node operations, keeping no
 * state between calls. compute_directional_features adds up edge weights and weight x timestamp
 * masses per node. It then builds a forward and a reverse mean-neighbour CSR, runs csr_diffusion
 * over each on a backend picked by select_diffusion_backend, and fills one row per node from
 * directional_feature_row in parallel. validate_directed_metapath looks each consecutive triple up
 * in a hash set of the schema. materialize_pair_nodes rewrites every edge through a named pair
 * node, and debug_quoted formats the names shown in their error messages.
 */
#include "neural/graph/graph_functions.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "neural/graph/features.hpp"

namespace ostrel::neural {

namespace {

// Largest value a CSR offset or column index may take, because both are stored as std::uint32_t;
// build_mean_neighbor_csr refuses anything above it rather than truncating.
constexpr std::uint64_t kCsrIndexMax = std::numeric_limits<std::uint32_t>::max();

// Takes the requested (or automatic) backend for CSR diffusion, then re-selects "cpu" when
// directional_diffusion_stays_on_cpu reports the edges x width workload too small for the chosen
// accelerator; errors from either selection are wrapped in NeuralError.
NeuralResult<accelerator::BackendSelection> select_diffusion_backend(std::optional<std::string_view> backend,
                                                                     std::uint64_t edge_count, std::uint64_t width) {
  using accelerator::AcceleratorOperation;
  auto chosen = accelerator::select_backend_for_operation(backend, AcceleratorOperation::CsrDiffusion);
  if (!chosen) return std::unexpected(NeuralError(chosen.error()));
  if (!directional_diffusion_stays_on_cpu(chosen->selected, edge_count, width)) return std::move(*chosen);
  auto cpu = accelerator::select_backend_for_operation("cpu", AcceleratorOperation::CsrDiffusion);
  if (!cpu) return std::unexpected(NeuralError(cpu.error()));
  return std::move(*cpu);
}

}  // namespace

// True only when a non-CPU backend was chosen and is_accelerated rejects the workload; a CPU
// choice returns false, as there is nothing to move. The product saturates, so a huge edge_count x
// width cannot wrap into a small workload.
bool directional_diffusion_stays_on_cpu(std::string_view selected, std::uint64_t edge_count, std::uint64_t width) {
  return selected != "cpu" && !accelerator::is_accelerated(selected, common::saturating_mul(edge_count, width));
}

// Example, node_count 3, forward, edges (0,1), (0,2), (2,0): counts [0,2,0,1] prefix-sum to
// [0,2,2,3], which becomes indptr; indices are [1,2,0] and weights [0.5,0.5,1].
NeuralResult<MeanNeighborCsr> build_mean_neighbor_csr(std::uint64_t node_count, std::span<const DirectedEdge> edges,
                                                      bool reverse) {
  // Counting sort by row keeps edge order within each row.
  std::vector<std::uint64_t> counts(node_count + 1, 0);
  for (const auto& [source, target] : edges) {
    // With node_count 0, every edge fails here.
    if (source >= node_count || target >= node_count) return neural_invalid("edge endpoint must be in [0, node_count)");
    // Shifted by one, so after the prefix sum counts[v] is the start of row v and counts[v + 1]
    // its end.
    ++counts[(reverse ? target : source) + 1];
  }
  MeanNeighborCsr csr;
  csr.indptr.assign(node_count + 1, 0);
  for (std::uint64_t v = 0; v < node_count; ++v) {
    counts[v + 1] += counts[v];
    // Checked on each running total, so the first row end past the u32 range stops the build
    // before the narrowing cast below.
    if (counts[v + 1] > kCsrIndexMax) return neural_invalid("graph edge count exceeds u32");
    csr.indptr[v + 1] = static_cast<std::uint32_t>(counts[v + 1]);
  }
  csr.indices.resize(edges.size());
  csr.weights.resize(edges.size());
  // Per-row write cursors starting at each row's offset; advancing them in edge order is what
  // keeps input order within a row.
  std::vector<std::uint64_t> next(counts.begin(), counts.end() - 1);
  for (const auto& [source, target] : edges) {
    const std::uint64_t row = reverse ? target : source;
    const std::uint64_t neighbour = reverse ? source : target;
    // Neighbours are already below node_count, so this fires only for graphs with more than 2^32
    // nodes.
    if (neighbour > kCsrIndexMax) return neural_invalid("graph node index exceeds u32");
    csr.indices[next[row]++] = static_cast<std::uint32_t>(neighbour);
  }
  for (std::uint64_t v = 0; v < node_count; ++v) {
    const std::uint32_t begin = csr.indptr[v];
    const std::uint32_t end = csr.indptr[v + 1];
    // A row with no entries computes 1/0 here, but its loop body never runs, so no weight is
    // written for it.
    const float w = 1.0f / static_cast<float>(end - begin);
    for (std::uint32_t e = begin; e < end; ++e) csr.weights[e] = w;
  }
  return csr;
}

NeuralResult<DirectionalFeatureTable> compute_directional_features(
    std::uint64_t node_count, std::span<const DirectedEdge> edges, const FeatureBlock& embeddings,
    std::optional<std::span<const float>> edge_weights, std::optional<std::span<const float>> edge_timestamps,
    std::string_view feature_prefix, std::span<const std::string> requested_features,
    std::optional<std::string_view> backend) {
  // Checks run as prefix, row count, embedding width and finiteness, then weight and timestamp
  // lengths; edge endpoints are checked only later, inside the accumulation loop.
  if (feature_prefix.empty()) return neural_invalid("directional feature prefix must be non-empty");
  if (node_count != embeddings.rows())
    return std::unexpected(NeuralError::invalid_row_count(node_count, embeddings.rows()));
  // With zero rows the width is forced to 0, so an empty graph fails the width check below.
  const std::size_t width = embeddings.rows() == 0 ? 0 : embeddings.cols();
  bool rows_ok = width > 0 && !embeddings.uneven_row();
  for (std::size_t i = 0; rows_ok && i < embeddings.values().size(); ++i)
    if (!std::isfinite(embeddings.values()[i])) rows_ok = false;
  if (!rows_ok) return neural_invalid("embedding rows must be finite with a consistent positive width");
  const std::size_t edge_count = edges.size();
  if (edge_weights && edge_weights->size() != edge_count)
    return neural_invalid("edge_weights length must match edge count");
  if (edge_timestamps && edge_timestamps->size() != edge_count)
    return neural_invalid(fmt::format("{} length must match edge count", "edge_timestamps"));

  // Strengths and time masses in f32, edge order; weights and timestamps are
  // taken as given (negative or NaN values flow through).
  std::vector<float> outbound(node_count, 0.0f), inbound(node_count, 0.0f);
  std::vector<float> outbound_time(node_count, 0.0f), inbound_time(node_count, 0.0f);
  for (std::size_t i = 0; i < edge_count; ++i) {
    const auto [source, target] = edges[i];
    if (source >= node_count || target >= node_count) return neural_invalid("edge endpoint must be in [0, node_count)");
    const float w = edge_weights ? (*edge_weights)[i] : 1.0f;
    // Absent timestamps make both time masses zero; absent weights count each edge as 1, so a and
    // b become out- and in-degrees as floats.
    const float t = edge_timestamps ? (*edge_timestamps)[i] : 0.0f;
    outbound[source] += w;
    inbound[target] += w;
    outbound_time[source] += w * t;
    inbound_time[target] += w * t;
  }

  // The backend is chosen only after every input check, and both CSRs are built before any
  // diffusion runs.
  OSTREL_TRY(accelerator::BackendSelection selection, select_diffusion_backend(backend, edge_count, width));
  OSTREL_TRY(MeanNeighborCsr forward, build_mean_neighbor_csr(node_count, edges, false));
  OSTREL_TRY(MeanNeighborCsr reverse, build_mean_neighbor_csr(node_count, edges, true));

  const std::span<const float> flat = embeddings.values();
  // Forward rows average the embeddings of each node's targets (y), reverse rows those of its
  // sources (z); both read the same row-major flat block.
  auto forward_means = accelerator::csr_diffusion(selection, forward.indptr, forward.indices, forward.weights, width, flat);
  if (!forward_means) return std::unexpected(NeuralError(forward_means.error()));
  auto reverse_means = accelerator::csr_diffusion(selection, reverse.indptr, reverse.indices, reverse.weights, width, flat);
  if (!reverse_means) return std::unexpected(NeuralError(reverse_means.error()));

  DirectionalFeatureTable table;
  std::vector<std::size_t> selected;
  std::vector<std::string> all_names;
  all_names.reserve(kDirectionalFeatureCount);
  for (const std::string_view name : kDirectionalFeatureNames) all_names.push_back(fmt::format("{}_{}", feature_prefix, name));
  if (requested_features.empty()) {
    for (std::size_t k = 0; k < kDirectionalFeatureCount; ++k) selected.push_back(k);
  } else {
    // Matching is exact against the prefixed names, so a bare name such as one from
    // kDirectionalFeatureNames matches nothing and is skipped.
    for (const std::string& text : requested_features)
      for (std::size_t k = 0; k < kDirectionalFeatureCount; ++k)
        if (all_names[k] == text) {
          selected.push_back(k);
          break;
        }
  }
  // Reached only when every requested text was unknown; an empty request selects all 23 and so
  // never gets here.
  if (selected.empty()) return neural_invalid("directional_features contains no recognized feature names");
  for (const std::size_t k : selected) table.names.push_back(all_names[k]);

  table.rows = common::Matrix<float>(node_count, selected.size());
  const std::vector<float>& fwd = *forward_means;
  const std::vector<float>& rev = *reverse_means;
  // Each index writes only its own row and reads shared vectors, so rows fill in parallel and the
  // result does not depend on scheduling.
  common::for_each_index(node_count, [&](std::size_t v) {
    DirectionalInputs in;
    in.a = outbound[v];
    in.b = inbound[v];
    in.c = outbound_time[v];
    in.d = inbound_time[v];
    in.x = embeddings.row(v);
    in.y = std::span<const float>(fwd).subspan(v * width, width);
    in.z = std::span<const float>(rev).subspan(v * width, width);
    const auto all = directional_feature_row(in);
    const std::span<float> row = table.rows[v];
    for (std::size_t j = 0; j < selected.size(); ++j) row[j] = all[selected[j]];
  }, 1024);
  return table;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Example: steps A, r, B, s, C pass the length and parity checks and are checked as (A, r, B),
// then (B, s, C); the first triple missing from the schema is named in the error.
NeuralResult<void> validate_directed_metapath(std::span<const std::string> steps,
                                              std::span<const TypedEdgeSchema> edge_types) {
  const std::size_t k = steps.size();
  if (k < 3) return neural_invalid("directed metapath must contain node, relation, node");
  if (k % 2 == 0) return neural_invalid("directed metapath must alternate node/relation/node");
  for (const std::string& step : steps)
    if (step.empty()) return neural_invalid("directed metapath steps must be non-empty");
  // Weights the three field hashes differently so reordered fields usually hash apart; equality
  // uses the defaulted operator==, so duplicate schema entries collapse into one.
  struct Hash {
    std::size_t operator()(const TypedEdgeSchema& e) const {
      const std::hash<std::string> h;
      return h(e.source) ^ (h(e.relation) * 31) ^ (h(e.target) * 1000003);
    }
  };
  const std::unordered_set<TypedEdgeSchema, Hash> schema(edge_types.begin(), edge_types.end());
  // i visits the relation positions 1, 3, ..., k - 2; each triple's end node is the next triple's
  // start node.
  for (std::size_t i = 1; i + 1 < k; i += 2) {
    const TypedEdgeSchema triple{steps[i - 1], steps[i], steps[i + 1]};
    if (!schema.contains(triple))
      return neural_invalid(fmt::format("metapath edge ({}, {}, {}) is not in schema", debug_quoted(triple.source),
                                        debug_quoted(triple.relation), debug_quoted(triple.target)));
  }
  return {};
}

NeuralResult<PairNodeRewrite> materialize_pair_nodes(std::span<const LabelledEdge> edges,
                                                     std::string_view source_to_pair_relation,
                                                     std::string_view pair_to_target_relation,
                                                     std::string_view pair_node_prefix, bool include_original_edges) {
  if (source_to_pair_relation.empty()) return neural_invalid("source_to_pair_relation must be non-empty");
  if (pair_to_target_relation.empty()) return neural_invalid("pair_to_target_relation must be non-empty");
  if (pair_node_prefix.empty()) return neural_invalid("pair_node_prefix must be non-empty");
  PairNodeRewrite out;
  // Two output edges per input edge, plus the copied input when requested; originals come first in
  // the output.
  out.edges.reserve((include_original_edges ? edges.size() : 0) + 2 * edges.size());
  if (include_original_edges) out.edges.assign(edges.begin(), edges.end());
  // "{prefix}:{source}:{target}" is ambiguous once an id holds ':' (("a:b",
  // "c") and ("a", "b:c") both give "p:a:b:c"); ids with ':' are fine until
  // two different pairs actually meet in one name.
  std::unordered_map<std::string, std::size_t> first_edge;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const LabelledEdge& e = edges[i];
    std::string pair = fmt::format("{}:{}:{}", pair_node_prefix, e.source, e.target);
    // The map keeps the first edge index per name, so a repeated (source, target) reuses its pair
    // node without listing it again, yet still emits its own two edges.
    const auto [it, inserted] = first_edge.try_emplace(pair, i);
    if (inserted) {
      out.pair_nodes.push_back(pair);
    } else {
      const LabelledEdge& f = edges[it->second];
      // Same name from a different (source, target) is the colon collision described above; the
      // message quotes the earlier edge's endpoints first.
      if (f.source != e.source || f.target != e.target)
        return neural_invalid(fmt::format("pair nodes of {} -> {} and {} -> {} would share the name {}",
                                          debug_quoted(f.source), debug_quoted(f.target), debug_quoted(e.source),
                                          debug_quoted(e.target), debug_quoted(pair)));
    }
    out.edges.push_back({e.source, pair, std::string(source_to_pair_relation)});
    // pair is moved only here, after its copies into pair_nodes and the edge above; swapping the
    // two push_back lines would copy a moved-from name.
    out.edges.push_back({std::move(pair), e.target, std::string(pair_to_target_relation)});
  }
  return out;
}

}  // namespace ostrel::neural
