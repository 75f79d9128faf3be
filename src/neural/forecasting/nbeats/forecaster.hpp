// N-BEATS and N-HiTS: global window forecasters. One small tanh block is
// shared by every series; it reads the last input_size standardised targets
// of a series (N-HiTS: their chunk means) and predicts the next one. All
// series' windows train it together under one scaler; prediction is
// recursive, one step at a time, each step's mean fed back into the window.
// Covariates are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/value.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"
#include "neural/error.hpp"
#include "neural/forecasting/nbeats/block.hpp"
#include "neural/layers.hpp"

namespace ostrel::neural {

struct NBeatsConfig {
  accelerator::BackendSelection backend;
  std::uint64_t input_size = 8;
  std::uint64_t hidden_size = 16;
  std::uint64_t epochs = 80;
  double learning_rate = 0.01;
};

struct NHiTSConfig {
  accelerator::BackendSelection backend;
  std::uint64_t input_size = 12;
  std::uint64_t hidden_size = 16;
  std::uint64_t epochs = 80;
  double learning_rate = 0.01;
  std::uint64_t pooling_size = 2;
};

// What a successful fit leaves: fitted exactly when scaler and frequency
// are present; series_tails (last input_size raw targets) and last_rows
// hold the same series ids.
struct WindowFitState {
  std::optional<StandardScaler> scaler;
  std::optional<forecast::Frequency> frequency;
  std::map<std::string, std::vector<double>> series_tails;
  std::map<std::string, forecast::ForecastRow> last_rows;
};

struct NBeatsForecaster {
  NBeatsConfig config;
  NBeatsBlock block;
  WindowFitState fitted;

  bool is_fitted() const { return fitted.scaler.has_value() && fitted.frequency.has_value(); }
  // A failed fit leaves the forecaster as it was. Neural failures come back
  // as InvalidInput carrying their display text; an interrupt stays one.
  NeuralResult<void> fit(const forecast::ForecastFrame& frame);
  NeuralResult<forecast::ForecastResult> predict(std::uint64_t horizon) const;
  common::json::Value metadata_json() const;
};

struct NHiTSForecaster {
  NHiTSConfig config;
  NBeatsBlock block;
  WindowFitState fitted;

  bool is_fitted() const { return fitted.scaler.has_value() && fitted.frequency.has_value(); }
  NeuralResult<void> fit(const forecast::ForecastFrame& frame);
  NeuralResult<forecast::ForecastResult> predict(std::uint64_t horizon) const;
  common::json::Value metadata_json() const;
};

inline constexpr double kNBeatsInitStep = 0.017;
inline constexpr double kNHiTSInitStep = 0.031;
// The seed of the per-epoch presentation order of the training windows.
// Presented series after series, the last series' windows dominate the
// final weights; a fixed seed keeps equal inputs giving equal models.
inline constexpr std::uint64_t kWindowOrderSeed = 0x5eedb10c;

// "input_size must be positive", "hidden_size must be positive", "epochs
// must be positive", in this order.
NeuralResult<void> validate_block_sizes(std::uint64_t input_size, std::uint64_t hidden_size, std::uint64_t epochs);

// The size checks, then "learning_rate must be finite and positive" (and
// for N-HiTS "pooling_size must be between 1 and input_size"); the result is
// unfitted with its initial block.
NeuralResult<NBeatsForecaster> new_nbeats_forecaster(NBeatsConfig config);
NeuralResult<NHiTSForecaster> new_nhits_forecaster(NHiTSConfig config);

// ceil(input_size / pooling_size): the width of the N-HiTS block.
std::uint64_t pooled_width(std::uint64_t input_size, std::uint64_t pooling_size);

}  // namespace ostrel::neural
