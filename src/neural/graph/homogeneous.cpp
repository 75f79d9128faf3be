// The homogeneous GraphSAGE encoder: graph building, construction with its
// seeded weights, training and encoding on the shared engine (one relation,
// the neighbour matrix as relation 0).
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "common/size_math.hpp"
#include "neural/graph/engine.hpp"
#include "neural/graph/sage.hpp"

namespace ostrel::neural {

using namespace sage_detail;

// Refuses a zero node count and any edge whose source or target is not below node_count, reporting
// the first offending id; with node_count 3, the edge (1, 3) fails on its target. Only after every
// id passes is the node count checked against the size limit at two 64-bit words per node. The
// graph keeps both the neighbour lists built from the pairs and a copy of the edge span, and
// training receives both.
NeuralResult<HomogeneousGraph> build_homogeneous_graph(std::uint64_t node_count, std::span<const Edge> edges) {
  if (node_count == 0) return neural_invalid("node_count must be positive for a homogeneous graph");
  for (const auto& [source, target] : edges) {
    if (source >= node_count) return neural_invalid(fmt::format("node id {} exceeds graph size {}", source, node_count));
    if (target >= node_count) return neural_invalid(fmt::format("node id {} exceeds graph size {}", target, node_count));
  }
  OSTREL_TRY_VOID(check_fits("node_count", node_count, 2 * sizeof(std::uint64_t)));
  HomogeneousGraph g;
  g.node_count = node_count;
  g.neighbors = lists_from_pairs(node_count, edges);
  g.edges.assign(edges.begin(), edges.end());
  return g;
}

// Returns a copy in which list i holds its own id: a list that lacks i gets it inserted, and a
// list that already holds i is copied unchanged, so i is never added twice. binary_search and
// lower_bound both need each list sorted ascending, and the insertion keeps that order: list 2 =
// {0, 5} becomes {0, 2, 5}.
NeighborLists add_self_loops(const NeighborLists& lists) {
  const std::size_t n = lists.list_count();
  // Bytes rather than std::vector<bool>, because blocks may write neighbouring indices from
  // different threads and packed bits would make those writes share storage.
  std::vector<std::uint8_t> has(n, 0);
  common::for_blocks(n, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const auto l = lists.list(i);
      has[i] = std::binary_search(l.begin(), l.end(), static_cast<std::uint64_t>(i)) ? 1 : 0;
    }
  });
  NeighborLists out;
  out.offsets.assign(n + 1, 0);
  // Serial prefix sum, since each offset depends on the one before; a list grows by one only when
  // it lacks its own id. Sizes {2, 0, 1} with has {1, 0, 0} give offsets {0, 2, 3, 5}.
  for (std::size_t i = 0; i < n; ++i) out.offsets[i + 1] = out.offsets[i] + lists.list(i).size() + (has[i] ? 0 : 1);
  out.targets.resize(out.offsets[n]);
  // Each list is written only into its own slice [offsets[i], offsets[i+1]), so no two blocks
  // touch the same targets.
  common::for_blocks(n, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const auto l = lists.list(i);
      auto dst = out.targets.begin() + static_cast<std::ptrdiff_t>(out.offsets[i]);
      // Splits at the first neighbour not less than i: entries before it are copied, then i when
      // it is absent, then the rest.
      auto split = std::lower_bound(l.begin(), l.end(), static_cast<std::uint64_t>(i));
      dst = std::copy(l.begin(), split, dst);
      if (!has[i]) *dst++ = i;
      std::copy(split, l.end(), dst);
    }
  });
  return out;
}

// Every field keeps GraphSageConfig's defaults except the backend, which is the automatic
// selection made at the moment of this call.
GraphSageConfig default_graphsage_config() {
  GraphSageConfig c;
  c.backend = accelerator::auto_backend_selection();
  return c;
}

namespace {

// (1 + relations) * in * out weights per layer, refused when the machine
// cannot hold them.
NeuralResult<void> check_layer_sizes(std::uint64_t input_dim, std::span<const std::uint64_t> hidden,
                                     std::uint64_t matrices) {
  // The product saturates instead of wrapping, so an overflowing layer is refused rather than
  // passing as a small count. For input 100, hidden {64, 32} and 2 matrices, the checks see 12800
  // and then 4096 weights.
  std::uint64_t in = input_dim;
  for (std::uint64_t out : hidden) {
    OSTREL_TRY_VOID(check_fits("layer weight count", common::saturating_product({in, out, matrices}), sizeof(float)));
    in = out;
  }
  return {};
}

}  // namespace

// All validation runs before any allocation; the 2 matrices per layer are the self and neighbour
// weights. Weights come from a SplitMix64 stream seeded by config.seed, so an equal config and
// input_dim give equal weights.
NeuralResult<GraphSageEncoder> new_graphsage_encoder(GraphSageConfig config, std::uint64_t input_dim) {
  if (input_dim == 0) return neural_invalid("input feature dimension must be positive");
  OSTREL_TRY_VOID(check_hidden_dims(config.hidden_dims));
  OSTREL_TRY_VOID(check_graphsage_backend(config.backend));
  OSTREL_TRY_VOID(check_training_rates(config.learning_rate, config.l2_regularization));
  OSTREL_TRY_VOID(check_layer_sizes(input_dim, config.hidden_dims, 2));
  GraphSageEncoder enc;
  common::SplitMix64 rng(config.seed);
  std::uint64_t in = input_dim;
  for (std::uint64_t out : config.hidden_dims) {
    GraphSageLayer layer;
    layer.in_dim = in;
    layer.out_dim = out;
    const float s = initial_scale(in);
    // in * out cannot overflow here, because check_layer_sizes has already accepted this product
    // times two.
    layer.self_weight.resize(in * out);
    layer.neigh_weight.resize(in * out);
    // Draws alternate self, neighbour, self, neighbour; swapping these two lines changes every
    // weight for a given seed.
    for (std::size_t i = 0; i < in * out; ++i) {
      layer.self_weight[i] = initial_weight(rng.next_u64(), s);
      layer.neigh_weight[i] = initial_weight(rng.next_u64(), s);
    }
    // Biases start at zero. With no hidden dims no layer is built, and output_dim stays input_dim.
    layer.bias.assign(out, 0.0f);
    enc.layers.push_back(std::move(layer));
    in = out;
  }
  enc.input_dim = input_dim;
  enc.output_dim = in;
  enc.config = std::move(config);
  return enc;
}

// Runs one forward pass with the given lists as the single relation and returns the whole cache,
// not only the last layer.
NeuralResult<SageForwardCache> graphsage_forward(const FeatureBlock& rows,
                                                 std::span<const GraphSageLayer> layers,
                                                 const NeighborLists& neighbors,
                                                 const accelerator::BackendSelection& backend) {
  // The width is the first layer's in_dim. With no layers it is the block's column count, or 0 for
  // a block with no rows, and it is then handed to checked_values with the rows.
  const std::uint64_t width = !layers.empty() ? layers[0].in_dim : rows.rows() == 0 ? 0 : rows.cols();
  OSTREL_TRY(std::span<const float> flat, checked_values(rows, width));
  OSTREL_TRY(std::vector<LayerView> views, views_of(layers));
  return forward(flat, rows.rows(), width, views, neighbors, 1, backend, Route::Auto);
}

NeuralResult<common::Matrix<float>> train_graphsage_encoder(GraphSageEncoder& encoder, const HomogeneousGraph& graph,
                                                  const FeatureBlock& node_features) {
  const std::uint64_t n = graph.node_count;
  if (node_features.rows() != n)
    return neural_invalid(fmt::format("expected {} rows of features, got {}", n, node_features.rows()));
  OSTREL_TRY(std::span<const float> flat, checked_values(node_features, encoder.input_dim));
  // With no layers there is nothing to train: loss_curve becomes epochs zeros, and the features
  // are returned copied as the embeddings.
  if (encoder.layers.empty()) {
    OSTREL_TRY_VOID(check_fits("epochs", encoder.config.epochs, sizeof(float)));
    encoder.loss_curve.assign(encoder.config.epochs, 0.0f);
    return block_copy(flat, node_features.rows(), node_features.cols());
  }
  // Self-loops, when enabled, go only into the aggregation lists; graph.edges and graph.neighbors
  // are passed to train as they are. Storing the lists as fitted_neighbors lets graphsage_encode
  // reuse this aggregation later without a graph.
  NeighborLists lists = encoder.config.add_self_loop ? add_self_loops(graph.neighbors) : graph.neighbors;
  encoder.fitted_neighbors = lists;
  // Cleared before training, so the curve holds only this run.
  encoder.loss_curve.clear();
  OSTREL_TRY(std::vector<LayerView> views, views_of(std::span<const GraphSageLayer>(encoder.layers)));
  TrainingRun run;
  run.epochs = encoder.config.epochs;
  run.learning_rate = encoder.config.learning_rate;
  run.l2_regularization = encoder.config.l2_regularization;
  run.negative_samples = encoder.config.negative_samples;
  run.seed = encoder.config.seed;
  // The run keeps a pointer into encoder.config, so the encoder must stay alive and in place while
  // train runs.
  run.selection = &encoder.config.backend;
  OSTREL_TRY(common::Matrix<float> z, train(views, flat, n, encoder.input_dim, lists, 1, graph.edges, graph.neighbors,
                                         run, encoder.loss_curve));
  return z;
}

// Encodes over the graph given here, not the fitted lists, and applies the self-loop setting the
// same way training does, so the aggregation matches.
NeuralResult<common::Matrix<float>> graphsage_encode_graph(const GraphSageEncoder& encoder, const HomogeneousGraph& graph,
                                                 const FeatureBlock& node_features) {
  const std::uint64_t n = graph.node_count;
  if (node_features.rows() != n)
    return neural_invalid(fmt::format("expected {} rows of features, got {}", n, node_features.rows()));
  OSTREL_TRY(std::span<const float> flat, checked_values(node_features, encoder.input_dim));
  if (encoder.layers.empty()) return block_copy(flat, node_features.rows(), node_features.cols());
  const NeighborLists lists = encoder.config.add_self_loop ? add_self_loops(graph.neighbors) : graph.neighbors;
  OSTREL_TRY(std::vector<LayerView> views, views_of(std::span<const GraphSageLayer>(encoder.layers)));
  OSTREL_TRY(SageForwardCache cache,
             forward(flat, n, encoder.input_dim, views, lists, 1, encoder.config.backend, Route::Auto));
  return cache.last_rows();
}

// Without a graph, the fitted lists are reused only when their count equals the row count. Fitted
// on 100 nodes, 100 rows reuse them, while 50 rows get empty_lists(50).
NeuralResult<common::Matrix<float>> graphsage_encode(const GraphSageEncoder& encoder,
                                           const FeatureBlock& node_features) {
  const std::size_t n = node_features.rows();
  OSTREL_TRY(std::span<const float> flat, checked_values(node_features, encoder.input_dim));
  // The no-layer copy comes before the empty check, so an empty block with no layers still goes
  // through block_copy.
  if (encoder.layers.empty()) return block_copy(flat, node_features.rows(), node_features.cols());
  if (n == 0) return common::Matrix<float>{};
  const bool fitted = encoder.fitted_neighbors && encoder.fitted_neighbors->list_count() == n;
  // When the fitted lists are used, none is a default object that is never read; it exists so the
  // conditional reference passed to forward stays valid for the call.
  const NeighborLists none = fitted ? NeighborLists{} : empty_lists(n);
  OSTREL_TRY(std::vector<LayerView> views, views_of(std::span<const GraphSageLayer>(encoder.layers)));
  OSTREL_TRY(SageForwardCache cache, forward(flat, n, encoder.input_dim, views,
                                             fitted ? *encoder.fitted_neighbors : none, 1, encoder.config.backend,
                                             Route::Auto));
  return cache.last_rows();
}

// Builds the encoder and trains it in one step. A failure at either stage is returned, and no
// encoder is handed back.
NeuralResult<FitResult<GraphSageEncoder>> fit_graphsage_encoder(const GraphSageConfig& config,
                                                                std::uint64_t input_dim,
                                                                const HomogeneousGraph& graph,
                                                                const FeatureBlock& node_features) {
  OSTREL_TRY(GraphSageEncoder encoder, new_graphsage_encoder(config, input_dim));
  OSTREL_TRY(common::Matrix<float> embeddings, train_graphsage_encoder(encoder, graph, node_features));
  return FitResult<GraphSageEncoder>{std::move(encoder), std::move(embeddings)};
}

}  // namespace ostrel::neural
