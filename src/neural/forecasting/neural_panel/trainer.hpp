// Training of the neural panel's small networks: per-sample Adam steps
// (no clipping, no schedule) from the deterministic initial layers, in
// 64-bit floats on the CPU, each epoch's samples in a seeded permutation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/error.hpp"
#include "neural/forecasting/neural_panel/config.hpp"
#include "neural/layers.hpp"

namespace ostrel::neural {

struct MlpTrainingSample {
  std::vector<double> input;
  std::vector<double> target;  // one value per output unit
  double weight = 1.0;
};

// Recency weight of item i of n (n > 1, when `newer` is set): 0 for the
// oldest item, 1 for the newest, 0.5 - 0.5 cos(pi i / (n - 1)); 1 otherwise.
double recency_weight(std::size_t i, std::size_t n, bool newer);

// Trains a new network [input_width, hidden..., output_width] for
// config.epochs passes over `samples`, one Adam step per sample (step
// counter kept across epochs). Per-sample steps favour the samples seen
// last, so no fixed order may decide which samples those are: the samples
// are first put in ascending `order_keys` order (list order on equal keys,
// or without keys), and each epoch presents that list in a fresh
// permutation drawn from `seed` (EpochOrder), the same on every backend.
// Keys that do not depend on the series' names make the network independent
// of them. The loss is config.loss; under Pinball output i is the quantile
// at level quantile_output_order[i mod Q] of the validated config's
// quantiles. Without samples, or with no outputs, the initial network is
// returned. A pending interrupt stops between epochs.
NeuralResult<MlpState> train_panel_mlp(std::uint64_t input_width, std::uint64_t output_width,
                                       std::span<const std::uint64_t> hidden, std::vector<MlpTrainingSample> samples,
                                       const NeuralPanelConfig& config, std::uint64_t seed,
                                       const accelerator::BackendSelection& selection,
                                       std::span<const std::uint64_t> order_keys = {});

}  // namespace ostrel::neural
