// The host loop keeps the network flat (unit-major hidden weights) and the
// centred rows precomputed, so one update is a few short contiguous loops;
// the arithmetic is the per-sample f64 gradient step, unchanged.
#include "neural/deep/tanh_network.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "common/pool.hpp"

namespace ostrel::neural {

namespace acc = accelerator;

// Examples: D = 1 gives 2 hidden units, D = 5 gives 5, and D = 20 gives 8.
std::size_t tanh_hidden_width(std::size_t width) { return std::min<std::size_t>(std::max<std::size_t>(width, 2), 8); }

NeuralResult<void> validate_feature_matrix(std::span<const std::vector<double>> rows) {
  // An empty first row fails here, before the width loop, which would otherwise accept a matrix of
  // all-empty rows.
  if (rows.empty() || rows.front().empty()) return neural_invalid("feature matrix must be non-empty");
  const std::size_t width = rows.front().size();
  for (const auto& row : rows) {
    if (row.size() != width) return neural_invalid("feature matrix rows must be finite and have the same width");
    for (double v : row)
      if (!std::isfinite(v)) return neural_invalid("feature matrix rows must be finite and have the same width");
  }
  return {};
}

// Columns follow the first row's width. A shorter row adds nothing to its missing columns but
// still counts in the divisor: rows [2, 4] and [6] give means [4, 2].
std::vector<double> feature_column_means(std::span<const std::vector<double>> rows) {
  if (rows.empty()) return {};
  std::vector<double> sums(rows.front().size(), 0.0);
  for (const auto& row : rows)
    for (std::size_t k = 0; k < sums.size() && k < row.size(); ++k) sums[k] += row[k];
  const double n = static_cast<double>(rows.size());
  for (double& s : sums) s /= n;
  return sums;
}

common::Matrix<float> centered_rows_to_f32(std::size_t row_count,
                                           common::FunctionRef<std::span<const double>(std::size_t)> row_of,
                                           std::span<const double> means) {
  // Zero rows give a 0 by 0 matrix, and row_of is never called.
  const std::size_t width = row_count == 0 ? 0 : std::min(row_of(0).size(), means.size());
  common::Matrix<float> out(row_count, width);
  // Scoring batches run to millions of rows: convert in parallel blocks.
  common::for_blocks(row_count, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::span<const double> row = row_of(r);
      const std::size_t n = std::min(row.size(), means.size());
      float* dst = out.data() + r * width;
      for (std::size_t k = 0; k < std::min(n, width); ++k) dst[k] = static_cast<float>(row[k] - means[k]);
      // A row whose width differs from the first one still has its leading entries written, then
      // gets NaN in column 0 so the service rejects it.
      if (n != width && width > 0) dst[0] = std::numeric_limits<float>::quiet_NaN();
    }
  });
  return out;
}

namespace {

// Values lie in -3..3. For example, (0, 0) gives 3 % 7 - 3 = 0 and (1, 0) gives 6 - 3 = 3, so
// hidden units start with different weight rows.
int initial_pattern(std::size_t j, std::size_t k) { return static_cast<int>(((j + 1) * (k + 3)) % 7) - 3; }

NeuralResult<void> check_training_shapes(std::span<const std::vector<double>> rows, std::span<const double> targets,
                                         std::span<const double> means, std::span<const double> offsets) {
  OSTREL_TRY_VOID(validate_feature_matrix(rows));
  if (targets.size() != rows.size()) return neural_invalid("labels must match feature row count");
  // Extra means beyond the row width are allowed; training reads only the first d of them.
  if (means.size() < rows.front().size()) return neural_invalid("feature means must cover every feature");
  if (!offsets.empty() && offsets.size() != rows.size())
    return neural_invalid("training offsets must match feature row count");
  return {};
}

}  // namespace

double tanh_initial_logit(double base_rate) {
  // The clamp keeps the logit finite at rates 0 and 1: a rate of 0.5 gives 0, and a rate of 0
  // gives about -13.8.
  const double p = std::clamp(base_rate, 1e-6, 0.999999);
  return std::log(p / (1.0 - p));
}

// No randomness is used, so repeated fits on the same rows and backend start from the same
// network.
TanhNetwork initial_tanh_network(std::size_t width, double output_bias) {
  const std::size_t h = tanh_hidden_width(width);
  TanhNetwork net;
  net.hidden_weights.assign(h, std::vector<double>(width));
  for (std::size_t j = 0; j < h; ++j)
    for (std::size_t k = 0; k < width; ++k) net.hidden_weights[j][k] = initial_pattern(j, k) * 0.03;
  net.hidden_biases.assign(h, 0.0);
  net.output_weights.resize(h);
  for (std::size_t j = 0; j < h; ++j) net.output_weights[j] = j % 2 == 0 ? 0.05 : -0.05;
  net.output_bias = output_bias;
  return net;
}

namespace detail {

NeuralResult<TanhNetwork> train_tanh_on_host(std::span<const std::vector<double>> rows,
                                             std::span<const double> targets, std::span<const double> means,
                                             double initial_bias, bool logistic, std::span<const double> offsets) {
  OSTREL_TRY_VOID(check_training_shapes(rows, targets, means, offsets));
  const std::size_t n = rows.size();
  const std::size_t d = rows.front().size();
  const std::size_t h = tanh_hidden_width(d);
  const double lr = logistic ? kTanhLogisticRate : kTanhRegressionRate;
  const double decay = kTanhWeightDecay;

  // Rows are centred once into a row-major buffer and reused in every epoch.
  std::vector<double> centred(n * d);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t k = 0; k < d; ++k) centred[r * d + k] = rows[r][k] - means[k];
  const TanhNetwork start = initial_tanh_network(d, initial_bias);
  std::vector<double> w1(h * d);
  // Unit j's weights occupy w1[j * d, j * d + d), the unit-major layout the inner loops walk.
  for (std::size_t j = 0; j < h; ++j) std::copy(start.hidden_weights[j].begin(), start.hidden_weights[j].end(), w1.begin() + j * d);
  std::vector<double> b1 = start.hidden_biases;
  std::vector<double> w2 = start.output_weights;
  double b2 = start.output_bias;
  std::vector<double> act(h);

  // Updates are per sample in input order with no shuffling, so the result depends on row order;
  // check_interrupt between epochs lets a long fit be stopped.
  for (std::uint64_t epoch = 0; epoch < kTanhEpochs; ++epoch) {
    OSTREL_TRY_VOID(check_interrupt());
    for (std::size_t r = 0; r < n; ++r) {
      const double* v = centred.data() + r * d;
      double y = b2;
      for (std::size_t j = 0; j < h; ++j) {
        const double* row = w1.data() + j * d;
        double z = 0.0;
        for (std::size_t k = 0; k < d; ++k) z += row[k] * v[k];
        act[j] = std::tanh(z + b1[j]);
        y += w2[j] * act[j];
      }
      // The offset shifts the output used in the loss but is never updated or stored.
      if (!offsets.empty()) y += offsets[r];
      // e is the loss derivative with respect to y: sigmoid(y) - target for log-loss, and 2 * (y -
      // target) for squared error.
      const double e = logistic ? 1.0 / (1.0 + std::exp(-y)) - targets[r] : 2.0 * (y - targets[r]);
      for (std::size_t j = 0; j < h; ++j) {
        const double a = act[j];
        // The old output weight is kept because delta must use it; computing delta after w2[j]
        // changes would mix two steps.
        const double w = w2[j];
        w2[j] = w - lr * (decay * w + e * a);
        const double delta = (1.0 - a * a) * e * w;
        b1[j] -= lr * delta;
        double* row = w1.data() + j * d;
        for (std::size_t k = 0; k < d; ++k) row[k] -= lr * (decay * row[k] + v[k] * delta);
      }
      // Biases get no decay; the output bias is updated once per sample, after all units.
      b2 -= lr * e;
    }
  }

  TanhNetwork net;
  net.hidden_weights.resize(h);
  for (std::size_t j = 0; j < h; ++j) net.hidden_weights[j].assign(w1.begin() + j * d, w1.begin() + (j + 1) * d);
  net.hidden_biases = std::move(b1);
  net.output_weights = std::move(w2);
  net.output_bias = b2;
  return net;
}

NeuralResult<TanhNetwork> train_tanh_on_service(std::span<const std::vector<double>> rows,
                                                std::span<const double> targets, std::span<const double> means,
                                                double initial_bias, bool logistic,
                                                const acc::BackendSelection& selection,
                                                std::span<const double> offsets) {
  OSTREL_TRY_VOID(check_training_shapes(rows, targets, means, offsets));
  const std::size_t d = rows.front().size();
  const std::size_t h = tanh_hidden_width(d);
  // Flat layout: hidden weights (unit-major), hidden biases, output weights,
  // output bias; the starting values computed in f32.
  std::vector<float> params((d + 2) * h + 1, 0.0f);
  for (std::size_t j = 0; j < h; ++j)
    for (std::size_t k = 0; k < d; ++k) params[j * d + k] = static_cast<float>(initial_pattern(j, k)) * 0.03f;
  for (std::size_t j = 0; j < h; ++j) params[(d + 1) * h + j] = j % 2 == 0 ? 0.05f : -0.05f;
  params[(d + 2) * h] = static_cast<float>(initial_bias);
  const auto inputs =
      centered_rows_to_f32(rows.size(), [&](std::size_t r) { return std::span<const double>(rows[r]); }, means);
  std::vector<float> y(targets.size());
  for (std::size_t r = 0; r < y.size(); ++r) y[r] = static_cast<float>(targets[r]);
  std::vector<float> off(offsets.size());
  for (std::size_t r = 0; r < off.size(); ++r) off[r] = static_cast<float>(offsets[r]);
  // Empty offsets stay empty here, which the options pass through as no offset.
  const acc::TanhMlpTrainingOptions options{
      logistic ? acc::TanhMlpLoss::LogLoss : acc::TanhMlpLoss::SquaredError,
      static_cast<float>(kTanhWeightDecay), off};
  const float lr = static_cast<float>(logistic ? kTanhLogisticRate : kTanhRegressionRate);
  // params is updated in place, and the network is read back from it below.
  OSTREL_TRY_VOID(acc::train_tanh_mlp(selection, inputs.view(), y, h, kTanhEpochs, lr, params, options));

  TanhNetwork net;
  net.hidden_weights.assign(h, std::vector<double>(d));
  for (std::size_t j = 0; j < h; ++j)
    for (std::size_t k = 0; k < d; ++k) net.hidden_weights[j][k] = params[j * d + k];
  // The f32 results widen to double; the returned network's values are the f32 results, not the
  // host path's values.
  net.hidden_biases.assign(params.begin() + h * d, params.begin() + h * d + h);
  net.output_weights.assign(params.begin() + (d + 1) * h, params.begin() + (d + 2) * h);
  net.output_bias = params[(d + 2) * h];
  return net;
}

}  // namespace detail

NeuralResult<TanhNetwork> train_tanh_regressor(std::span<const std::vector<double>> rows,
                                               std::span<const double> targets, std::span<const double> means,
                                               double initial_bias, const acc::BackendSelection& selection,
                                               std::span<const double> offsets) {
  // Only the exact selection "cpu" takes the host loop; every other selection calls the service.
  if (selection.selected == "cpu") return detail::train_tanh_on_host(rows, targets, means, initial_bias, false, offsets);
  return detail::train_tanh_on_service(rows, targets, means, initial_bias, false, selection, offsets);
}

NeuralResult<TanhNetwork> train_tanh_classifier(std::span<const std::vector<double>> rows,
                                                std::span<const double> labels, std::span<const double> means,
                                                double base_rate, const acc::BackendSelection& selection,
                                                std::span<const double> offsets) {
  // The base rate becomes the starting logit here, so both paths get the same initial bias.
  const double bias = tanh_initial_logit(base_rate);
  if (selection.selected == "cpu") return detail::train_tanh_on_host(rows, labels, means, bias, true, offsets);
  return detail::train_tanh_on_service(rows, labels, means, bias, true, selection, offsets);
}

// Ignores tanh and the biases. For example, output weights 0.05 and -0.05 with column k values
// 0.09 and 0.03 give 0.0045 - 0.0015 = 0.003.
std::vector<double> network_feature_weights(const TanhNetwork& network, std::size_t width) {
  std::vector<double> out(width, 0.0);
  for (std::size_t k = 0; k < width; ++k) {
    double s = 0.0;
    for (std::size_t j = 0; j < network.hidden_weights.size(); ++j) {
      const double o = j < network.output_weights.size() ? network.output_weights[j] : 0.0;
      const auto& row = network.hidden_weights[j];
      s += o * (k < row.size() ? row[k] : 0.0);
    }
    out[k] = s;
  }
  return out;
}

std::uint64_t text_hash64(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  // The seen table counts each byte value once, so "aab" gives distinct = 2.
  bool seen[256] = {};
  std::uint64_t distinct = 0;
  for (unsigned char b : text) {
    h = (h ^ b) * 1099511628211ULL;
    if (!seen[b]) {
      seen[b] = true;
      ++distinct;
    }
  }
  return h ^ distinct;
}

std::string deep_schema_hash(std::string_view name, std::uint64_t width) {
  // For example, name "binary" and width 4 give "binary:4:" followed by the decimal hash of
  // "binary".
  return fmt::format("{}:{}:{}", name, width, text_hash64(name));
}

NeuralResult<void> require_finite_member(std::string_view member, double value) {
  if (!std::isfinite(value)) return neural_invalid(fmt::format("fit produced a non-finite value in {}", member));
  return {};
}

NeuralResult<void> require_finite_member(std::string_view member, std::span<const double> values) {
  // Stops at the first non-finite value and reports the whole list under one member name.
  for (double v : values) OSTREL_TRY_VOID(require_finite_member(member, v));
  return {};
}

NeuralResult<void> require_finite_member(std::string_view member, std::span<const std::vector<double>> rows) {
  for (const auto& row : rows) OSTREL_TRY_VOID(require_finite_member(member, std::span<const double>(row)));
  return {};
}

NeuralResult<void> require_finite_network(const TanhNetwork& network) {
  // Lists are checked in this order, and the first failing one is named in the error.
  OSTREL_TRY_VOID(require_finite_member("hidden_weights", std::span<const std::vector<double>>(network.hidden_weights)));
  OSTREL_TRY_VOID(require_finite_member("hidden_biases", std::span<const double>(network.hidden_biases)));
  OSTREL_TRY_VOID(require_finite_member("output_weights", std::span<const double>(network.output_weights)));
  return {};
}

}  // namespace ostrel::neural
