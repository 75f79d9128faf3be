// The stored state of the graph forecasters: their configurations and the
// fitted records that their model files and JSON texts hold. The forecasters
// fill these records; src/graph_st/io reads and writes them. Member order is
// the JSON order; default member values are those of a model made by its
// constructor with the default arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/io/dcrnn_model.hpp"

namespace ostrel::graph_st {

struct GraphWaveNetConfig {
  std::uint64_t lookback = 8;
  std::uint64_t dilation_depth = 3;  // D
  std::uint64_t hidden_size = 8;
  std::uint64_t epochs = 120;
  double learning_rate = 0.02;
  double ridge = 0.0001;
  ComputeBackendSelection backend{"cpu", "cpu", {"cpu"}};
  bool operator==(const GraphWaveNetConfig&) const = default;
};

// Fitted when `weights` is not empty and `adjacency` is present.
struct GraphWaveNetForecaster {
  GraphWaveNetConfig config;
  std::vector<std::string> node_ids;         // N
  std::string frequency;
  std::uint64_t horizon = 0;
  std::optional<CsrAdjacency> adjacency;     // row-normalised frame graph
  std::vector<std::vector<double>> weights;  // one head per step, 4D + 3 each
  std::vector<double> intercepts;            // one per head
  std::vector<std::vector<double>> history;  // standardised target [time][node]
  double target_mean = 0.0;
  double target_scale = 1.0;
  bool operator==(const GraphWaveNetForecaster&) const = default;
};

struct STAEformerConfig {
  std::uint64_t lookback = 8;
  std::uint64_t attention_heads = 4;
  std::uint64_t hidden_size = 8;
  std::uint64_t epochs = 120;
  double learning_rate = 0.02;
  double ridge = 0.0001;
  ComputeBackendSelection backend{"cpu", "cpu", {"cpu"}};
  bool operator==(const STAEformerConfig&) const = default;
};

struct DelayAwareGraphConfig {
  std::uint64_t horizon = 1;
  std::vector<std::uint64_t> edge_delay_prior;  // per edge, in steps; empty: 1 on every edge
  double ridge = 0.000001;
  ComputeBackendSelection backend{"cpu", "cpu", {"cpu"}};
  bool operator==(const DelayAwareGraphConfig&) const = default;
};

// The propagation-delay forecaster. Fitted when `coefficients` is not empty.
struct DelayAwareGraphTransformer {
  DelayAwareGraphConfig config;
  std::vector<std::string> node_ids;                             // N
  std::string frequency;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;  // [source, target], CSR entry order
  std::vector<double> edge_weights;                             // one per edge
  std::vector<double> coefficients;                             // constant, own lag, graph signal
  std::vector<std::vector<double>> history;                     // standardised target [time][node]
  double target_mean = 0.0;
  double target_scale = 1.0;
  bool operator==(const DelayAwareGraphTransformer&) const = default;
};

// The graph transformer's variant. Stored as "heterogeneous_mo_e",
// "efficient_high_order", "long_short_fusion", "gated_graph_temporal" and
// "spatial_shift_graphon_mo_e"; the constructor's names "heterogeneous_moe"
// and "spatial_shift_graphon_moe" are read too.
enum class GraphTransformerProfile : std::uint8_t {
  HeterogeneousMoE,
  EfficientHighOrder,
  LongShortFusion,
  GatedGraphTemporal,
  SpatialShiftGraphonMoE,
};

struct PaperGraphTransformerConfig {
  GraphTransformerProfile profile = GraphTransformerProfile::HeterogeneousMoE;
  std::uint64_t lookback = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t attention_heads = 0;
  std::uint64_t graph_order = 0;
  std::uint64_t experts = 0;
  std::uint64_t periodicity = 0;
  std::uint64_t recent_window = 0;
  std::uint64_t epochs = 0;
  double learning_rate = 0.0;
  double weight_decay = 0.0;
  std::uint64_t batch_size = 32;
  ComputeBackendSelection backend{"cpu", "cpu", {"cpu"}};
  bool operator==(const PaperGraphTransformerConfig&) const = default;
};

// What `edge_delay_sensitivity` reports of a propagation-delay model.
struct EdgeDelaySensitivityReport {
  double graph_signal_coefficient = 0.0;                               // third coefficient, else 0
  std::vector<std::pair<std::uint64_t, std::uint64_t>> delay_counts;  // [delay, edges], ascending delay
  bool operator==(const EdgeDelaySensitivityReport&) const = default;
};

}  // namespace ostrel::graph_st
