// The one input of every graph forecaster: a panel of one target observed on
// every node of a directed weighted graph at every time step, with the graph,
// the horizon, a frequency label and optional covariates, masks and weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/matrix.hpp"

#include "graph_st/csr.hpp"
#include "graph_st/error.hpp"

namespace ostrel::graph_st {

// The covariates of a frame as one row-major block [time][node][feature]:
// a from_numpy copy is one memcpy, and a frame holds one allocation for them
// rather than one per (time, node).
struct GraphCovariates {
  std::size_t time_count = 0;
  std::size_t node_count = 0;
  std::size_t feature_count = 0;
  std::vector<double> values;  // time_count * node_count * feature_count

  double at(std::size_t t, std::size_t node, std::size_t feature) const {
    return values[(t * node_count + node) * feature_count + feature];
  }
  // The feature_count values of one (time, node).
  std::span<const double> row(std::size_t t, std::size_t node) const {
    return std::span<const double>(values).subspan((t * node_count + node) * feature_count, feature_count);
  }
  std::span<double> row(std::size_t t, std::size_t node) {
    return std::span<double>(values).subspan((t * node_count + node) * feature_count, feature_count);
  }
  bool operator==(const GraphCovariates&) const = default;
};

// A [time][node] table as one row-major block (row t: the node values at
// time t). Targets, masks (0 or 1) and weights are held this way, so a
// from_numpy copy is one pass and a frame holds one allocation per table.
template <class T>
using TimeNodeTable = common::Matrix<T>;

// Rows of equal length (the first row's) copied into one table; callers that
// may hold ragged rows check their shape first.
// The row count of a table given as nested rows or as one block, for checks
// written once for both.
template <class Rows>
std::size_t row_count(const Rows& rows) {
  if constexpr (requires { rows.rows(); })
    return rows.rows();
  else
    return rows.size();
}

template <class T, class U>
TimeNodeTable<T> time_node_table(const std::vector<std::vector<U>>& rows) {
  const std::size_t columns = rows.empty() ? 0 : rows[0].size();
  TimeNodeTable<T> table(rows.size(), columns);
  T* out = table.data();
  for (const auto& row : rows)
    for (std::size_t i = 0; i < columns; ++i) *out++ = static_cast<T>(row[i]);
  return table;
}
using TargetTable = TimeNodeTable<double>;
using MaskTable = TimeNodeTable<std::uint8_t>;

// T time steps, N nodes, F covariate channels. Owns every member. Built by
// new_graph_temporal_frame, checked again by every fit.
struct GraphTemporalFrame {
  std::vector<std::string> node_ids;                                       // N
  std::vector<std::int64_t> timestamps;                                    // T, only counted
  TargetTable target;                                                      // [time][node]
  CsrAdjacency adjacency;                                                  // row i: edges leaving node i
  std::uint64_t horizon = 0;                                               // steps ahead
  std::string frequency;                                                   // free label
  std::optional<GraphCovariates> covariates;                               // [time][node][feature]
  std::optional<std::vector<bool>> owner_mask;                             // [node]
  std::optional<MaskTable> target_mask;                                    // [time][node], 1 = active
  std::optional<MaskTable> imputed_mask;                                   // [time][node]
  std::optional<TargetTable> target_weights;                               // [time][node], >= 0
  std::optional<std::vector<std::string>> covariate_roles;                 // [feature]

  std::size_t node_count() const { return node_ids.size(); }
  std::size_t time_count() const { return timestamps.size(); }
  bool operator==(const GraphTemporalFrame&) const = default;
};

// Validates the members and moves them into a frame. Tables given as nested
// rows are checked for shape (same messages and order as the frame checks)
// and then flattened into blocks.
GraphResult<GraphTemporalFrame> new_graph_temporal_frame(
    std::vector<std::string> node_ids, std::vector<std::int64_t> timestamps, std::vector<std::vector<double>> target,
    std::optional<std::vector<std::vector<std::vector<double>>>> covariates, CsrAdjacency adjacency,
    std::uint64_t horizon, std::string frequency, std::optional<std::vector<bool>> owner_mask,
    std::optional<std::vector<std::vector<bool>>> target_mask,
    std::optional<std::vector<std::vector<bool>>> imputed_mask,
    std::optional<std::vector<std::vector<double>>> target_weights,
    std::optional<std::vector<std::string>> covariate_roles);

// The same with every table already in one block (from_numpy's path).
GraphResult<GraphTemporalFrame> new_graph_temporal_frame_from_block(
    std::vector<std::string> node_ids, std::vector<std::int64_t> timestamps, TargetTable target,
    std::optional<GraphCovariates> covariates, CsrAdjacency adjacency, std::uint64_t horizon, std::string frequency,
    std::optional<std::vector<bool>> owner_mask, std::optional<MaskTable> target_mask,
    std::optional<MaskTable> imputed_mask, std::optional<TargetTable> target_weights,
    std::optional<std::vector<std::string>> covariate_roles);

// The thirteen checks in order; the first failure is returned as
// InvalidFrame. Reads the frame only.
GraphResult<void> validate_graph_temporal_frame(const GraphTemporalFrame& frame);

}  // namespace ostrel::graph_st
