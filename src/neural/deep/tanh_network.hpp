// The small network behind the event outcome, response curve and service
// residual models: one hidden layer of tanh units over mean-centred
// features and one linear output, trained either by an exact per-sample
// f64 loop on the host (selection "cpu") or in one call of the compute
// service's tanh-MLP training (any other selection). Both paths train the
// same objective: squared error at learning rate 0.02, or the log-loss of the
// output read as a logit at 0.05, 240 epochs, weight decay 1e-4 on the
// weights only. Also the steps every fit of the family shares: the
// feature-matrix check, column means, summary weights and the schema hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/row_block.hpp"
#include "common/function_ref.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

// Forward value of a centred row v:
// output_bias + sum_j output_weights[j] * tanh(sum_k hidden_weights[j][k] * v[k] + hidden_biases[j]).
struct TanhNetwork {
  std::vector<std::vector<double>> hidden_weights;  // H rows of D
  std::vector<double> hidden_biases;                // H
  std::vector<double> output_weights;               // H
  double output_bias = 0.0;
  friend bool operator==(const TanhNetwork&, const TanhNetwork&) = default;
};

// The operations a deep tabular fit selects one backend for.
inline constexpr accelerator::AcceleratorOperation kDeepFitOperations[] = {
    accelerator::AcceleratorOperation::Dense, accelerator::AcceleratorOperation::TanhMlpTraining};

inline constexpr std::uint64_t kTanhEpochs = 240;
inline constexpr double kTanhRegressionRate = 0.02;
inline constexpr double kTanhLogisticRate = 0.05;
inline constexpr double kTanhWeightDecay = 1e-4;

// H = min(max(D, 2), 8).
std::size_t tanh_hidden_width(std::size_t width);

// "feature matrix must be non-empty" (no rows, or an empty first row), then
// "feature matrix rows must be finite and have the same width".
NeuralResult<void> validate_feature_matrix(std::span<const std::vector<double>> rows);

// Column sums in row order divided by the row count (rows of equal width).
std::vector<double> feature_column_means(std::span<const std::vector<double>> rows);

// (x[k] - mean[k]) in f64 rounded to f32, for k below the shorter of the row
// and the means, as one block as wide as the first row's part; a row whose
// part has another width starts with not-a-number, which the compute
// service refuses as it refuses a ragged row.
common::Matrix<float> centered_rows_to_f32(std::size_t row_count,
                                           common::FunctionRef<std::span<const double>(std::size_t)> row_of,
                                           std::span<const double> means);

// The deterministic starting network: hidden weight (j, k) is
// ((((j + 1) * (k + 3)) mod 7) - 3) * 0.03, biases 0, output weights +0.05 /
// -0.05 alternating, the given output bias.
TanhNetwork initial_tanh_network(std::size_t width, double output_bias);

// ln(p / (1 - p)) with p the base rate clamped to [1e-6, 0.999999].
double tanh_initial_logit(double base_rate);

// Squared error from `initial_bias`. `offsets` (empty, or one per row) is
// a fixed term added to each row's output during training and is not part
// of the returned network.
NeuralResult<TanhNetwork> train_tanh_regressor(std::span<const std::vector<double>> rows,
                                               std::span<const double> targets, std::span<const double> means,
                                               double initial_bias, const accelerator::BackendSelection& selection,
                                               std::span<const double> offsets = {});

// Log-loss of labels in [0, 1]; the output is a logit starting at
// ln(p / (1 - p)), p the base rate clamped to [1e-6, 0.999999].
NeuralResult<TanhNetwork> train_tanh_classifier(std::span<const std::vector<double>> rows,
                                                std::span<const double> labels, std::span<const double> means,
                                                double base_rate, const accelerator::BackendSelection& selection,
                                                std::span<const double> offsets = {});

// For k below D: sum_j output_weights[j] * hidden_weights[j][k] over the
// hidden rows in order (a missing output weight or row entry counts as 0).
std::vector<double> network_feature_weights(const TanhNetwork& network, std::size_t width);

// The keyless byte hash of the deep models: h = 1469598103934665603; per
// byte h = (h ^ b) * 1099511628211 (wrapping); finally h ^ the number of
// distinct byte values.
std::uint64_t text_hash64(std::string_view text);

// "{name}:{width}:{text_hash64(name)}".
std::string deep_schema_hash(std::string_view name, std::uint64_t width);

// A fit refuses to return an artifact holding a non-finite number (it could
// not be read back): "fit produced a non-finite value in {member}".
NeuralResult<void> require_finite_member(std::string_view member, double value);
NeuralResult<void> require_finite_member(std::string_view member, std::span<const double> values);
NeuralResult<void> require_finite_member(std::string_view member, std::span<const std::vector<double>> rows);
// The network's three lists, checked under their artifact keys.
NeuralResult<void> require_finite_network(const TanhNetwork& network);

namespace detail {
// The two training paths, whatever the selection says (tests compare them on
// the CPU backend). `logistic` picks the log-loss.
NeuralResult<TanhNetwork> train_tanh_on_host(std::span<const std::vector<double>> rows,
                                             std::span<const double> targets, std::span<const double> means,
                                             double initial_bias, bool logistic, std::span<const double> offsets);
NeuralResult<TanhNetwork> train_tanh_on_service(std::span<const std::vector<double>> rows,
                                                std::span<const double> targets, std::span<const double> means,
                                                double initial_bias, bool logistic,
                                                const accelerator::BackendSelection& selection,
                                                std::span<const double> offsets);
}  // namespace detail

}  // namespace ostrel::neural
