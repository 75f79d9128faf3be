// The forward pass converts its row and every layer to f32 per call: the
// compute service's dense operation is f32 on every backend, and networks
// are small (one sample, one call per layer).
#include "neural/layers.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/rng.hpp"
#include "common/size_math.hpp"

namespace ostrel::neural {

namespace acc = accelerator;

namespace {

// The count is the row count times the length of the first row, saturating instead of wrapping; an
// empty layer counts 0.
std::uint64_t layer_weight_count(const DenseLayer& layer) {
  if (layer.weights.empty()) return 0;
  return common::saturating_mul(layer.weights.size(), layer.weights.front().size());
}

}  // namespace

NeuralResult<AdamWState> AdamWState::create(std::size_t parameter_count) {
  // Zero is refused because adamw_update indexes the moment vectors at the cursor, which needs at
  // least one slot.
  if (parameter_count == 0) return neural_invalid("AdamW state needs at least one parameter");
  return AdamWState(parameter_count);
}

NeuralResult<std::vector<double>> run_mlp_forward(const MlpState& state, std::span<const double> input,
                                                  const acc::BackendSelection& selection) {
  std::uint64_t largest = 0;
  for (const DenseLayer& layer : state.layers) largest = std::max(largest, layer_weight_count(layer));
  // Small networks stay on the CPU: a device round trip costs more than
  // the layer. The gate looks at the largest layer's weight count.
  acc::BackendSelection on_cpu;
  const acc::BackendSelection* chosen = &selection;
  if (selection.selected != "cpu" && !acc::is_accelerated(selection.selected, largest)) {
    OSTREL_TRY(on_cpu, acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::Dense));
    chosen = &on_cpu;
  }

  // For example, input_width 3 turns input {1, 2} into {1, 2, 0} and input {1, 2, 3, 4} into {1,
  // 2, 3}.
  std::vector<double> current(state.input_width, 0.0);
  std::copy_n(input.begin(), std::min<std::size_t>(input.size(), current.size()), current.begin());

  std::vector<float> weights;
  std::vector<float> biases;
  for (std::size_t l = 0; l < state.layers.size(); ++l) {
    const DenseLayer& layer = state.layers[l];
    const std::size_t in = current.size();
    const std::size_t out = layer.weights.size();
    bool chains = layer.biases.size() == out;
    for (const auto& row : layer.weights) chains = chains && row.size() == in;
    if (!chains)
      return neural_invalid(fmt::format(
          "network layer {} does not chain: it needs {} weights per row and one bias per row", l, in));
    // The layer is transposed into an in x out row-major matrix so that the 1 x in input row
    // multiplies it directly. With in = 2 and out = 3, weights[2][1] lands at index 1 x 3 + 2 = 5.
    weights.assign(in * out, 0.0f);
    for (std::size_t k = 0; k < in; ++k)
      for (std::size_t o = 0; o < out; ++o) weights[k * out + o] = static_cast<float>(layer.weights[o][k]);
    biases.resize(out);
    for (std::size_t o = 0; o < out; ++o) biases[o] = static_cast<float>(layer.biases[o]);
    std::vector<float> x(in);
    for (std::size_t k = 0; k < in; ++k) x[k] = static_cast<float>(current[k]);
    OSTREL_TRY(auto outputs, acc::dense_layer(*chosen, acc::MatrixView<const float>(x.data(), 1, in), weights, biases));
    // Only one sample is sent, so any other row count is refused.
    if (outputs.rows() != 1) return neural_invalid("dense layer returned an unexpected number of rows");
    current = output_row_to_f64_relu(outputs[0], l + 1 == state.layers.size());
  }
  // A network with no layers returns the cut or padded input unchanged.
  return current;
}

std::vector<double> output_row_to_f64(std::span<const float> row) { return {row.begin(), row.end()}; }

std::vector<double> output_row_to_f64_relu(std::span<const float> row, bool is_last_layer) {
  std::vector<double> out(row.begin(), row.end());
  if (!is_last_layer)
    for (double& v : out)
      if (!(v > 0.0)) v = 0.0;
  return out;
}

std::vector<std::vector<double>> rows_to_f64(common::MatrixView<const float> rows) {
  std::vector<std::vector<double>> out;
  out.reserve(rows.rows());
  for (std::size_t r = 0; r < rows.rows(); ++r) out.push_back(output_row_to_f64(rows[r]));
  return out;
}

std::vector<std::vector<double>> rows_to_f64_relu(common::MatrixView<const float> rows, bool is_last_layer) {
  std::vector<std::vector<double>> out;
  out.reserve(rows.rows());
  for (std::size_t r = 0; r < rows.rows(); ++r) out.push_back(output_row_to_f64_relu(rows[r], is_last_layer));
  return out;
}

NeuralResult<StandardScaler> fit_standard_scaler(std::span<const double> values) {
  if (values.empty()) return neural_invalid("scaler requires at least one value");
  for (double v : values)
    if (!std::isfinite(v)) return neural_invalid("scaler values must be finite");
  const double n = static_cast<double>(values.size());
  double sum = 0.0;
  for (double v : values) sum += v;
  const double mean = sum / n;
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  // This is the population deviation, computed in two passes. For example, {1, 3} gives mean 2,
  // squares 2 and sd 1. Constant values give sd 0, which the floor turns into 1e-12 so transform
  // never divides by zero.
  const double sd = std::sqrt(squares / n);
  return StandardScaler{mean, sd > 1e-12 ? sd : 1e-12};
}

std::vector<std::vector<double>> uniform_weight_init(std::size_t rows, std::size_t columns, std::uint64_t& state,
                                                     double scale) {
  std::vector<std::vector<double>> out(rows, std::vector<double>(columns));
  common::Lcg64 lcg(state);
  for (auto& row : out)
    for (double& v : row) {
      // The top 53 bits give u in [0, 1), which maps to [-scale, scale). For example, u = 0.75
      // with scale 0.1 gives 0.05.
      const double u = static_cast<double>(lcg.next_u64() >> 11) * 0x1.0p-53;
      v = (2.0 * u - 1.0) * scale;
    }
  // Writing the state back lets the next call continue the same stream instead of repeating it.
  state = lcg.state;
  return out;
}

double adamw_update(AdamWState& state, double parameter, double gradient, double learning_rate,
                    double weight_decay) {
  // The index is taken before the cursor advances. For example, with P = 3 the first three updates
  // all use t = 1. The third one wraps the cursor and counts the pass, so parameter 0's next
  // update uses t = 2.
  const std::size_t i = state.cursor_;
  // Every parameter is updated once per pass, so its own step count is the
  // number of passes completed before this one, plus one.
  const std::uint64_t t = state.completed_passes_ + 1;
  if (++state.cursor_ == state.first_moments_.size()) {
    state.cursor_ = 0;
    ++state.completed_passes_;
  }
  // The moments at slot i are updated in place. The local copy of `parameter` is updated and
  // returned.
  common::adam_step<kNeuralAdamW>(parameter, state.first_moments_[i], state.second_moments_[i], gradient,
                                  learning_rate, weight_decay, common::adam_corrections_by_squaring(0.9, 0.999, t));
  return parameter;
}

}  // namespace ostrel::neural
