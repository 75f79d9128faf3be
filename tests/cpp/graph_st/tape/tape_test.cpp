/*
 * Tests ScalarTape, a recorded scalar expression graph with a reverse pass, and the helpers that
 * append node patterns to it: softmax, dot, L2 normalize, and mean and variance folds. The same
 * mixed expression is recorded on eager and deferred tapes, and a deferred tape keeps the node
 * structure but stores values only for leaves. Gradients are checked against central differences
 * and hand-worked cases. The exported arrays and the accelerator service, run with the cpu
 * selection, must agree with the CPU pass. The accelerator paths refuse indices that do not fit in
 * 31 bits, and report service failures as InvalidBackend without changing the optimizer buffers.
 */
#include "graph_st/tape/tape.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/rng.hpp"

namespace ostrel::graph_st {
namespace {

constexpr double kTapeNaN = std::numeric_limits<double>::quiet_NaN();

ComputeBackendSelection tape_selection(const char* name) { return {name, name, {"cpu", name}}; }

TEST(ScalarTape, NodeValuesFollowTheKindTableIncludingFloorsAndNaN) {
  struct Case {
    TapeNodeKind kind;
    double a, b, expected;
  };
  // Each case uses a fresh tape holding two constants. Div floors a zero or negative denominator
  // to 1e-12. Sqrt of -4 gives 1e-6, the root of that floor. Max returns the non-NaN operand when
  // one side is NaN.
  const Case cases[] = {
      {TapeNodeKind::Add, 2.0, 3.0, 5.0},
      {TapeNodeKind::Mul, 2.0, 3.0, 6.0},
      {TapeNodeKind::Div, 1.0, 4.0, 0.25},
      {TapeNodeKind::Div, 3.0, 0.0, 3.0 * 1e12},   // zero denominator floors at 1e-12
      {TapeNodeKind::Div, 3.0, -2.0, 3.0 * 1e12},  // so does a negative one
      {TapeNodeKind::Tanh, 0.5, 0.0, std::tanh(0.5)},
      {TapeNodeKind::Exp, 1.0, 0.0, std::exp(1.0)},
      {TapeNodeKind::Sqrt, 4.0, 0.0, 2.0},
      {TapeNodeKind::Sqrt, -4.0, 0.0, 1e-6},
      {TapeNodeKind::Sin, 1.0, 0.0, std::sin(1.0)},
      {TapeNodeKind::Sigmoid, 0.0, 0.0, 0.5},
      {TapeNodeKind::Max, 2.0, 3.0, 3.0},
      {TapeNodeKind::Max, 3.0, 2.0, 3.0},
      {TapeNodeKind::Max, 7.0, kTapeNaN, 7.0},
      {TapeNodeKind::Max, kTapeNaN, 7.0, 7.0},
      {TapeNodeKind::Detach, -1.5, 0.0, -1.5},
  };
  for (const Case& c : cases) {
    ScalarTape tape;
    const TapeIndex a = tape_constant(tape, c.a);
    const TapeIndex b = tape_constant(tape, c.b);
    // The 99.0 passed here is not what value() returns; the expected value comes from the node's
    // kind and operands.
    const TapeIndex y = tape.append(c.kind, a, b, 99.0);
    EXPECT_DOUBLE_EQ(tape.value(y), c.expected) << static_cast<int>(c.kind) << " " << c.a << " " << c.b;
  }
  ScalarTape tape;
  const TapeIndex n = tape_constant(tape, kTapeNaN);
  // Max gives NaN only when both operands are NaN.
  EXPECT_TRUE(std::isnan(tape.value(tape_max(tape, n, n))));
}

TEST(ScalarTape, SoftmaxIsStableAndHasFiveEPlusThreeNodes) {
  ScalarTape tape;
  const TapeIndex a = tape_constant(tape, 1000.0);
  const TapeIndex b = tape_constant(tape, 1000.0);
  const std::size_t before = tape.size();
  const NodeVector p = tape_softmax(tape, std::vector<TapeIndex>{a, b});
  // Five nodes per input plus three shared ones, so two inputs add 13 nodes.
  EXPECT_EQ(tape.size() - before, 5u * 2 + 3);
  // Both inputs are 1000, far beyond where exp overflows, yet each weight is exactly 0.5, so the
  // maximum is subtracted before exponentiating.
  EXPECT_EQ(tape.value(p[0]), 0.5);
  EXPECT_EQ(tape.value(p[1]), 0.5);

  const NodeVector one = tape_softmax(tape, std::vector<TapeIndex>{a});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(tape.value(one[0]), 1.0);

  const TapeIndex c = tape_constant(tape, 0.0);
  // Inputs 0 and log 3 exponentiate to 1 and 3, giving 0.25 and 0.75.
  const NodeVector q = tape_softmax(tape, std::vector<TapeIndex>{c, tape_constant(tape, std::log(3.0))});
  EXPECT_NEAR(tape.value(q[0]), 0.25, 1e-15);
  EXPECT_NEAR(tape.value(q[1]), 0.75, 1e-15);

  // An empty input throws logic_error instead of returning an empty vector.
  EXPECT_THROW(tape_softmax(tape, std::vector<TapeIndex>{}), std::logic_error);
}

TEST(ScalarTape, DotUsesTheShorterLengthAndEmptyGivesAConstantZero) {
  ScalarTape tape;
  const NodeVector u{tape_constant(tape, 1.0), tape_constant(tape, 2.0), tape_constant(tape, 3.0)};
  const NodeVector v{tape_constant(tape, 4.0), tape_constant(tape, 5.0)};
  const std::size_t before = tape.size();
  const TapeIndex d = tape_dot(tape, u, v);
  // One initial node plus two per pair; u's third element has no partner, so the result is 1*4 +
  // 2*5 = 14.
  EXPECT_EQ(tape.size() - before, 1u + 2 * 2);
  EXPECT_EQ(tape.value(d), 14.0);
  // An empty side returns a Constant node of value 0.
  const TapeIndex e = tape_dot(tape, u, NodeVector{});
  EXPECT_EQ(tape.node(e).kind, static_cast<std::uint64_t>(TapeNodeKind::Constant));
  EXPECT_EQ(tape.value(e), 0.0);
}

TEST(ScalarTape, L2NormalizeAndMomentFolds) {
  ScalarTape tape;
  const NodeVector v{tape_constant(tape, 3.0), tape_constant(tape, 4.0)};
  const NodeVector n = tape_l2_normalize(tape, v);
  // The 1e-12 is added inside the root before dividing: 3/sqrt(1e-12 + 25).
  EXPECT_EQ(tape.value(n[0]), 3.0 / std::sqrt(1e-12 + 9.0 + 16.0));
  EXPECT_EQ(tape.value(n[1]), 4.0 / std::sqrt(1e-12 + 9.0 + 16.0));
  // A zero vector stays finite: the 1e-12 inside the root keeps the division defined.
  const NodeVector z = tape_l2_normalize(tape, NodeVector{tape_constant(tape, 0.0)});
  EXPECT_EQ(tape.value(z[0]), 0.0);

  const NodeList rows{{tape_constant(tape, 1.0)}, {tape_constant(tape, 2.0)}, {tape_constant(tape, 6.0)}};
  std::size_t before = tape.size();
  // Index 0 picks the single entry of each row and 3.0 is the divisor: (1 + 2 + 6)/3 = 3.
  const TapeIndex mean = tape_mean_fold(tape, rows, 0, 3.0, tape_constant(tape, 0.0));
  EXPECT_EQ(tape.size() - before, 1u + 3 * 3);  // a new constant per row
  EXPECT_NEAR(tape.value(mean), 3.0, 1e-15);
  before = tape.size();
  const TapeIndex var = tape_variance_fold(tape, rows, 0, mean, 3.0, tape_constant(tape, 0.0));
  // Seven nodes per row.
  EXPECT_EQ(tape.size() - before, 1u + 3 * 7);
  // Deviations from 3 are -2, -1 and 3, with squares 4, 1 and 9; their sum 14 is divided by 3.
  EXPECT_NEAR(tape.value(var), 14.0 / 3.0, 1e-14);
}

// Records the same mixed expression on any tape; used for the structure and
// gradient checks.
TapeIndex record_mixed_expression(ScalarTape& tape, const NodeVector& p) {
  const TapeIndex s = tape_sigmoid(tape, tape_mul(tape, p[0], p[1]));
  const TapeIndex t = tape_tanh(tape, tape_add(tape, p[2], s));
  const TapeIndex e = tape_exp(tape, p[3]);
  // At the test parameters, p0 + 2 = 2.3 stays clear of the Sqrt floor, so the function is smooth
  // around them.
  const TapeIndex q = tape_div(tape, e, tape_sqrt(tape, tape_add(tape, p[0], tape_constant(tape, 2.0))));
  // Here sin(-0.7) ≈ -0.644 and t = tanh(0.2 + sigmoid(-0.21)) ≈ 0.570, so Max forwards t and is
  // away from a tie.
  const TapeIndex m = tape_max(tape, tape_sin(tape, p[1]), t);
  const NodeVector sm = tape_softmax(tape, NodeVector{q, m, p[2]});
  const TapeIndex first = tape_mul(tape, sm[0], t);
  return tape_add(tape, first, tape_mul(tape, sm[2], q));
}

TEST(ScalarTape, DeferredRecordingKeepsTheStructureAndOnlyLeafValues) {
  const std::vector<double> params{0.3, -0.7, 0.2, 0.5};
  ScalarTape eager;
  // Passing true makes recording deferred.
  ScalarTape deferred(true);
  record_mixed_expression(eager, tape_parameter_leaves(eager, params));
  record_mixed_expression(deferred, tape_parameter_leaves(deferred, params));
  ASSERT_EQ(eager.size(), deferred.size());
  for (std::size_t i = 0; i < eager.size(); ++i) {
    const TapeNodeFields e = eager.node(i);
    const TapeNodeFields d = deferred.node(i);
    EXPECT_EQ(e.kind, d.kind);
    EXPECT_EQ(e.left, d.left);
    EXPECT_EQ(e.right, d.right);
    // Kinds 0 and 1 are the Constant and Parameter leaves, as the export opcodes show; only they
    // keep values, and every computed node holds 0.0 on a deferred tape.
    if (e.kind <= 1)
      EXPECT_EQ(e.value, d.value);
    else
      EXPECT_EQ(d.value, 0.0);
  }
  // Two recordings are identical node for node.
  ScalarTape again;
  record_mixed_expression(again, tape_parameter_leaves(again, params));
  // Recording is deterministic: the whole node and kind arrays compare equal.
  EXPECT_EQ(again.nodes(), eager.nodes());
  EXPECT_EQ(again.kinds(), eager.kinds());
}

TEST(ScalarTape, GradientMatchesCentralDifferences) {
  const std::vector<double> params{0.3, -0.7, 0.2, 0.5};
  ScalarTape tape;
  const TapeIndex out = record_mixed_expression(tape, tape_parameter_leaves(tape, params));
  const std::vector<double> g = tape_gradient(tape, out, params.size());
  for (std::size_t k = 0; k < params.size(); ++k) {
    // Each call re-records the expression on a new tape with one parameter shifted by h.
    auto at = [&](double h) {
      std::vector<double> p = params;
      p[k] += h;
      ScalarTape t;
      return t.value(record_mixed_expression(t, tape_parameter_leaves(t, p)));
    };
    const double h = 1e-6;
    // A step of 1e-6 with a tolerance of 1e-8 compares each gradient component to a central
    // difference.
    EXPECT_NEAR(g[k], (at(h) - at(-h)) / (2 * h), 1e-8) << k;
  }
}

TEST(ScalarTape, ReversePassCases) {
  // p1 = 0 makes the Div case below hit the denominator floor.
  const std::vector<double> params{2.0, 0.0, 5.0};
  ScalarTape tape;
  const NodeVector p = tape_parameter_leaves(tape, params);
  // The output is a parameter leaf: one-hot gradient.
  EXPECT_EQ(tape_gradient(tape, p[2], 3), (std::vector<double>{0.0, 0.0, 1.0}));
  // mul(x, x) gives 2x.
  EXPECT_EQ(tape_gradient(tape, tape_mul(tape, p[0], p[0]), 3), (std::vector<double>{4.0, 0.0, 0.0}));
  // Div by a zero-valued node uses 1e-12 in both terms.
  const std::vector<double> gd = tape_gradient(tape, tape_div(tape, p[0], p[1]), 3);
  EXPECT_DOUBLE_EQ(gd[0], 1e12);
  // The denominator term also uses the floored 1e-12 even though the node's value is 0: -2 /
  // 1e-24.
  EXPECT_DOUBLE_EQ(gd[1], -2.0 / (1e-12 * 1e-12));
  // A tie of Max sends the whole adjoint left; NaN comparisons go right.
  const TapeIndex two = tape_constant(tape, 2.0);
  // p0 = 2 ties the constant 2, and the left operand gets the whole adjoint, so with the operands
  // swapped p0 gets nothing.
  EXPECT_EQ(tape_gradient(tape, tape_max(tape, p[0], two), 3), (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_EQ(tape_gradient(tape, tape_max(tape, two, p[0]), 3), (std::vector<double>{0.0, 0.0, 0.0}));
  // Comparisons with the NaN on the left are false, so the adjoint goes to the right operand, p0.
  EXPECT_EQ(tape_gradient(tape, tape_max(tape, tape_constant(tape, kTapeNaN), p[0]), 3),
            (std::vector<double>{1.0, 0.0, 0.0}));
  // A second Parameter node, built directly with operands 0, 0 and value 2.0, lands in the same
  // gradient slot as p0 below.
  const TapeIndex twin = tape.append(TapeNodeKind::Parameter, 0, 0, 2.0);
  // A parameter with several leaves sums their adjoints.
  EXPECT_EQ(tape_gradient(tape, tape_add(tape, p[0], twin), 3), (std::vector<double>{2.0, 0.0, 0.0}));
  // Only through a Detach: no gradient.
  const TapeIndex stopped = tape_mul(tape, tape_detach(tape, p[2]), p[0]);
  // p0's gradient is the detached value 5, and p2 gets nothing.
  EXPECT_EQ(tape_gradient(tape, stopped, 3), (std::vector<double>{5.0, 0.0, 0.0}));
  // Nodes after the output contribute nothing.
  const TapeIndex early = tape_mul(tape, p[2], p[2]);
  // This node uses early as an operand but comes after the output, so the pass ignores it.
  tape_mul(tape, early, p[0]);
  // d(p2²)/dp2 = 2*5 = 10.
  EXPECT_EQ(tape_gradient(tape, early, 3), (std::vector<double>{0.0, 0.0, 10.0}));
  // An output index equal to the tape size, one past the last node, throws.
  EXPECT_THROW(tape_gradient(tape, tape.size(), 3), std::logic_error);
}

TEST(ScalarTape, ExportMatchesTheTapeAndDeferredValues) {
  const std::vector<double> params{0.25, -1.5};
  for (const bool deferred : {false, true}) {
    ScalarTape tape(deferred);
    const NodeVector p = tape_parameter_leaves(tape, params);
    const TapeIndex c = tape_constant(tape, 3.0);
    const TapeIndex product = tape_mul(tape, p[0], c);
    tape_max(tape, product, tape_tanh(tape, p[1]));
    const ScalarGraphArrays a = export_tape_scalar_graph(tape);
    ASSERT_EQ(a.values.size(), tape.size());
    // Node order: two Parameter leaves (1), a Constant (0), Mul (3), Tanh (5) and Max (10).
    EXPECT_EQ(a.opcodes, (std::vector<std::uint8_t>{1, 1, 0, 3, 5, 10}));
    // The left and right arrays hold operand indices, with 0 in unused slots: Mul reads 0 and 2,
    // Tanh reads 1, and Max reads 3 and 4.
    EXPECT_EQ(a.left, (std::vector<std::int32_t>{0, 0, 0, 0, 1, 3}));
    EXPECT_EQ(a.right, (std::vector<std::int32_t>{0, 0, 0, 2, 0, 4}));
    // Holds the parameter number for parameter leaves and -1 for every other node.
    EXPECT_EQ(a.parameter, (std::vector<std::int32_t>{0, 1, -1, -1, -1, -1}));
    // Values are narrowed to float; leaves keep their values, and computed nodes are 0 on a
    // deferred tape.
    EXPECT_EQ(a.values[0], 0.25f);
    EXPECT_EQ(a.values[1], -1.5f);
    EXPECT_EQ(a.values[2], 3.0f);
    for (std::size_t i = 3; i < a.values.size(); ++i)
      EXPECT_EQ(a.values[i], deferred ? 0.0f : static_cast<float>(tape.value(i)));
  }
}

TEST(ScalarTapeAccelerator, EvaluationAndGradientOnTheServiceMatchTheCpuPass) {
  const std::vector<double> params{0.3, -0.7, 0.2, 0.5};
  ScalarTape eager;
  const TapeIndex out = record_mixed_expression(eager, tape_parameter_leaves(eager, params));
  ScalarTape deferred(true);
  record_mixed_expression(deferred, tape_parameter_leaves(deferred, params));
  // The service evaluates the deferred tape, whose computed values were never recorded; exported
  // values are float, hence the 1e-5 tolerance.
  const auto values = evaluate_tape_on_accelerator(deferred, tape_selection("cpu"));
  ASSERT_TRUE(values) << values.error().display();
  for (std::size_t i = 0; i < eager.size(); ++i) EXPECT_NEAR((*values)[i], eager.value(i), 1e-5) << i;
  // One call returns both the loss and the gradient.
  const auto lg = accelerator_tape_gradient(deferred, tape_selection("cpu"), out, params.size());
  ASSERT_TRUE(lg);
  const std::vector<double> cpu = tape_gradient(eager, out, params.size());
  EXPECT_NEAR(lg->loss, eager.value(out), 1e-6);
  for (std::size_t k = 0; k < params.size(); ++k) EXPECT_NEAR(lg->gradient[k], cpu[k], 1e-5);
}

TEST(ScalarTapeAccelerator, TrainingStopsAtDetachAndAddsTheDecayToTheGradient) {
  // loss = p0 * detach(p1): p1 must not move (weight decay 0), p0 moves by
  // about lr against the sign of its gradient.
  ScalarTape tape(true);
  const NodeVector p = tape_parameter_leaves(tape, std::vector<double>{1.0, 2.0});
  const TapeIndex loss = tape_mul(tape, p[0], tape_detach(tape, p[1]));
  std::vector<double> params{1.0, 2.0}, m(2, 0.0), v(2, 0.0);
  // Learning rate 0.1, weight decay 0.0 and step 1.
  const auto l = train_tape_on_accelerator(tape, tape_selection("cpu"), loss, params, m, v, 0.1, 0.0, 1);
  ASSERT_TRUE(l) << l.error().display();
  // The returned loss is the value before the update: 1 * 2 = 2.
  EXPECT_NEAR(*l, 2.0, 1e-6);
  // On step 1 the moves are bias-corrected, so the step is about lr whatever the gradient's size:
  // p0 goes from 1.0 to 0.9.
  EXPECT_NEAR(params[0], 0.9, 1e-6);
  EXPECT_EQ(params[1], 2.0);
  EXPECT_EQ(m[1], 0.0);
  // p0's gradient is the detached p1 = 2, and m[0] = 0.1 * 2 = 0.2.
  EXPECT_NEAR(m[0], 0.2, 1e-7);
  // Coupled decay: with wd 1 the effective gradient of p1 is p1 itself.
  std::vector<double> params2{1.0, 2.0}, m2(2, 0.0), v2(2, 0.0);
  ASSERT_TRUE(train_tape_on_accelerator(tape, tape_selection("cpu"), loss, params2, m2, v2, 0.1, 1.0, 1));
  // Decay 1 adds p1 = 2 to p1's zero gradient: m = 0.1 * 2 = 0.2 and v = 0.001 * 4 = 0.004.
  EXPECT_NEAR(m2[1], 0.2, 1e-7);
  EXPECT_NEAR(v2[1], 0.004, 1e-8);
}

TEST(ScalarTapeAccelerator, TapesBeyondThirtyOneBitIndicesAreRefused) {
  const std::size_t limit = std::size_t{1} << 31;
  // Indices are exported as int32, so node and parameter counts of 2^31 - 1 pass, and reaching
  // 2^31 in either count is refused.
  EXPECT_TRUE(check_accelerator_tape_size(limit - 1, limit - 1));
  for (const auto& [nodes, params] : {std::pair{limit, std::size_t{1}}, std::pair{std::size_t{5}, limit}}) {
    const auto r = check_accelerator_tape_size(nodes, params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GraphForecastError::Kind::InvalidBackend);
  }
}

TEST(ScalarTapeAccelerator, AServiceFailureIsInvalidBackendAndLeavesTheBuffersUnchanged) {
  ScalarTape tape(true);
  const NodeVector p = tape_parameter_leaves(tape, std::vector<double>{1.0, 2.0});
  const TapeIndex loss = tape_mul(tape, p[0], p[1]);
  std::vector<double> params{1.0, 2.0}, m{0.5, 0.5}, v{0.25, 0.25};
  const auto before = std::tuple(params, m, v);
  // Both selections must fail, and afterwards params, m and v must still equal the snapshot.
  for (const char* name : {"metal", "cuda"}) {
    const auto r = train_tape_on_accelerator(tape, tape_selection(name), loss, params, m, v, 0.1, 0.0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GraphForecastError::Kind::InvalidBackend);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(std::tuple(params, m, v), before);
  }
  // The service's own refusal texts come through unchanged.
  const auto bad = train_tape_on_accelerator(tape, tape_selection("cpu"), loss, params, m, v, 0.1, 0.0, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid AdamW tensor state");
  EXPECT_EQ(std::tuple(params, m, v), before);
}

}  // namespace
}  // namespace ostrel::graph_st
