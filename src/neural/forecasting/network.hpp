// Kernels the neural forecasters share around the small ReLU network
// (`MlpState`): the one deterministic weight initialiser, zero-filled copies
// of a layer list (optimiser moments), the 64-bit CPU forward pass of one
// row and the batch forward pass on the compute service.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/error.hpp"
#include "neural/layers.hpp"

namespace ostrel::neural {

// One layer per consecutive pair of `widths`; layer l maps widths[l] inputs
// to widths[l + 1] outputs. Weight (row r, column c) is
// ((sin(t) * 0.01) * s) * 100 with t = (k + 1) * (K + 1) * 0.071,
// k = c + r * fan_in, K = ((l + 1) * 2^32) XOR salt (wrapping) and
// s = sqrt(2 / max(fan_in, 1)); biases are 0. No randomness: equal widths
// and salt give equal layers.
std::vector<DenseLayer> init_mlp_layers(std::span<const std::uint64_t> widths, std::uint64_t salt);

// The same shapes (row lengths, bias counts) filled with zeros.
std::vector<DenseLayer> zero_like_layers(std::span<const DenseLayer> layers);

// The network's output for one row, on the CPU in 64-bit floats: the row is
// padded with zeros to `input_width` (never shortened); each layer computes
// the units below min(rows, biases) over the shorter of its row and the
// activation; hidden layers are rectified (NaN becomes 0). Never fails.
std::vector<double> mlp_forward_row_f64(const MlpState& state, std::span<const double> input);

// One output row per input row, in input order. An empty batch returns at
// once. When the largest layer's weights times the row count is at most
// 16383 the batch runs on the CPU (row by row through run_mlp_forward);
// otherwise each layer is one dense call for the whole batch on the chosen
// backend. Failures are InvalidArgument with the service's message.
NeuralResult<std::vector<std::vector<double>>> run_mlp_forward_batch(const MlpState& state,
                                                                      std::span<const std::vector<double>> rows,
                                                                      const accelerator::BackendSelection& selection);

// Largest weight count (rows x first-row length) over the layers, saturating.
std::uint64_t largest_layer_weights(std::span<const DenseLayer> layers);

// The selection a pass over `work` row-weights runs on: the CPU for at most
// 16383, else the given one.
NeuralResult<accelerator::BackendSelection> choose_mlp_backend(std::uint64_t work,
                                                               const accelerator::BackendSelection& selection);

// Refuses a network whose weights and two optimiser moments would not fit
// in this machine's memory, before anything is allocated.
NeuralResult<void> check_network_fits_memory(std::span<const std::uint64_t> widths);

}  // namespace ostrel::neural
