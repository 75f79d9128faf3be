// The one input of every graph forecaster: a panel of one target observed on
// every node of a directed weighted graph at every time step, with the graph,
// the horizon, a frequency label and optional covariates, masks and weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_st/csr.hpp"
#include "graph_st/error.hpp"

namespace ostrel::graph_st {

// T time steps, N nodes, F covariate channels. Owns every member. Built by
// new_graph_temporal_frame, checked again by every fit.
struct GraphTemporalFrame {
  std::vector<std::string> node_ids;                                       // N
  std::vector<std::int64_t> timestamps;                                    // T, only counted
  std::vector<std::vector<double>> target;                                 // [time][node]
  CsrAdjacency adjacency;                                                  // row i: edges leaving node i
  std::uint64_t horizon = 0;                                               // steps ahead
  std::string frequency;                                                   // free label
  std::optional<std::vector<std::vector<std::vector<double>>>> covariates;  // [time][node][feature]
  std::optional<std::vector<bool>> owner_mask;                             // [node]
  std::optional<std::vector<std::vector<bool>>> target_mask;               // [time][node], true = active
  std::optional<std::vector<std::vector<bool>>> imputed_mask;              // [time][node]
  std::optional<std::vector<std::vector<double>>> target_weights;          // [time][node], >= 0
  std::optional<std::vector<std::string>> covariate_roles;                 // [feature]

  std::size_t node_count() const { return node_ids.size(); }
  std::size_t time_count() const { return timestamps.size(); }
  bool operator==(const GraphTemporalFrame&) const = default;
};

// Moves the members into a frame and validates it.
GraphResult<GraphTemporalFrame> new_graph_temporal_frame(
    std::vector<std::string> node_ids, std::vector<std::int64_t> timestamps, std::vector<std::vector<double>> target,
    std::optional<std::vector<std::vector<std::vector<double>>>> covariates, CsrAdjacency adjacency,
    std::uint64_t horizon, std::string frequency, std::optional<std::vector<bool>> owner_mask,
    std::optional<std::vector<std::vector<bool>>> target_mask,
    std::optional<std::vector<std::vector<bool>>> imputed_mask,
    std::optional<std::vector<std::vector<double>>> target_weights,
    std::optional<std::vector<std::string>> covariate_roles);

// The thirteen checks in order; the first failure is returned as
// InvalidFrame. Reads the frame only.
GraphResult<void> validate_graph_temporal_frame(const GraphTemporalFrame& frame);

}  // namespace ostrel::graph_st
