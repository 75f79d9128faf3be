#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "prob/diffusion.hpp"
#include "prob/flow_head.hpp"
#include "prob/least_squares.hpp"

namespace {

using namespace ostrel;
using V = std::vector<double>;
using Rows = std::vector<V>;

accelerator::BackendSelection cpu_selection() { return *accelerator::resolve_backend_selection("cpu"); }
// A name the gate sends to the service, which this build refuses: whether
// a call reached the service shows in its error.
accelerator::BackendSelection cuda_selection() { return {"cuda", "cuda", {"cpu"}}; }

Rows random_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
  common::SplitMix64 rng(seed);
  Rows rows(n, V(d));
  for (auto& row : rows)
    for (auto& v : row) v = rng.next_f64() * 4.0 - 2.0;
  return rows;
}

TEST(FlowLeastSquares, GaussJordanPivotsAndSkipsSingularColumns) {
  // The first pivot is found below the diagonal (row swap).
  EXPECT_EQ(prob::gauss_jordan_solve({0, 1, 2, 0}, {3, 4}), (V{2, 3}));
  // A zero column is skipped: its unknown keeps the value c holds then, and
  // the solver still returns.
  const V x = prob::gauss_jordan_solve({2, 0, 0, 0}, {4, 7});
  EXPECT_EQ(x, (V{2, 7}));
  // Non-finite systems propagate instead of failing.
  EXPECT_TRUE(std::isnan(prob::gauss_jordan_solve({NAN, 1, 1, 1}, {1, 1})[0]));
}

TEST(FlowLeastSquares, ServiceNormalEquationsMatchTheHostPath) {
  const Rows rows = random_rows(700, 4, 1);
  V targets(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) targets[i] = 0.5 + rows[i][0] - 2.0 * rows[i][3];
  const auto host = prob::flow_least_squares_weights(rows, targets, cpu_selection());
  auto system = prob::detail::service_normal_equations(rows, targets, 4, cpu_selection());
  ASSERT_TRUE(host && system);
  auto& [a, c] = *system;
  for (std::size_t k = 1; k < 5; ++k) a[k * 5 + k] += 1e-6;
  const V service = prob::gauss_jordan_solve(a, c);
  const V expected{0.5, 1.0, 0.0, 0.0, -2.0};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_NEAR((*host)[k], expected[k], 1e-6);
    EXPECT_NEAR(service[k], expected[k], 1e-3);  // 32-bit sums
  }
}

TEST(FlowLeastSquares, DeviceGates) {
  // Fit: n (d + 1)^2 = 16383 stays on the CPU, 16384 goes to the service.
  const Rows fit_low = random_rows(16383, 0, 2), fit_high = random_rows(16384, 0, 2);
  EXPECT_TRUE(prob::flow_least_squares_weights(fit_low, V(16383, 1.0), cuda_selection()));
  const auto refused = prob::flow_least_squares_weights(fit_high, V(16384, 1.0), cuda_selection());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the CUDA toolkit binding is not available in this build");
  // A CPU selection never reaches the service, however large.
  EXPECT_TRUE(prob::flow_least_squares_weights(random_rows(20000, 3, 3), V(20000, 1.0), cpu_selection()));
  // Predictor: n d = 16383 stays on the CPU.
  const V w{1.0, 2.0, 3.0, 4.0};
  EXPECT_TRUE(prob::flow_linear_predict(random_rows(5461, 3, 4), w, cuda_selection()));
  EXPECT_FALSE(prob::flow_linear_predict(random_rows(5462, 3, 4), w, cuda_selection()));
}

TEST(FlowHead, PredictionDoesNotDependOnThreadCount) {
  const Rows hidden = random_rows(3000, 5, 5);
  V residuals(hidden.size()), actual(hidden.size());
  for (std::size_t i = 0; i < hidden.size(); ++i) {
    residuals[i] = hidden[i][0] * hidden[i][1] + hidden[i][2];
    actual[i] = residuals[i] * 0.9;
  }
  const auto artifact = prob::conditional_flow_fit(hidden, residuals, V{0.1, 0.5, 0.9}, 57, "cpu");
  ASSERT_TRUE(artifact);
  auto run = [&] { return prob::conditional_flow_predict(*artifact, hidden, std::span<const double>(actual))->join(); };
  common::ThreadPool one(1), four(4);
  EXPECT_EQ(one.run(run), four.run(run));
}

prob::DiffusionScenarioConfig config(std::uint64_t s, std::uint64_t k, double sigma) {
  return *prob::prepare_diffusion_scenario_config(s, k, "cpu", sigma);
}

TEST(Diffusion, ServicePathsMatchTheHostPaths) {
  const Rows pf = random_rows(6, 40, 6);
  common::SplitMix64 rng(7);
  std::vector<prob::DiffusionEdge> edges;
  for (int e = 0; e < 120; ++e) edges.push_back({rng.next_u64() % 40, rng.next_u64() % 40, rng.next_f64() * 2 - 0.5});
  const auto cfg = config(9, 3, 0.7);
  const auto host = prob::generate_diffusion_scenarios(cfg, pf, edges);
  const auto service = prob::detail::generate_diffusion_scenarios_on_service(cfg, pf, edges);
  ASSERT_TRUE(host && service);
  for (std::size_t s = 0; s < 9; ++s)
    for (std::size_t h = 0; h < 6; ++h)
      for (std::size_t j = 0; j < 40; ++j)
        EXPECT_NEAR(host->scenarios[s][h][j], service->scenarios[s][h][j], 1e-5);
  for (std::size_t h = 0; h < 6; ++h)
    for (std::size_t j = 0; j < 40; ++j) {
      EXPECT_NEAR(host->scenario_mean[h][j], service->scenario_mean[h][j], 1e-5);
      EXPECT_NEAR(host->scenario_variance[h][j], service->scenario_variance[h][j], 1e-5);
    }
  EXPECT_NEAR(host->spatial_correlation, service->spatial_correlation, 1e-5);
}

// The service correlation adds q Wabs to den only for rows with q > 1e-12
// but takes every row's products into num, so its ratio can pass 1: rows
// with q = 1.2e-12, 0.9e-12 and 0.9e-12 and two self-loops give 1.25,
// which is clamped (and -1.25 with negative weights).
TEST(Diffusion, CorrelationIsClamped) {
  const double a = std::sqrt(0.6e-12), b = std::sqrt(0.45e-12);
  const Rows pf{{a, 0.0, -a}, {b, 0.0, -b}, {b, 0.0, -b}};
  for (double w : {1.0, -1.0}) {
    const std::vector<prob::DiffusionEdge> edges{{0, 0, w}, {2, 2, w}};
    const auto report = prob::detail::generate_diffusion_scenarios_on_service(config(1, 1, 1e-300), pf, edges);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->spatial_correlation, w);
    // The host path skips the flat rows and stays within the bound.
    const auto host = prob::generate_diffusion_scenarios(config(1, 1, 1e-300), pf, edges);
    EXPECT_DOUBLE_EQ(host->spatial_correlation, 0.5 * w);
  }
}

TEST(Diffusion, ReportDoesNotDependOnThreadCount) {
  const Rows pf = random_rows(12, 64, 8);
  common::SplitMix64 rng(9);
  std::vector<prob::DiffusionEdge> edges;
  for (int e = 0; e < 300; ++e) edges.push_back({rng.next_u64() % 64, rng.next_u64() % 64, rng.next_f64()});
  auto run = [&] { return prob::diffusion_scenario_generate(pf, edges, 40, 4, 0.3, std::nullopt)->join(); };
  common::ThreadPool one(1), four(4);
  EXPECT_EQ(one.run(run), four.run(run));
}

}  // namespace
