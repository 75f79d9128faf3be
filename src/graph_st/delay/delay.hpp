// The propagation-delay forecaster: the next standardised value of a node is
// c0 + c1 x (its own value) + c2 x (the weighted average of its in-neighbours'
// values, each read a fixed number of steps back: the edge's delay). The
// delays come from the configured prior or are 1; only the three
// coefficients are fitted, by a 3 x 3 ridge. Forecasts run recursively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"

namespace ostrel::graph_st {

// Member order is the JSON order.
struct DelayAwareGraphConfig {
  std::uint64_t horizon = 1;                    // only bounds the fit's length check
  std::vector<std::uint64_t> edge_delay_prior;  // per edge, in steps; empty: 1 on every edge
  double ridge = 0.000001;                      // max(ridge, 1e-12) joins the two slope diagonals
  // Resolved by the constructors with select_graph_model_backend.
  ComputeBackendSelection backend{"cpu", "cpu", {"cpu"}};
  bool operator==(const DelayAwareGraphConfig&) const = default;
};

// The model; member order is the JSON order. Fitted when `coefficients` is
// not empty.
struct DelayAwareGraphTransformer {
  DelayAwareGraphConfig config;
  std::vector<std::string> node_ids;                           // N
  std::string frequency;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;  // [source, target], CSR entry order
  std::vector<double> edge_weights;                            // one per edge, as given
  std::vector<double> coefficients;                            // constant, own value, graph signal
  std::vector<std::vector<double>> history;                    // standardised target [time][node]
  double target_mean = 0.0;
  double target_scale = 1.0;
  bool operator==(const DelayAwareGraphTransformer&) const = default;
};

// What `edge_delay_sensitivity` reports.
struct EdgeDelaySensitivityReport {
  double graph_signal_coefficient = 0.0;                              // third coefficient, else 0
  std::vector<std::pair<std::uint64_t, std::uint64_t>> delay_counts;  // [delay, edges], ascending delay
  bool operator==(const EdgeDelaySensitivityReport&) const = default;
};

// Checks the configuration and returns an unfitted model.
GraphResult<DelayAwareGraphTransformer> new_propagation_delay_forecaster(DelayAwareGraphConfig config);

// The prior when it has one delay per edge, 1 on every edge without a prior.
GraphResult<std::vector<std::uint64_t>> resolve_edge_delays(std::span<const std::uint64_t> prior,
                                                            std::size_t edge_count);

// The graph signal at time index t over the rows so far: per node, the
// weighted sum of its in-neighbours' values (edge k reads row t + 1 - delay,
// row 0 when the delay reaches back further) over the sum of their absolute
// weights; a node whose absolute weights sum to at most 1e-12 keeps the raw
// sum. Edges of 16384 or more on an accelerated backend run one diffusion per
// distinct delay in 32-bit floats. Edge ends must lie within the rows.
GraphResult<std::vector<double>> delayed_graph_signal(std::span<const std::vector<double>> rows,
                                                      std::span<const std::pair<std::uint64_t, std::uint64_t>> edges,
                                                      std::span<const double> edge_weights,
                                                      std::span<const std::uint64_t> delays, std::size_t t,
                                                      const ComputeBackendSelection& backend);

// Replaces the fitted members on success; a failed fit changes nothing.
GraphResult<void> fit_propagation_delay(DelayAwareGraphTransformer& model, const GraphTemporalFrame& frame);

// What a model's members must agree on before a forecast indexes with them:
// three coefficients, one weight per edge, history rows of one length with
// edge ends below it. A failure is Serialization naming the member.
GraphResult<void> check_propagation_delay_shapes(const DelayAwareGraphTransformer& model);

// `steps` rows of N forecasts in the target's units, each value rounded to
// 12 decimals; the values fed back into the recursion are not rounded.
GraphResult<std::vector<std::vector<double>>> predict_propagation_delay(const DelayAwareGraphTransformer& model,
                                                                        std::uint64_t steps);

// Root mean squared error of a forecast of as many steps as `actual` has
// rows; NaN when no cell is compared.
GraphResult<double> score_propagation_delay(const DelayAwareGraphTransformer& model,
                                            std::span<const std::vector<double>> actual);

// The graph-signal coefficient and the number of edges of each delay (none
// when the prior does not match the edges). Never fails.
EdgeDelaySensitivityReport propagation_delay_edge_sensitivity(const DelayAwareGraphTransformer& model);

// The backend the model runs on (the selection's `selected`).
std::string graph_model_backend_name(const DelayAwareGraphTransformer& model);

// Rounds a finite forecast to 12 decimals, halves away from zero; values so
// large that the scaling would overflow (and non-finite ones) are kept.
double round_forecast_12(double value);

}  // namespace ostrel::graph_st
