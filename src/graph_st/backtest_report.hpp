// Scores of a graph forecast against the observed values that follow it: by
// forecast step, by node and by hop distance from every node. Member order is
// the JSON order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/json/fwd.hpp"
#include "graph_st/csr.hpp"

namespace ostrel::graph_st {

struct GraphForecastHorizonMetrics {
  std::uint64_t horizon = 0;  // step number from 1
  double mae = 0.0;
  double rmse = 0.0;
  double wape = 0.0;
  bool operator==(const GraphForecastHorizonMetrics&) const = default;
};

struct GraphForecastNodeMetrics {
  std::string node_id;
  double mae = 0.0;
  double rmse = 0.0;
  double wape = 0.0;
  bool operator==(const GraphForecastNodeMetrics&) const = default;
};

struct GraphDistanceResidualRow {
  std::uint64_t distance = 0;  // hops
  double mean_abs_residual = 0.0;
  std::uint64_t count = 0;
  bool operator==(const GraphDistanceResidualRow&) const = default;
};

struct GraphBacktestReport {
  std::vector<GraphForecastHorizonMetrics> by_horizon;           // step order
  std::vector<GraphForecastNodeMetrics> by_node;                 // node order
  std::vector<GraphDistanceResidualRow> graph_distance_residuals;  // increasing distance
  bool operator==(const GraphBacktestReport&) const = default;
};

const common::json::RecordDesc& json_record(const GraphForecastHorizonMetrics*);
const common::json::RecordDesc& json_record(const GraphForecastNodeMetrics*);
const common::json::RecordDesc& json_record(const GraphDistanceResidualRow*);
const common::json::RecordDesc& json_record(const GraphBacktestReport*);

// The report's compact text, members in declaration order. It is output
// only, so a score that is not finite is written as null.
std::string write_graph_backtest_report(const GraphBacktestReport& report);

// forecast and actual are [step][node] tables. Residuals at hop distance d
// are those of every node reached in d hops from any source, counted once per
// source; distance 0 holds each node's own residuals. Hop rows are walked
// one source at a time, so no N x N table is held. Never fails; entries
// missing from a short row are left out.
GraphBacktestReport score_graph_backtest(std::span<const std::vector<double>> forecast,
                                         std::span<const std::vector<double>> actual,
                                         std::span<const std::string> node_ids, const CsrAdjacency& adjacency);

}  // namespace ostrel::graph_st
