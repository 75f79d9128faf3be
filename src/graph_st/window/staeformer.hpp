// STAEformer: per node and window, softmax attention over time with fixed
// heads (query and key vectors drawn from a seeded generator), once over the
// node's own series and once over its diffused series, read out by one ridge
// regression per forecast step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"

namespace ostrel::graph_st {

// Member order is the JSON order.
struct STAEformerConfig {
  std::uint64_t lookback = 8;         // L, rows per window
  std::uint64_t attention_heads = 4;  // E
  std::uint64_t hidden_size = 8;      // checked and stored; the closed-form fit does not read it
  std::uint64_t epochs = 120;         // likewise
  double learning_rate = 0.02;        // likewise
  double ridge = 0.0001;              // max(ridge, 1e-8) joins every readout diagonal; NaN is refused
  // Resolved by the constructors with select_graph_model_backend.
  ComputeBackendSelection backend{"cpu", "cpu", {"cpu"}};
  bool operator==(const STAEformerConfig&) const = default;
};

// The model; member order is the JSON order. Fitted when `weights` is not
// empty and `adjacency` is present.
struct STAEformerForecaster {
  STAEformerConfig config;
  std::vector<std::string> node_ids;                  // N
  std::string frequency;
  std::uint64_t horizon = 0;                          // fitted steps
  std::optional<CsrAdjacency> adjacency;              // row-normalised frame graph
  std::vector<std::vector<double>> weights;           // one readout per step, 2E + 3 each
  std::vector<double> intercepts;                     // one per readout (zeros from a fit)
  std::vector<std::vector<double>> temporal_queries;  // E rows of L
  std::vector<std::vector<double>> temporal_keys;     // E rows of L
  std::vector<double> spatial_weights;                // E: 0.5 + h / E
  std::vector<std::vector<double>> history;           // standardised target [time][node]
  double target_mean = 0.0;
  double target_scale = 1.0;
  bool operator==(const STAEformerForecaster&) const = default;
};

// F = 2E + 3 features per node (saturating).
std::uint64_t staeformer_feature_count(const STAEformerConfig& config);

// Checks the configuration and returns an unfitted model.
GraphResult<STAEformerForecaster> new_staeformer_forecaster(STAEformerConfig config);

// The fixed attention parameters of a configuration: E rows of L draws of
// the 64-bit LCG in [-1/sqrt(L), 1/sqrt(L)) for the queries (from state
// 0x94d049bb133111eb) and the keys (from 0x2545f4914f6cdd1d), and the spatial
// weights 0.5 + h / E.
struct StaeformerAttention {
  std::vector<std::vector<double>> queries;
  std::vector<std::vector<double>> keys;
  std::vector<double> spatial_weights;
};
StaeformerAttention staeformer_attention_parameters(std::uint64_t lookback, std::uint64_t heads);

// Softmax attention of one head over a series: scores tanh(q v + k) over the
// common length, weights exp(score - max) / sum, result the weighted sum of v
// (0 for an empty series).
double temporal_attention(std::span<const double> v, std::span<const double> q, std::span<const double> k);

// The N x F features of one window (L standardised rows, oldest first),
// node-major: newest value, its diffusion, 1, then per head the attention
// over the own series and over the diffused series times its spatial weight.
// Uses the model's attention parameters.
GraphResult<std::vector<double>> staeformer_features(const STAEformerForecaster& model,
                                                     std::span<const std::vector<double>> window,
                                                     const CsrAdjacency& adjacency);

// Replaces the fitted members, the attention parameters included, on
// success; a failed fit changes nothing.
GraphResult<void> fit_staeformer(STAEformerForecaster& model, const GraphTemporalFrame& frame);

// As check_graph_wavenet_shapes, and one query and key row of L values and
// one spatial weight per head.
GraphResult<void> check_staeformer_shapes(const STAEformerForecaster& model);

GraphResult<std::vector<std::vector<double>>> predict_staeformer(const STAEformerForecaster& model,
                                                                 std::uint64_t steps);

// As score_graph_wavenet, but an empty `actual` is refused first with
// "actual horizon cannot be empty".
GraphResult<double> score_staeformer(const STAEformerForecaster& model, std::span<const std::vector<double>> actual);

std::string graph_model_backend_name(const STAEformerForecaster& model);

}  // namespace ostrel::graph_st
