// The graph transformer forecaster's configuration, its rules and the model
// record (fitted or not). The record keeps the member order of its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/error.hpp"
#include "graph_st/transformer/layout.hpp"
#include "graph_st/transformer/step.hpp"

namespace ostrel::graph_st {

// Defaults are those of the Python constructor; `backend` defaults to the
// selection made for no requested name. Callers building a configuration
// choose `backend` with select_graph_model_backend over
// kGraphTransformerOperations.
struct PaperGraphTransformerConfig {
  GraphTransformerProfile profile = GraphTransformerProfile::heterogeneous_mo_e;
  std::uint64_t lookback = 12;
  std::uint64_t hidden_size = 16;
  std::uint64_t attention_heads = 4;
  std::uint64_t graph_order = 2;
  std::uint64_t experts = 4;
  std::uint64_t periodicity = 24;
  std::uint64_t recent_window = 12;
  std::uint64_t epochs = 80;
  double learning_rate = 0.01;
  double weight_decay = 0.00001;
  std::uint64_t batch_size = 32;
  ComputeBackendSelection backend = default_compute_backend_selection();

  bool operator==(const PaperGraphTransformerConfig&) const = default;
};

// True when every configuration rule holds: lookback >= 2; heads > 0;
// hidden > 0, >= heads and divisible by heads; graph_order, experts,
// periodicity, recent_window, epochs > 0; recent_window <= lookback for
// long_short_fusion; learning_rate finite and > 0; weight_decay finite and
// >= 0; batch_size in 1 ..= 32.
bool paper_graph_transformer_config_is_valid(const PaperGraphTransformerConfig& config);

struct PaperGraphTransformerForecaster {
  PaperGraphTransformerConfig config;
  std::vector<std::string> node_ids;
  std::string frequency;
  std::uint64_t horizon = 0;                // steps one forward pass produces
  std::optional<CsrAdjacency> adjacency;    // row-normalised by the fit
  std::optional<TrainableGraphTransformerState> trainable_state;
  std::vector<std::vector<double>> history;  // [time][node], normalised
  std::optional<std::vector<std::vector<double>>> history_time_features;  // phases in [0, 1)
  std::optional<std::vector<std::string>> covariate_roles;
  std::vector<bool> owner_mask;
  std::uint64_t fit_activation_tape_bytes = 0;
  std::uint64_t fit_frozen_patch_cache_bytes = 0;
  double target_mean = 0.0;
  double target_scale = 1.0;

  // Fitted when both the state and the adjacency are present.
  bool is_fitted() const { return trainable_state.has_value() && adjacency.has_value(); }
  bool operator==(const PaperGraphTransformerForecaster&) const = default;
};

// An unfitted forecaster holding the configuration, or InvalidFrame
// "invalid paper graph transformer configuration" for any broken rule.
GraphResult<PaperGraphTransformerForecaster> new_paper_graph_transformer(PaperGraphTransformerConfig config);

// A copy of config.backend.selected.
std::string graph_model_backend_name(const PaperGraphTransformerForecaster& forecaster);

}  // namespace ostrel::graph_st
