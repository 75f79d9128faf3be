// The market structure forecaster's settings, their checks and the backend
// resolution every construction applies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph_st/error.hpp"

namespace ostrel::graph_st {

struct MarketStructureConfig {
  std::string backend = "cpu";
  std::uint64_t top_k = 8;
  std::uint64_t neural_hidden_dim = 16;
  std::uint64_t neural_epochs = 20;  // 0 switches the graph kernel off
  std::uint64_t head_epochs = 80;
  double head_learning_rate = 0.02;
  double huber_delta = 1.0;
  std::vector<double> quantile_levels{0.1, 0.5, 0.9};
  double graph_strength = 0.55;
  double local_strength = 0.35;
  double correlation_floor = 0.10;
  double shift_zscore = 2.0;
  bool calibrate_intervals = true;
};

// Backend, then the scalar settings (one message), then the quantile levels.
// Does not change the configuration.
GraphResult<void> validate_market_structure_config(const MarketStructureConfig& config);

// Validates and stores the selected backend's name in place of the requested
// one ("auto" becomes the backend chosen for the dense operation).
GraphResult<MarketStructureConfig> resolve_market_structure_config(MarketStructureConfig config);

}  // namespace ostrel::graph_st
