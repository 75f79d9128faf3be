// GraphWaveNet: per node and window, a gated unit for every dilation level
// (tap rows L - 2^k back from the window's end) mixed with one step of graph
// diffusion, read out by one ridge regression per forecast step.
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
struct GraphWaveNetConfig {
  std::uint64_t lookback = 8;        // L, rows per window
  std::uint64_t dilation_depth = 3;  // D, dilation levels
  std::uint64_t hidden_size = 8;     // checked and stored; the closed-form fit does not read it
  std::uint64_t epochs = 120;        // likewise
  double learning_rate = 0.02;       // likewise
  double ridge = 0.0001;             // max(ridge, 1e-8) joins every readout diagonal; NaN is refused
  // Resolved by the constructors with select_graph_model_backend.
  ComputeBackendSelection backend{"cpu", "cpu", {"cpu"}};
  bool operator==(const GraphWaveNetConfig&) const = default;
};

// The model; member order is the JSON order. Fitted when `weights` is not
// empty and `adjacency` is present.
struct GraphWaveNetForecaster {
  GraphWaveNetConfig config;
  std::vector<std::string> node_ids;         // N
  std::string frequency;
  std::uint64_t horizon = 0;                 // fitted steps
  std::optional<CsrAdjacency> adjacency;     // row-normalised frame graph
  std::vector<std::vector<double>> weights;  // one readout per step, 4D + 3 each
  std::vector<double> intercepts;            // one per readout (zeros from a fit)
  std::vector<std::vector<double>> history;  // standardised target [time][node]
  double target_mean = 0.0;
  double target_scale = 1.0;
  bool operator==(const GraphWaveNetForecaster&) const = default;
};

// F = 4D + 3 features per node (saturating).
std::uint64_t graph_wavenet_feature_count(const GraphWaveNetConfig& config);

// Checks the configuration and returns an unfitted model.
GraphResult<GraphWaveNetForecaster> new_graph_wavenet_forecaster(GraphWaveNetConfig config);

// The N x F features of one window (L standardised rows, oldest first),
// node-major: newest value, its diffusion, 1, then per level k the gated
// unit, the tap value x, its diffusion q and the change x - y.
GraphResult<std::vector<double>> graph_wavenet_features(const GraphWaveNetForecaster& model,
                                                        std::span<const std::vector<double>> window,
                                                        const CsrAdjacency& adjacency);

// Replaces the fitted members on success; a failed fit changes nothing.
GraphResult<void> fit_graph_wavenet(GraphWaveNetForecaster& model, const GraphTemporalFrame& frame);

// What a model's members must agree on before a forecast indexes with them
// (readouts of F values with one intercept each, at least L history rows of
// one length, an adjacency over that many nodes); Serialization naming the
// member.
GraphResult<void> check_graph_wavenet_shapes(const GraphWaveNetForecaster& model);

// `steps` rows of N forecasts in the target's units; steps beyond the fitted
// horizon reuse the last readout. The model is only read.
GraphResult<std::vector<std::vector<double>>> predict_graph_wavenet(const GraphWaveNetForecaster& model,
                                                                    std::uint64_t steps);

// Root mean squared error of a forecast of as many steps as `actual` has rows
// (0.0 when no cell is compared).
GraphResult<double> score_graph_wavenet(const GraphWaveNetForecaster& model,
                                        std::span<const std::vector<double>> actual);

std::string graph_model_backend_name(const GraphWaveNetForecaster& model);

}  // namespace ostrel::graph_st
