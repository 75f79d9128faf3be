/*
 * Dense-network helpers: deterministic sine-based weights keyed by layer and salt, zero arrays of
 * a network's shape, an f64 row forward with ReLU between layers and a linear last layer, and a
 * batch forward that falls back to the CPU when the work is below the service's accelerated
 * threshold, otherwise sending f32 blocks layer by layer through the service's dense operation. A
 * memory check bounds the total weight count a set of widths implies.
 */
#include "neural/forecasting/network.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/memory.hpp"
#include "common/size_math.hpp"

namespace ostrel::neural {

namespace acc = accelerator;

std::vector<DenseLayer> init_mlp_layers(std::span<const std::uint64_t> widths, std::uint64_t salt) {
  std::vector<DenseLayer> layers;
  // Fewer than two widths define no layer, so the result is empty.
  if (widths.size() < 2) return layers;
  layers.reserve(widths.size() - 1);
  for (std::size_t l = 0; l + 1 < widths.size(); ++l) {
    const std::uint64_t fan_in = widths[l];
    const std::uint64_t fan_out = widths[l + 1];
    // sqrt(2 / fan_in) with fan_in 0 treated as 1, e.g. fan_in 8 gives 0.5.
    const double scale = std::sqrt(2.0 / static_cast<double>(std::max<std::uint64_t>(fan_in, 1)));
    // The layer number sits in the high 32 bits and is xored with the salt, giving each layer and
    // salt its own sine phases.
    const std::uint64_t key = (static_cast<std::uint64_t>(l + 1) << 32) ^ salt;
    const double key_term = static_cast<double>(key) + 1.0;
    DenseLayer layer;
    layer.weights.assign(fan_out, std::vector<double>(fan_in));
    for (std::uint64_t r = 0; r < fan_out; ++r)
      for (std::uint64_t c = 0; c < fan_in; ++c) {
        const double k = static_cast<double>(c + r * fan_in) + 1.0;
        const double t = k * key_term * 0.071;
        // k is the flat weight index plus one; the factors 0.01 and 100 cancel up to rounding, so
        // weights lie within plus or minus scale.
        layer.weights[r][c] = ((std::sin(t) * 0.01) * scale) * 100.0;
      }
    layer.biases.assign(fan_out, 0.0);
    layers.push_back(std::move(layer));
  }
  return layers;
}

std::vector<DenseLayer> zero_like_layers(std::span<const DenseLayer> layers) {
  std::vector<DenseLayer> out(layers.size());
  for (std::size_t l = 0; l < layers.size(); ++l) {
    out[l].weights.resize(layers[l].weights.size());
    for (std::size_t r = 0; r < layers[l].weights.size(); ++r)
      out[l].weights[r].assign(layers[l].weights[r].size(), 0.0);
    out[l].biases.assign(layers[l].biases.size(), 0.0);
  }
  return out;
}

std::vector<double> mlp_forward_row_f64(const MlpState& state, std::span<const double> input) {
  std::vector<double> a(input.begin(), input.end());
  // A short input is zero-padded to input_width; a longer one is kept, but each unit reads only as
  // many values as its row has.
  if (a.size() < state.input_width) a.resize(state.input_width, 0.0);
  std::vector<double> z;
  for (std::size_t l = 0; l < state.layers.size(); ++l) {
    const DenseLayer& layer = state.layers[l];
    // Units beyond either the weight rows or the biases are ignored.
    const std::size_t units = std::min(layer.weights.size(), layer.biases.size());
    z.assign(units, 0.0);
    for (std::size_t o = 0; o < units; ++o) {
      const auto& row = layer.weights[o];
      const std::size_t n = std::min(row.size(), a.size());
      double sum = 0.0;
      for (std::size_t j = 0; j < n; ++j) sum += row[j] * a[j];
      z[o] = sum + layer.biases[o];
    }
    // ReLU on every layer but the last; !(v > 0) also turns NaN into 0.
    if (l + 1 != state.layers.size())
      for (double& v : z)
        if (!(v > 0.0)) v = 0.0;
    a.swap(z);
  }
  return a;
}

std::uint64_t largest_layer_weights(std::span<const DenseLayer> layers) {
  std::uint64_t largest = 0;
  for (const DenseLayer& layer : layers) {
    if (layer.weights.empty()) continue;
    // Saturating, so a huge layer's count does not wrap to a small one.
    largest = std::max(largest, common::saturating_mul(layer.weights.size(), layer.weights.front().size()));
  }
  return largest;
}

NeuralResult<acc::BackendSelection> choose_mlp_backend(std::uint64_t work, const acc::BackendSelection& selection) {
  // Below the service's threshold for this work, the dense operation is reselected on the CPU.
  if (selection.selected != "cpu" && !acc::is_accelerated(selection.selected, work)) {
    OSTREL_TRY(auto cpu, acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::Dense));
    return cpu;
  }
  return selection;
}

NeuralResult<std::vector<std::vector<double>>> run_mlp_forward_batch(const MlpState& state,
                                                                      std::span<const std::vector<double>> rows,
                                                                      const acc::BackendSelection& selection) {
  std::vector<std::vector<double>> out;
  if (rows.empty()) return out;
  const std::uint64_t largest = largest_layer_weights(state.layers);
  const std::uint64_t n = rows.size();
  // Work is the largest layer's weight count times the rows, saturating.
  const std::uint64_t work = common::saturating_mul(largest, n);
  OSTREL_TRY(const acc::BackendSelection chosen, choose_mlp_backend(work, selection));
  out.reserve(rows.size());
  if (chosen.selected == "cpu") {
    for (const auto& row : rows) {
      OSTREL_TRY(auto y, run_mlp_forward(state, row, chosen));
      out.push_back(std::move(y));
    }
    return out;
  }
  // One block of n rows, each the layer's input width, reused layer by layer.
  std::size_t in = state.input_width;
  // Row-major n x in f32 block, zero-padded for short rows and truncated for long ones.
  std::vector<float> batch(n * in, 0.0f);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t k = std::min<std::size_t>(rows[r].size(), in);
    for (std::size_t j = 0; j < k; ++j) batch[r * in + j] = static_cast<float>(rows[r][j]);
  }
  std::vector<std::vector<double>> current;
  for (std::size_t l = 0; l < state.layers.size(); ++l) {
    const DenseLayer& layer = state.layers[l];
    const std::size_t units = layer.weights.size();
    std::vector<float> weights(in * units, 0.0f);
    for (std::size_t j = 0; j < in; ++j)
      for (std::size_t o = 0; o < units; ++o)
        weights[j * units + o] = j < layer.weights[o].size() ? static_cast<float>(layer.weights[o][j]) : 0.0f;
    std::vector<float> biases(layer.biases.begin(), layer.biases.end());
    OSTREL_TRY(auto y, acc::dense_layer(chosen, acc::MatrixView<const float>(batch.data(), n, in), weights, biases));
    // The flag marks the last layer for the f64 conversion.
    current = rows_to_f64_relu(y.view(), l + 1 == state.layers.size());
    // The next layer reads these rows rounded back to f32.
    in = biases.size();
    batch.resize(n * in);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t j = 0; j < in; ++j) batch[r * in + j] = static_cast<float>(current[r][j]);
  }
  // With no layers the padded f32 input itself is returned as f64 rows.
  if (state.layers.empty()) {
    for (std::size_t r = 0; r < n; ++r)
      out.push_back(output_row_to_f64(std::span<const float>(batch.data() + r * in, in)));
    return out;
  }
  return current;
}

NeuralResult<void> check_network_fits_memory(std::span<const std::uint64_t> widths) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t weights = 0;
  bool overflow = false;
  for (std::size_t l = 0; l + 1 < widths.size(); ++l) {
    const std::uint64_t a = widths[l];
    const std::uint64_t b = widths[l + 1];
    // Stops before a * b can wrap.
    if (a != 0 && b > kMax / a) {
      overflow = true;
      break;
    }
    const std::uint64_t layer = a * b + b;
    if (layer > kMax - weights) {
      overflow = true;
      break;
    }
    weights += layer;
  }
  // Weights and biases, their two moments, 8 bytes each.
  const std::uint64_t limit = common::physical_memory_bytes() / 24;
  if (overflow || weights > limit)
    return neural_invalid(
        overflow ? fmt::format("network widths {} give more weights than this machine can hold",
                               fmt::join(widths, ", "))
                 : fmt::format("network of {} weights and biases needs more than this machine's memory", weights));
  return {};
}

}  // namespace ostrel::neural
