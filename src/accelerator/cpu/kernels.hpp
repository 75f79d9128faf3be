// CPU reference paths of the compute-service operations. They receive only
// arguments that passed the operation's checks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/operations.hpp"

namespace ostrel::accelerator::cpu {

// Sum of (1.5 i + 0.5 i) in f32 for i < n, widened and summed in f64. Any
// length is accepted, so the loop stops for a pending user interrupt.
AcceleratorResult<double> vector_add_checksum(std::uint64_t n);

std::vector<double> affine_scores(MatrixView<const double> features, std::span<const double> means,
                                  std::span<const double> weights, std::span<const double> intercepts);

// Rows are independent; every output sums in ascending k, so the result is
// the same bit for bit whatever the vector width or thread count.
Matrix<float> dense_layer(MatrixView<const float> features, std::span<const float> weights,
                          std::span<const float> biases);

std::vector<double> pair_sigmoid_scores(MatrixView<const float> embeddings, std::span<const RowPair> pairs);

std::vector<float> csr_diffusion(std::span<const std::uint32_t> indptr, std::span<const std::uint32_t> indices,
                                 std::span<const float> weights, std::uint64_t channels,
                                 std::span<const float> values);

CsrDiffusionGradients csr_diffusion_backward(std::span<const std::uint32_t> indptr,
                                             std::span<const std::uint32_t> indices,
                                             std::span<const float> weights, std::uint64_t channels,
                                             std::span<const float> values, std::span<const float> output_grad);

std::vector<float> csr_row_softmax(std::span<const std::uint32_t> indptr, std::span<const float> logits);

std::vector<float> csr_row_softmax_backward(std::span<const std::uint32_t> indptr, std::span<const float> weights,
                                            std::span<const float> output_grad);

std::vector<float> scalar_graph(ScalarGraphView graph);

float scalar_graph_train_step(ScalarGraphView graph, std::span<const std::uint32_t> parameter_ids,
                              std::uint64_t loss, std::span<float> parameters, std::span<float> first_moment,
                              std::span<float> second_moment, std::uint64_t step, float learning_rate,
                              float weight_decay);

void adamw_step(std::span<float> parameters, std::span<float> first_moment, std::span<float> second_moment,
                std::span<const float> gradients, std::uint64_t step, float learning_rate, float weight_decay);

std::vector<float> layer_norm(std::span<const float> values, std::uint64_t rows, std::uint64_t width,
                              std::span<const float> gamma, std::span<const float> beta);

// Any epoch count is accepted, so each epoch first looks for a pending user
// interrupt (the parameters then hold the epochs already run).
AcceleratorResult<void> train_tanh_mlp(MatrixView<const float> inputs, std::span<const float> targets,
                                       std::uint64_t hidden_size, std::uint64_t epochs, float learning_rate,
                                       std::span<float> parameters, const TanhMlpTrainingOptions& options = {});

}  // namespace ostrel::accelerator::cpu
