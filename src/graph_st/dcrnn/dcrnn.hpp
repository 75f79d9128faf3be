// DCRNN: a diffusion-convolutional recurrent cell whose encoder and
// recurrent matrices are drawn once from fixed seeds and never trained; only
// one linear readout per forecast step is fitted, in closed form by ridge
// regression, over the cell's states on the standardised history. Multi-step
// inputs during the fit blend the observed values with the previous input by
// the mean teacher-forcing ratio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/backtest_report.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"

namespace ostrel::graph_st {

// Member order is the JSON order.
struct DcrnnConfig {
  std::uint64_t diffusion_steps = 2;  // K, diffusion hops in each direction
  std::uint64_t hidden_size = 8;      // H, hidden units per node
  std::uint64_t epochs = 160;         // length of the teacher-forcing schedule
  double learning_rate = 0.03;        // checked and stored; the closed-form fit does not read it
  double teacher_forcing_start = 1.0;
  double teacher_forcing_end = 0.2;
  double ridge = 0.0001;  // max(ridge, 1e-8) joins every readout diagonal; NaN is refused
  // Resolved by the constructors with select_graph_model_backend.
  ComputeBackendSelection backend{"cpu", "cpu", {"cpu"}};
  bool operator==(const DcrnnConfig&) const = default;
};

// The model; member order is the JSON order. Fitted when `weights` and
// `history` are not empty and both adjacencies are present.
struct DcrnnForecaster {
  DcrnnConfig config;
  std::vector<std::string> node_ids;                     // N
  std::string frequency;
  std::uint64_t horizon = 0;                             // fitted steps
  std::optional<CsrAdjacency> adjacency;                 // row-normalised frame graph
  std::optional<CsrAdjacency> reverse_adjacency;         // its normalised transpose
  std::vector<std::vector<double>> weights;              // horizon readouts of 2K + 2 + H
  std::vector<double> intercepts;                        // one per readout (zeros from a fit)
  std::vector<std::vector<double>> encoder_weights;      // H rows of 2K + 2
  std::vector<std::vector<double>> recurrent_weights;    // H rows of H
  std::vector<std::vector<double>> history;              // standardised target [time][node]
  double target_mean = 0.0;
  double target_scale = 1.0;
  bool operator==(const DcrnnForecaster&) const = default;
};

// D = 2K + 2 diffusion features and W = D + H readout features per node.
inline std::size_t dcrnn_diffusion_width(const DcrnnConfig& c) { return 2 * c.diffusion_steps + 2; }
inline std::size_t dcrnn_readout_width(const DcrnnConfig& c) { return dcrnn_diffusion_width(c) + c.hidden_size; }

// The mean of the linear teacher-forcing schedule over the epochs (the end
// value for one epoch), clamped to [0, 1]; NaN stays NaN.
double dcrnn_teacher_forcing_ratio(const DcrnnConfig& config);

// Checks the configuration and returns an unfitted model.
GraphResult<DcrnnForecaster> new_dcrnn_forecaster(DcrnnConfig config);

// Replaces the fitted members on success; a failed fit changes nothing.
GraphResult<void> fit_dcrnn(DcrnnForecaster& model, const GraphTemporalFrame& frame);

// The structure a model's members must have before anything indexes with
// them: one intercept per readout, readouts of W values, an H x D encoder,
// an H x H recurrent matrix, history rows of N finite values, both
// adjacencies valid for N nodes and a positive horizon (members a model has
// not filled yet are not checked). A failure is Serialization naming the
// member; models read from text must pass it. Prediction skips the
// finiteness of the history (a NaN there fails in the affine scoring).
GraphResult<void> check_dcrnn_shapes(const DcrnnForecaster& model, bool finite_history = true);

// `steps` rows of N forecasts in the target's units; the model is only read.
GraphResult<std::vector<std::vector<double>>> predict_dcrnn(const DcrnnForecaster& model, std::uint64_t steps);

// Fits a fresh model with this model's configuration on the first
// `train_size` steps of the frame, forecasts the frame's horizon and scores
// it against the rows that follow. The model itself is not changed.
GraphResult<GraphBacktestReport> backtest_dcrnn(const DcrnnForecaster& model, const GraphTemporalFrame& frame,
                                                std::uint64_t train_size);

// The first `rows` time steps of a frame: every member indexed by time is
// cut, the rest copied.
GraphTemporalFrame leading_time_steps(const GraphTemporalFrame& frame, std::size_t rows);

// The cell's building blocks on one time step: x holds N standardised node
// values, hidden N x H values row-major. Results are flat and node-major:
// N x D diffusion features, N x H new hidden values, N x W readout features.
// They use the model's encoder, recurrent matrices and backend.
GraphResult<std::vector<double>> dcrnn_diffusion_features(const DcrnnForecaster& model, std::span<const double> x,
                                                          const CsrAdjacency& adjacency,
                                                          const CsrAdjacency& reverse_adjacency);
GraphResult<std::vector<double>> dcrnn_cell(const DcrnnForecaster& model, std::span<const double> hidden,
                                            std::span<const double> x, const CsrAdjacency& adjacency,
                                            const CsrAdjacency& reverse_adjacency);
GraphResult<std::vector<double>> dcrnn_readout_features(const DcrnnForecaster& model, std::span<const double> x,
                                                        std::span<const double> hidden,
                                                        const CsrAdjacency& adjacency,
                                                        const CsrAdjacency& reverse_adjacency);

}  // namespace ostrel::graph_st
