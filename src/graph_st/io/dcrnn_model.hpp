// The DCRNN forecaster's configuration and model record. Member order is the
// JSON order; default member values are those of a model made by the
// constructor with the default arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/csr.hpp"

namespace ostrel::graph_st {

struct DcrnnConfig {
  std::uint64_t diffusion_steps = 2;  // K, diffusion hops in each direction
  std::uint64_t hidden_size = 8;      // S, hidden units per node
  std::uint64_t epochs = 160;
  double learning_rate = 0.03;
  double teacher_forcing_start = 1.0;
  double teacher_forcing_end = 0.2;
  double ridge = 0.0001;
  ComputeBackendSelection backend{"cpu", "cpu", {"cpu"}};
  bool operator==(const DcrnnConfig&) const = default;
};

// Fitted when `weights` and `history` are not empty and both adjacencies are
// present; a new model holds the configuration and nothing else.
struct DcrnnForecaster {
  DcrnnConfig config;
  std::vector<std::string> node_ids;                   // N
  std::string frequency;
  std::uint64_t horizon = 0;
  std::optional<CsrAdjacency> adjacency;               // row-normalised frame graph
  std::optional<CsrAdjacency> reverse_adjacency;       // its normalised transpose
  std::vector<std::vector<double>> weights;            // one readout per step, S + 2K + 2 each
  std::vector<double> intercepts;                      // one per readout
  std::vector<std::vector<double>> encoder_weights;    // S rows of 2K + 2
  std::vector<std::vector<double>> recurrent_weights;  // S rows of S
  std::vector<std::vector<double>> history;            // standardised target [time][node]
  double target_mean = 0.0;
  double target_scale = 1.0;
  bool operator==(const DcrnnForecaster&) const = default;
};

}  // namespace ostrel::graph_st
