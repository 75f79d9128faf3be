// Node2vec: one embedding per node of a directed, weighted graph, learned
// from second-order biased random walks (neural/graph/walk.*) by skip-gram
// with negative sampling.
//
// A fit generates n * walks_per_node walks in parallel (kept in walk-index
// order), then trains sequentially: plain SGD on the logistic loss on the
// CPU, or, for workloads of 16384 updates or more on a non-CPU backend, batches
// of at most 128 examples as scalar expression graphs through the compute
// service (AdamW). Both train the same logistic loss. Pairs are never
// stored: a pair index decodes to (walk, position, offset) through per-walk
// prefix counts. Equal configurations, graphs and backend choices give
// bit-identical fits at any thread count. A fit checks for a pending
// interrupt between walk blocks, epochs and batches; a failed or interrupted
// fit leaves the encoder as it was.
//
// Users: the standalone node2vec regressor and link predictor (they build
// and fit an encoder and embed its artifact as "encoder"), and the Python
// Node2VecEncoder class.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/fwd.hpp"
#include "common/matrix.hpp"
#include "neural/error.hpp"
#include "neural/graph/walk.hpp"

namespace ostrel::neural {

inline constexpr std::string_view kNode2VecArtifactType = "ostrel.neural.node2vec_encoder";
inline constexpr std::uint32_t kNode2VecArtifactVersion = 1;
inline constexpr std::size_t kNode2VecBatchExamples = 128;

// Declaration order is the JSON key order.
struct Node2VecConfig {
  std::uint64_t dim = 16;
  std::uint64_t walk_length = 16;
  std::uint64_t walks_per_node = 8;
  std::uint64_t window_size = 5;
  std::uint64_t epochs = 3;
  float learning_rate = 0.025f;
  float min_learning_rate = 0.0001f;
  std::uint64_t negative_samples = 5;
  float p = 1.0f;
  float q = 1.0f;
  std::uint64_t seed = 0xa2b2c2d2e2f21234ULL;
  float l2_regularization = 0.0f;
  bool normalize = true;
  friend bool operator==(const Node2VecConfig&, const Node2VecConfig&) = default;
};

struct Node2VecEncoderArtifact {
  std::string artifact_type;
  std::uint32_t artifact_version = 0;
  std::uint64_t node_count = 0;
  std::uint64_t output_dim = 0;
  Node2VecConfig config;
  std::vector<std::vector<float>> embeddings;
  std::vector<float> loss_curve;
  std::optional<accelerator::BackendSelection> backend;  // absent or null: none
  friend bool operator==(const Node2VecEncoderArtifact&, const Node2VecEncoderArtifact&) = default;
};

class Node2VecEncoder;

namespace detail {
// Which trainer a fit uses: Auto applies the backend and workload rule;
// the others force one (tests run the accelerated trainer on a CPU selection).
enum class Node2VecTrainer : std::uint8_t { Auto, Cpu, Accelerated };
// The scalar-graph trainer addresses the input and context rows (2 x
// node_count x dim values) by unsigned 32-bit parameter ids; beyond 2^32 they
// would wrap onto other rows, so such a fit is refused.
NeuralResult<void> check_accelerated_parameter_count(std::uint64_t node_count, std::uint64_t dim);
NeuralResult<std::vector<float>> fit_node2vec(Node2VecEncoder& encoder, std::uint64_t node_count,
                                              std::span<const std::pair<std::uint64_t, std::uint64_t>> edges,
                                              std::optional<std::span<const float>> edge_weights,
                                              Node2VecTrainer trainer);
}  // namespace detail

class Node2VecEncoder {
 public:
  const Node2VecConfig& config() const { return config_; }
  const accelerator::BackendSelection& backend() const { return backend_; }
  // One row per node (empty until fitted); the context rows are absent
  // from a loaded encoder.
  const common::Matrix<float>& embeddings() const { return embeddings_; }
  const common::Matrix<float>& context_embeddings() const { return context_embeddings_; }
  std::uint64_t node_count() const { return embeddings_.rows(); }
  std::uint64_t output_dim() const { return config_.dim; }
  bool is_fitted() const { return !loss_curve_.empty(); }
  std::vector<float> copy_loss_curve() const { return loss_curve_; }
  const std::string& backend_name() const { return backend_.selected; }

 private:
  friend NeuralResult<Node2VecEncoder> new_node2vec_encoder(Node2VecConfig, std::optional<std::string_view>);
  friend NeuralResult<std::vector<float>> detail::fit_node2vec(
      Node2VecEncoder&, std::uint64_t, std::span<const std::pair<std::uint64_t, std::uint64_t>>,
      std::optional<std::span<const float>>, detail::Node2VecTrainer);
  friend NeuralResult<Node2VecEncoder> node2vec_encoder_from_artifact(Node2VecEncoderArtifact);

  Node2VecConfig config_;
  accelerator::BackendSelection backend_;
  common::Matrix<float> embeddings_;
  common::Matrix<float> context_embeddings_;
  std::vector<float> loss_curve_;
};

NeuralResult<void> validate_node2vec_config(const Node2VecConfig& config);

// Checks the configuration and resolves `backend` (absent: automatic) for
// scalar graph training.
NeuralResult<Node2VecEncoder> new_node2vec_encoder(Node2VecConfig config, std::optional<std::string_view> backend);

// Fits on node_count nodes and (source, target) edges with optional weights
// (1.0 each when absent); returns the new loss curve.
NeuralResult<std::vector<float>> fit_node2vec_encoder(Node2VecEncoder& encoder, std::uint64_t node_count,
                                                      std::span<const std::pair<std::uint64_t, std::uint64_t>> edges,
                                                      std::optional<std::span<const float>> edge_weights);

NeuralResult<common::Matrix<float>> encode_node2vec_embeddings(const Node2VecEncoder& encoder);

// The walk graph of one fit (weights already checked by the caller).
NeuralResult<Node2VecGraph> build_node2vec_graph(std::uint64_t node_count,
                                                 std::span<const std::pair<std::uint64_t, std::uint64_t>> edges,
                                                 std::span<const float> weights);

// The negative-sampling distribution: max(weighted out-degree, 1)^0.75,
// normalised, as an alias table.
NeuralResult<AliasTable> negative_sampling_table(const Node2VecGraph& graph);

Node2VecEncoderArtifact node2vec_encoder_to_artifact(const Node2VecEncoder& encoder);
// Pretty JSON; a non-finite embedding or loss value is refused (it would be
// written as null, which no reader takes back).
NeuralResult<std::string> node2vec_encoder_to_artifact_json(const Node2VecEncoder& encoder);
NeuralResult<void> save_node2vec_artifact_json(const Node2VecEncoder& encoder, std::string_view path);
NeuralResult<Node2VecEncoder> node2vec_encoder_from_artifact(Node2VecEncoderArtifact artifact);
NeuralResult<Node2VecEncoder> load_node2vec_artifact_json(std::string_view path);
NeuralResult<Node2VecEncoder> node2vec_encoder_from_json(std::string_view text);

const common::json::RecordDesc& json_record(const Node2VecConfig*);
const common::json::RecordDesc& json_record(const Node2VecEncoderArtifact*);

}  // namespace ostrel::neural
