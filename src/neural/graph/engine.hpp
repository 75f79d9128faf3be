// The engine the three GraphSAGE encoders share. A homogeneous layer is the
// one-relation case of a heterogeneous layer: the node's own row and, per
// relation, the mean of its neighbours' rows go through one stacked matrix
// [self; relation 0; ...; relation R-1] on the compute service's dense
// operation. Neighbour lists are node-major: list v * R + r.
//
// Where the heavy steps run is decided by `use_service` alone, so tests can
// force the compute-service branch on a CPU selection and compare it with
// the native one: both give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <span>
#include <vector>

#include "common/rng.hpp"
#include "neural/graph/sage.hpp"

namespace ostrel::neural::sage_detail {

enum class Route : std::uint8_t { Auto, Service, Native };

// Auto: the service's workload gate over the work (a product of sizes; an
// overflow counts as large), so small work stays on the host.
bool use_service(Route route, const accelerator::BackendSelection& selection,
                 std::initializer_list<std::uint64_t> sizes);

// A layer as the engine sees it. Forward passes never write through it.
struct LayerView {
  std::size_t in = 0;
  std::size_t out = 0;
  float* self = nullptr;
  std::vector<float*> relations;
  float* bias = nullptr;
};
// Refuses a layer whose weight or bias lengths do not match its widths.
NeuralResult<std::vector<LayerView>> views_of(std::span<const GraphSageLayer> layers);
NeuralResult<std::vector<LayerView>> views_of(std::span<const HeteroGraphSageLayer> layers);

// The features' values after checking every row against the input width
// ("row {} has width {}, expected {}", naming the first row that differs).
NeuralResult<std::span<const float>> checked_values(const FeatureBlock& rows, std::uint64_t width);
// The rows of a flat block copied into a matrix of their own.
common::Matrix<float> block_copy(std::span<const float> flat, std::size_t rows, std::size_t width);

// Refuses layers that do not chain from `input_width` or whose lists have
// other lengths than their widths, and lists that do not match the rows.
NeuralResult<void> check_layers(std::span<const LayerView> layers, std::size_t input_width,
                                std::size_t relation_count);

NeuralResult<SageForwardCache> forward(std::span<const float> input, std::size_t rows, std::size_t input_width,
                                       std::span<const LayerView> layers, const NeighborLists& neighbors,
                                       std::size_t relation_count, const accelerator::BackendSelection& selection,
                                       Route route);

// What one training run needs beyond the layers.
struct TrainingRun {
  std::uint64_t epochs = 0;
  float learning_rate = 0.0f;
  float l2_regularization = 0.0f;
  std::uint64_t negative_samples = 0;
  std::uint64_t seed = 0;
  const accelerator::BackendSelection* selection = nullptr;
  Route route = Route::Auto;
};

// Trains the layers in place; appends one loss per epoch to `loss_curve`
// and returns the final embeddings. `edges` are the positives in
// order; `target_sets` the distinct targets of each node's edges (negatives
// avoid them). Stops with Interrupted between epochs when asked.
NeuralResult<common::Matrix<float>> train(std::span<const LayerView> layers, std::span<const float> input,
                                       std::size_t rows, std::size_t input_width, const NeighborLists& neighbors,
                                       std::size_t relation_count, std::span<const Edge> edges,
                                       const NeighborLists& target_sets, const TrainingRun& run,
                                       std::vector<float>& loss_curve);

// floor(fmod(double(r), double(n))), computed exactly in integers.
std::uint64_t draw_index(std::uint64_t r, std::uint64_t n);
// One negative for a source whose distinct targets are `set` (sorted): up
// to 32 draws outside the set, else the smallest id outside it.
std::uint64_t draw_negative(std::span<const std::uint64_t> set, std::uint64_t n, common::SplitMix64& rng);

// One epoch's link loss (f32, summed in edge order: each positive, then its
// K negatives) and the gradient of the embeddings z (n x d) added into G.
// `edge_loss` draws the negatives first, scores every pair in parallel and
// lets each row of G add its contributions in the sequential order, so it
// gives the bits of the plain loop `edge_loss_sequential`. Both stop with
// Interrupted on Ctrl-C between draws: K can be large.
NeuralResult<float> edge_loss(std::span<const float> z, std::size_t n, std::size_t d, std::span<const Edge> edges,
                const NeighborLists& target_sets, std::uint64_t K, float c, common::SplitMix64& rng,
                std::vector<float>& G);
NeuralResult<float> edge_loss_sequential(std::span<const float> z, std::size_t n, std::size_t d, std::span<const Edge> edges,
                           const NeighborLists& target_sets, std::uint64_t K, float c, common::SplitMix64& rng,
                           std::vector<float>& G);

// (((f32(r) * 2^-64) * 2 - 1) * s) * 0.1 with s = 1 / sqrt(f32(in)).
float initial_weight(std::uint64_t draw, float scale);
float initial_scale(std::uint64_t in);

// "backend {} does not implement GraphSAGE ..." for names the compute
// service does not know.
NeuralResult<void> check_graphsage_backend(const accelerator::BackendSelection& backend);
// "learning_rate must be finite and positive (got {})", then
// "l2_regularization must be finite and non-negative (got {})".
NeuralResult<void> check_training_rates(float learning_rate, float l2_regularization);
// "hidden_dims must contain only positive values".
NeuralResult<void> check_hidden_dims(std::span<const std::uint64_t> hidden_dims);
// Refuses `count` items of `bytes` bytes that this machine cannot hold:
// "<what> <count> needs more memory than this machine has".
NeuralResult<void> check_fits(std::string_view what, std::uint64_t count, std::uint64_t bytes);

// `count` empty lists.
NeighborLists empty_lists(std::size_t count);

// Sorts and deduplicates each node's collected targets.
NeighborLists lists_from_pairs(std::size_t list_count, std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs);

}  // namespace ostrel::neural::sage_detail
