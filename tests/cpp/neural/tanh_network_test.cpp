/*
 * Tests training of a one-hidden-layer tanh network: the width rule and fixed starting weights,
 * the input checks shared by both trainers, and that the host loop learns and repeats itself. It
 * also checks that the f32 service kernel agrees with the f64 host loop, that an interrupt hook
 * stops both, and how summary feature weights are formed. network_value recomputes a network's
 * output directly from its stored fields, so trained results are judged against an independent
 * forward pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/interrupt.hpp"
#include "common/rng.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural_test_util.hpp"

namespace {

using namespace ostrel::neural;
using ostrel::neural::testing::cpu_selection;
using V = std::vector<double>;
using Rows = std::vector<V>;

// Each draw x from next_f64 becomes 4x − 2, and the same seed always yields the same rows.
Rows random_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
  ostrel::common::SplitMix64 rng(seed);
  Rows rows(n, V(d));
  for (auto& row : rows)
    for (auto& v : row) v = rng.next_f64() * 4.0 - 2.0;
  return rows;
}

// Computes output_bias + Σ_j output_weights[j]·tanh(Σ_k W[j][k]·(row[k] − means[k]) +
// hidden_biases[j]) in f64, so inputs are centred by the training means.
double network_value(const TanhNetwork& net, const V& row, const V& means) {
  double y = net.output_bias;
  for (std::size_t j = 0; j < net.hidden_weights.size(); ++j) {
    double z = 0.0;
    for (std::size_t k = 0; k < row.size(); ++k) z += net.hidden_weights[j][k] * (row[k] - means[k]);
    y += net.output_weights[j] * std::tanh(z + net.hidden_biases[j]);
  }
  return y;
}

// The widths are pinned at three points: 1 input gives 2 units, 5 gives 5, and 20 gives 8. The
// starting network is a fixed weight pattern with output weights alternating ±0.05 and an output
// bias equal to the argument.
TEST(TanhNetwork, SizesStartingValuesAndSchemaHash) {
  EXPECT_EQ(tanh_hidden_width(1), 2u);
  EXPECT_EQ(tanh_hidden_width(5), 5u);
  EXPECT_EQ(tanh_hidden_width(20), 8u);
  const TanhNetwork start = initial_tanh_network(5, 0.25);
  ASSERT_EQ(start.hidden_weights.size(), 5u);
  const V unit0{0, 0.03, 0.06, 0.09, -0.09}, unit1{0.09, -0.06, 0, 0.06, -0.09};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_DOUBLE_EQ(start.hidden_weights[0][k], unit0[k]);
    EXPECT_DOUBLE_EQ(start.hidden_weights[1][k], unit1[k]);
  }
  EXPECT_EQ(start.output_weights, (V{0.05, -0.05, 0.05, -0.05, 0.05}));
  EXPECT_EQ(start.output_bias, 0.25);
  // A rate of 0 or 1 is clamped to 1e-6 or 0.999999 before the logit is taken, so the starting
  // bias stays finite.
  EXPECT_EQ(tanh_initial_logit(0.0), std::log(1e-6 / 0.999999));
  EXPECT_EQ(tanh_initial_logit(1.0), std::log(0.999999 / (1 - 0.999999)));
  // Both hash values are pinned exactly, so any change to the hashing shows up here.
  EXPECT_EQ(deep_schema_hash("event", 3), "event:3:11052181705626751701");
  EXPECT_EQ(text_hash64(""), 0x14650fb0739d0383ULL);
}

TEST(TanhNetwork, ChecksBeforeTraining) {
  const auto cpu = cpu_selection();
  struct Case {
    Rows rows;
    V targets;
    const char* message;
  };
  // Covers, in turn: no rows; rows of width zero (also reported as empty); ragged widths; a NaN
  // value; and three labels for two rows. The regressor and the classifier must report identical
  // messages.
  const Case cases[] = {
      {{}, {}, "invalid argument: feature matrix must be non-empty"},
      {{{}, {}}, {0, 0}, "invalid argument: feature matrix must be non-empty"},
      {{{1, 2, 3}, {1, 2, 3, 4}}, {0, 1}, "invalid argument: feature matrix rows must be finite and have the same width"},
      {{{1, NAN}}, {0}, "invalid argument: feature matrix rows must be finite and have the same width"},
      {{{1}, {2}}, {0, 1, 1}, "invalid argument: labels must match feature row count"},
  };
  for (const auto& c : cases) {
    const V means(4, 0.0);
    EXPECT_EQ(train_tanh_regressor(c.rows, c.targets, means, 0.0, cpu).error().display(), c.message);
    EXPECT_EQ(train_tanh_classifier(c.rows, c.targets, means, 0.5, cpu).error().display(), c.message);
  }
}

TEST(TanhNetwork, HostLoopLearnsAndRepeatsItself) {
  const Rows rows = random_rows(120, 3, 1);
  V targets;
  for (const V& r : rows) targets.push_back(std::sin(r[0]) + 0.5 * r[1] * r[2]);
  const V means = feature_column_means(rows);
  const auto a = train_tanh_regressor(rows, targets, means, 0.0, cpu_selection());
  const auto b = train_tanh_regressor(rows, targets, means, 0.0, cpu_selection());
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*a, *b);
  double before = 0, after = 0;
  const TanhNetwork start = initial_tanh_network(3, 0.0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    before += std::pow(network_value(start, rows[r], means) - targets[r], 2);
    after += std::pow(network_value(*a, rows[r], means) - targets[r], 2);
  }
  EXPECT_LT(after, 0.2 * before);
}

TEST(TanhNetwork, ServiceKernelTrainsTheSameLogLoss) {
  // Both paths train the same objective; the f32 kernel stays within 1e-4
  // of the f64 loop in probability.
  const Rows rows = random_rows(300, 4, 7);
  V labels;
  for (const V& r : rows) labels.push_back(r[0] - 0.5 * r[2] + 0.3 * r[3] > 0 ? 1.0 : 0.0);
  const V means = feature_column_means(rows);
  // The bias is the logit of the positive-label rate, so training starts at the base rate.
  double rate = 0;
  for (double y : labels) rate += y;
  rate /= static_cast<double>(labels.size());
  const double bias = tanh_initial_logit(rate);
  // The fifth argument true selects log loss, which is why outputs are compared after the sigmoid.
  const auto host = detail::train_tanh_on_host(rows, labels, means, bias, true, {});
  const auto service = detail::train_tanh_on_service(rows, labels, means, bias, true, cpu_selection(), {});
  ASSERT_TRUE(host && service);
  double worst = 0;
  for (const V& r : rows) {
    const double p = 1 / (1 + std::exp(-network_value(*host, r, means)));
    const double q = 1 / (1 + std::exp(-network_value(*service, r, means)));
    worst = std::max(worst, std::abs(p - q));
  }
  EXPECT_LT(worst, 1e-4);
  // The regression objective agrees the same way.
  const auto host_sq = detail::train_tanh_on_host(rows, labels, means, 0.5, false, {});
  const auto service_sq = detail::train_tanh_on_service(rows, labels, means, 0.5, false, cpu_selection(), {});
  for (const V& r : rows)
    EXPECT_NEAR(network_value(*host_sq, r, means), network_value(*service_sq, r, means), 1e-4);
}

TEST(TanhNetwork, AnInterruptStopsTraining) {
  // A hook that always returns true makes every interrupt check fire. It is reset before the
  // assertions, because a failing ASSERT returns early and would otherwise leave the hook
  // installed for later tests.
  ostrel::common::set_interrupt_hook([]() noexcept { return true; });
  const Rows rows{{1.0}, {2.0}};
  const V y{0, 1}, means{1.5};
  const auto host = train_tanh_classifier(rows, y, means, 0.5, cpu_selection());
  const auto service = detail::train_tanh_on_service(rows, y, means, 0.0, true, cpu_selection(), {});
  ostrel::common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind, NeuralError::Kind::Interrupted);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().kind, NeuralError::Kind::Interrupted);
}

// Each feature weight is Σ_j output_weights[j]·W[j][k] over units that have an output weight, for
// k < 2. Feature 0 gets 0.5·1 − 1·3, feature 1 gets 0.5·2 − 1·4, and the extra 9 lies beyond the
// width.
TEST(TanhNetwork, SummaryWeightsSkipMissingEntries) {
  TanhNetwork net;
  net.hidden_weights = {{1, 2, 9}, {3, 4}, {5}};
  net.output_weights = {0.5, -1};  // the third unit has none
  EXPECT_EQ(network_feature_weights(net, 2), (V{0.5 - 3, 1 - 4}));
}

}  // namespace
