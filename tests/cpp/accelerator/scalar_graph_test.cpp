/*
 * Checks the CPU scalar-graph evaluator and its one-step trainer. A graph is four parallel arrays
 * indexed by node: a value, an opcode, and left and right operand indices that must precede the
 * node; evaluation returns one value per node. The tests pin each opcode's float arithmetic, the
 * clamping rules, and which validation message wins. They also cover the moment and parameter
 * update the trainer applies to the ids in pids, and require that a refused training call leaves
 * parameters and moments untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "accelerator/operations.hpp"
#include "accelerator_test_util.hpp"

namespace acc = ostrel::accelerator;

namespace {

// Owns the arrays that view() points into, so a Graph must outlive any view taken from it.
struct Graph {
  std::vector<float> values;
  std::vector<std::uint8_t> opcodes;
  std::vector<std::uint32_t> left, right;
  acc::ScalarGraphView view() const { return {values, opcodes, left, right}; }
};

TEST(ScalarGraph, Evaluation) {
  // Nodes 0 and 1 are the leaves 2 and 3, and node 2 applies opcode 3 to them, giving 2*3 = 6.
  // Leaf values come back unchanged.
  Graph g{{2, 3, 0}, {0, 0, 3}, {0, 0, 0}, {0, 0, 1}};
  auto v = acc::scalar_graph(kCpu, g.view());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (std::vector<float>{2, 3, 6}));

  // divide by zero clamps to 1e-12; sqrt(-4) is sqrt of the clamp; a tanh
  // node's right index is ignored.
  Graph h{{1, 0, -4, 0, 0, 0.5f, 0}, {0, 0, 0, 4, 7, 0, 5}, {0, 0, 0, 0, 2, 0, 5},
          {0, 0, 0, 1, 0, 0, 4294967295u}};
  v = acc::scalar_graph(kCpu, h.view());
  ASSERT_TRUE(v.has_value());
  // Node 3 divides 1 by 0; the denominator clamps to 1e-12, giving 1e12. Node 4 takes the sqrt of
  // node 2's -4, which clamps to 1e-12 and gives 1e-6.
  EXPECT_FLOAT_EQ((*v)[3], 1e12f);
  EXPECT_FLOAT_EQ((*v)[4], 1e-6f);
  EXPECT_FLOAT_EQ((*v)[6], std::tanh(0.5f));
}

TEST(ScalarGraph, Opcodes) {
  // a = 0.5 (node 0), b = -1 (node 1), nan (node 2 = 0/0 style not needed).
  struct Case {
    std::uint8_t op;
    float expected;
  };
  // a and b feed node 2 through left 0 and right 1. Since a > b, the maximum (opcode 10) gives a,
  // and opcode 11 returns its left operand, also a.
  const float a = 0.5f, b = -1.0f;
  const Case cases[] = {
      {2, a + b},        {3, a * b},          {4, a / 1e-12f},  // negative denominator clamps
      {5, std::tanh(a)}, {6, std::exp(a)},    {7, std::sqrt(a)},
      {8, std::sin(a)},  {9, 1.0f / (std::exp(-a) + 1.0f)}, {10, a},
      {11, a},
  };
  for (const auto& c : cases) {
    Graph g{{a, b, 0}, {0, 0, c.op}, {0, 0, 0}, {0, 0, 1}};
    auto v = acc::scalar_graph(kCpu, g.view());
    ASSERT_TRUE(v.has_value());
    // Exact equality means the evaluator must use the same float expressions as these, e.g. the
    // sigmoid as 1/(exp(-a)+1).
    EXPECT_EQ((*v)[2], c.expected) << int(c.op);
  }
  // The maximum ignores a NaN operand: exp overflows to inf, inf*0 = NaN.
  Graph g{{1000, 0, 0, 0, 7}, {0, 0, 6, 3, 0}, {0, 0, 0, 2, 0}, {0, 0, 0, 1, 0}};
  g.values.push_back(0);
  g.opcodes.push_back(10);
  g.left.push_back(3);
  g.right.push_back(4);
  auto v = acc::scalar_graph(kCpu, g.view());
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(std::isnan((*v)[3]));
  EXPECT_EQ((*v)[5], 7.0f);
}

TEST(ScalarGraph, Validation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* label;
    Graph g;
    std::string error;
  };
  // One message covers both empty and unequal-length arrays.
  const std::string lengths = "scalar graph arrays must be non-empty and have identical lengths";
  // The unknown opcode is reported even though the same node's value is NaN and its indices point
  // past the end, so the opcode check comes first. A self-referencing left operand gets the unary
  // wording even under a binary opcode.
  const Case cases[] = {
      {"empty", {{}, {}, {}, {}}, lengths},
      {"ragged", {{1, 2}, {0, 0}, {0, 0}, {0}}, lengths},
      {"unknown opcode first", {{nan, 0}, {12, 0}, {5, 0}, {5, 0}}, "scalar graph contains an unknown opcode"},
      {"left self (binary)", {{1, 0}, {0, 2}, {0, 1}, {0, 0}}, "scalar graph unary dependency must precede its output"},
      {"right self", {{1, 0}, {0, 3}, {0, 0}, {0, 1}}, "scalar graph binary dependency must precede its output"},
      {"leaf not finite", {{1, nan}, {0, 1}, {0, 0}, {0, 0}}, "scalar graph leaves must be finite"},
  };
  for (const auto& c : cases) {
    auto v = acc::scalar_graph(kCpu, c.g.view());
    ASSERT_FALSE(v.has_value()) << c.label;
    EXPECT_EQ(v.error().display(), c.error) << c.label;
  }
  // A computed node's initial value is not checked.
  Graph ok{{1, nan}, {0, 11}, {0, 0}, {0, 0}};
  EXPECT_TRUE(acc::scalar_graph(kCpu, ok.view()).has_value());
}

struct TrainState {
  std::vector<float> parameters{1}, m{0}, v{0};
};

TEST(ScalarGraphTraining, OneStep) {
  // Node 0 reads parameter 0 through opcode 1, and node 1 passes it on through opcode 11 as the
  // loss, so the gradient is 1.
  Graph g{{0, 0}, {1, 11}, {0, 0}, {0, 0}};
  const std::vector<std::uint32_t> pids{0, 0};
  TrainState s;
  auto loss = acc::scalar_graph_train_step(kCpu, g.view(), pids, 1, s.parameters, s.m, s.v, 1, 0.1f, 0.0f);
  ASSERT_TRUE(loss.has_value());
  // With gradient 1 and lr 0.1: m = 0.1*1 and v = 0.001*1^2. After bias correction the step is
  // lr*1, so p goes from 1 to 0.9.
  EXPECT_EQ(*loss, 1.0f);
  EXPECT_FLOAT_EQ(s.m[0], 0.1f);
  EXPECT_FLOAT_EQ(s.v[0], 0.001f);
  EXPECT_NEAR(s.parameters[0], 0.9f, 1e-6);
}

TEST(ScalarGraphTraining, GradientsThroughOperators) {
  // loss = p0 * p1 + max(p0, p1): d/dp0 = p1 + 0, d/dp1 = p0 + 1 (p1 wins).
  Graph g{{0, 0, 0, 0, 0}, {1, 1, 3, 10, 2}, {0, 0, 0, 0, 2}, {0, 0, 1, 1, 3}};
  const std::vector<std::uint32_t> pids{0, 1, 0, 0, 0};
  std::vector<float> p{2, 3}, m{0, 0}, v{0, 0};
  // Loss node 4 adds node 2 (2*3 = 6) and node 3 (max(2,3) = 3), giving 9. Both gradients are 3,
  // so each m is 0.1*3 and v[0] = 0.001*9.
  auto loss = acc::scalar_graph_train_step(kCpu, g.view(), pids, 4, p, m, v, 1, 0.1f, 0.0f);
  ASSERT_TRUE(loss.has_value());
  EXPECT_EQ(*loss, 9.0f);
  EXPECT_FLOAT_EQ(m[0], 0.1f * 3);
  EXPECT_FLOAT_EQ(m[1], 0.1f * 3);
  EXPECT_FLOAT_EQ(v[0], 9 * 0.001f);
}

TEST(ScalarGraphTraining, StateChecksLeaveArraysUnchanged) {
  Graph g{{0, 0}, {1, 11}, {0, 0}, {0, 0}};
  const std::vector<std::uint32_t> pids{0, 0}, bad_pids{1, 0}, short_pids{0};
  const std::string state = "scalar-graph training state or optimizer configuration is invalid";
  const std::string params = "scalar-graph training parameters must be finite and correctly indexed";
  struct Case {
    const char* label;
    std::vector<float> p, m, v;
    std::vector<std::uint32_t> pids;
    std::uint64_t loss, step;
    float lr, wd;
    std::string error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The loss field holds the loss node index, so 2 is past the two-node graph, and 2^31 is one
  // past the largest accepted step. Most faults get the state message; a bad parameter id or a
  // non-finite moment gets the parameter message.
  const Case cases[] = {
      {"step 0", {1}, {0}, {0}, pids, 1, 0, 0.1f, 0, state},
      {"step too large", {1}, {0}, {0}, pids, 1, 2147483648ull, 0.1f, 0, state},
      {"lr 0", {1}, {0}, {0}, pids, 1, 1, 0.0f, 0, state},
      {"lr negative", {1}, {0}, {0}, pids, 1, 1, -0.1f, 0, state},
      {"wd nan", {1}, {0}, {0}, pids, 1, 1, 0.1f, nan, state},
      {"moments length", {1}, {0, 0}, {0}, pids, 1, 1, 0.1f, 0, state},
      {"no parameters", {}, {}, {}, pids, 1, 1, 0.1f, 0, state},
      {"loss out of range", {1}, {0}, {0}, pids, 2, 1, 0.1f, 0, state},
      {"ids length", {1}, {0}, {0}, short_pids, 1, 1, 0.1f, 0, state},
      {"id out of range", {1}, {0}, {0}, bad_pids, 1, 1, 0.1f, 0, params},
      {"moment not finite", {1}, {nan}, {0}, pids, 1, 1, 0.1f, 0, params},
  };
  for (auto c : cases) {
    const auto p0 = c.p, m0 = c.m, v0 = c.v;
    auto loss = acc::scalar_graph_train_step(kCpu, g.view(), c.pids, c.loss, c.p, c.m, c.v, c.step, c.lr, c.wd);
    ASSERT_FALSE(loss.has_value()) << c.label;
    EXPECT_EQ(loss.error().display(), c.error) << c.label;
    EXPECT_EQ(c.p.size(), p0.size());
    // The content check is skipped when there are no parameters, since m0[0] would not exist. It
    // is also skipped when the moment is NaN, since NaN never equals itself.
    if (!p0.empty() && !std::isnan(m0[0])) {
      EXPECT_EQ(c.p, p0) << c.label;
      EXPECT_EQ(c.m, m0) << c.label;
      EXPECT_EQ(c.v, v0) << c.label;
    }
  }
}

}  // namespace
