// WebGPU entries of the compute-service operations. Each starts by taking
// the shared device and fails with "failed to initialize the shared WebGPU
// device" when there is none, before any buffer is made.
#pragma once

#include "accelerator/operations.hpp"

namespace ostrel::accelerator::webgpu {
#include "accelerator/backend_entries.inc"

class Device;

// The runners of the generic-family operations on a given device (the
// entries above take the shared one); tests drive them with a fake device.
AcceleratorResult<std::vector<float>> scalar_graph_on(Device& device, ScalarGraphView graph);
AcceleratorResult<float> scalar_graph_train_step_on(Device& device, ScalarGraphView graph,
                                                    std::span<const std::uint32_t> parameter_ids, std::uint64_t loss,
                                                    std::span<float> parameters, std::span<float> first_moment,
                                                    std::span<float> second_moment, std::uint64_t step,
                                                    float learning_rate, float weight_decay);
AcceleratorResult<void> adamw_step_on(Device& device, std::span<float> parameters, std::span<float> first_moment,
                                      std::span<float> second_moment, std::span<const float> gradients,
                                      std::uint64_t step, float learning_rate, float weight_decay);
AcceleratorResult<std::vector<float>> layer_norm_on(Device& device, std::span<const float> values, std::uint64_t rows,
                                                    std::uint64_t width, std::span<const float> gamma,
                                                    std::span<const float> beta);
AcceleratorResult<void> train_tanh_mlp_on(Device& device, MatrixView<const float> inputs,
                                          std::span<const float> targets, std::uint64_t hidden_size,
                                          std::uint64_t epochs, float learning_rate, std::span<float> parameters,
                                          const TanhMlpTrainingOptions& options);
}  // namespace ostrel::accelerator::webgpu
