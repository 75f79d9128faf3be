/*
 * Tests backtest scoring and reporting for graph forecasts. score_graph_backtest compares forecast
 * and actual tables step by step. It reports error per horizon step, per node, and by hop distance
 * along the adjacency. write_graph_backtest_report renders that result as compact JSON.
 * backtest_dcrnn refits on the leading rows of a frame and scores the following steps; the tests
 * check it against a manual fit, predict and score.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dcrnn_test_util.hpp"
#include "graph_st/backtest_report.hpp"

namespace ostrel::graph_st {
namespace {

using testing::csr;
using testing::dcrnn_model;
using testing::fitted_dcrnn;
using testing::wave_frame;

const std::vector<std::string> kIds = {"a", "b", "c"};

TEST(ScoreGraphBacktest, MetricsByStepNodeAndDistance) {
  // 0 -> 1 only. Residuals: step 1: (1, -2, 0), step 2: (3, 0, -1).
  const std::vector<std::vector<double>> forecast = {{2, 0, 5}, {4, 1, 0}};
  const std::vector<std::vector<double>> actual = {{1, 2, 5}, {1, 1, 1}};
  const auto r = score_graph_backtest(forecast, actual, kIds, csr({0, 1, 1, 1}, {1}, {1.0}));
  ASSERT_EQ(r.by_horizon.size(), 2u);
  // WAPE is the sum of absolute residuals over the sum of absolute actuals: step 1 gives (1 + 2 +
  // 0) / (1 + 2 + 5) = 3/8, and step 2 gives 4 / 3.
  EXPECT_EQ(r.by_horizon[0], (GraphForecastHorizonMetrics{1, 1.0, std::sqrt(5.0 / 3), 3.0 / 8}));
  EXPECT_EQ(r.by_horizon[1], (GraphForecastHorizonMetrics{2, 4.0 / 3, std::sqrt(10.0 / 3), 4.0 / 3}));
  ASSERT_EQ(r.by_node.size(), 3u);
  // Node a has residuals 1 and 3: MAE 2, RMSE sqrt((1 + 9) / 2) = sqrt(5), WAPE 4 / (1 + 1) = 2.
  EXPECT_EQ(r.by_node[0], (GraphForecastNodeMetrics{"a", 2.0, std::sqrt(5.0), 2.0}));
  EXPECT_EQ(r.by_node[1], (GraphForecastNodeMetrics{"b", 1.0, std::sqrt(2.0), 2.0 / 3}));
  EXPECT_EQ(r.by_node[2].wape, 1.0 / 6);
  // Distance 0: every node's own residuals once; distance 1: b's from source a only.
  ASSERT_EQ(r.graph_distance_residuals.size(), 2u);
  // Distance 0 averages all six absolute residuals: (1 + 2 + 0 + 3 + 0 + 1) / 6 = 7/6.
  EXPECT_EQ(r.graph_distance_residuals[0], (GraphDistanceResidualRow{0, 7.0 / 6, 6}));
  EXPECT_EQ(r.graph_distance_residuals[1], (GraphDistanceResidualRow{1, 1.0, 2}));
}

TEST(ScoreGraphBacktest, EdgelessGraphsZeroActualsAndShortTables) {
  const std::vector<std::vector<double>> forecast = {{1, 2, 3}, {1, 2, 3}, {0, 0, 0}};
  const std::vector<std::vector<double>> actual = {{0, 2, 0}, {0, 2, 1}};
  const auto r = score_graph_backtest(forecast, actual, kIds, testing::empty_graph(3));
  EXPECT_EQ(r.by_horizon.size(), 2u);  // the shorter table decides
  // Node a's actuals are 0 and 0, so WAPE is reported as 0 instead of dividing by zero. Its MAE is
  // (1 + 1) / 2.
  EXPECT_EQ(r.by_node[0].wape, 0.0);   // all-zero actuals
  EXPECT_EQ(r.by_node[0].mae, 1.0);
  ASSERT_EQ(r.graph_distance_residuals.size(), 1u);
  EXPECT_EQ(r.graph_distance_residuals[0].count, 6u);  // N x h
  // A path 0 -> 1 -> 2: distance 2 holds node 2's residuals once.
  const auto path = score_graph_backtest(forecast, actual, kIds, csr({0, 1, 2, 2}, {1, 2}, {1, 1}));
  ASSERT_EQ(path.graph_distance_residuals.size(), 3u);
  // Node c's residuals are 3 - 0 and 3 - 1, so the mean is (3 + 2) / 2 = 2.5.
  EXPECT_EQ(path.graph_distance_residuals[2], (GraphDistanceResidualRow{2, 2.5, 2}));
  // The count is 4: edges 0 -> 1 and 1 -> 2 each contribute two steps.
  EXPECT_EQ(path.graph_distance_residuals[1].count, 4u);
}

TEST(ScoreGraphBacktest, CompactReportText) {
  GraphBacktestReport r;
  r.by_horizon = {{1, 0.5, 1e-7, 0.0}, {2, std::nan(""), std::numeric_limits<double>::infinity(), 1e16}};
  r.by_node = {{"n\"1", 2.0, 0.25, 1.0}};
  r.graph_distance_residuals = {{0, 1.5, 6}, {3, 12.375, 1}};
  // NaN and infinity are written as null, tiny and huge values in exponent form, and whole values
  // keep ".0". The quote in the node id is escaped.
  EXPECT_EQ(write_graph_backtest_report(r),
            R"({"by_horizon":[{"horizon":1,"mae":0.5,"rmse":1e-7,"wape":0.0},)"
            R"({"horizon":2,"mae":null,"rmse":null,"wape":1e+16}],)"
            R"("by_node":[{"node_id":"n\"1","mae":2.0,"rmse":0.25,"wape":1.0}],)"
            R"("graph_distance_residuals":[{"distance":0,"mean_abs_residual":1.5,"count":6},)"
            R"({"distance":3,"mean_abs_residual":12.375,"count":1}]})");
  EXPECT_EQ(write_graph_backtest_report({}), R"({"by_horizon":[],"by_node":[],"graph_distance_residuals":[]})");
}

TEST(DcrnnBacktest, TrainSizeBounds) {
  const auto frame = wave_frame(3, 10, 2);
  const auto m = dcrnn_model();
  // With this frame, a train size of 8 is accepted, while 0, 9, 11 and the maximum value are
  // refused before any fitting.
  EXPECT_TRUE(backtest_dcrnn(m, frame, 8));
  for (const std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{11}, UINT64_MAX}) {
    auto r = backtest_dcrnn(m, frame, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "invalid graph temporal frame: train_size must leave a full forecast horizon");
  }
  // A train size of 2 passes the size check and fails inside the fit with the fit's own message.
  auto r = backtest_dcrnn(m, frame, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "target length must exceed a positive horizon");
}

TEST(DcrnnBacktest, ScoresAFreshFitOnTheLeadingRowsAndLeavesTheModelAlone) {
  auto frame = wave_frame(6, 40, 3);
  // Masks, weights and covariates are cut with the target, so the fit's checks pass.
  frame.target_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(std::vector<std::vector<bool>>(40, std::vector<bool>(6, true)));
  frame.target_weights = ::ostrel::graph_st::time_node_table<double>(std::vector<std::vector<double>>(40, std::vector<double>(6, 1.0)));
  frame.covariates = GraphCovariates{40, 6, 1, std::vector<double>(40 * 6, 0.5)};
  frame.covariate_roles = std::vector<std::string>{"price"};
  ASSERT_TRUE(validate_graph_temporal_frame(frame));
  DcrnnConfig config;
  config.hidden_size = 4;
  auto model = fitted_dcrnn(wave_frame(2, 5, 1), config);
  const auto before = model;
  auto report = backtest_dcrnn(model, frame, 30);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(model, before);

  const auto training = leading_time_steps(frame, 30);
  // Covariates are cut to the first 30 time steps, which is the first 30 x 6 values in time-major
  // order.
  EXPECT_EQ(training.covariates->time_count, 30u);
  EXPECT_EQ(training.covariates->values,
            std::vector<double>(frame.covariates->values.begin(), frame.covariates->values.begin() + 30 * 6));
  // The owner mask is carried over as it is, not cut.
  EXPECT_EQ(training.owner_mask, frame.owner_mask);
  const auto fresh = fitted_dcrnn(training, config);
  const auto forecast = *predict_dcrnn(fresh, 3);
  const auto rows = testing::nested_rows<double>(frame.target);
  const std::vector<std::vector<double>> actual(rows.begin() + 30, rows.begin() + 33);
  EXPECT_EQ(*report, score_graph_backtest(forecast, actual, frame.node_ids, frame.adjacency));
  ASSERT_EQ(report->by_horizon.size(), 3u);
  EXPECT_EQ(report->by_node.size(), 6u);
  // The count is 6 nodes x 3 forecast steps, all at distance 0.
  EXPECT_EQ(report->graph_distance_residuals[0].count, 18u);
}

}  // namespace
}  // namespace ostrel::graph_st
