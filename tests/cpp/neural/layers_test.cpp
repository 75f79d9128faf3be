/*
 * Tests the dense-network helpers: a multilayer forward pass that fits the input to input_width
 * and applies ReLU only between layers, the shape and finiteness checks that refuse a network or
 * input, and the weight-count gate that keeps small networks on the CPU. They also cover the
 * f32-to-f64 row conversions, a standard scaler that uses population spread, and an LCG weight
 * initializer whose state carries over between calls. AdamW state is checked to cycle a cursor
 * over its parameters so that each parameter counts its own steps. JSON records of the network
 * types are checked in both directions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "neural/layers.hpp"
#include "neural/records.hpp"
#include "neural_test_util.hpp"
#include "neural/adam_bits.hpp"

namespace {

using namespace ostrel::neural;
using ostrel::neural::testing::cpu_selection;
using ostrel::neural::testing::cuda_selection;
using V = std::vector<double>;

// Three inputs, a ReLU layer of two units, a linear unit. Every value is a
// small binary fraction, so the f32 pass is exact.
MlpState small_network() {
  MlpState s;
  s.input_width = 3;
  s.output_width = 1;
  s.hidden_layers = {2};
  // Each DenseLayer holds one weight row per output unit and one bias per row, so layer 0 maps 3
  // inputs to 2 units and layer 1 maps those 2 units to the single output; these chained widths
  // are what the forward pass checks.
  s.layers = {DenseLayer{{{1, -1, 5}, {0.5, 0.5, 7}}, {0.25, 2}}, DenseLayer{{{2, -3}}, {-1}}};
  return s;
}

TEST(MlpForward, PadsOrCutsInputAndRectifiesHiddenLayersOnly) {
  // Hidden: 0.25 + 1 - 2 = -0.75 -> 0; 2 + 0.5 + 1 = 3.5. Output: -1 - 10.5.
  for (const V& input : {V{1, 2}, V{1, 2, 0, 9}}) {
    // The two-value input is padded with a zero to width 3 and the four-value input is cut to {1,
    // 2, 0}, so both reach the hidden layer as the same row and give the same output.
    auto out = run_mlp_forward(small_network(), input, cpu_selection());
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, V{-11.5});
  }
  // With no layers the forward pass returns the input fitted to input_width: {4,5,6,7} is cut to
  // three values and {4} is padded with zeros.
  MlpState empty;
  empty.input_width = 3;
  EXPECT_EQ(*run_mlp_forward(empty, V{4, 5, 6, 7}, cpu_selection()), (V{4, 5, 6}));
  EXPECT_EQ(*run_mlp_forward(empty, V{4}, cpu_selection()), (V{4, 0, 0}));
}

TEST(MlpForward, RefusesLayersThatDoNotChainAndPassesServiceRefusals) {
  MlpState short_row = small_network();
  // Each copy breaks one link: an output row of one weight fed by two hidden units, a hidden unit
  // left without a bias, and a weight row of four fed by three inputs. All three get the same
  // "does not chain" refusal.
  short_row.layers[1].weights[0].pop_back();
  MlpState missing_bias = small_network();
  missing_bias.layers[0].biases.pop_back();
  MlpState long_row = small_network();
  long_row.layers[0].weights[1].push_back(1);
  for (const MlpState& s : {short_row, missing_bias, long_row}) {
    auto out = run_mlp_forward(s, V{1, 2, 3}, cpu_selection());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, NeuralError::Kind::InvalidArgument);
    EXPECT_NE(out.error().message.find("does not chain"), std::string::npos) << out.error().message;
  }
  // A NaN input is refused by the dense layer's finiteness check instead of being carried through
  // to the output.
  auto nan = run_mlp_forward(small_network(), V{NAN, 0, 0}, cpu_selection());
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().display(), "invalid argument: dense layer inputs must be finite and rectangular");
}

TEST(MlpForward, KeepsNetworksBelowTheGateOnTheCpu) {
  // 3 x 5461 = 16383 weights runs on the CPU whatever was selected; a layer
  // of 4 x 4096 = 16384 goes to the selected backend, which refuses here.
  auto layer = [](std::size_t rows, std::size_t cols) {
    // Zero weights and biases make the expected output exactly zero, so the test only checks where
    // the pass runs, not its arithmetic.
    return DenseLayer{std::vector<V>(rows, V(cols, 0.0)), V(rows, 0.0)};
  };
  MlpState below;
  below.input_width = 5461;
  below.output_width = 3;
  below.layers = {layer(3, 5461)};
  // CUDA is selected, but 16383 weights stay under the gate, so the CPU computes the result and it
  // succeeds.
  auto on_cpu = run_mlp_forward(below, V(5461, 1.0), cuda_selection());
  ASSERT_TRUE(on_cpu) << on_cpu.error().display();
  EXPECT_EQ(*on_cpu, V(3, 0.0));
  MlpState at = below;
  at.input_width = 4096;
  at.layers = {layer(4, 4096)};
  // One more weight, 16384, crosses the gate, so the selected backend is called; it is not built
  // in, and its refusal comes back as the error.
  auto on_device = run_mlp_forward(at, V(4096, 1.0), cuda_selection());
  ASSERT_FALSE(on_device);
  EXPECT_EQ(on_device.error().display(), "invalid argument: the CUDA toolkit binding is not available in this build");
}

TEST(RowConversions, RoundAndWiden) {
  const std::vector<float> out{0.0f, -1.0f, NAN, 2.5f, -0.0f};
  // For a hidden layer (false), negative values, NaN and -0.0 all become 0. For the last layer
  // (true), values are only widened, so -1 and NaN pass through.
  const V hidden = output_row_to_f64_relu(out, false);
  EXPECT_EQ(hidden, (V{0, 0, 0, 2.5, 0}));
  const V last = output_row_to_f64_relu(out, true);
  EXPECT_EQ(last[1], -1.0);
  EXPECT_TRUE(std::isnan(last[2]));
  // Widening keeps the exact float value of 0.1f, which differs from the double 0.1.
  EXPECT_EQ(output_row_to_f64(std::vector<float>{0.1f})[0], static_cast<double>(0.1f));
  // The matrix-view forms apply the same per-row conversion to each row of the view.
  EXPECT_EQ(rows_to_f64_relu(ostrel::common::MatrixView<const float>(out.data(), 1, out.size()), false)[0], hidden);
  const float half = 0.5f;
  EXPECT_EQ(rows_to_f64(ostrel::common::MatrixView<const float>(&half, 1, 1))[0], V{0.5});
}

TEST(StandardScalerFit, PopulationSpreadWithFloorAndRefusals) {
  // Constant values have zero spread, so the scale is floored at 1e-12 rather than left at zero.
  const auto flat = fit_standard_scaler(V{1, 1, 1});
  EXPECT_EQ(flat->mean, 1.0);
  EXPECT_EQ(flat->scale, 1e-12);
  // Population spread: mean 2, deviations ±1, variance (1+1)/2 = 1, scale 1. A sample spread would
  // give sqrt(2). transform(5) = (5-2)/1 = 3.
  const auto two = fit_standard_scaler(V{1, 3});
  EXPECT_EQ(two->mean, 2.0);
  EXPECT_EQ(two->scale, 1.0);
  EXPECT_EQ(two->transform(5.0), 3.0);
  EXPECT_EQ(fit_standard_scaler(V{}).error().display(), "invalid argument: scaler requires at least one value");
  EXPECT_EQ(fit_standard_scaler(V{1, INFINITY}).error().display(), "invalid argument: scaler values must be finite");
}

TEST(UniformWeightInit, ContinuesOneLcgStream) {
  std::uint64_t state = 0;
  const auto first = uniform_weight_init(1, 1, state, 1.0);
  EXPECT_EQ(state, 1442695040888963407ULL);
  // From state 0, one LCG step leaves exactly the increment. The top 53 bits (>> 11) form a
  // fraction u in [0,1), which maps to 2u-1 scaled by the bound 1.0.
  EXPECT_EQ(first[0][0], 2.0 * (static_cast<double>(1442695040888963407ULL >> 11) * 0x1.0p-53) - 1.0);
  // Two calls continue the stream of one call over all their draws.
  std::uint64_t a = 7, b = 7;
  // 3x4 = 12 draws from a match 8 then 4 draws from b, row for row and in final state, so the
  // stream does not restart between calls; every value lies in [-bound, bound).
  const auto whole = uniform_weight_init(3, 4, a, 0.5);
  const auto head = uniform_weight_init(2, 4, b, 0.5);
  const auto tail = uniform_weight_init(1, 4, b, 0.5);
  EXPECT_EQ(a, b);
  EXPECT_EQ(whole[2], tail[0]);
  EXPECT_EQ(whole[1], head[1]);
  for (const auto& row : whole)
    for (double v : row) {
      EXPECT_GE(v, -0.5);
      EXPECT_LT(v, 0.5);
    }
}

// One AdamW step with an explicit step count t.
double reference_adamw(double& m, double& v, double p, double g, double lr, double wd, int t) {
  // The reference clamps g to [-10, 10] and uses the double values of 1-0.9 and 1-0.999 as the
  // moment weights. It applies bias correction with the explicit t and decoupled weight decay p(1
  // - lr·wd), with eps 1e-8 added to the root.
  g = std::clamp(g, -10.0, 10.0);
  m = 0.9 * m + 0.09999999999999998 * g;
  v = 0.999 * v + 0.0010000000000000009 * g * g;
  const double mh = m / (1.0 - std::pow(0.9, t));
  const double vh = v / (1.0 - std::pow(0.999, t));
  return p * (1.0 - lr * wd) - lr * mh / (std::sqrt(vh) + 1e-8);
}

TEST(AdamWUpdate, EveryParameterCountsItsOwnSteps) {
  // Calls alternate between the two parameters, so each one's step count rises only on its own
  // updates (1, 1, 2, 2); the state's cursor cycles over parameters to track this.
  auto state = AdamWState::create(2);
  ASSERT_TRUE(state);
  double m[2] = {0, 0}, v[2] = {0, 0};
  const double grads[4] = {0.5, -2.0, 1.5, 3.0};
  const int steps[4] = {1, 1, 2, 2};
  double p[2] = {1.0, -1.0};
  for (int call = 0; call < 4; ++call) {
    const int i = call % 2;
    double mm = m[i], vv = v[i];
    const double expected = reference_adamw(mm, vv, p[i], grads[call], 0.01, 0.1, steps[call]);
    m[i] = mm;
    v[i] = vv;
    p[i] = adamw_update(*state, p[i], grads[call], 0.01, 0.1);
    EXPECT_DOUBLE_EQ(p[i], expected) << "call " << call;
  }
  // Four calls over two parameters complete two passes and bring the cursor back to the first
  // parameter.
  EXPECT_EQ(state->completed_passes(), 2u);
  EXPECT_EQ(state->cursor(), 0u);
  EXPECT_EQ(AdamWState::create(0).error().display(), "invalid argument: AdamW state needs at least one parameter");
}

TEST(AdamWUpdate, ClampsTheGradient) {
  auto a = *AdamWState::create(1);
  auto b = *AdamWState::create(1);
  // A gradient of 1000 is clamped to 10, so both states take identical steps and keep identical
  // moments.
  EXPECT_EQ(adamw_update(a, 0.5, 1000.0, 0.1, 0.0), adamw_update(b, 0.5, 10.0, 0.1, 0.0));
  // After one step from zero moments, the first moment is (1-0.9)·g with the clamped g = 10.
  EXPECT_EQ(a.first_moments()[0], 0.09999999999999998 * 10.0);
  EXPECT_EQ(a.second_moments()[0], b.second_moments()[0]);
}

TEST(LayerRecords, RoundTripAndReaderShapes) {
  namespace json = ostrel::common::json;
  // Fields are written in declaration order and whole doubles keep a ".0".
  const std::string text = json::to_text(small_network());
  EXPECT_EQ(text,
            "{\"input_width\":3,\"output_width\":1,\"hidden_layers\":[2],\"layers\":[{\"weights\":[[1.0,-1.0,5.0],"
            "[0.5,0.5,7.0]],\"biases\":[0.25,2.0]},{\"weights\":[[2.0,-3.0]],\"biases\":[-1.0]}]}");
  EXPECT_EQ(*json::from_text<MlpState>(text), small_network());
  // The array form is read by position but must have all four fields; the object form needs
  // hidden_layers too.
  EXPECT_EQ(json::from_text<MlpState>("[3, 1, [2]]").error().message,
            "invalid length 3, expected struct MlpState with 4 elements");
  EXPECT_EQ(json::from_text<MlpState>("{\"input_width\":3,\"output_width\":1,\"layers\":[]}").error().message,
            "missing field `hidden_layers`");
  // Rows of different lengths read as written; consistency is the forward
  // pass's concern.
  const auto ragged = json::from_text<DenseLayer>("[[[1, 2], [3]], [0.5]]");
  ASSERT_TRUE(ragged);
  EXPECT_EQ(ragged->weights[1], V{3});
  EXPECT_EQ(json::to_text(StandardScaler{2.0, 0.5}), "{\"mean\":2.0,\"scale\":0.5}");
  // A StandardScaler can also be read from the array form [mean, scale].
  EXPECT_EQ(json::from_text<StandardScaler>("[2, 0.5]")->scale, 0.5);
}

// Three cyclic passes pinned to the bit, moments included.
TEST(AdamBits, CyclicAdamWUpdate) {
  namespace bits = ostrel::neural::testing;
  // Four parameters are updated in index order on each pass, so the cursor completes one pass per
  // gradient row.
  auto state = AdamWState::create(4);
  ASSERT_TRUE(state.has_value());
  std::vector<double> p(std::begin(bits::kAdamStart), std::end(bits::kAdamStart));
  for (const auto& g : bits::kAdamGradients)
    for (std::size_t k = 0; k < 4; ++k) p[k] = adamw_update(*state, p[k], g[k], 0.05, 0.1);
  // The list holds parameters, then first moments, then second moments, four each, in the layout
  // of the expected table.
  std::vector<std::uint64_t> got = bits::adam_bits(p);
  for (auto b : bits::adam_bits(state->first_moments())) got.push_back(b);
  for (auto b : bits::adam_bits(state->second_moments())) got.push_back(b);
  const std::vector<std::uint64_t> expected = {
      0x3fde98676d19f548, 0xbff265ac52c773f2, 0x4007650c154d763c, 0xbfc185fe5fc52c52,
      0xbfa141205bc01a35, 0xbfdffffffffffffe, 0xbfb3333333333332, 0x3ef1ee3f0d5c0914,
      0x3f4310be9aac278e, 0x3fbdb46928b885f5, 0x3f8f381d7dbf4888, 0x3db5f50edf9e925d};
  EXPECT_EQ(got, expected) << bits::adam_hex(got);
}

}  // namespace
