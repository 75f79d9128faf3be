// What every neural model shares: dense layers and small networks with their
// forward pass on the compute service, the 32/64-bit row conversions around
// that service, the standard scaler, the seeded uniform weight initialiser
// and the element-wise AdamW step. All are plain values and functions; the
// caller owns every buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/adam.hpp"
#include "common/json/fwd.hpp"
#include "common/matrix_view.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

// One fully connected layer: one weight row per output unit, each as long as
// the layer's input, and one bias per output unit.
struct DenseLayer {
  std::vector<std::vector<double>> weights;
  std::vector<double> biases;
  friend bool operator==(const DenseLayer&, const DenseLayer&) = default;
};

// A small feed-forward network: hidden layers are rectified (ReLU), the last
// layer is linear. Inputs are cut or zero-padded to `input_width`.
struct MlpState {
  std::uint64_t input_width = 0;
  std::uint64_t output_width = 0;
  std::vector<std::uint64_t> hidden_layers;
  std::vector<DenseLayer> layers;
  friend bool operator==(const MlpState&, const MlpState&) = default;
};

// Standardisation of one numeric column: (x - mean) / scale, scale >= 1e-12.
struct StandardScaler {
  double mean = 0.0;
  double scale = 1.0;
  double transform(double x) const { return (x - mean) / scale; }
  double inverse(double z) const { return z * scale + mean; }
  friend bool operator==(const StandardScaler&, const StandardScaler&) = default;
};

// The JSON records: {"weights", "biases"}, {"input_width", "output_width",
// "hidden_layers", "layers"}, {"mean", "scale"} (neural/records.cpp).
const common::json::RecordDesc& json_record(const DenseLayer*);
const common::json::RecordDesc& json_record(const MlpState*);
const common::json::RecordDesc& json_record(const StandardScaler*);

// Optimiser state of `adamw_update` over one flat vector of P >= 1
// parameters, updated in a fixed cyclic order. Every parameter keeps its own
// moments and its own step count (the number of its updates so far).
class AdamWState {
 public:
  // Zero moments for `parameter_count` parameters; 0 is refused.
  static NeuralResult<AdamWState> create(std::size_t parameter_count);

  std::size_t parameter_count() const { return first_moments_.size(); }
  std::span<const double> first_moments() const { return first_moments_; }
  std::span<const double> second_moments() const { return second_moments_; }
  // Full passes over the vector counted so far.
  std::uint64_t completed_passes() const { return completed_passes_; }
  // Position of the parameter the next update is for.
  std::size_t cursor() const { return cursor_; }

 private:
  friend double adamw_update(AdamWState& state, double parameter, double gradient, double learning_rate,
                             double weight_decay);
  explicit AdamWState(std::size_t parameter_count)
      : first_moments_(parameter_count, 0.0), second_moments_(parameter_count, 0.0) {}
  std::vector<double> first_moments_;
  std::vector<double> second_moments_;
  std::uint64_t completed_passes_ = 0;
  std::size_t cursor_ = 0;
};

// One forward pass of one sample. Refuses a network whose layers do not
// chain (a weight row of another length than the layer's input, or a bias
// count that differs from the row count) and passes the compute service's
// refusals on as InvalidArgument.
NeuralResult<std::vector<double>> run_mlp_forward(const MlpState& state, std::span<const double> input,
                                                  const accelerator::BackendSelection& selection);

// Widened exactly.
std::vector<double> output_row_to_f64(std::span<const float> row);
// Widened exactly; unless `is_last_layer`, every element not greater than 0
// (NaN included) becomes 0.
std::vector<double> output_row_to_f64_relu(std::span<const float> row, bool is_last_layer);
// Each row of a block, widened as above.
std::vector<std::vector<double>> rows_to_f64(common::MatrixView<const float> rows);
std::vector<std::vector<double>> rows_to_f64_relu(common::MatrixView<const float> rows, bool is_last_layer);

// Mean and population standard deviation (floored at 1e-12).
NeuralResult<StandardScaler> fit_standard_scaler(std::span<const double> values);

// rows x columns values in [-scale, scale) from the 64-bit LCG, advanced
// before every draw, rows first; `state` is left advanced rows x columns steps.
std::vector<std::vector<double>> uniform_weight_init(std::size_t rows, std::size_t columns, std::uint64_t& state,
                                                     double scale);

// The neural models' AdamW: betas 0.9 / 0.999 (their complements rounded
// as 1 - beta), eps 1e-8, the gradient clamped to [-10, 10], decoupled
// weight decay p (1 - lr wd); bias corrections by repeated squaring.
inline constexpr common::AdamRule<double> kNeuralAdamW{
    0.9, 1.0 - 0.9, 0.999, 1.0 - 0.999, 1e-8, common::AdamDecay::ScaledParameter, common::AdamSquare::ScaleFirst, 10.0};

// One kNeuralAdamW step of the parameter at the state's cursor; returns its
// new value and moves the cursor on.
double adamw_update(AdamWState& state, double parameter, double gradient, double learning_rate,
                    double weight_decay);

}  // namespace ostrel::neural
