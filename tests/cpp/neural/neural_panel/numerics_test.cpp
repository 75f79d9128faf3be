// The ridge solve, the network kernels and trainer, and the quantile
// offsets of the neural panel forecaster.
#include <bit>
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "common/interrupt.hpp"
#include "common/rng.hpp"
#include "neural/forecasting/network.hpp"
#include "neural/forecasting/neural_panel/quantiles.hpp"
#include "neural/forecasting/neural_panel/ridge.hpp"
#include "neural/forecasting/neural_panel/subnormal_scale.hpp"
#include "neural/forecasting/neural_panel/trainer.hpp"
#include "panel_test_util.hpp"
#include "neural/adam_bits.hpp"

namespace ostrel::neural {
namespace {

using testing::cpu_backend;

// Least squares by Householder QR of the sqrt(w)-scaled rows with
// sqrt(lambda) I appended: an oracle that never forms the normal equations.
std::vector<double> lstsq_oracle(std::vector<std::vector<double>> a, std::vector<double> b) {
  // Rows m and columns n are read from the first row, so the matrix must be nonempty and
  // rectangular, with m >= n for the back substitution below to have a full triangle.
  const std::size_t m = a.size(), n = a[0].size();
  for (std::size_t k = 0; k < n; ++k) {
    double norm = 0.0;
    for (std::size_t i = k; i < m; ++i) norm += a[i][k] * a[i][k];
    norm = std::sqrt(norm);
    // The sign is chosen opposite to the diagonal so v[k] = a[k][k] - alpha adds two magnitudes
    // instead of cancelling; for a[k][k] = 3 and norm 5, alpha = -5 and v[k] = 8.
    const double alpha = a[k][k] > 0 ? -norm : norm;
    std::vector<double> v(m, 0.0);
    for (std::size_t i = k; i < m; ++i) v[i] = a[i][k];
    v[k] -= alpha;
    double vv = 0.0;
    for (std::size_t i = k; i < m; ++i) vv += v[i] * v[i];
    // A column already zero from the diagonal down gives vv = 0; it needs no reflection, and
    // skipping it avoids dividing by zero.
    if (vv == 0.0) continue;
    // Each remaining column j becomes (I - 2 v v^T / v^T v) a_j, which zeroes column k below the
    // diagonal and leaves the earlier columns untouched.
    for (std::size_t j = k; j < n; ++j) {
      double d = 0.0;
      for (std::size_t i = k; i < m; ++i) d += v[i] * a[i][j];
      for (std::size_t i = k; i < m; ++i) a[i][j] -= 2.0 * d / vv * v[i];
    }
    // The same reflection is applied to b, so that after the loop R x = Q^T b holds in the top n
    // rows and the rows below hold only the residual.
    double d = 0.0;
    for (std::size_t i = k; i < m; ++i) d += v[i] * b[i];
    for (std::size_t i = k; i < m; ++i) b[i] -= 2.0 * d / vv * v[i];
  }
  std::vector<double> x(n);
  // `k-- > 0` runs k from n-1 down to 0 without wrapping the unsigned index; rows n to m-1 of b
  // are never read.
  for (std::size_t k = n; k-- > 0;) {
    double s = b[k];
    for (std::size_t j = k + 1; j < n; ++j) s -= a[k][j] * x[j];
    // The appended sqrt(lambda) rows keep this diagonal nonzero whenever lambda > 0, even if every
    // weighted data row is zero.
    x[k] = s / a[k][k];
  }
  return x;
}

TEST(NeuralPanelRidge, SmallCasesFollowTheNormalEquations) {
  const auto cpu = cpu_backend();
  // With zero rows and an empty target, the result is an empty coefficient vector, not an error.
  EXPECT_TRUE(solve_weighted_ridge(1e-6, {}, 2, {}, {}, {"cuda", "cuda", {}})->empty());
  const std::vector<double> x{1.0, 0.0};
  // One row [1, 0] with target 5 and weight 1: (X^T W X + lambda I) c = X^T W y reads (1 + lambda)
  // c0 = 5 and lambda c1 = 0, giving {5/(1+lambda), 0} to the bit.
  auto c = solve_weighted_ridge(1e-6, x, 2, std::vector<double>{5.0}, std::vector<double>{1.0}, cpu);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (std::vector<double>{5.0 / (1.0 + 1e-6), 0.0}));
  const std::vector<double> x2{1.0, 2.0, 1.0, 3.0};
  for (double lambda : {1e-3, 1e-13}) {
    auto z = solve_weighted_ridge(lambda, x2, 2, std::vector<double>{1.0, 2.0}, std::vector<double>{0.0, -2.0}, cpu);
    EXPECT_EQ(*z, (std::vector<double>{0.0, 0.0})) << lambda;
  }
  // A backend the build does not offer is refused with the service's text.
  auto refused = solve_weighted_ridge(1e-6, x, 2, std::vector<double>{5.0}, std::vector<double>{1.0},
                                      {"cuda", "cuda", {"cpu"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, NeuralError::Kind::InvalidArgument);
}

TEST(NeuralPanelRidge, MatchesAnOrthogonalLeastSquaresSolve) {
  common::SplitMix64 rng(7);
  const std::size_t rows = 200, p = 5;
  std::vector<double> x(rows * p), y(rows), w(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // Column 0 is all ones, an intercept, and the ridge penalty below applies to it as well.
    x[i * p] = 1.0;
    for (std::size_t k = 1; k < p; ++k) x[i * p + k] = rng.next_f64() * 2.0 - 1.0;
    y[i] = rng.next_f64() * 10.0;
    w[i] = i % 7 == 0 ? -1.0 : rng.next_f64();
  }
  const double lambda = 0.3;
  auto got = solve_weighted_ridge(lambda, x, p, y, w, cpu_backend());
  ASSERT_TRUE(got.has_value());
  std::vector<std::vector<double>> a;
  std::vector<double> b;
  for (std::size_t i = 0; i < rows; ++i) {
    // Scaling row and target by sqrt(w) makes the plain least squares of these rows minimise sum w
    // (x.c - y)^2.
    const double s = std::sqrt(std::max(w[i], 0.0));
    std::vector<double> row(p);
    for (std::size_t k = 0; k < p; ++k) row[k] = x[i * p + k] * s;
    a.push_back(row);
    b.push_back(y[i] * s);
  }
  // Rows sqrt(lambda) e_k with target 0 add lambda c_k^2 to the objective, so this least squares
  // is the ridge problem.
  for (std::size_t k = 0; k < p; ++k) {
    std::vector<double> row(p, 0.0);
    row[k] = std::sqrt(lambda);
    a.push_back(row);
    b.push_back(0.0);
  }
  const auto want = lstsq_oracle(a, b);
  // The tolerance is relative for large coefficients and absolute (1e-9) below magnitude 1.
  for (std::size_t k = 0; k < p; ++k) EXPECT_NEAR((*got)[k], want[k], 1e-9 * std::max(1.0, std::abs(want[k])));
}

TEST(NeuralPanelRidge, PivotingSolvesRegularSystems) {
  // Equal candidate pivots: the later row is taken; the solution is the same.
  auto x = solve_linear_system({{1.0, 2.0}, {-1.0, 1.0}}, {5.0, 1.0});
  ASSERT_TRUE(x.has_value() && x->has_value());
  // x + 2y = 5 and -x + y = 1 give 3y = 6, so y = 2 and x = 1.
  EXPECT_NEAR((**x)[0], 1.0, 1e-15);
  EXPECT_NEAR((**x)[1], 2.0, 1e-15);
  // The second row is twice the first; a singular system is a successful call holding an empty
  // optional, which keeps it apart from the Interrupted error below.
  auto singular = solve_linear_system({{1.0, 2.0}, {2.0, 4.0}}, {1.0, 2.0});
  ASSERT_TRUE(singular.has_value());
  EXPECT_FALSE(singular->has_value());
  // Ctrl-C stops the solve (a large trend basis makes it long).
  common::set_interrupt_hook([]() noexcept { return true; });
  auto stopped = solve_linear_system({{1.0, 2.0}, {-1.0, 1.0}}, {5.0, 1.0});
  // The hook is reset before the assertions, so a failing ASSERT cannot leave every later solve
  // interrupted.
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, NeuralError::Kind::Interrupted);
  // sqrt-weighted f32 rows; a negative weight gives zeros.
  const std::vector<double> rows{1.0, 2.0, 3.0, 4.0};
  // Row 0 is scaled by sqrt(4) = 2, so {1, 2} becomes {2, 4}; row 1 has a negative weight and
  // becomes all zeros.
  const auto r = weighted_rows_f32(rows, 2, std::vector<double>{4.0, -2.0}, 0, 2);
  EXPECT_EQ(r[0], (std::vector<float>{2.0f, 4.0f}));
  EXPECT_EQ(r[1], (std::vector<float>{0.0f, 0.0f}));
}

// Fitted coefficients are stored, so the solver's bits are pinned: column 0
// ties 1 against -1 (the later row wins), multipliers below 1e-12 leave their
// row alone (exactly 1e-12 is applied), and a pivot of exactly 1e-12 is used.
TEST(NeuralPanelRidge, ExactBits) {
  // Rows 0 and 2 tie at |1| in column 0; with row 2 as the pivot, row 1's multiplier is -1e-12,
  // exactly at the threshold and so applied, while row 3's 4e-13 lies below it and its row is
  // skipped.
  const std::vector<std::vector<double>> a = {{1, 0.3, 0.7, 0.1}, {1e-12, 2, 1.0 / 3, 0.2}, {-1, 0.25, 3, 1.0 / 7}, {4e-13, 0.6, 0.2, 1.5}};
  auto x = solve_linear_system(a, {1.0 / 3, 0.5, 0.7, 0.9});
  ASSERT_TRUE(x.has_value() && x->has_value());
  EXPECT_EQ(**x, (std::vector<double>{0x1.424980bf0dda2p-4, 0x1.4cbabf1add23ep-3, 0x1.c690322025e86p-3,
                                      0x1.02c662af7127ep-1}));
  // A 1x1 system whose only pivot is exactly 1e-12 is solved as 1/1e-12, showing the pivot
  // threshold is inclusive.
  x = solve_linear_system({{1e-12}}, {1.0});
  ASSERT_TRUE(x.has_value() && x->has_value());
  EXPECT_EQ(**x, (std::vector<double>{0x1.d1a94a2p+39}));
}

TEST(NeuralPanelNetwork, InitialLayersFollowTheSineRule) {
  // Widths {3, 2} give one layer with 2 output rows of 3 input weights each.
  const std::vector<std::uint64_t> widths{3, 2};
  const auto layers = init_mlp_layers(widths, 0xA71);
  ASSERT_EQ(layers.size(), 1u);
  ASSERT_EQ(layers[0].weights.size(), 2u);
  ASSERT_EQ(layers[0].weights[1].size(), 3u);
  EXPECT_EQ(layers[0].biases, (std::vector<double>{0.0, 0.0}));
  const double key = static_cast<double>((std::uint64_t{1} << 32) ^ 0xA71u) + 1.0;
  // The expected weight is rebuilt with the same order of products, since EXPECT_EQ needs every
  // rounding step to match; sqrt(2/3) uses the layer's input width of 3.
  const double want = ((std::sin((4.0 + 1.0) * key * 0.071) * 0.01) * std::sqrt(2.0 / 3.0)) * 100.0;
  EXPECT_EQ(layers[0].weights[1][1], want);
  // The same seed gives identical layers and a different seed changes them, so initialisation
  // depends only on widths and seed.
  EXPECT_EQ(init_mlp_layers(widths, 0xA71), layers);
  EXPECT_NE(init_mlp_layers(widths, 0xC09A), layers);
  const auto zeros = zero_like_layers(layers);
  EXPECT_EQ(zeros[0].weights, (std::vector<std::vector<double>>(2, std::vector<double>(3, 0.0))));
}

TEST(NeuralPanelNetwork, RowPassPadsAndBatchPassKeepsOrder) {
  MlpState net;
  net.input_width = 2;
  net.output_width = 1;
  net.hidden_layers = {2};
  net.layers = {{{{1.0, -1.0}, {0.5, 0.5}}, {0.0, -10.0}}, {{{2.0, 3.0}}, {1.0}}};
  // Hidden: [1 - 0, relu(0.5 - 10)] = [1, 0]; output 2 + 1.
  EXPECT_EQ(mlp_forward_row_f64(net, std::vector<double>{1.0}), (std::vector<double>{3.0}));
  MlpState empty;
  empty.input_width = 3;
  // With no layers, the row is returned padded with zeros up to input_width, and a longer row
  // passes through at its full length of 4.
  EXPECT_EQ(mlp_forward_row_f64(empty, std::vector<double>{1.0}), (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_EQ(mlp_forward_row_f64(empty, std::vector<double>{1.0, 2.0, 3.0, 4.0}).size(), 4u);
  // An empty batch returns an empty result, not an error.
  auto none = run_mlp_forward_batch(net, {}, {"cuda", "cuda", {}});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  const std::vector<std::vector<double>> rows{{1.0, 0.0}, {0.0, 1.0}, {2.0, 1.0}};
  auto out = run_mlp_forward_batch(net, rows, {"cuda", "cuda", {"cpu"}});
  ASSERT_TRUE(out.has_value());
  // Row r of the batch output must match the single-row pass on row r, so the batch keeps order;
  // the tolerance of 1e-6 leaves room for different rounding.
  for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_NEAR((*out)[r][0], mlp_forward_row_f64(net, rows[r])[0], 1e-6);
}

// Fixes loss, epochs, a rate of 0.05 and no decay; all other fields keep their defaults.
NeuralPanelConfig trainer_config(PanelLoss loss, std::uint64_t epochs) {
  NeuralPanelConfig c;
  c.loss = loss;
  c.epochs = epochs;
  c.learning_rate = 0.05;
  c.weight_decay = 0.0;
  return c;
}

TEST(NeuralPanelTrainer, EdgeCasesOfTheStep) {
  const auto cpu = cpu_backend();
  const std::vector<std::uint64_t> hidden{3};
  const std::vector<std::uint64_t> widths{2, 3, 2};
  // No samples, or no outputs: the initial network.
  auto untrained = train_panel_mlp(2, 2, hidden, {}, trainer_config(PanelLoss::Mse, 4), 5, cpu);
  ASSERT_TRUE(untrained.has_value());
  EXPECT_EQ(untrained->layers, init_mlp_layers(widths, 5));
  EXPECT_EQ(untrained->hidden_layers, hidden);
  // A target shorter than the output leaves the second unit's weights alone.
  auto short_target = train_panel_mlp(2, 2, hidden, {{{1.0, 2.0}, {0.3}, 1.0}}, trainer_config(PanelLoss::Mse, 3), 5, cpu);
  ASSERT_TRUE(short_target.has_value());
  EXPECT_EQ(short_target->layers[1].weights[1], untrained->layers[1].weights[1]);
  EXPECT_EQ(short_target->layers[1].biases[1], 0.0);
  EXPECT_NE(short_target->layers[1].weights[0], untrained->layers[1].weights[0]);
  // Weight 0 still applies the decay part of the gradient.
  NeuralPanelConfig decay = trainer_config(PanelLoss::Mse, 1);
  decay.weight_decay = 0.1;
  // The sample's weight is 0, so only decay (0.1) moves the weights; the bias starts at 0, and
  // decay alone leaves it at 0.
  auto decayed = train_panel_mlp(2, 2, hidden, {{{1.0, 2.0}, {0.3, 0.1}, 0.0}}, decay, 5, cpu);
  EXPECT_NE(decayed->layers[1].weights[0], untrained->layers[1].weights[0]);
  EXPECT_EQ(decayed->layers[1].biases[0], 0.0);
}

// Mean absolute loss of a network over samples.
double training_loss(const MlpState& net, const std::vector<MlpTrainingSample>& samples) {
  // Only output 0 is scored, and callers pass a nonempty sample list.
  double total = 0.0;
  for (const auto& s : samples) total += std::abs(mlp_forward_row_f64(net, s.input)[0] - s.target[0]);
  return total / static_cast<double>(samples.size());
}

TEST(NeuralPanelTrainer, EveryLossLearnsALinearMap) {
  std::vector<MlpTrainingSample> samples;
  for (int i = 0; i < 40; ++i) {
    const double a = std::sin(i * 0.7), b = std::cos(i * 1.3);
    // The target is the linear map 0.8 a - 0.4 b, each sample with weight 1.
    samples.push_back({{a, b}, {0.8 * a - 0.4 * b}, 1.0});
  }
  const std::vector<std::uint64_t> hidden{8};
  // Training on no samples with seed 1 yields the untrained network that every loss below starts
  // from, so the comparison measures training alone.
  auto start = train_panel_mlp(2, 1, hidden, {}, trainer_config(PanelLoss::Mse, 1), 1, cpu_backend());
  for (PanelLoss loss : {PanelLoss::SmoothL1, PanelLoss::Mse, PanelLoss::Mae, PanelLoss::Pinball}) {
    auto net = train_panel_mlp(2, 1, hidden, samples, trainer_config(loss, 60), 1, cpu_backend());
    ASSERT_TRUE(net.has_value());
    // Each loss must bring the mean absolute error below a quarter of the untrained network's.
    EXPECT_LT(training_loss(*net, samples), 0.25 * training_loss(*start, samples)) << static_cast<int>(loss);
  }
}

TEST(NeuralPanelTrainer, SampleListOrderDoesNotMatterUnderOrderKeys) {
  // Per-sample steps favour the last samples, so the list order must not
  // decide the network: the same samples and keys, listed reversed, train
  // the same network.
  std::vector<MlpTrainingSample> samples, reversed;
  std::vector<std::uint64_t> keys, reversed_keys;
  for (int i = 0; i < 30; ++i) {
    const double a = std::sin(i * 0.7);
    // The target scale triples after sample 15, so a trainer driven by list order would favour
    // whichever half came last.
    samples.push_back({{a, 1.0 - a}, {i < 15 ? a : 3.0 * a}, 1.0});
    // 7919 mod 31 = 14, and 31 is prime, so the 30 keys are distinct: i = 1 gives 14, i = 2 gives
    // 28 and i = 3 gives 42 mod 31 = 11.
    keys.push_back(static_cast<std::uint64_t>((i * 7919) % 31));
  }
  reversed.assign(samples.rbegin(), samples.rend());
  // The keys are reversed with their samples, so each sample keeps its own key.
  reversed_keys.assign(keys.rbegin(), keys.rend());
  const std::vector<std::uint64_t> hidden{4};
  const auto c = trainer_config(PanelLoss::Mse, 20);
  auto one = train_panel_mlp(2, 1, hidden, samples, c, 9, cpu_backend(), keys);
  auto other = train_panel_mlp(2, 1, hidden, reversed, c, 9, cpu_backend(), reversed_keys);
  ASSERT_TRUE(one.has_value() && other.has_value());
  EXPECT_EQ(one->layers, other->layers);
}

TEST(NeuralPanelTrainer, PinballOutputsLearnTheirOwnLevels) {
  // Targets spread uniformly on [0, 1] for one input: the outputs of the
  // levels 0.5, 0.1 and 0.9 approach their quantiles.
  NeuralPanelConfig c = trainer_config(PanelLoss::Pinball, 60);
  c.quantiles = {0.1, 0.5, 0.9};
  c.learning_rate = 0.01;
  std::vector<MlpTrainingSample> samples;
  for (int i = 0; i < 101; ++i) {
    // 101 is prime and 37 is not a multiple of it, so i -> 37 i mod 101 permutes 0..100: every
    // target 0.00, 0.01, ..., 1.00 occurs once, in scrambled order (i = 3 gives 0.10).
    const double y = static_cast<double>((i * 37) % 101) / 100.0;
    samples.push_back({{1.0}, {y, y, y}, 1.0});
  }
  // With no hidden layers, the network is one linear layer from the constant input to three
  // outputs.
  auto net = train_panel_mlp(1, 3, std::vector<std::uint64_t>{}, samples, c, 3, cpu_backend());
  ASSERT_TRUE(net.has_value());
  const auto out = mlp_forward_row_f64(*net, std::vector<double>{1.0});
  // The outputs follow build_quantile_output_order, with the median first and then 0.1 and 0.9,
  // not the order of c.quantiles.
  EXPECT_NEAR(out[0], 0.5, 0.08);
  EXPECT_NEAR(out[1], 0.1, 0.08);
  EXPECT_NEAR(out[2], 0.9, 0.08);
}

TEST(NeuralPanelTrainer, RefusesNetworksBeyondMemoryAndStopsOnInterrupt) {
  // One hidden layer of 2^40 units between 8 inputs and 2 outputs: 8*2^40 + 2^40*2 weights plus
  // 2^40 + 2 biases = 11*2^40 + 2 = 12094627905538, the count in the message.
  const std::vector<std::uint64_t> huge{std::uint64_t{1} << 40};
  auto refused = train_panel_mlp(8, 2, huge, {}, trainer_config(PanelLoss::Mse, 1), 0, cpu_backend());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid argument: network of 12094627905538 weights and biases needs more than this machine's memory");
  // Two 2^40-wide layers need 2^80 weights between them, which overflows a 64-bit count and so
  // gets a different message.
  const std::vector<std::uint64_t> overflow{std::uint64_t{1} << 40, std::uint64_t{1} << 40};
  EXPECT_NE(train_panel_mlp(8, 2, overflow, {}, trainer_config(PanelLoss::Mse, 1), 0, cpu_backend())
                .error()
                .display()
                .find("more weights than this machine can hold"),
            std::string::npos);

  common::set_interrupt_hook([]() noexcept { return true; });
  auto stopped = train_panel_mlp(1, 1, std::vector<std::uint64_t>{}, {{{1.0}, {1.0}, 1.0}},
                                 trainer_config(PanelLoss::Mse, 2), 0, cpu_backend());
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, NeuralError::Kind::Interrupted);
}

// FNV-1a over the bits of every weight and bias, layer by layer.
std::uint64_t network_bits(const MlpState& net) {
  // The FNV-1a 64-bit basis and prime are used, but each double's whole 64-bit pattern is mixed in
  // one step, not byte by byte, so these hashes compare only with each other.
  std::uint64_t h = 1469598103934665603ULL;
  const auto mix = [&](double v) {
    h ^= std::bit_cast<std::uint64_t>(v);
    h *= 1099511628211ULL;
  };
  for (const auto& layer : net.layers) {
    for (const auto& row : layer.weights)
      for (double v : row) mix(v);
    for (double v : layer.biases) mix(v);
  }
  return h;
}

TEST(NeuralPanelTrainer, LongFitsWithDeadUnitsKeepTheirBits) {
  // A large step kills most hidden units within the first epoch; their
  // moments then decay through the subnormal range for thousands of steps,
  // and inputs at exact zero leave whole weight columns without gradient.
  // The bits of the trained networks were recorded before the trainer
  // learned to skip those idle weights.
  std::vector<MlpTrainingSample> samples;
  for (int i = 0; i < 120; ++i) {
    std::vector<double> in(6);
    // Inputs where (i + j) % 4 == 0 are exactly zero (for i = 0, inputs 0 and 4), which gives
    // those weight columns no gradient on that sample.
    for (std::size_t j = 0; j < in.size(); ++j) in[j] = (i + static_cast<int>(j)) % 4 == 0 ? 0.0 : std::sin(i * 0.37 + j);
    // Every ninth sample has weight 0, and the three targets mix a linear, a periodic and a
    // product term.
    samples.push_back({in, {in[1] - 0.5 * in[2], std::cos(i * 0.11), in[0] * in[3]}, i % 9 == 0 ? 0.0 : 1.0});
  }
  struct Case {
    PanelLoss loss;
    std::vector<std::uint64_t> hidden;
    double learning_rate;
    std::uint64_t bits;
  };
  // Hashes of the trained weights; any change in rounding or in the update order of idle weights
  // changes them.
  const Case cases[] = {
      {PanelLoss::SmoothL1, {24}, 0.2, 1892035078657411142ULL},
      {PanelLoss::Mse, {16, 8}, 0.1, 1926897143492782842ULL},
      {PanelLoss::Pinball, {12}, 0.3, 4861112339501834491ULL},
  };
  for (const auto& c : cases) {
    NeuralPanelConfig config = trainer_config(c.loss, 110);
    config.learning_rate = c.learning_rate;
    config.quantiles = {0.5, 0.2, 0.8};
    auto net = train_panel_mlp(6, 3, c.hidden, samples, config, 11, cpu_backend());
    ASSERT_TRUE(net.has_value());
    EXPECT_EQ(network_bits(*net), c.bits) << static_cast<int>(c.loss);
  }
}

TEST(NeuralPanelTrainer, SubnormalScaleMatchesTheHardwareProduct) {
  // Every small multiple of the least subnormal (the fixed points of the
  // moment decay lie there), then a seeded spread over the whole range and
  // the largest subnormal, each with both signs.
  std::vector<std::uint64_t> units;
  // Bit patterns below 2^52 have a zero exponent field, so k is the value k * 2^-1074, with k = 0
  // giving signed zero.
  for (std::uint64_t k = 0; k < 3000; ++k) units.push_back(k);
  common::SplitMix64 rng(7);
  // Shifting right by 12 to 51 bits keeps each pattern below 2^52, so every value stays subnormal
  // or zero while its magnitude spreads widely.
  for (int i = 0; i < 20000; ++i) units.push_back(rng.next_u64() >> (12 + i % 40));
  // All 52 fraction bits set: the largest subnormal.
  units.push_back((std::uint64_t{1} << 52) - 1);
  for (const double c : {0.9, 0.999, 0.3, 0.75}) {
    const SubnormalScale scale(c);
    volatile double factor = c;  // keeps the product at run time
    for (const std::uint64_t k : units)
      for (const std::uint64_t sign : {std::uint64_t{0}, std::uint64_t{1} << 63}) {
        const double x = std::bit_cast<double>(sign | k);
        // Bit patterns are compared, so a sign-of-zero or one-ulp difference from the hardware
        // product fails.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(scale(x)), std::bit_cast<std::uint64_t>(factor * x)) << c << " " << k;
      }
  }
}

TEST(NeuralPanelTrainer, RecencyWeightsGrowTowardsTheNewest) {
  // These equal (1 - cos(pi i / 4)) / 2 for i = 0..4, rising from 0 for the oldest row to 1 for
  // the newest.
  const std::vector<double> want{0.0, 0.1464466094067262, 0.49999999999999994, 0.8535533905932737, 1.0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(recency_weight(i, 5, true), want[i], 1e-16);
  EXPECT_EQ(recency_weight(3, 5, false), 1.0);
  // A lone row gets full weight, not the 0 of the first position.
  EXPECT_EQ(recency_weight(0, 1, true), 1.0);
}

TEST(NeuralPanelQuantiles, OffsetsAndValues) {
  const std::vector<double> levels{0.1, 0.5, 0.9};
  const std::vector<double> spread{-2.0, -1.0, 0.0, 1.0, 2.0};
  // Linear interpolation at position level * 4: 0.1 lies 0.4 of the way from -2 to -1, giving
  // -1.6, and 0.9 lies 0.6 of the way from 1 to 2, giving 1.6.
  const auto offsets = quantile_residual_offsets(levels, spread, 0.0);
  EXPECT_NEAR(offsets[0], -1.6, 1e-15);
  EXPECT_EQ(offsets[1], 0.0);
  EXPECT_NEAR(offsets[2], 1.6, 1e-15);
  EXPECT_EQ(quantile_residual_offsets(levels, std::vector<double>{1.0, 1.0, 1.0}, 1.0),
            (std::vector<double>{0.0, 0.0, 0.0}));
  // A lower level above the median and an upper level below it get 0.
  EXPECT_EQ(quantile_residual_offsets(levels, std::vector<double>{3.0}, 2.0), (std::vector<double>{0.0, 0.0, 1.0}));
  EXPECT_EQ(build_quantile_output_order(levels), (std::vector<double>{0.5, 0.1, 0.9}));

  const std::vector<double> none;
  EXPECT_EQ(quantile_values(std::vector<double>{0.1}, 10.0, none, none, 1.0)[0], 9.6);
  EXPECT_DOUBLE_EQ(quantile_values(std::vector<double>{0.9}, 0.2, none, none, 1.0)[0], 0.24);
  const std::vector<double> fitted{0.5, 0.1, 0.9};
  const std::vector<double> diffs{0.0, 1.0, 2.0};
  EXPECT_EQ(quantile_values(levels, 4.0, fitted, diffs, 1.0), (std::vector<double>{5.0, 5.0, 6.0}));
  EXPECT_EQ(quantile_values(std::vector<double>{0.25}, 20.0, fitted, diffs, 1.0)[0], 19.5);
  EXPECT_EQ(quantile_values(std::vector<double>{0.25}, 0.3, fitted, diffs, 1.0)[0], 0.27499999999999997);
  // A level 1e-13 from the fitted 0.1 counts as that level, giving 1 + 1 * 2 = 3, which fits point
  // plus diff times scale, as in 6 = 4 + 2 * 1 above.
  EXPECT_EQ(quantile_values(std::vector<double>{0.1000000000001}, 1.0, fitted, diffs, 2.0)[0], 3.0);
  // A level 1e-11 away does not count as fitted and gives about 0.96 instead.
  EXPECT_NEAR(quantile_values(std::vector<double>{0.10000000001}, 1.0, fitted, diffs, 2.0)[0], 0.96, 1e-9);
  const std::vector<double> nan_diffs{0.0, NAN, 2.0};
  EXPECT_EQ(quantile_values(std::vector<double>{0.1}, 10.0, fitted, nan_diffs, 1.0)[0], 9.6);
}

// A short training pinned to the bit, with decay.
TEST(AdamBits, PanelNetwork) {
  // Layer inputs of 3, 4 and 5 weights: whole pairs and a single tail.
  std::vector<MlpTrainingSample> samples;
  for (int i = 0; i < 7; ++i) {
    // c alternates between 0.5 and -0.25, and sample weights rise from 1.0 to 1.6.
    const double a = 0.3 * i - 1.0, b = std::cos(i), c = (i % 2) ? 0.5 : -0.25;
    samples.push_back({{a, b, c}, {a - 0.5 * b, 0.2 * c + a * b}, 1.0 + 0.1 * i});
  }
  NeuralPanelConfig config;
  config.loss = PanelLoss::Mse;
  config.epochs = 4;
  config.learning_rate = 0.05;
  config.weight_decay = 0.1;
  const std::vector<std::uint64_t> hidden{4, 5};
  auto net = train_panel_mlp(3, 2, hidden, samples, config, 11, *accelerator::resolve_backend_selection("cpu"));
  ASSERT_TRUE(net.has_value());
  testing::AdamDigest d;
  for (const auto& layer : net->layers) {
    d.add(layer.weights);
    d.add(layer.biases);
  }
  // On failure the new hash is printed in hex, ready to compare with the pinned value.
  EXPECT_EQ(d.h, 0x214dcd0b8286660fULL) << fmt::format("{:#018x}", d.h);
}

}  // namespace
}  // namespace ostrel::neural
