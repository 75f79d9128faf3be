// The network and the training data of the two window forecasters (N-BEATS
// and N-HiTS): the one-hidden-layer tanh block with one linear output,
// initialised from sines and cosines (no seed), its forward passes (f64 on
// the CPU, or the compute service's dense operation in f32 for large
// batches) and its per-sample training (f64 on the CPU, or the service's
// tanh-MLP training, which minimises the same doubled squared error); the
// window loader and the chunk-mean pooling of N-HiTS.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/value.hpp"
#include "common/matrix_view.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/time/frequency.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

struct NBeatsBlock {
  // hidden_width x input_width, row-major by hidden unit.
  std::vector<double> hidden_weights;
  std::vector<double> hidden_biases;
  std::vector<double> output_weights;
  accelerator::BackendSelection backend;
  std::uint64_t input_width = 0;
  std::uint64_t hidden_width = 0;
  double output_bias = 0.0;
  friend bool operator==(const NBeatsBlock&, const NBeatsBlock&) = default;
};

struct TrainingSample {
  std::vector<double> inputs;
  double target = 0.0;
};

// W[i][j] = sin((i w + j + 1) x) / w, zero hidden biases,
// c[i] = cos((i + 3) x) / h, zero output bias.
// Refused ("input_size W x hidden_size H needs more memory than this machine
// has") when the W x H weights cannot be held.
NeuralResult<NBeatsBlock> init_sinusoidal_block(std::uint64_t input_width, std::uint64_t hidden_width,
                                                accelerator::BackendSelection backend, double step);

// Refuses a block of `width` x `hidden` weights this machine cannot hold,
// naming the width `width_name` in the message.
NeuralResult<void> check_block_memory(std::string_view width_name, std::uint64_t width, std::uint64_t hidden);

// tanh(b_i + sum over j < min(row, input_width) of row_j W[i][j]) per unit.
std::vector<double> hidden_activations(const NBeatsBlock& block, std::span<const double> row);

// The block's output for one row, f64; a row shorter than input_width is
// refused ("NBEATS input is shorter than input_size").
NeuralResult<double> block_forward_row(const NBeatsBlock& block, std::span<const double> row);

// One output per row, in row order: on the CPU row by row in f64 when the
// work (rows x input x hidden multiply-adds) is below the compute service's
// minimum or the selection is "cpu", else two dense calls in f32 with an f32
// tanh between them.
NeuralResult<std::vector<double>> block_forward(const NBeatsBlock& block, std::span<const std::vector<double>> rows);

// Per-sample gradient descent on (prediction - target)^2. Without
// `order_seed` the samples go in list order every epoch; with it each epoch
// presents them in a fresh permutation drawn from that seed (the same
// orders on every backend). With the "cpu" selection in f64 on this thread
// (no-op for no samples or no epochs), checking for a pending interrupt
// between epochs; otherwise through the service's tanh-MLP training (one
// call, or one per epoch when shuffled). A failure leaves the block
// unchanged.
NeuralResult<void> train_block(NBeatsBlock& block, std::span<const TrainingSample> samples, std::uint64_t epochs,
                               double learning_rate, std::optional<std::uint64_t> order_seed = std::nullopt);
// The same with the samples as one block: row r of `inputs` is sample r's
// inputs, targets[r] its target (the counts must agree).
NeuralResult<void> train_block(NBeatsBlock& block, common::MatrixView<const double> inputs,
                               std::span<const double> targets, std::uint64_t epochs, double learning_rate,
                               std::optional<std::uint64_t> order_seed = std::nullopt);

// The presentation order of every epoch: `epochs` permutations of
// 0..count-1, drawn one after the other (Fisher-Yates) from one SplitMix64
// stream started at `seed`. Exposed so tests can replay it.
class EpochOrder {
 public:
  EpochOrder(std::size_t count, std::uint64_t seed);
  // The next epoch's order.
  const std::vector<std::size_t>& next();

 private:
  std::vector<std::size_t> order_;
  std::uint64_t state_;
};

// ceil(n / c) means of consecutive chunks of c values (the last chunk over
// its own length), each summed from its first value upward; c >= 1.
std::vector<double> chunk_mean_pool(std::span<const double> values, std::uint64_t chunk);

// {"available", "requested", "selected"} as a value object.
common::json::Value backend_selection_to_value(const accelerator::BackendSelection& selection);

struct TrainingWindow {
  std::string series_id;
  std::vector<double> inputs;
  double target = 0.0;
  friend bool operator==(const TrainingWindow&, const TrainingWindow&) = default;
};

struct TrainingWindowSet {
  std::vector<TrainingWindow> windows;  // series in frame order, then position
  std::map<std::string, std::vector<double>> series_tails;
  forecast::Frequency frequency = forecast::Frequency::Daily;
};

// Every window of input_size consecutive targets and the target after it,
// and each series' last input_size targets. Refuses input_size 0 ("input_size
// must be positive") and a series of at most input_size rows ("series '{}'
// needs more than {} rows"). Reads the targets only.
NeuralResult<TrainingWindowSet> load_training_windows(const forecast::ForecastFrame& frame, std::uint64_t input_size);

}  // namespace ostrel::neural
