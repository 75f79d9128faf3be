// The heterogeneous GraphSAGE encoder (one matrix per relation) and the
// HinSAGE encoder around it (node types, declared relation triples and
// deterministic neighbour sampling).
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "common/size_math.hpp"
#include "neural/graph/engine.hpp"
#include "neural/graph/features.hpp"
#include "neural/graph/sage.hpp"

namespace ostrel::neural {

using namespace sage_detail;

// Doubled braces print literal braces, giving text such as HeteroTypedEdge { source: 0, target: 5,
// relation: 1 }.
std::string debug_text(const HeteroTypedEdge& e) {
  return fmt::format("HeteroTypedEdge {{ source: {}, target: {}, relation: {} }}", e.source, e.target, e.relation);
}

// Used for the triple in build_hinsage_graph's mismatch message.
std::string debug_text(const EdgeTypeTriple& t) {
  return fmt::format("({}, {}, {})", t.source_type, t.relation, t.target_type);
}

namespace {

// Checks source, target, then relation of each edge in turn, so the first bad field of the first
// bad edge decides the message.
NeuralResult<void> check_typed_edges(std::uint64_t n, std::uint64_t R, std::span<const HeteroTypedEdge> edges) {
  for (const auto& e : edges) {
    if (e.source >= n) return neural_invalid(fmt::format("node id {} exceeds graph size {}", e.source, n));
    if (e.target >= n) return neural_invalid(fmt::format("node id {} exceeds graph size {}", e.target, n));
    if (e.relation >= R) return neural_invalid(fmt::format("relation id {} exceeds relation count {}", e.relation, R));
  }
  return {};
}

// Gives check_fits the n x R list count with 16 bytes per list; the product saturates, so an
// overflow arrives as the u64 maximum rather than a small wrapped value.
NeuralResult<void> check_list_count(std::uint64_t n, std::uint64_t R) {
  return check_fits("node_count x relation_count", common::saturating_mul(n, R), 2 * sizeof(std::uint64_t));
}

// One list per (node, relation) at index source * R + relation, holding targets; with R = 3, an
// edge from node 2 under relation 1 lands in list 7. Keys stay below n * R because callers check
// ids first.
NeighborLists typed_lists(std::uint64_t n, std::uint64_t R, std::span<const HeteroTypedEdge> edges) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(edges.size());
  // Works in blocks of 16384 edges; each slot i is written once from edge i, so pairs keeps edge
  // order.
  common::for_blocks(edges.size(), 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) pairs[i] = {edges[i].source * R + edges[i].relation, edges[i].target};
  });
  return lists_from_pairs(n * R, pairs);
}

// Drops relations, keeping edge order and duplicates.
std::vector<Edge> untyped(std::span<const HeteroTypedEdge> edges) {
  std::vector<Edge> out(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) out[i] = {edges[i].source, edges[i].target};
  return out;
}

}  // namespace

// Checks both counts, then every edge, then the list count, all before the typed lists are
// allocated; the graph also keeps a copy of the edges.
NeuralResult<HeteroGraph> build_hetero_graph(std::uint64_t node_count, std::uint64_t relation_count,
                                             std::span<const HeteroTypedEdge> edges) {
  if (node_count == 0) return neural_invalid("node_count must be positive for a heterogeneous graph");
  if (relation_count == 0) return neural_invalid("relation_count must be positive for a heterogeneous graph");
  OSTREL_TRY_VOID(check_typed_edges(node_count, relation_count, edges));
  OSTREL_TRY_VOID(check_list_count(node_count, relation_count));
  HeteroGraph g;
  g.node_count = node_count;
  g.relation_count = relation_count;
  g.neighbors = typed_lists(node_count, relation_count, edges);
  g.edges.assign(edges.begin(), edges.end());
  return g;
}

NeuralResult<HeteroGraphSageEncoder> new_hetero_graphsage_encoder(HeteroGraphSageConfig config,
                                                                  std::uint64_t input_dim,
                                                                  std::uint64_t relation_count) {
  if (input_dim == 0) return neural_invalid("input feature dimension must be positive");
  if (relation_count == 0) return neural_invalid("relation_count must be positive for a hetero model");
  OSTREL_TRY_VOID(check_hidden_dims(config.hidden_dims));
  OSTREL_TRY_VOID(check_graphsage_backend(config.backend));
  OSTREL_TRY_VOID(check_training_rates(config.learning_rate, config.l2_regularization));
  {
    // This pass only checks sizes, so an oversized later layer fails before any weight is drawn.
    // Each layer needs in x out x (relation_count + 1) floats: one matrix per relation plus the
    // self matrix. Input 8, hidden [16, 4] and two relations need 8*16*3 = 384, then 16*4*3 = 192.
    std::uint64_t in = input_dim;
    for (std::uint64_t out : config.hidden_dims) {
      // relation_count + 1 wrapping to zero must not read as zero weights.
      const std::uint64_t count = relation_count + 1 == 0
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : common::saturating_product({in, out, relation_count + 1});
      OSTREL_TRY_VOID(check_fits("layer weight count", count, sizeof(float)));
      in = out;
    }
  }
  HeteroGraphSageEncoder enc;
  // One SplitMix64 stream seeded by config.seed supplies every weight, drawn layer by layer:
  // relation matrices in relation order, then the self matrix. Reordering these loops changes the
  // weights a seed produces.
  common::SplitMix64 rng(config.seed);
  std::uint64_t in = input_dim;
  for (std::uint64_t out : config.hidden_dims) {
    HeteroGraphSageLayer layer;
    layer.in_dim = in;
    layer.out_dim = out;
    const float s = initial_scale(in);
    const std::size_t mat = in * out;
    layer.relation_weights.resize(relation_count);
    for (auto& w : layer.relation_weights) {
      w.resize(mat);
      for (float& x : w) x = initial_weight(rng.next_u64(), s);
    }
    layer.self_weight.resize(mat);
    for (float& x : layer.self_weight) x = initial_weight(rng.next_u64(), s);
    // Biases start at zero and use no random draws.
    layer.bias.assign(out, 0.0f);
    enc.layers.push_back(std::move(layer));
    in = out;
  }
  enc.input_dim = input_dim;
  // After the loop, `in` is the last hidden width, or input_dim when hidden_dims is empty.
  enc.output_dim = in;
  enc.relation_count = relation_count;
  enc.config = std::move(config);
  return enc;
}

NeuralResult<SageForwardCache> hetero_graphsage_forward(const FeatureBlock& rows,
                                                        std::span<const HeteroGraphSageLayer> layers,
                                                        const NeighborLists& neighbors,
                                                        std::uint64_t relation_count,
                                                        const accelerator::BackendSelection& backend) {
  // Width comes from the first layer when there is one, otherwise from the rows themselves, and is
  // 0 when there are none.
  const std::uint64_t width = !layers.empty() ? layers[0].in_dim : rows.rows() == 0 ? 0 : rows.cols();
  OSTREL_TRY(std::span<const float> flat, checked_values(rows, width));
  OSTREL_TRY(std::vector<LayerView> views, views_of(layers));
  return forward(flat, rows.rows(), width, views, neighbors, relation_count, backend, Route::Auto);
}

NeuralResult<common::Matrix<float>> train_hetero_graphsage_encoder(HeteroGraphSageEncoder& encoder, const HeteroGraph& graph,
                                                         const FeatureBlock& node_features) {
  const std::uint64_t n = graph.node_count;
  if (node_features.rows() != n)
    return neural_invalid(fmt::format("expected {} rows of features, got {}", n, node_features.rows()));
  OSTREL_TRY(std::span<const float> flat, checked_values(node_features, encoder.input_dim));
  // With no layers, training is skipped: the loss curve becomes `epochs` zeros, checked against
  // the size limit first, and the features come back as a copy.
  if (encoder.layers.empty()) {
    OSTREL_TRY_VOID(check_fits("epochs", encoder.config.epochs, sizeof(float)));
    encoder.loss_curve.assign(encoder.config.epochs, 0.0f);
    return block_copy(flat, node_features.rows(), node_features.cols());
  }
  OSTREL_TRY(std::vector<LayerView> views, views_of(std::span<const HeteroGraphSageLayer>(encoder.layers)));
  OSTREL_TRY_VOID(check_layers(views, encoder.input_dim, graph.relation_count));
  // Stored before training so hetero_graphsage_encode can reuse these lists; they and the cleared
  // loss curve stay in place even if train fails.
  encoder.fitted_neighbors = graph.neighbors;
  encoder.loss_curve.clear();
  const std::vector<Edge> edges = untyped(graph.edges);
  // One untyped list per node built from every edge regardless of relation, passed to train beside
  // the typed neighbour lists.
  const NeighborLists targets = lists_from_pairs(n, edges);
  TrainingRun run;
  run.epochs = encoder.config.epochs;
  run.learning_rate = encoder.config.learning_rate;
  run.l2_regularization = encoder.config.l2_regularization;
  run.negative_samples = encoder.config.negative_samples;
  run.seed = encoder.config.seed;
  // Points into encoder.config rather than copying the backend selection.
  run.selection = &encoder.config.backend;
  OSTREL_TRY(common::Matrix<float> z, train(views, flat, n, encoder.input_dim, graph.neighbors, graph.relation_count,
                                         edges, targets, run, encoder.loss_curve));
  return z;
}

NeuralResult<common::Matrix<float>> hetero_graphsage_encode_graph(const HeteroGraphSageEncoder& encoder,
                                                        const HeteroGraph& graph,
                                                        const FeatureBlock& node_features) {
  const std::uint64_t n = graph.node_count;
  if (node_features.rows() != n)
    return neural_invalid(fmt::format("expected {} rows of features, got {}", n, node_features.rows()));
  OSTREL_TRY(std::span<const float> flat, checked_values(node_features, encoder.input_dim));
  // Same empty-layer shortcut as training, leaving the loss curve alone.
  if (encoder.layers.empty()) return block_copy(flat, node_features.rows(), node_features.cols());
  OSTREL_TRY(std::vector<LayerView> views, views_of(std::span<const HeteroGraphSageLayer>(encoder.layers)));
  OSTREL_TRY(SageForwardCache cache, forward(flat, n, encoder.input_dim, views, graph.neighbors,
                                             graph.relation_count, encoder.config.backend, Route::Auto));
  // Only the final layer's rows are returned from the forward cache.
  return cache.last_rows();
}

NeuralResult<common::Matrix<float>> hetero_graphsage_encode(const HeteroGraphSageEncoder& encoder,
                                                  const FeatureBlock& node_features) {
  const std::size_t n = node_features.rows();
  OSTREL_TRY(std::span<const float> flat, checked_values(node_features, encoder.input_dim));
  // Zero rows return an empty matrix before any neighbour check.
  if (n == 0) return common::Matrix<float>{};
  if (encoder.layers.empty()) return block_copy(flat, node_features.rows(), node_features.cols());
  const std::uint64_t R = encoder.relation_count;
  const std::optional<std::uint64_t> lists = common::checked_mul(n, R);
  // Fitted lists are reused only if they exist and their count equals n x R exactly. Fitted on 100
  // nodes with R = 2 gives 200 lists, so encoding 100 rows reuses them, while 50 rows (100 lists)
  // falls back.
  const bool fitted = encoder.fitted_neighbors && lists && encoder.fitted_neighbors->list_count() == *lists;
  if (!fitted) OSTREL_TRY_VOID(check_list_count(n, R));
  // Fallback is n x R empty lists, so every node is encoded without neighbours; `none` is built
  // only in that case, after check_list_count.
  const NeighborLists none = fitted ? NeighborLists{} : empty_lists(n * R);
  OSTREL_TRY(std::vector<LayerView> views, views_of(std::span<const HeteroGraphSageLayer>(encoder.layers)));
  OSTREL_TRY(SageForwardCache cache, forward(flat, n, encoder.input_dim, views,
                                             fitted ? *encoder.fitted_neighbors : none, R, encoder.config.backend,
                                             Route::Auto));
  return cache.last_rows();
}

NeuralResult<FitResult<HeteroGraphSageEncoder>> fit_hetero_graphsage_encoder(
    const HeteroGraphSageConfig& config, std::uint64_t input_dim, std::uint64_t relation_count,
    const HeteroGraph& graph, const FeatureBlock& node_features) {
  // An error from either building or training returns no encoder.
  OSTREL_TRY(HeteroGraphSageEncoder encoder, new_hetero_graphsage_encoder(config, input_dim, relation_count));
  OSTREL_TRY(common::Matrix<float> embeddings, train_hetero_graphsage_encoder(encoder, graph, node_features));
  return FitResult<HeteroGraphSageEncoder>{std::move(encoder), std::move(embeddings)};
}

// ---- HinSAGE -------------------------------------------------------------------

NeuralResult<HinSageGraph> build_hinsage_graph(std::vector<std::uint64_t> node_types, std::uint64_t node_type_count,
                                               std::uint64_t relation_count,
                                               std::vector<EdgeTypeTriple> edge_type_triples,
                                               std::vector<HeteroTypedEdge> edges) {
  // Counts come first, then the triple count against relation_count, then node type ids, triples
  // and finally each edge.
  if (node_types.empty()) return neural_invalid("node_types must be non-empty for a HinSAGE graph");
  if (node_type_count == 0) return neural_invalid("node_type_count must be positive for a HinSAGE graph");
  if (relation_count == 0) return neural_invalid("relation_count must be positive for a hetero model");
  if (relation_count != edge_type_triples.size())
    return neural_invalid("edge_type_triples length must match relation_count");
  for (std::uint64_t t : node_types)
    if (t >= node_type_count)
      return neural_invalid(fmt::format("node type id {} exceeds node_type_count {}", t, node_type_count));
  for (const auto& t : edge_type_triples) {
    if (t.source_type >= node_type_count || t.target_type >= node_type_count)
      return neural_invalid("edge_type_triples contain out-of-range node type ids");
    // Here a triple may carry any relation id below relation_count; only new_hinsage_encoder
    // requires triple i to carry relation i.
    if (t.relation >= relation_count)
      return neural_invalid(fmt::format("relation id {} exceeds relation count {}", t.relation, relation_count));
  }
  const std::uint64_t n = node_types.size();
  for (const auto& e : edges) {
    if (e.source >= n) return neural_invalid(fmt::format("node id {} exceeds graph size {}", e.source, n));
    if (e.target >= n) return neural_invalid(fmt::format("node id {} exceeds graph size {}", e.target, n));
    if (e.relation >= relation_count)
      return neural_invalid(fmt::format("relation id {} exceeds relation count {}", e.relation, relation_count));
    // Each edge is checked against the triple at its relation index, so that triple's own relation
    // field must equal the index too. An edge of relation 1 needs triple 1 to read (type of its
    // source, 1, type of its target).
    const EdgeTypeTriple& t = edge_type_triples[e.relation];
    if (t.source_type != node_types[e.source] || t.relation != e.relation || t.target_type != node_types[e.target])
      return neural_invalid(
          fmt::format("edge {} does not match relation type triple {}", debug_text(e), debug_text(t)));
  }
  HinSageGraph g;
  g.node_count = n;
  g.node_type_count = node_type_count;
  g.relation_count = relation_count;
  g.node_types = std::move(node_types);
  g.edge_type_triples = std::move(edge_type_triples);
  g.edges = std::move(edges);
  return g;
}

NeuralResult<HinSageEncoder> new_hinsage_encoder(HinSageConfig config, std::uint64_t input_dim,
                                                 std::uint64_t node_type_count,
                                                 std::vector<EdgeTypeTriple> edge_type_triples) {
  if (node_type_count == 0) return neural_invalid("node_type_count must be positive for a HinSAGE encoder");
  if (edge_type_triples.empty()) return neural_invalid("edge_type_triples must be non-empty for a HinSAGE encoder");
  for (std::size_t i = 0; i < edge_type_triples.size(); ++i) {
    const auto& t = edge_type_triples[i];
    // Triple i must carry relation i, so relation ids index the triple list directly.
    if (t.relation != i) return neural_invalid("edge_type_triples relation ids must be zero-based and ordered");
    if (t.source_type >= node_type_count || t.target_type >= node_type_count)
      return neural_invalid("edge_type_triples contain out-of-range node type ids");
  }
  OSTREL_TRY_VOID(check_hidden_dims(config.hidden_dims));
  if (!config.neighbor_samples.empty() && config.neighbor_samples.size() != edge_type_triples.size())
    return neural_invalid("neighbor_samples must be empty or have one entry per relation");
  // The inner encoder gets every training field of config; neighbor_samples stays in the HinSAGE
  // config for sampling.
  HeteroGraphSageConfig inner_config;
  inner_config.hidden_dims = config.hidden_dims;
  inner_config.epochs = config.epochs;
  inner_config.learning_rate = config.learning_rate;
  inner_config.negative_samples = config.negative_samples;
  inner_config.seed = config.seed;
  inner_config.l2_regularization = config.l2_regularization;
  inner_config.backend = config.backend;
  OSTREL_TRY(HeteroGraphSageEncoder inner,
             new_hetero_graphsage_encoder(std::move(inner_config), input_dim, edge_type_triples.size()));
  HinSageEncoder enc;
  enc.relation_count = edge_type_triples.size();
  enc.node_type_count = node_type_count;
  enc.edge_type_triples = std::move(edge_type_triples);
  enc.inner = std::move(inner);
  enc.config = std::move(config);
  return enc;
}

NeuralResult<void> check_hinsage_graph(const HinSageEncoder& encoder, const HinSageGraph& graph) {
  if (graph.node_type_count != encoder.node_type_count)
    return neural_invalid("HinSAGE graph node_type_count does not match encoder");
  if (graph.relation_count != encoder.relation_count)
    return neural_invalid("HinSAGE graph relation_count does not match encoder");
  // Compares the triple lists element by element, so the same triples in another order are
  // refused.
  if (graph.edge_type_triples != encoder.edge_type_triples)
    return neural_invalid("HinSAGE graph edge_type_triples do not match encoder");
  return {};
}

NeuralResult<HeteroGraph> sample_hinsage_neighbors(const HinSageGraph& graph,
                                                   std::span<const std::uint64_t> neighbor_samples) {
  const std::uint64_t n = graph.node_count;
  const std::uint64_t R = graph.relation_count;
  // Without caps, the full typed graph is used as is.
  if (neighbor_samples.empty()) return build_hetero_graph(n, R, graph.edges);
  if (neighbor_samples.size() != R)
    return neural_invalid("neighbor_samples must be empty or have one entry per relation");
  OSTREL_TRY(HeteroGraph full, build_hetero_graph(n, R, graph.edges));
  std::vector<HeteroTypedEdge> kept;
  // The full list total is an upper bound on the kept edges.
  kept.reserve(full.neighbors.targets.size());
  // Deterministic, with no random draws: for each node and relation, the first m entries of its
  // typed list are kept, where m is that relation's cap, or the whole list when the cap is 0 or
  // larger. Caps [2, 0] keep 2 of a node's 5 relation-0 neighbours and all of its relation-1 ones.
  for (std::uint64_t v = 0; v < n; ++v) {
    for (std::uint64_t r = 0; r < R; ++r) {
      const auto list = full.neighbors.list(v * R + r);
      const std::uint64_t m =
          neighbor_samples[r] == 0 ? list.size() : std::min<std::uint64_t>(neighbor_samples[r], list.size());
      for (std::uint64_t i = 0; i < m; ++i) kept.push_back({v, list[i], r});
    }
  }
  // Kept edges arrive in node, relation, list order and are rebuilt into a fresh graph, running
  // the edge checks again.
  return build_hetero_graph(n, R, kept);
}

NeuralResult<common::Matrix<float>> train_hinsage_encoder(HinSageEncoder& encoder, const HinSageGraph& graph,
                                                const FeatureBlock& node_features) {
  // Training and graph encoding both check compatibility and sample with the same config caps, so
  // for one graph they see the same neighbours.
  OSTREL_TRY_VOID(check_hinsage_graph(encoder, graph));
  OSTREL_TRY(HeteroGraph sampled, sample_hinsage_neighbors(graph, encoder.config.neighbor_samples));
  return train_hetero_graphsage_encoder(encoder.inner, sampled, node_features);
}

NeuralResult<common::Matrix<float>> hinsage_encode_graph(const HinSageEncoder& encoder, const HinSageGraph& graph,
                                               const FeatureBlock& node_features) {
  OSTREL_TRY_VOID(check_hinsage_graph(encoder, graph));
  OSTREL_TRY(HeteroGraph sampled, sample_hinsage_neighbors(graph, encoder.config.neighbor_samples));
  return hetero_graphsage_encode_graph(encoder.inner, sampled, node_features);
}

NeuralResult<common::Matrix<float>> hinsage_encode(const HinSageEncoder& encoder,
                                         const FeatureBlock& node_features) {
  // Without a graph, this relies on the neighbours stored by the inner encoder's last training,
  // under the row-count rule of hetero_graphsage_encode.
  return hetero_graphsage_encode(encoder.inner, node_features);
}

NeuralResult<common::Matrix<float>> hinsage_link_embeddings(const FeatureBlock& embeddings, std::span<const Edge> pairs) {
  // Requires at least one row, a positive width and even rows; values are not checked for
  // finiteness.
  if (embeddings.rows() == 0 || embeddings.cols() == 0)
    return neural_invalid("embeddings must be non-empty with positive width");
  if (embeddings.uneven_row()) return neural_invalid("embedding rows must have consistent width");
  const std::size_t w = embeddings.cols();
  // Each pair row holds 4 x w floats: both embeddings, their absolute difference and their
  // product. So w = 3 gives 12 columns.
  OSTREL_TRY_VOID(check_fits("link embedding values", pairs.size(), 4 * w * sizeof(float)));
  const std::uint64_t rows = embeddings.rows();
  // All ids are checked before the output is allocated, the source of a pair before its target.
  for (const auto& [s, t] : pairs) {
    if (s >= rows) return neural_invalid(fmt::format("node id {} exceeds graph size {}", s, rows));
    if (t >= rows) return neural_invalid(fmt::format("node id {} exceeds graph size {}", t, rows));
  }
  common::Matrix<float> out(pairs.size(), link_pair_width(w, w));
  // Blocks of 1024 pairs each fill their own rows, so the output keeps pair order.
  common::for_blocks(pairs.size(), 1024, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const auto [s, t] = pairs[i];
      write_link_pair_row(embeddings.row(s), embeddings.row(t), out[i].data());
    }
  });
  return out;
}

NeuralResult<FitResult<HinSageEncoder>> fit_hinsage_encoder(const HinSageConfig& config, std::uint64_t input_dim,
                                                            std::uint64_t node_type_count,
                                                            std::vector<EdgeTypeTriple> edge_type_triples,
                                                            const HinSageGraph& graph,
                                                            const FeatureBlock& node_features) {
  // Moves the triples into the new encoder, then trains it on `graph`; either failure returns no
  // encoder.
  OSTREL_TRY(HinSageEncoder encoder,
             new_hinsage_encoder(config, input_dim, node_type_count, std::move(edge_type_triples)));
  OSTREL_TRY(common::Matrix<float> embeddings, train_hinsage_encoder(encoder, graph, node_features));
  return FitResult<HinSageEncoder>{std::move(encoder), std::move(embeddings)};
}

}  // namespace ostrel::neural
