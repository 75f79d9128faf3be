/*
 * Implements a one-hidden-layer tanh block whose weights start from a deterministic sine and
 * cosine pattern. Its forward pass runs either in a host loop or through two accelerator dense
 * layers when the backend and workload allow. Training is per-sample gradient descent on squared
 * error, done on the host or through the accelerator's train_tanh_mlp over one packed float
 * parameter vector. EpochOrder gives each epoch a seeded shuffle that continues from the previous
 * one, so runs repeat exactly. load_training_windows cuts a frame into sliding input windows with
 * the next target, plus each series' tail; chunk_mean_pool averages fixed-size chunks.
 */
#include "neural/forecasting/nbeats/block.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator/workload.hpp"
#include "common/json/json.hpp"
#include "common/memory.hpp"
#include "common/rng.hpp"
#include "common/size_math.hpp"

namespace ostrel::neural {

namespace acc = accelerator;

NeuralResult<void> check_block_memory(std::string_view width_name, std::uint64_t width, std::uint64_t hidden) {
  // Capping both sizes at 2^60 keeps width + 2 and hidden * sizeof(double) from wrapping before
  // they reach common::fits_in_memory.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 60;
  if (width > kHuge || hidden > kHuge || !common::fits_in_memory(width + 2, hidden * sizeof(double)))
    return neural_invalid(
        fmt::format("{} {} x hidden_size {} needs more memory than this machine has", width_name, width, hidden));
  return {};
}

NeuralResult<NBeatsBlock> init_sinusoidal_block(std::uint64_t input_width, std::uint64_t hidden_width,
                                                acc::BackendSelection backend, double step) {
  // Refused before any allocation: a wrapped width x hidden product would
  // otherwise build a block with too few weights.
  OSTREL_TRY_VOID(check_block_memory("input_size", input_width, hidden_width));
  NBeatsBlock b;
  const double a = static_cast<double>(input_width);
  const double n = static_cast<double>(hidden_width);
  // Hidden weights are row-major per unit: unit i's weight for input j sits at i * input_width +
  // j. For example, with input_width 4, weight 0 is sin(step) / 4 and output weight 0 is cos(3 *
  // step) / hidden_width. A zero width makes the loops empty, so no division result is stored.
  const std::uint64_t count = common::saturating_mul(input_width, hidden_width);
  b.hidden_weights.resize(count);
  for (std::uint64_t k = 0; k < count; ++k) b.hidden_weights[k] = std::sin(static_cast<double>(k + 1) * step) / a;
  b.hidden_biases.assign(hidden_width, 0.0);
  b.output_weights.resize(hidden_width);
  for (std::uint64_t j = 0; j < hidden_width; ++j) b.output_weights[j] = std::cos(static_cast<double>(j + 3) * step) / n;
  b.backend = std::move(backend);
  b.input_width = input_width;
  b.hidden_width = hidden_width;
  b.output_bias = 0.0;
  return b;
}

namespace {

// Activations into `out` (resized to hidden_width): the CPU kernel of both
// the forward pass and training.
void block_activations_into(const NBeatsBlock& b, std::span<const double> row, std::vector<double>& out) {
  const std::size_t w = b.input_width;
  // Values past input_width are ignored. A shorter row, which hidden_activations passes through
  // unchecked, contributes only the values it has.
  const std::size_t n = std::min<std::size_t>(row.size(), w);
  out.resize(b.hidden_width);
  for (std::size_t i = 0; i < b.hidden_width; ++i) {
    const double* wi = b.hidden_weights.data() + i * w;
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += row[j] * wi[j];
    out[i] = std::tanh(b.hidden_biases[i] + s);
  }
}

double block_output_from(const NBeatsBlock& b, std::span<const double> h) {
  // Only the overlap of output weights and activations is summed, so a short activation vector
  // simply drops the missing terms.
  const std::size_t n = std::min(b.output_weights.size(), h.size());
  double d = 0.0;
  for (std::size_t i = 0; i < n; ++i) d += h[i] * b.output_weights[i];
  return b.output_bias + d;
}

constexpr const char* kShortInput = "NBEATS input is shorter than input_size";

}  // namespace

std::vector<double> hidden_activations(const NBeatsBlock& block, std::span<const double> row) {
  std::vector<double> h;
  block_activations_into(block, row, h);
  return h;
}

NeuralResult<double> block_forward_row(const NBeatsBlock& block, std::span<const double> row) {
  // Unlike hidden_activations, the forward pass refuses rows shorter than input_width.
  if (row.size() < block.input_width) return neural_invalid(kShortInput);
  std::vector<double> h;
  block_activations_into(block, row, h);
  return block_output_from(block, h);
}

NeuralResult<std::vector<double>> block_forward(const NBeatsBlock& block, std::span<const std::vector<double>> rows) {
  // The saturating rows x input x hidden product is the workload estimate that decides whether the
  // backend is used. The host branch checks rows one by one and drops partial output on error.
  const std::uint64_t work = common::saturating_product({rows.size(), block.input_width, block.hidden_width});
  std::vector<double> out;
  out.reserve(rows.size());
  if (!accelerator::is_accelerated(block.backend.selected, work)) {
    std::vector<double> h;
    for (const auto& row : rows) {
      if (row.size() < block.input_width) return neural_invalid(kShortInput);
      block_activations_into(block, row, h);
      out.push_back(block_output_from(block, h));
    }
    return out;
  }
  // Every row is checked before packing, because the copy below reads exactly w values from each
  // row.
  for (const auto& row : rows)
    if (row.size() < block.input_width) return neural_invalid(kShortInput);
  const std::size_t w = block.input_width;
  const std::size_t n = block.hidden_width;
  std::vector<float> x(rows.size() * w);
  for (std::size_t r = 0; r < rows.size(); ++r)
    std::copy(rows[r].begin(), rows[r].begin() + static_cast<std::ptrdiff_t>(w),
              x.begin() + static_cast<std::ptrdiff_t>(r * w));
  // The hidden weights are transposed into a w x n input-major matrix to match x, which is rows x
  // w. The float copies mean the accelerated results differ from the double-precision host path by
  // rounding.
  std::vector<float> weights(w * n);
  for (std::size_t j = 0; j < w; ++j)
    for (std::size_t i = 0; i < n; ++i) weights[j * n + i] = static_cast<float>(block.hidden_weights[i * w + j]);
  const std::vector<float> biases(block.hidden_biases.begin(), block.hidden_biases.end());
  OSTREL_TRY(const auto pre,
             acc::dense_layer(block.backend, acc::MatrixView<const float>(x.data(), rows.size(), w), weights, biases));
  // The activations as one block of rows x n for the output layer.
  std::vector<float> hidden(pre.rows() * n);
  for (std::size_t r = 0; r < pre.rows(); ++r)
    for (std::size_t i = 0; i < n; ++i) hidden[r * n + i] = std::tanh(pre(r, i));
  const std::vector<float> out_weights(block.output_weights.begin(), block.output_weights.end());
  const float out_bias = static_cast<float>(block.output_bias);
  // The output layer has n x 1 weights and one bias, so y has a single column, one value per row.
  OSTREL_TRY(auto y, acc::dense_layer(block.backend, acc::MatrixView<const float>(hidden.data(), pre.rows(), n),
                                      out_weights, std::span<const float>(&out_bias, 1)));
  for (std::size_t r = 0; r < y.rows(); ++r) out.push_back(static_cast<double>(y(r, 0)));
  return out;
}

EpochOrder::EpochOrder(std::size_t count, std::uint64_t seed) : order_(count), state_(seed) {
  for (std::size_t i = 0; i < count; ++i) order_[i] = i;
}

// Fisher–Yates shuffle driven by SplitMix64 from the saved state. The state is stored back so each
// call continues the stream, and each shuffle starts from the previous epoch's order rather than
// the identity. The returned reference is reshuffled by the next call.
const std::vector<std::size_t>& EpochOrder::next() {
  common::SplitMix64 rng(state_);
  for (std::size_t i = order_.size(); i > 1; --i) std::swap(order_[i - 1], order_[rng.next_u64() % i]);
  state_ = rng.state;
  return order_;
}

namespace {

// The training of train_block over `count` rows: input_of(r) gives row
// r's inputs, target_of(r) its target.
template <class InputOf, class TargetOf>
NeuralResult<void> train_block_rows(NBeatsBlock& block, std::size_t count, const InputOf& input_of,
                                    const TargetOf& target_of, std::uint64_t epochs, double learning_rate,
                                    std::optional<std::uint64_t> order_seed) {
  const std::size_t w = block.input_width;
  const std::size_t n = block.hidden_width;
  // The host loop runs only when the selected backend is exactly "cpu"; any other selection goes
  // through the accelerator service.
  if (block.backend.selected == "cpu") {
    // With no epochs or no samples the block is left untouched.
    if (epochs == 0 || count == 0) return {};
    // Trained on a copy, so an interrupt leaves the block as it was. The
    // hidden weights are held input-major (wt[j * n + i] = W[i][j]) so the
    // per-unit sums and updates run across units; each unit still adds its
    // terms in input order, so the numbers are those of the row-major loop.
    NBeatsBlock b = block;
    std::vector<double> wt(w * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < w; ++j) wt[j * n + i] = b.hidden_weights[i * w + j];
    std::vector<double> h(n);
    std::vector<double> delta(n);
    const double lr = learning_rate;
    std::optional<EpochOrder> order;
    if (order_seed) order.emplace(count, *order_seed);
    double* c = b.output_weights.data();
    double* b1 = b.hidden_biases.data();
    for (std::uint64_t epoch = 0; epoch < epochs; ++epoch) {
      OSTREL_TRY_VOID(check_interrupt());
      // Without a seed, every epoch visits samples in their stored order.
      const std::vector<std::size_t>* permutation = order ? &order->next() : nullptr;
      for (std::size_t r = 0; r < count; ++r) {
        const std::size_t sample = permutation ? (*permutation)[r] : r;
        const std::span<const double> inputs = input_of(sample);
        const double* x = inputs.data();
        // As in the forward pass, inputs beyond w are ignored and short inputs use only what they
        // have.
        const std::size_t k = std::min<std::size_t>(w, inputs.size());
        std::fill(h.begin(), h.end(), 0.0);
        for (std::size_t j = 0; j < k; ++j) {
          const double xj = x[j];
          const double* col = wt.data() + j * n;
          for (std::size_t i = 0; i < n; ++i) h[i] += xj * col[i];
        }
        for (std::size_t i = 0; i < n; ++i) h[i] = std::tanh(b1[i] + h[i]);
        // g is the derivative of (output - target)^2 with respect to the output. For example,
        // output 1.5 and target 1.0 give g = 1.0, so every output weight moves by lr * h[i].
        const double g = (block_output_from(b, h) - target_of(sample)) * 2.0;
        const double step = lr * g;
        // The hidden step uses the output weights from before this sample.
        for (std::size_t i = 0; i < n; ++i) {
          // This backpropagates through tanh, whose derivative is 1 - h^2, and folds the learning
          // rate in so the bias and input-weight updates can reuse delta.
          delta[i] = c[i] * g * (1.0 - h[i] * h[i]) * lr;
          c[i] -= h[i] * step;
          b1[i] -= delta[i];
        }
        b.output_bias -= step;
        // Only the first k input columns are updated, matching the inputs that fed this sample's
        // activations.
        for (std::size_t j = 0; j < k; ++j) {
          const double xj = x[j];
          double* col = wt.data() + j * n;
          for (std::size_t i = 0; i < n; ++i) col[i] -= xj * delta[i];
        }
      }
    }
    // The row-major layout is restored so the forward pass and the accelerator packing read the
    // trained weights.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < w; ++j) b.hidden_weights[i * w + j] = wt[j * n + i];
    block = std::move(b);
    return {};
  }
  // A sample with fewer inputs than the block reads as a ragged row, which
  // the training refuses.
  const auto x = acc::row_block_of<float>(count, [&](std::size_t r) {
    const std::span<const double> in = input_of(r);
    return in.first(std::min<std::size_t>(w, in.size()));
  });
  std::vector<float> targets(count);
  for (std::size_t r = 0; r < count; ++r) targets[r] = static_cast<float>(target_of(r));
  // Packed layout: hidden weights in row-major order, hidden biases, output weights, then the
  // output bias, for n * w + 2n + 1 floats in total. The unpacking below reads them back in the
  // same order.
  std::vector<float> params;
  params.reserve(n * w + 2 * n + 1);
  params.insert(params.end(), block.hidden_weights.begin(), block.hidden_weights.end());
  params.insert(params.end(), block.hidden_biases.begin(), block.hidden_biases.end());
  params.insert(params.end(), block.output_weights.begin(), block.output_weights.end());
  params.push_back(static_cast<float>(block.output_bias));
  const float lr = static_cast<float>(learning_rate);
  // Without a seed there is one call covering all epochs in stored order. An empty run takes the
  // same single call.
  if (!order_seed || count == 0 || epochs == 0) {
    OSTREL_TRY_VOID(acc::train_tanh_mlp(block.backend, x.view(), targets, n, epochs, lr, params));
  } else {
    // One service call per epoch over that epoch's permutation; a user
    // interrupt stops between calls and leaves the block as it was.
    EpochOrder order(count, *order_seed);
    const std::size_t cols = x.columns();
    std::vector<float> px(x.rows() * cols);
    std::vector<float> pt(count);
    for (std::uint64_t epoch = 0; epoch < epochs; ++epoch) {
      OSTREL_TRY_VOID(check_interrupt());
      const auto& permutation = order.next();
      for (std::size_t r = 0; r < count; ++r) {
        // Rows and targets are gathered in this epoch's order. Each call trains one epoch, and
        // params carries the weights on to the next call.
        std::copy_n(x.data() + permutation[r] * cols, cols, px.begin() + static_cast<std::ptrdiff_t>(r * cols));
        pt[r] = targets[permutation[r]];
      }
      OSTREL_TRY_VOID(acc::train_tanh_mlp(block.backend, acc::MatrixView<const float>(px.data(), count, cols),
                                          pt, n, 1, lr, params));
    }
  }
  // Reached only when every call succeeded, because any error returns earlier with the block
  // unchanged. The trained floats are widened back to double.
  auto it = params.begin();
  for (double& v : block.hidden_weights) v = *it++;
  for (double& v : block.hidden_biases) v = *it++;
  for (double& v : block.output_weights) v = *it++;
  block.output_bias = *it;
  return {};
}

}  // namespace

NeuralResult<void> train_block(NBeatsBlock& block, std::span<const TrainingSample> samples, std::uint64_t epochs,
                               double learning_rate, std::optional<std::uint64_t> order_seed) {
  return train_block_rows(
      block, samples.size(), [&](std::size_t r) { return std::span<const double>(samples[r].inputs); },
      [&](std::size_t r) { return samples[r].target; }, epochs, learning_rate, order_seed);
}

NeuralResult<void> train_block(NBeatsBlock& block, common::MatrixView<const double> inputs,
                               std::span<const double> targets, std::uint64_t epochs, double learning_rate,
                               std::optional<std::uint64_t> order_seed) {
  // A row count that differs from the target count is refused before any training.
  if (inputs.rows() != targets.size()) return neural_invalid("training inputs and targets must have the same count");
  return train_block_rows(
      block, inputs.rows(), [&](std::size_t r) { return inputs[r]; }, [&](std::size_t r) { return targets[r]; },
      epochs, learning_rate, order_seed);
}

// The last chunk may be shorter and is averaged over its own length. For example, 1, 2, 3, 4, 5
// with chunk 2 gives 1.5, 3.5, 5. Empty input or chunk 0 gives an empty result.
std::vector<double> chunk_mean_pool(std::span<const double> values, std::uint64_t chunk) {
  std::vector<double> out;
  if (values.empty() || chunk == 0) return out;
  const std::size_t m = values.size();
  const std::size_t c = chunk;
  out.reserve((m + c - 1) / c);
  for (std::size_t start = 0; start < m; start += c) {
    const std::size_t end = std::min(m, start + c);
    double s = 0.0;
    for (std::size_t j = start; j < end; ++j) s += values[j];
    out.push_back(s / static_cast<double>(end - start));
  }
  return out;
}

common::json::Value backend_selection_to_value(const acc::BackendSelection& selection) {
  return common::json::to_value(selection);
}

NeuralResult<TrainingWindowSet> load_training_windows(const forecast::ForecastFrame& frame, std::uint64_t input_size) {
  if (input_size == 0) return neural_invalid("input_size must be positive");
  TrainingWindowSet set;
  const auto& rows = frame.rows;
  // The frame holds its rows sorted by series id, then timestamp: one run
  // per series, walked once.
  std::size_t total = 0;
  // The first pass only validates and counts. Every series needs more than input_size rows, so no
  // window is built if any series fails, and the reserve is exact. For example, 5 rows with
  // input_size 3 give 2 windows.
  for (std::size_t b = 0; b < rows.size();) {
    std::size_t e = b + 1;
    while (e < rows.size() && rows[e].series_id == rows[b].series_id) ++e;
    const std::size_t n = e - b;
    if (n <= input_size)
      return neural_invalid(fmt::format("series '{}' needs more than {} rows", rows[b].series_id, input_size));
    total += n - input_size;
    b = e;
  }
  set.windows.reserve(total);
  const std::size_t k = input_size;
  for (std::size_t b = 0; b < rows.size();) {
    std::size_t e = b + 1;
    while (e < rows.size() && rows[e].series_id == rows[b].series_id) ++e;
    const std::string& id = rows[b].series_id;
    // The window ending at row j takes the k targets before it as inputs and row j's target as its
    // label.
    for (std::size_t j = b + k; j < e; ++j) {
      TrainingWindow win;
      win.series_id = id;
      win.inputs.reserve(k);
      for (std::size_t i = j - k; i < j; ++i) win.inputs.push_back(rows[i].target);
      win.target = rows[j].target;
      set.windows.push_back(std::move(win));
    }
    std::vector<double> tail;
    tail.reserve(k);
    // The tail is the series' last k targets. It always exists, because the first pass required
    // more than k rows per series.
    for (std::size_t i = e - k; i < e; ++i) tail.push_back(rows[i].target);
    set.series_tails[id] = std::move(tail);
    b = e;
  }
  set.frequency = frame.frequency;
  return set;
}

}  // namespace ostrel::neural
