/*
 * Turns a graph forecast and the observed rows that follow it into a GraphBacktestReport, and
 * writes that report as compact JSON. score_graph_backtest makes three passes over the same
 * [step][node] tables. The first sums errors per step, the second sums them per node across steps,
 * and the third runs a breadth-first hop row from each source and buckets every node's absolute
 * residuals by its distance from that source. ErrorSums holds the raw totals of one group and
 * turns them into mae, rmse and wape. The json_record overloads describe each report type's fields
 * for the json library.
 */
#include "graph_st/backtest_report.hpp"

#include <cmath>

#include "common/json/json.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

namespace {

// Written only, never read back: a non-finite score is null.
constexpr json::Family kBacktestFamily{.u64_word = "u64", .numbers = {.signed_exponent = true}};

// Running totals of one group of forecast/actual pairs. For example, forecasts 3 and 5 against
// actuals 2 and 7 give abs 3, squares 5 and actual_abs 9, so finishing with n = 2 gives mae 1.5,
// rmse sqrt(2.5) (about 1.58) and wape 1/3.
struct ErrorSums {
  double abs = 0.0, squares = 0.0, actual_abs = 0.0;
  void add(double f, double a) {
    const double d = f - a;
    abs += std::fabs(d);
    squares += d * d;
    actual_abs += std::fabs(a);
  }
  // mae, rmse and wape over n values (n at least 1).
  void finish(std::size_t n, double& mae, double& rmse, double& wape) const {
    // A zero count is read as 1, so an empty group finishes as zeros instead of dividing by zero.
    const double count = static_cast<double>(n == 0 ? 1 : n);
    mae = abs / count;
    rmse = std::sqrt(squares / count);
    // wape falls back to 0 when the absolute sum of the actuals is not positive (no values, or all
    // zero).
    wape = actual_abs > 0.0 ? abs / actual_abs : 0.0;
  }
};

}  // namespace

const json::RecordDesc& json_record(const GraphForecastHorizonMetrics*) {
  using R = GraphForecastHorizonMetrics;
  // Built once on the first call as a function-local static; later calls return the same
  // description. The pointer argument only picks the overload.
  static const auto d = json::record<R>("GraphForecastHorizonMetrics",
                                        {
                                            json::field(&R::horizon, "horizon"),
                                            json::field(&R::mae, "mae"),
                                            json::field(&R::rmse, "rmse"),
                                            json::field(&R::wape, "wape"),
                                        },
                                        kBacktestFamily);
  return d;
}

const json::RecordDesc& json_record(const GraphForecastNodeMetrics*) {
  using R = GraphForecastNodeMetrics;
  static const auto d = json::record<R>("GraphForecastNodeMetrics",
                                        {
                                            json::field(&R::node_id, "node_id"),
                                            json::field(&R::mae, "mae"),
                                            json::field(&R::rmse, "rmse"),
                                            json::field(&R::wape, "wape"),
                                        },
                                        kBacktestFamily);
  return d;
}

const json::RecordDesc& json_record(const GraphDistanceResidualRow*) {
  using R = GraphDistanceResidualRow;
  static const auto d = json::record<R>("GraphDistanceResidualRow",
                                        {
                                            json::field(&R::distance, "distance"),
                                            json::field(&R::mean_abs_residual, "mean_abs_residual"),
                                            json::field(&R::count, "count"),
                                        },
                                        kBacktestFamily);
  return d;
}

const json::RecordDesc& json_record(const GraphBacktestReport*) {
  using R = GraphBacktestReport;
  static const auto d = json::record<R>("GraphBacktestReport",
                                        {
                                            json::field(&R::by_horizon, "by_horizon"),
                                            json::field(&R::by_node, "by_node"),
                                            json::field(&R::graph_distance_residuals, "graph_distance_residuals"),
                                        },
                                        kBacktestFamily);
  return d;
}

std::string write_graph_backtest_report(const GraphBacktestReport& report) {
  return json::to_text(report, json::Layout::Compact);
}

GraphBacktestReport score_graph_backtest(std::span<const std::vector<double>> forecast,
                                         std::span<const std::vector<double>> actual,
                                         std::span<const std::string> node_ids, const CsrAdjacency& adjacency) {
  GraphBacktestReport report;
  // Only steps present in both tables are scored; extra rows in either table are ignored.
  const std::size_t m = std::min(forecast.size(), actual.size());
  const std::size_t n = node_ids.size();
  for (std::size_t i = 0; i < m; ++i) {
    ErrorSums sums;
    // Nodes beyond the shorter of the two rows at this step are not summed.
    const std::size_t width = std::min(forecast[i].size(), actual[i].size());
    for (std::size_t k = 0; k < width; ++k) sums.add(forecast[i][k], actual[i][k]);
    GraphForecastHorizonMetrics row;
    row.horizon = i + 1;
    sums.finish(forecast[i].size(), row.mae, row.rmse, row.wape);
    report.by_horizon.push_back(row);
  }
  // True when step i has a value for node in both tables, so ragged rows are never indexed past
  // their end.
  auto has = [&](std::size_t i, std::size_t node) {
    return node < forecast[i].size() && node < actual[i].size();
  };
  for (std::size_t a = 0; a < n; ++a) {
    ErrorSums sums;
    for (std::size_t i = 0; i < m; ++i)
      if (has(i, a)) sums.add(forecast[i][a], actual[i][a]);
    GraphForecastNodeMetrics row;
    row.node_id = node_ids[a];
    sums.finish(m, row.mae, row.rmse, row.wape);
    report.by_node.push_back(std::move(row));
  }
  // The walk adds, for every source and every node it reaches in increasing
  // node order, that node's residuals step by step.
  std::vector<double> sum(n, 0.0);
  std::vector<std::uint64_t> count(n, 0);
  // One hop row and one queue are reused for every source, so memory stays linear in n.
  std::vector<std::uint64_t> hops(n);
  std::vector<std::size_t> queue;
  queue.reserve(n);
  for (std::size_t s = 0; s < n; ++s) {
    hop_distance_row(adjacency, s, hops, queue);
    for (std::size_t t = 0; t < n; ++t) {
      const std::uint64_t d = hops[t];
      // Unreachable nodes carry kUnreachableHops and are skipped. A shortest path visits distinct
      // nodes, so any real hop count is at most n - 1 and always has a slot in sum and count.
      if (d >= n) continue;
      for (std::size_t i = 0; i < m; ++i) {
        if (!has(i, t)) continue;
        sum[d] += std::fabs(forecast[i][t] - actual[i][t]);
        ++count[d];
      }
    }
  }
  // Only distances that collected at least one residual get a row, so the rows come in increasing
  // distance, with gaps where no node was reached.
  for (std::size_t d = 0; d < n; ++d)
    if (count[d] > 0) report.graph_distance_residuals.push_back({d, sum[d] / static_cast<double>(count[d]), count[d]});
  return report;
}

}  // namespace ostrel::graph_st
