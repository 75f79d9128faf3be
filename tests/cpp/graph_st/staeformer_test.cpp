/*
 * Tests the STAEformer window forecaster piece by piece. It covers the config checks at
 * construction, the seeded attention parameters that every fit stores, the temporal attention
 * score and the per-node feature layout built from a window and a CSR adjacency. It also checks
 * that prediction refuses a model whose heads lack parameters. Attention parameters come from a
 * fixed 64-bit LCG stream, so single entries are recomputed bit for bit. The last test checks the
 * exponential used for softmax against std::exp, and checks that its array and scalar forms agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dcrnn_test_util.hpp"
#include "graph_st/window/softmax_exp.hpp"
#include "graph_st/window/staeformer.hpp"

namespace ostrel::graph_st {
namespace {

using testing::csr;

// Dereferences the constructor's result, so callers must pass a positive lookback and head count;
// the other config fields keep their defaults.
STAEformerForecaster stae(std::uint64_t lookback = 8, std::uint64_t heads = 4) {
  STAEformerConfig c;
  c.lookback = lookback;
  c.attention_heads = heads;
  return *new_staeformer_forecaster(c);
}

TEST(Staeformer, ConstructorRefusals) {
  const char* sizes = "lookback, attention_heads, hidden_size, and epochs must be positive";
  struct Case {
    STAEformerConfig config;
    const char* message;
  };
  // The first case also has a negative learning rate yet expects the size message, so sizes are
  // checked first; a NaN learning rate fails as not positive, and a negative ridge is accepted.
  const Case cases[] = {
      {{0, 4, 8, 120, -1.0, 0.0001, {}}, sizes},
      {{8, 0, 8, 120, 0.02, 0.0001, {}}, sizes},
      {{8, 4, 0, 120, 0.02, 0.0001, {}}, sizes},
      {{8, 4, 8, 0, 0.02, 0.0001, {}}, sizes},
      {{8, 4, 8, 120, -1.0, 0.0001, {}}, "learning_rate must be positive"},
      {{8, 4, 8, 120, std::numeric_limits<double>::quiet_NaN(), 0.0001, {}}, "learning_rate must be positive"},
      {{8, 4, 8, 120, 0.02, std::numeric_limits<double>::quiet_NaN(), {}}, "ridge must be a number (got NaN)"},
      {{8, 4, 8, 120, 0.02, -1.0, {}}, nullptr},
  };
  for (const auto& c : cases) {
    auto m = new_staeformer_forecaster(c.config);
    // A null message marks the one config expected to build; a freshly built forecaster holds no
    // attention parameters until it is fitted.
    if (c.message == nullptr) {
      ASSERT_TRUE(m);
      EXPECT_TRUE(m->temporal_queries.empty());
      continue;
    }
    ASSERT_FALSE(m);
    // The whole error must equal the one invalid_frame builds from the text, so the message has to
    // match exactly, not just contain it.
    EXPECT_EQ(m.error(), GraphForecastError::invalid_frame(c.message));
  }
}

TEST(Staeformer, SeededAttentionParameters) {
  // Lookback 8 and 4 heads: one query row and one key row of length 8 per head, plus one spatial
  // weight per head.
  const auto p = staeformer_attention_parameters(8, 4);
  ASSERT_EQ(p.queries.size(), 4u);
  ASSERT_EQ(p.keys.size(), 4u);
  // For 4 heads the weights run from 0.5 to 1.25 in steps of 0.25; the lookback-1 case below shows
  // 0.5 and 1.0 for 2 heads.
  EXPECT_EQ(p.spatial_weights, (std::vector<double>{0.5, 0.75, 1.0, 1.25}));
  // Entries must lie in [-s, s) with s = 1/sqrt(lookback), about 0.354 for lookback 8.
  const double s = 1.0 / std::sqrt(8.0);
  for (const auto* rows : {&p.queries, &p.keys})
    for (const auto& row : *rows) {
      ASSERT_EQ(row.size(), 8u);
      for (const double v : row) {
        EXPECT_GE(v, -s);
        EXPECT_LT(v, s);
      }
    }
  // The first query: one LCG step from 0x94d049bb133111eb; one stream runs
  // through the rows.
  const std::uint64_t x = 0x94d049bb133111ebULL * 6364136223846793005ULL + 1442695040888963407ULL;
  // The top 53 bits of the state give a uniform value in [0, 1), which is mapped to [-1, 1) and
  // then scaled by s.
  EXPECT_EQ(p.queries[0][0], (2.0 * (static_cast<double>(x >> 11) * 0x1.0p-53) - 1.0) * s);
  // Nine steps reach row 1's first entry: row 0 uses eight draws, one per lookback position, so a
  // single stream continues from row to row.
  const std::uint64_t x9 = [] {
    std::uint64_t v = 0x94d049bb133111ebULL;
    for (int i = 0; i < 9; ++i) v = v * 6364136223846793005ULL + 1442695040888963407ULL;
    return v;
  }();
  EXPECT_EQ(p.queries[1][0], (2.0 * (static_cast<double>(x9 >> 11) * 0x1.0p-53) - 1.0) * s);
  // Keys come from a stream with a different seed, so key [0][0] is again a single step from its
  // seed.
  const std::uint64_t k = 0x2545f4914f6cdd1dULL * 6364136223846793005ULL + 1442695040888963407ULL;
  EXPECT_EQ(p.keys[0][0], (2.0 * (static_cast<double>(k >> 11) * 0x1.0p-53) - 1.0) * s);

  // A fit stores exactly these, whatever the data.
  auto m = stae();
  // The comparisons below are exact, not within a tolerance, so any change to the seeding or draw
  // order breaks them.
  ASSERT_TRUE(fit_staeformer(m, testing::wave_frame(5, 20, 1)));
  EXPECT_EQ(m.temporal_queries, p.queries);
  EXPECT_EQ(m.temporal_keys, p.keys);
  EXPECT_EQ(m.spatial_weights, p.spatial_weights);
  // With lookback 8 and 4 heads, the single readout row holds 11 weights.
  ASSERT_EQ(m.weights[0].size(), 11u);
}

TEST(Staeformer, TemporalAttention) {
  const std::vector<double> q{0.5, -0.5, 0.25}, k{0.1, 0.2, -0.3};
  // A constant series gives the constant, whatever the query and key.
  EXPECT_NEAR(temporal_attention(std::vector<double>{2.5, 2.5, 2.5}, q, k), 2.5, 1e-15);
  // An empty series yields exactly 0.0.
  EXPECT_EQ(temporal_attention({}, q, k), 0.0);
  // The common length counts: the third query is not used.
  const std::vector<double> v{1.0, 2.0};
  // Each position's score is tanh(q[i]*v[i] + k[i]): with v = {1, 2} these are tanh(0.6) ≈ 0.537
  // and tanh(-0.8) ≈ -0.664.
  const double s0 = std::tanh(0.5 * 1.0 + 0.1), s1 = std::tanh(-0.5 * 2.0 + 0.2);
  const double mx = std::max(s0, s1);
  // The scores are exponentiated after subtracting their maximum, giving weights 1 and about
  // 0.301, and the weighted mean (1 + 2*0.301)/1.301 ≈ 1.231 lies between the two values.
  const double e0 = std::exp(s0 - mx), e1 = std::exp(s1 - mx);
  EXPECT_NEAR(temporal_attention(v, q, k), (e0 * 1.0 + e1 * 2.0) / (e0 + e1), 1e-15);
}

TEST(Staeformer, FeaturesOfIsolatedNodesAndOfOneRowWindows) {
  // Node 0's row lists node 1; node 1's row is empty.
  const auto a = csr({0, 1, 1}, {1}, {1.0});
  // A forecaster from stae() has no attention parameters, so the seeded ones are copied in by
  // hand.
  auto m = stae(3, 2);
  const auto p = staeformer_attention_parameters(3, 2);
  m.temporal_queries = p.queries;
  m.temporal_keys = p.keys;
  m.spatial_weights = p.spatial_weights;
  // Rows are time steps and columns are nodes: node 0's series is {1, 2, 0.5} and node 1's is {4,
  // -1, 3}.
  const std::vector<std::vector<double>> w{{1.0, 4.0}, {2.0, -1.0}, {0.5, 3.0}};
  auto f = staeformer_features(m, w, a);
  ASSERT_TRUE(f);
  // 7 features per node, 14 in all, with node 1's block starting at offset 7.
  ASSERT_EQ(f->size(), 14u);
  const std::vector<double> own0{1.0, 2.0, 0.5}, own1{4.0, -1.0, 3.0};
  // After the first three features of a block, each head adds two: the node's own attention, then
  // the neighbour term scaled by that head's spatial weight.
  for (std::size_t h = 0; h < 2; ++h) {
    EXPECT_EQ((*f)[3 + 2 * h], temporal_attention(own0, p.queries[h], p.keys[h]));
    EXPECT_EQ((*f)[4 + 2 * h], temporal_attention(own1, p.queries[h], p.keys[h]) * p.spatial_weights[h]);
    EXPECT_EQ((*f)[7 + 3 + 2 * h], temporal_attention(own1, p.queries[h], p.keys[h]));
    EXPECT_EQ((*f)[7 + 4 + 2 * h], 0.0);  // node 1 receives nothing
  }
  // Node 0's block opens with {0.5, 3.0, 1.0}; the first two equal the window's last row.
  EXPECT_EQ(std::vector<double>(f->begin(), f->begin() + 3), (std::vector<double>{0.5, 3.0, 1.0}));

  // Lookback 1: the own attention is the value, the neighbour's its diffusion
  // times the spatial weight.
  auto one = stae(1, 2);
  const auto p1 = staeformer_attention_parameters(1, 2);
  one.temporal_queries = p1.queries;
  one.temporal_keys = p1.keys;
  one.spatial_weights = p1.spatial_weights;
  auto g = *staeformer_features(one, std::vector<std::vector<double>>{{1.5, -2.0}}, a);
  // Over a single value, attention returns that value, so node 0's own term is 1.5.
  EXPECT_EQ(g[3], 1.5);
  // Node 0 receives node 1's -2.0 scaled by head 0's spatial weight 0.5.
  EXPECT_EQ(g[4], -2.0 * 0.5);
  // Head 1's neighbour slot is still at offset 6 with lookback 1, as with lookback 3, so the three
  // leading features do not depend on lookback.
  EXPECT_EQ(g[6], -2.0 * 1.0);

  // Without parameters for every head the features cannot be computed.
  auto bare = stae(3, 2);
  // The bare forecaster's parameter vectors are empty, and an error comes back for it.
  EXPECT_FALSE(staeformer_features(bare, w, a));
}

TEST(Staeformer, StoredModelsNeedAttentionParametersForEveryHead) {
  auto base = stae();
  ASSERT_TRUE(fit_staeformer(base, testing::wave_frame(5, 20, 1)));
  // Each variant removes one part of the head parameters: a query row, one entry of key row 2, or
  // a spatial weight.
  for (int which = 0; which < 3; ++which) {
    auto m = base;
    if (which == 0) m.temporal_queries.pop_back();
    if (which == 1) m.temporal_keys[2].pop_back();
    if (which == 2) m.spatial_weights.pop_back();
    auto r = predict_staeformer(m, 1);
    ASSERT_FALSE(r);
    // Prediction reports these with the Serialization kind, the same kind that reading a malformed
    // record gives.
    EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Serialization);
  }
}

}  // namespace
}  // namespace ostrel::graph_st

namespace ostrel::graph_st {
namespace {

TEST(Staeformer, SoftmaxExpIsWithinTwoUlpsAndLanesMatchSingleValues) {
  std::vector<double> xs;
  // 20001 evenly spaced points on [-2, 0], plus isolated extremes out to ±700 and tiny magnitudes.
  for (int i = 0; i <= 20000; ++i) xs.push_back(-2.0 + 2.0 * i / 20000.0);
  for (const double x : {-700.0, -100.0, -1e-300, 0.0, 1e-10, 3.0, 50.0, 700.0}) xs.push_back(x);
  std::vector<double> lanes(xs.size());
  window_detail::softmax_exp_array(xs.data(), lanes.data(), xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double want = std::exp(xs[i]);
    const double got = window_detail::softmax_exp(xs[i]);
    // The tolerance is twice the gap between want and the next double above it.
    EXPECT_LE(std::abs(got - want), 2.0 * (std::nextafter(want, INFINITY) - want)) << xs[i];
    // The array form must equal the scalar form exactly, not just fall within the bound.
    EXPECT_EQ(lanes[i], got) << xs[i];
  }
  EXPECT_TRUE(std::isnan(window_detail::softmax_exp(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace ostrel::graph_st
