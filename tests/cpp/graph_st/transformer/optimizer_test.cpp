#include "graph_st/transformer/optimizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "graph_st/transformer/layer.hpp"

namespace ostrel::graph_st {
namespace {

ComputeBackendSelection adam_selection(const char* name) { return {name, name, {"cpu", name}}; }

// A state of `n` parameters without the graph transformer's sizes (the
// plain and accelerator ways only read the vectors and counters).
TrainableGraphTransformerState flat_state(std::size_t n, double value) {
  TrainableGraphTransformerState s;
  s.parameters.assign(n, value);
  s.first_moment.assign(n, 0.0);
  s.second_moment.assign(n, 0.0);
  return s;
}

TEST(GraphTransformerAdam, FirstCpuStepMovesByTheLearningRateAgainstTheGradient) {
  auto s = flat_state(3, 0.5);
  const std::vector<double> g{2.0, -0.001, 0.0};
  ASSERT_TRUE(apply_graph_transformer_adamw(s, g, adam_selection("cpu"), 0.01, 0.0));
  EXPECT_EQ(s.steps, 1u);
  EXPECT_NEAR(s.parameters[0], 0.49, 1e-10);
  EXPECT_NEAR(s.parameters[1], 0.51, 1e-7);
  EXPECT_EQ(s.parameters[2], 0.5);
  EXPECT_NEAR(s.first_moment[0], 0.2, 1e-15);
  EXPECT_NEAR(s.second_moment[0], 0.004, 1e-15);
}

TEST(GraphTransformerAdam, CpuWayMovesEveryElementAndFollowsTheBiasCorrectedRule) {
  // Zero gradients with decay 0: nothing moves but the counter.
  auto s = flat_state(4, 0.3);
  const std::vector<double> zero(4, 0.0);
  ASSERT_TRUE(apply_graph_transformer_adamw(s, zero, adam_selection("cpu"), 0.1, 0.0));
  EXPECT_EQ(s.steps, 1u);
  EXPECT_EQ(s.parameters, std::vector<double>(4, 0.3));
  EXPECT_EQ(s.first_moment, zero);
  // With decay every parameter shrinks.
  ASSERT_TRUE(apply_graph_transformer_adamw(s, zero, adam_selection("cpu"), 0.1, 0.5));
  EXPECT_EQ(s.steps, 2u);
  for (const double p : s.parameters) EXPECT_LT(p, 0.3);

  // Five steps against a hand-rolled Adam with L2 decay (torch.optim.Adam's
  // update, as written in its documentation).
  auto t = flat_state(2, 1.0);
  double p[2] = {1.0, 1.0}, m[2] = {0, 0}, v[2] = {0, 0};
  for (int step = 1; step <= 5; ++step) {
    const std::vector<double> g{0.3 * step, -0.2};
    ASSERT_TRUE(apply_graph_transformer_adamw(t, g, adam_selection("cpu"), 0.05, 0.01));
    for (int k = 0; k < 2; ++k) {
      const double gd = g[k] + 0.01 * p[k];
      m[k] = 0.9 * m[k] + 0.1 * gd;
      v[k] = 0.999 * v[k] + 0.001 * gd * gd;
      const double mh = m[k] / (1 - std::pow(0.9, step));
      const double vh = v[k] / (1 - std::pow(0.999, step));
      p[k] -= 0.05 * mh / (std::sqrt(vh) + 1e-8);
    }
  }
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(t.parameters[k], p[k], 1e-12 * std::abs(p[k]));
}

TEST(GraphTransformerAdam, SegmentMaskedWayKeepsFrozenSharedAndZeroGradientsUntouched) {
  auto s = new_trainable_graph_transformer_state(1, 1, 1, 24, 1, 1, 1, 1, 1);  // 446, local [10, 14) ...
  s.segment_masked_updates = true;
  s.steps = 5;
  s.shared_steps = 3;
  s.local_steps = 1;
  const auto before = s;
  std::vector<double> g(446, 0.0);
  ASSERT_TRUE(apply_graph_transformer_adamw(s, g, adam_selection("metal"), 0.01, 0.1));
  EXPECT_EQ(s.parameters, before.parameters);
  EXPECT_EQ(s.first_moment, before.first_moment);
  EXPECT_EQ(std::tuple(s.steps, s.shared_steps, s.local_steps), std::tuple(5u, 4u, 2u));

  s.shared_segments_frozen = true;
  g[0] = 1.0;    // shared, frozen
  g[11] = 1.0;   // local
  g[12] = std::numeric_limits<double>::quiet_NaN();  // local: NaN is not zero
  g[333] = -1.0;  // local gap between periodic_fusion and decoder
  const auto mid = s;
  ASSERT_TRUE(apply_graph_transformer_adamw(s, g, adam_selection("cpu"), 0.01, 0.1));
  for (std::size_t i = 0; i < 446; ++i) {
    const bool moved = i == 11 || i == 12 || i == 333;
    EXPECT_EQ(s.parameters[i] != mid.parameters[i], moved) << i;
  }
  EXPECT_TRUE(std::isnan(s.parameters[12]));
  EXPECT_EQ(std::tuple(s.steps, s.shared_steps, s.local_steps), std::tuple(5u, 4u, 3u));
  s.local_steps = 9;
  ASSERT_TRUE(apply_graph_transformer_adamw(s, g, adam_selection("cpu"), 0.01, 0.1));
  EXPECT_EQ(s.steps, 10u);  // the largest of the three counters

  // Local elements use their own bias-correction count: at t_local = 1 a
  // step moves by about the learning rate.
  auto u = new_trainable_graph_transformer_state(1, 1, 1, 24, 1, 1, 1, 1, 1);
  u.segment_masked_updates = true;
  u.shared_steps = 40;
  std::vector<double> h(446, 0.0);
  h[10] = 3.0;
  const double p10 = u.parameters[10];
  ASSERT_TRUE(apply_graph_transformer_adamw(u, h, adam_selection("cpu"), 0.01, 0.0));
  EXPECT_NEAR(u.parameters[10], p10 - 0.01, 1e-9);
}

TEST(GraphTransformerAdam, AcceleratorGateAndFailureLeaveTheStateAsItWas) {
  const std::vector<double> g16383(16383, 0.5), g16384(16384, 0.5);
  // Below the gate a metal selection runs on the CPU.
  auto small = flat_state(16383, 0.1);
  ASSERT_TRUE(apply_graph_transformer_adamw(small, g16383, adam_selection("metal"), 0.01, 0.0));
  EXPECT_EQ(small.steps, 1u);
  EXPECT_NEAR(small.parameters[0], 0.09, 1e-9);
  // From the gate it goes to the service; with no device it fails and nothing changes.
  auto large = flat_state(16384, 0.1);
  const auto before = large;
  const auto r = apply_graph_transformer_adamw(large, g16384, adam_selection("metal"), 0.01, 0.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::InvalidBackend);
  EXPECT_EQ(large, before);
  // "cpu" never uses the service, whatever the size.
  ASSERT_TRUE(apply_graph_transformer_adamw(large, g16384, adam_selection("cpu"), 0.01, 0.0));
  EXPECT_EQ(large.steps, 1u);
}

TEST(GraphTransformerAdam, AcceleratorTapeStepTrainsLikeTheCpuPath) {
  auto cpu = new_trainable_graph_transformer_state(1, 1, 1, 24, 1, 1, 1, 1, 1);
  auto acc = cpu;
  auto record = [](ScalarTape& tape, const TrainableGraphTransformerState& s) {
    const NodeVector leaves = tape_parameter_leaves(tape, s.parameters);
    const NodeVector y = tape_dense(tape, leaves, 14, 2, 2, NodeVector{leaves[0], leaves[1]});
    const TapeIndex d = tape_detach(tape, leaves[20]);
    const TapeIndex prod = tape_mul(tape, y[0], d);
    return tape_add(tape, prod, tape_mul(tape, y[1], y[1]));
  };
  for (int step = 0; step < 3; ++step) {
    ScalarTape eager;
    const TapeIndex loss = record(eager, cpu);
    const std::vector<double> g = tape_gradient(eager, loss, cpu.parameters.size());
    ASSERT_TRUE(apply_graph_transformer_adamw(cpu, g, adam_selection("cpu"), 0.01, 0.1));
    ScalarTape deferred(true);
    const TapeIndex loss2 = record(deferred, acc);
    const auto l = train_graph_transformer_tape_on_accelerator(acc, deferred, loss2, adam_selection("cpu"), 0.01, 0.1);
    ASSERT_TRUE(l) << l.error().display();
    EXPECT_NEAR(*l, eager.value(loss), 1e-6);
  }
  EXPECT_EQ(acc.steps, cpu.steps);
  for (std::size_t i = 0; i < cpu.parameters.size(); ++i) EXPECT_NEAR(acc.parameters[i], cpu.parameters[i], 1e-6) << i;
  // The detached parameter moved by its decay only, identically on both ways.
  EXPECT_NEAR(acc.parameters[20], cpu.parameters[20], 1e-9);
}

}  // namespace
}  // namespace ostrel::graph_st
