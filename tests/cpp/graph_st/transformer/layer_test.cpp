/*
 * Tests the scalar-tape pieces of a transformer layer: hashed dropout decisions, the step
 * residual, the dense layer, layer norm, and finally the whole layer. Each piece is checked
 * against values worked out by hand. The whole layer is checked against LayerReference, a
 * plain-double recomputation that replays the same dropout hashes, so any change to the hash
 * inputs, the parameter offsets or the operand order shows up as a mismatch. The last test checks
 * that the recorded node structure depends on the seed but not on whether values are deferred.
 */
#include "graph_st/transformer/layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/rng.hpp"
#include "graph_st/transformer/layout.hpp"

namespace ostrel::graph_st {
namespace {

using Vec = std::vector<double>;

// Recomputes the draw the dropout asserts below rely on: the seed XORed with the element times a
// fixed multiplier, then one xorshift64 round. The tests only take it modulo 10000 to pick
// elements that fall in given bands.
std::uint64_t dropout_hash(std::uint64_t seed, std::uint64_t element) {
  return common::xorshift64_round(seed ^ (element * 0x9e3779b97f4a7c15ULL));
}

TEST(TapeDropout, ThresholdsRatesAndTrainingFlag) {
  // Find elements on either side of the 0.1 and 0.3 thresholds.
  const std::uint64_t seed = 12345;
  int below_1000 = -1, between = -1, above_3000 = -1;
  for (int e = 0; e < 1000 && (below_1000 < 0 || between < 0 || above_3000 < 0); ++e) {
    const std::uint64_t r = dropout_hash(seed, e) % 10000;
    if (r < 1000 && below_1000 < 0) below_1000 = e;
    if (r >= 1000 && r < 3000 && between < 0) between = e;
    if (r >= 3000 && above_3000 < 0) above_3000 = e;
  }
  // Together these asserts require that an element drops when its draw modulo 10000 is below rate
  // × 10000. A draw in [1000, 3000) survives rate 0.1 (threshold 1000) but drops at rate 0.3
  // (threshold 3000). Rate 0 drops nothing.
  EXPECT_TRUE(tape_dropout_drops(seed, below_1000, 0.1));
  EXPECT_FALSE(tape_dropout_drops(seed, between, 0.1));
  EXPECT_TRUE(tape_dropout_drops(seed, between, 0.3));
  EXPECT_FALSE(tape_dropout_drops(seed, above_3000, 0.3));
  EXPECT_FALSE(tape_dropout_drops(seed, below_1000, 0.0));
  int dropped = 0;
  // Over 20000 elements, seed 7 must drop between 1800 and 2200 of them.
  for (int e = 0; e < 20000; ++e) dropped += tape_dropout_drops(7, e, 0.1);
  EXPECT_NEAR(dropped / 20000.0, 0.1, 0.01);

  ScalarTape tape;
  const TapeIndex x = tape_constant(tape, 2.5);
  // With training off, the input index comes back unchanged and nothing is recorded, so the tape
  // still holds only its one constant.
  EXPECT_EQ(tape_dropout(tape, x, seed, below_1000, false, 0.1), x);
  EXPECT_EQ(tape.size(), 1u);
  const TapeIndex zero = tape_dropout(tape, x, seed, below_1000, true, 0.1);
  EXPECT_EQ(tape.node(zero).kind, 0u);
  EXPECT_EQ(tape.value(zero), 0.0);
  // A kept element is recorded as a Mul whose right operand is the scale 1/(1 − rate), here 1/0.7,
  // which keeps the expected value unchanged.
  const TapeIndex kept = tape_dropout(tape, x, seed, above_3000, true, 0.3);
  EXPECT_EQ(tape.node(kept).kind, static_cast<std::uint64_t>(TapeNodeKind::Mul));
  EXPECT_EQ(tape.value(tape.node(kept).right), 1.0 / 0.7);
  // Even at rate 0, training still records a Mul, by 1.0, so the value stays 2.5.
  const TapeIndex same = tape_dropout(tape, x, seed, below_1000, true, 0.0);
  EXPECT_EQ(tape.value(tape.node(same).right), 1.0);
  EXPECT_EQ(tape.value(same), 2.5);
}

TEST(TapeDropout, StepResidualPutsTheDroppedOperandFirst) {
  ScalarTape tape;
  const NodeVector a{tape_constant(tape, 1.0), tape_constant(tape, 2.0)};
  const NodeVector b{tape_constant(tape, 10.0), tape_constant(tape, 20.0), tape_constant(tape, 30.0)};
  // The output length follows a, so b's third element is ignored. With training off, each output
  // is an add node with the b element on the left and the a element on the right: 20 + 2 = 22.
  const NodeVector off = tape_step_residual(tape, a, b, 3, 9, 40, false);
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(tape.node(off[0]).left, b[0]);
  EXPECT_EQ(tape.node(off[0]).right, a[0]);
  EXPECT_EQ(tape.value(off[1]), 22.0);
  const NodeVector on = tape_step_residual(tape, a, b, 3, 9, 40, true);
  for (std::size_t i = 0; i < 2; ++i) {
    // The expected draw uses seed (3 << 48) ^ 9 and element index 40 + i at rate 0.3, taken from
    // the step, seed and offset arguments.
    const bool drop = tape_dropout_drops((std::uint64_t{3} << 48) ^ 9, 40 + i, 0.3);
    EXPECT_DOUBLE_EQ(tape.value(on[i]), (drop ? 0.0 : tape.value(b[i]) / 0.7) + tape.value(a[i]));
  }
}

TEST(TapeDense, InputMajorWeightsBiasesAfterAndShortInputs) {
  // I = 3, O = 2 at base 1: W[k][i] at 1 + 2k + i, biases at 7, 8.
  const Vec p{9, 1, 2, 3, 4, 5, 6, 0.5, -0.5};
  ScalarTape tape;
  const NodeVector leaves = tape_parameter_leaves(tape, p);
  const NodeVector x{tape_constant(tape, 1.0), tape_constant(tape, 10.0), tape_constant(tape, 100.0)};
  const NodeVector y = tape_dense(tape, leaves, 1, 3, 2, x);
  // Traced: bias 0.5 + W[0][0]·1 + W[1][0]·10 + W[2][0]·100 = 0.5 + 1 + 30 + 500.
  EXPECT_EQ(tape.value(y[0]), 0.5 + 1 + 30 + 500);
  EXPECT_EQ(tape.value(y[1]), -0.5 + 2 + 40 + 600);
  const std::size_t before = tape.size();
  const NodeVector s = tape_dense(tape, leaves, 1, 3, 2, NodeVector{x[0], x[1]});
  EXPECT_EQ(tape.size() - before, 2u * 2 * 2);  // two products per output, no constant
  // Only the first two weight rows take part: 0.5 + 1·1 + 3·10 = 31.5.
  EXPECT_EQ(tape.value(s[0]), 0.5 + 1 + 30);
}

TEST(TapeLayerNorm, EqualInputsGiveTheBiases) {
  // Gains sit at base..base+2 and biases right after them. Equal inputs have zero deviation, so
  // each output is its bias.
  const Vec p{1.5, 2.0, -1.0, 0.25, 0.5, 0.75};
  ScalarTape tape;
  const NodeVector leaves = tape_parameter_leaves(tape, p);
  const TapeIndex c = tape_constant(tape, 4.0);
  const NodeVector y = tape_layer_norm(tape, leaves, 0, NodeVector{c, c, c});
  for (int j = 0; j < 3; ++j) EXPECT_EQ(tape.value(y[j]), p[3 + j]);
  const NodeVector z = tape_layer_norm(tape, leaves, 0, NodeVector{tape_constant(tape, 1.0), c, tape_constant(tape, 7.0)});
  // For {1, 4, 7}: the mean is 4 and the population variance is (9 + 0 + 9)/3 = 6, with 1e-5 added
  // inside the square root.
  const double sd = std::sqrt(6.0 + 1e-5);
  EXPECT_NEAR(tape.value(z[0]), -3.0 / sd * 1.5 + 0.25, 1e-15);
  EXPECT_NEAR(tape.value(z[2]), 3.0 / sd * -1.0 + 0.75, 1e-15);
}

// The layer computed directly in doubles, with the dropout decisions of
// the layer's hashes.
struct LayerReference {
  // Holds a reference to the parameters, so the vector must outlive the reference object.
  const Vec& p;
  TapeTransformerLayerSpec spec;

  // Uses the same layout as tape_dense: weight k,i at base + k·out + i, and biases after the
  // in·out weights.
  Vec dense(const Vec& x, std::uint64_t base, std::uint64_t in, std::uint64_t out) const {
    Vec y(out);
    for (std::uint64_t i = 0; i < out; ++i) {
      double acc = p[base + in * out + i];
      for (std::uint64_t k = 0; k < in; ++k) acc += p[base + k * out + i] * x[k];
      y[i] = acc;
    }
    return y;
  }
  Vec norm(const Vec& x, std::uint64_t base) const {
    const double n = static_cast<double>(x.size());
    double mean = 0, var = 0;
    for (const double v : x) mean += v / n;
    for (const double v : x) var += (v - mean) * (v - mean) / n;
    Vec y(x.size());
    for (std::size_t j = 0; j < x.size(); ++j)
      y[j] = (x[j] - mean) / std::sqrt(var + 1e-5) * p[base + j] + p[base + x.size() + j];
    return y;
  }
  // Each token gets Q, K and V projections, then multi-head attention, output projection, residual
  // dropout, norm, a 4H ReLU feed-forward, a second residual dropout and a second norm.
  std::vector<Vec> run(const std::vector<Vec>& tokens) const {
    const std::uint64_t H = spec.hidden, heads = spec.heads, T = tokens.size();
    std::vector<Vec> q(T), k(T), v(T), out(T);
    for (std::size_t t = 0; t < T; ++t) {
      q[t] = dense(tokens[t], spec.query_base, H, H);
      k[t] = dense(tokens[t], spec.key_base, H, H);
      v[t] = dense(tokens[t], spec.value_base, H, H);
    }
    for (std::uint64_t a = 0; a < T; ++a) {
      Vec att(H, 0.0);
      for (std::uint64_t j = 0; j < heads; ++j) {
        // Head j covers columns [jH/heads, (j+1)H/heads). For H = 5 with 2 heads that gives [0, 2)
        // and [2, 5), so the heads can differ in width.
        const std::uint64_t lo = j * H / heads, hi = (j + 1) * H / heads;
        Vec s(T);
        double mx = -INFINITY, total = 0;
        for (std::uint64_t b = 0; b < T; ++b) {
          double d = 0;
          for (std::uint64_t u = lo; u < hi; ++u) d += q[a][u] * k[b][u];
          s[b] = d / std::sqrt(static_cast<double>(hi - lo));
          mx = std::max(mx, s[b]);
        }
        // Subtracting the row maximum before exp keeps the exponentials at or below 1. total
        // accumulates the softmax denominator.
        for (double& x : s) total += (x = std::exp(x - mx));
        for (std::uint64_t b = 0; b < T; ++b) {
          // The attention dropout draw is keyed by query a, key b and head j, so each weight gets
          // its own decision at rate 0.1 (threshold 1000 of 10000).
          const std::uint64_t h =
              common::xorshift64_round(((a * T + b) * heads + j) * 0x9e3779b97f4a7c15ULL ^ spec.seed ^ 0x6a09e667f3bcc909ULL);
          s[b] = h % 10000 < 1000 ? 0.0 : s[b] / total / 0.9;
        }
        for (std::uint64_t u = lo; u < hi; ++u)
          for (std::uint64_t b = 0; b < T; ++b) att[u] += s[b] * v[b][u];
      }
      const Vec proj = dense(att, spec.output_base, H, H);
      Vec r1(H);
      for (std::uint64_t i = 0; i < H; ++i)
        r1[i] = tokens[a][i] + (tape_dropout_drops(spec.seed, i + a * H, 0.1) ? 0.0 : proj[i] / 0.9);
      const Vec y1 = norm(r1, spec.norm_base);
      Vec h = dense(y1, spec.feed_forward_base, H, 4 * H);
      for (double& x : h) x = std::max(x, 0.0);
      // The second feed-forward block starts after the first one's 4H² weights and 4H biases.
      const Vec f = dense(h, spec.feed_forward_base + 4 * H * H + 4 * H, 4 * H, H);
      Vec r2(H);
      for (std::uint64_t i = 0; i < H; ++i)
        r2[i] = y1[i] + (tape_dropout_drops(spec.seed ^ 0xa5a5a5a5a5a5a5a5ULL, i + a * H, 0.1) ? 0.0 : f[i] / 0.9);
      // The second norm's parameters follow the first norm's H gains and H biases.
      out[a] = norm(r2, spec.norm_base + 2 * H);
    }
    return out;
  }
};

TapeTransformerLayerSpec encoder_layer_spec(const GraphTransformerParameterLayout& o, std::uint64_t H,
                                            std::uint64_t heads, std::uint64_t seed) {
  // m = H(H+1) is one H×H weight block plus its H biases. Adding it skips the first such block in
  // each selected tensor.
  const std::uint64_t m = H * (H + 1);
  return {o[5] + m, o[6] + m, o[7] + m, o[37] + m, o[35] + H * (8 * H + 5), o[36] + 4 * H, H, heads, seed};
}

// Records every token value as a constant node and returns one node vector per token.
NodeList push_tokens(ScalarTape& tape, const std::vector<Vec>& tokens) {
  NodeList out;
  for (const Vec& t : tokens) {
    NodeVector v;
    for (const double x : t) v.push_back(tape_constant(tape, x));
    out.push_back(v);
  }
  return out;
}

TEST(TapeTransformerLayer, MatchesTheDirectComputationWithItsDropoutDecisions) {
  // Heads of widths 2 and 3 exercise the uneven split. Two seeds make sure the matching doesn't
  // hinge on one set of dropout decisions.
  const std::uint64_t H = 5, heads = 2;
  const auto state = new_trainable_graph_transformer_state(3, H, heads, 24, 2, 4, 2, 2, 1);
  const auto o = graph_transformer_layout_of(state);
  std::vector<Vec> tokens;
  for (int t = 0; t < 4; ++t) {
    Vec v;
    for (std::uint64_t i = 0; i < H; ++i) v.push_back(std::sin(1.0 + t * 7 + i * 3));
    tokens.push_back(v);
  }
  for (const std::uint64_t seed : {std::uint64_t{77}, std::uint64_t{0xfeedbeef}}) {
    const auto spec = encoder_layer_spec(o, H, heads, seed);
    ScalarTape tape;
    const NodeVector leaves = tape_parameter_leaves(tape, state.parameters);
    const NodeList out = tape_transformer_layer(tape, leaves, push_tokens(tape, tokens), spec);
    const auto ref = LayerReference{state.parameters, spec}.run(tokens);
    ASSERT_EQ(out.size(), tokens.size());
    for (std::size_t t = 0; t < out.size(); ++t)
      for (std::uint64_t i = 0; i < H; ++i) EXPECT_NEAR(tape.value(out[t][i]), ref[t][i], 1e-12) << t << " " << i;
  }
}

TEST(TapeTransformerLayer, SeedsDifferingInTheLowestBitDropDifferentElements) {
  const std::uint64_t H = 4;
  const auto state = new_trainable_graph_transformer_state(2, H, 2, 24, 2, 4, 1, 1, 1);
  const auto o = graph_transformer_layout_of(state);
  const std::vector<Vec> tokens{{0.1, 0.2, 0.3, 0.4}, {0.5, -0.1, 0.0, 0.2}, {1.0, 0.0, -1.0, 0.5}};
  auto record = [&](std::uint64_t seed, bool deferred = false) {
    ScalarTape tape(deferred);
    const NodeVector leaves = tape_parameter_leaves(tape, state.parameters);
    tape_transformer_layer(tape, leaves, push_tokens(tape, tokens), encoder_layer_spec(o, H, 2, seed));
    return tape;
  };
  // Seeds 1000 and 1001 differ only in the lowest bit. The same seed must reproduce identical
  // nodes and kinds, while the neighbouring seed must change the graph.
  const ScalarTape a = record(1000), b = record(1001), again = record(1000);
  EXPECT_EQ(a.nodes(), again.nodes());
  EXPECT_EQ(a.kinds(), again.kinds());
  EXPECT_NE(a.nodes(), b.nodes());
  // Deferred values record the same structure.
  const ScalarTape d = record(1000, true);
  ASSERT_EQ(d.size(), a.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(std::tuple(d.node(i).kind, d.node(i).left, d.node(i).right),
              std::tuple(a.node(i).kind, a.node(i).left, a.node(i).right));
    // On the deferred tape, nodes of kind 2 or more hold value 0 but have the same operands as on
    // the eager tape.
    if (d.node(i).kind >= 2) { EXPECT_EQ(d.value(i), 0.0); }
  }

  // One token: each head's softmax is the single weight 1 (before dropout),
  // so the attention vector is the value token or zero.
  const std::vector<Vec> one{{0.3, -0.2, 0.7, 0.1}};
  const auto spec = encoder_layer_spec(o, H, 2, 5);
  ScalarTape tape;
  const NodeVector leaves = tape_parameter_leaves(tape, state.parameters);
  const NodeList out = tape_transformer_layer(tape, leaves, push_tokens(tape, one), spec);
  const auto ref = LayerReference{state.parameters, spec}.run(one);
  // With a single token, only dropout decides whether each head's attention equals the value
  // vector or zero, and the reference must agree.
  for (std::uint64_t i = 0; i < H; ++i) EXPECT_NEAR(tape.value(out[0][i]), ref[0][i], 1e-12);
}

}  // namespace
}  // namespace ostrel::graph_st
