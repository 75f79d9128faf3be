// The fourteen operations of the compute service. Every operation checks its
// arguments in a fixed order (the first failing check decides the message),
// then dispatches on `selection.selected`: "cpu", "metal" and "webgpu" run;
// any other text is refused with the operation's own message. A GPU failure
// never falls back to the CPU.
//
// The CPU paths sum in a fixed index order and are reproducible bit for bit
// whatever the thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/matrix.hpp"
#include "common/matrix_view.hpp"

namespace ostrel::accelerator {

// Row matrices are read in place from the caller's block (any row stride);
// matrix results come back as one row-major block.
using common::Matrix;
using common::MatrixView;

// ---- dense, affine and pair operations ------------------------------------

struct AcceleratorDispatchReport {
  std::string requested;
  std::string selected;
  std::string operation;  // always "vector_add_f32"
  std::uint64_t len = 0;
  double checksum = 0.0;
  double expected_checksum = 0.0;
  double elapsed_ms = 0.0;
  bool accelerated = false;
};

// The self-check's JSON record (accelerator/records.cpp).
const common::json::RecordDesc& json_record(const AcceleratorDispatchReport*);

inline constexpr std::uint64_t kDefaultDispatchLength = 4096;

// Self-check: resolves `backend` without an operation and adds two vectors of
// max(len, 1) elements on the selected backend.
AcceleratorResult<AcceleratorDispatchReport> dispatch_report(std::optional<std::string_view> backend,
                                                             std::uint64_t len = kDefaultDispatchLength);

// score[r] = sum_k (x[r][k] - means[k]) * weights[k] + intercepts[r], in f64.
AcceleratorResult<std::vector<double>> affine_scores(const BackendSelection& selection,
                                                     MatrixView<const double> features, std::span<const double> means,
                                                     std::span<const double> weights,
                                                     std::span<const double> intercepts);

// y[r][j] = bias[j] + sum_k x[r][k] * W[k * out + j], f32, ascending k.
// `weights` is row-major (input width) x (output width = biases.size()).
AcceleratorResult<Matrix<float>> dense_layer(const BackendSelection& selection, MatrixView<const float> features,
                                             std::span<const float> weights, std::span<const float> biases);

using RowPair = std::pair<std::uint64_t, std::uint64_t>;

// sigmoid(dot(e[a], e[b])) per pair, dot in f64 over the shorter row.
AcceleratorResult<std::vector<double>> pair_sigmoid_scores(const BackendSelection& selection,
                                                           MatrixView<const float> embeddings,
                                                           std::span<const RowPair> pairs);

// d[i][j] = max(0, |l_i|^2 + |r_j|^2 - 2 l_i.r_j), through the dense layer.
// An empty side gives a left.rows() x right.rows() block of zeros.
AcceleratorResult<Matrix<float>> pairwise_squared_distances(const BackendSelection& selection,
                                                            MatrixView<const float> left, MatrixView<const float> right);

// ---- CSR graph operations -------------------------------------------------
// Node values are laid out batch, node, channel: (b, n, c) at
// (b * N + n) * channels + c, with N = indptr.size() - 1.

// out(b, r, c) = sum over edges e of row r of weights[e] * values(b, indices[e], c).
AcceleratorResult<std::vector<float>> csr_diffusion(const BackendSelection& selection,
                                                    std::span<const std::uint32_t> indptr,
                                                    std::span<const std::uint32_t> indices,
                                                    std::span<const float> weights,
                                                    std::uint64_t channels,
                                                    std::span<const float> values);

struct CsrDiffusionGradients {
  std::vector<float> value_grad;   // layout of the values
  std::vector<float> weight_grad;  // one per edge
};

AcceleratorResult<CsrDiffusionGradients> csr_diffusion_backward(const BackendSelection& selection,
                                                                std::span<const std::uint32_t> indptr,
                                                                std::span<const std::uint32_t> indices,
                                                                std::span<const float> weights,
                                                                std::uint64_t channels,
                                                                std::span<const float> values,
                                                                std::span<const float> output_grad);

// Softmax of the edge logits within each row.
AcceleratorResult<std::vector<float>> csr_row_softmax(const BackendSelection& selection,
                                                      std::span<const std::uint32_t> indptr,
                                                      std::span<const float> logits);

// Gradient with respect to the logits, given the forward output `weights`.
AcceleratorResult<std::vector<float>> csr_row_softmax_backward(const BackendSelection& selection,
                                                               std::span<const std::uint32_t> indptr,
                                                               std::span<const float> weights,
                                                               std::span<const float> output_grad);

// ---- scalar expression graphs ---------------------------------------------

// Opcodes of a scalar graph node.
enum class ScalarOpcode : std::uint8_t {
  Constant = 0,
  Parameter = 1,
  Add = 2,
  Multiply = 3,
  Divide = 4,
  Tanh = 5,
  Exp = 6,
  Sqrt = 7,
  Sin = 8,
  Sigmoid = 9,
  Maximum = 10,
  Copy = 11,
};

// Four parallel arrays of n nodes, topologically ordered.
struct ScalarGraphView {
  std::span<const float> initial_values;
  std::span<const std::uint8_t> opcodes;
  std::span<const std::uint32_t> left;
  std::span<const std::uint32_t> right;
};

// Values of all n nodes in node order.
AcceleratorResult<std::vector<float>> scalar_graph(const BackendSelection& selection, ScalarGraphView graph);

// One reverse-mode gradient of node `loss` and one AdamW update of
// `parameters` and the moments (in place). Returns the loss value before the
// update; a refused call leaves the three arrays unchanged.
AcceleratorResult<float> scalar_graph_train_step(const BackendSelection& selection, ScalarGraphView graph,
                                                 std::span<const std::uint32_t> parameter_ids,
                                                 std::uint64_t loss, std::span<float> parameters,
                                                 std::span<float> first_moment,
                                                 std::span<float> second_moment, std::uint64_t step,
                                                 float learning_rate, float weight_decay);

// ---- AdamW, layer normalisation, tanh-MLP training ------------------------

// One AdamW update in place (decay added to the gradient).
AcceleratorResult<void> adamw_step(const BackendSelection& selection, std::span<float> parameters,
                                   std::span<float> first_moment, std::span<float> second_moment,
                                   std::span<const float> gradients, std::uint64_t step,
                                   float learning_rate, float weight_decay);

// Row-wise normalisation of a rows x width row-major matrix.
AcceleratorResult<std::vector<float>> layer_norm(const BackendSelection& selection,
                                                 std::span<const float> values, std::uint64_t rows,
                                                 std::uint64_t width, std::span<const float> gamma,
                                                 std::span<const float> beta);

// The loss a tanh-MLP trains on: squared error of the output, or the log-loss
// of the output read as a logit (targets are then probabilities in [0, 1]).
enum class TanhMlpLoss : std::uint8_t { SquaredError, LogLoss };

// What a tanh-MLP caller may change beyond the defaults (squared error, no
// weight decay, no offsets), so that a model trains the same objective on
// every backend as on its own host loop.
struct TanhMlpTrainingOptions {
  TanhMlpLoss loss = TanhMlpLoss::SquaredError;
  // Decoupled decay of the hidden and output weights (not the biases):
  // w -= lr * (decay * w + gradient).
  float weight_decay = 0.0f;
  // Empty, or one fixed value per row added to the output before the loss.
  std::span<const float> offsets = {};
};

// Per-sample gradient descent of a one-hidden-layer tanh network.
// `parameters` holds W1 (h x w), b1 (h), w2 (h), b2 (1) and is updated in
// place.
AcceleratorResult<void> train_tanh_mlp(const BackendSelection& selection, MatrixView<const float> inputs,
                                       std::span<const float> targets, std::uint64_t hidden_size, std::uint64_t epochs,
                                       float learning_rate, std::span<float> parameters,
                                       const TanhMlpTrainingOptions& options = {});

}  // namespace ostrel::accelerator
