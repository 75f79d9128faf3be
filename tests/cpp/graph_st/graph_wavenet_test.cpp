#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "graph_st/window/graph_wavenet.hpp"
#include "graph_st/window/window.hpp"
#include "graph_st_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using testing::csr;

// Node 0's row lists node 1 (so it receives node 1's value); node 1's row is
// empty. Row r of the window holds (r^2 / 10, 1 - r / 4).
CsrAdjacency wave_pair() { return csr({0, 1, 1}, {1}, {1.0}); }
std::vector<std::vector<double>> wave_window(std::size_t l) {
  std::vector<std::vector<double>> w(l);
  for (std::size_t r = 0; r < l; ++r) w[r] = {static_cast<double>(r * r) / 10.0, 1.0 - static_cast<double>(r) / 4.0};
  return w;
}

// The features of node 0 when the taps are rows a with predecessors b.
std::vector<double> expected_node0(const std::vector<std::vector<double>>& w, const std::vector<std::size_t>& a,
                                   const std::vector<std::size_t>& b) {
  const std::size_t l = w.size();
  std::vector<double> f{w[l - 1][0], w[l - 1][1], 1.0};
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double x = w[a[k]][0], y = w[b[k]][0], q = w[a[k]][1];
    f.insert(f.end(), {std::tanh(q + x) * (1.0 / (1.0 + std::exp(-(x - y)))), x, q, x - y});
  }
  return f;
}

GraphWaveNetForecaster wavenet(std::uint64_t lookback, std::uint64_t depth) {
  GraphWaveNetConfig c;
  c.lookback = lookback;
  c.dilation_depth = depth;
  return *new_graph_wavenet_forecaster(c);
}

TEST(GraphWaveNet, ConstructorRefusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* sizes = "lookback, dilation_depth, hidden_size, and epochs must be positive";
  struct Case {
    GraphWaveNetConfig config;
    const char* message;
  };
  const Case cases[] = {
      {{0, 3, 8, 120, nan, 0.0001, {}}, sizes},
      {{8, 0, 8, 120, 0.02, 0.0001, {}}, sizes},
      {{8, 3, 0, 120, 0.02, 0.0001, {}}, sizes},
      {{8, 3, 8, 0, 0.02, 0.0001, {}}, sizes},
      {{8, 3, 8, 120, nan, 0.0001, {}}, "learning_rate must be positive"},
      {{8, 3, 8, 120, 0.0, 0.0001, {}}, "learning_rate must be positive"},
      {{8, 3, 8, 120, std::numeric_limits<double>::infinity(), 0.0001, {}}, "learning_rate must be positive"},
      {{8, 3, 8, 120, 0.02, -5.0, {}}, nullptr},  // ridge is not checked: it acts as 1e-8
  };
  for (const auto& c : cases) {
    auto m = new_graph_wavenet_forecaster(c.config);
    if (c.message == nullptr) {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->config, c.config);
      EXPECT_FALSE(m->adjacency);
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), GraphForecastError::invalid_frame(c.message));
  }
}

TEST(GraphWaveNet, TapRowsOfTheDilationLevels) {
  struct Case {
    std::uint64_t lookback, depth;
    std::vector<std::size_t> taps, predecessors;
  };
  const Case cases[] = {
      {8, 3, {7, 6, 4}, {6, 5, 3}},
      {8, 5, {7, 6, 4, 0, 0}, {6, 5, 3, 0, 0}},  // 2^k >= L: row 0
      {1, 2, {0, 0}, {0, 0}},
      {5, 3, {4, 3, 1}, {3, 2, 0}},
  };
  for (const auto& c : cases) {
    const auto w = wave_window(c.lookback);
    auto f = graph_wavenet_features(wavenet(c.lookback, c.depth), w, wave_pair());
    ASSERT_TRUE(f);
    const std::size_t width = 4 * c.depth + 3;
    ASSERT_EQ(f->size(), 2 * width);
    EXPECT_EQ(std::vector<double>(f->begin(), f->begin() + width), expected_node0(w, c.taps, c.predecessors))
        << c.lookback << " " << c.depth;
    // Node 1's row is empty: every diffused value is 0.
    EXPECT_EQ((*f)[width + 1], 0.0);
  }
  // Lookback 1: no change, so every gate is one half.
  auto one = *graph_wavenet_features(wavenet(1, 1), wave_window(1), wave_pair());
  EXPECT_EQ(one[3], std::tanh(1.0 + 0.0) / 2.0);
  // Levels from 64 on have no 64-bit 2^k: they read row 0 like the levels
  // before them whose 2^k reached L.
  const auto w = wave_window(8);
  auto deep = graph_wavenet_features(wavenet(8, 66), w, wave_pair());
  ASSERT_TRUE(deep);
  ASSERT_EQ(deep->size(), 2u * 267);
  for (std::size_t k = 3; k < 66; ++k) {
    EXPECT_EQ((*deep)[3 + 4 * k + 1], w[0][0]) << k;
    EXPECT_EQ((*deep)[3 + 4 * k + 3], 0.0) << k;
  }
}

TEST(GraphWaveNet, DiffusionOfNodeVectors) {
  // Row-normalised: node 0 averages nodes 1 and 2 (weights 1 and 3), node 2
  // takes node 0.
  const auto a = row_normalize_csr(csr({0, 2, 2, 3}, {1, 2, 0}, {1.0, 3.0, 2.0}));
  const ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
  const std::vector<std::vector<double>> v{{1.0, 2.0, 4.0}, {-1.0, 0.0, 8.0}};
  auto d = diffuse_node_vectors(cpu, a, v);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<std::vector<double>>{{0.25 * 2.0 + 0.75 * 4.0, 0.0, 1.0}, {0.75 * 8.0, 0.0, -1.0}}));
  // Below the gate an accelerated selection uses the same CPU formula.
  const ComputeBackendSelection metal{"metal", "metal", {"cpu", "metal"}};
  EXPECT_EQ(*diffuse_node_vectors(metal, a, v), *d);
}

}  // namespace
}  // namespace ostrel::graph_st
