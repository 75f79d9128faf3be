// What GraphWaveNet and STAEformer share: the fit over all windows, the
// recursive forecast, the score and the checks of stored models. Each test
// runs on both models through a small traits struct.
#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "accelerator/operations.hpp"
#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "dcrnn_test_util.hpp"
#include "graph_st/standardize.hpp"
#include "graph_st/window/graph_wavenet.hpp"
#include "graph_st/window/staeformer.hpp"

namespace ostrel::graph_st {
namespace {

using Kind = GraphForecastError::Kind;
using testing::plain_frame;
using testing::wave_frame;

// Adapts the GraphWaveNet functions to the names the typed tests call. kDefaultWidth is the
// per-node feature count under the default config, which recomputed_readouts uses to slice each
// node's features.
struct WaveNetModel {
  using Model = GraphWaveNetForecaster;
  using Config = GraphWaveNetConfig;
  static constexpr std::size_t kDefaultWidth = 15;
  // Unwraps the factory result directly, since every test builds from configs the factory accepts.
  static Model make(Config c = {}) { return *new_graph_wavenet_forecaster(std::move(c)); }
  static GraphResult<void> fit(Model& m, const GraphTemporalFrame& f) { return fit_graph_wavenet(m, f); }
  static auto predict(const Model& m, std::uint64_t h) { return predict_graph_wavenet(m, h); }
  static auto score(const Model& m, std::span<const std::vector<double>> a) { return score_graph_wavenet(m, a); }
  static auto features(const Model& m, std::span<const std::vector<double>> w, const CsrAdjacency& a) {
    return graph_wavenet_features(m, w, a);
  }
  // The message this model gives for an empty actual span, which differs between the two models.
  static const char* empty_score() { return "prediction horizon must be positive"; }
};

// The same adapter for STAEformer, whose default per-node feature width is 11.
struct StaeModel {
  using Model = STAEformerForecaster;
  using Config = STAEformerConfig;
  static constexpr std::size_t kDefaultWidth = 11;
  static Model make(Config c = {}) { return *new_staeformer_forecaster(std::move(c)); }
  static GraphResult<void> fit(Model& m, const GraphTemporalFrame& f) { return fit_staeformer(m, f); }
  static auto predict(const Model& m, std::uint64_t h) { return predict_staeformer(m, h); }
  static auto score(const Model& m, std::span<const std::vector<double>> a) { return score_staeformer(m, a); }
  static auto features(const Model& m, std::span<const std::vector<double>> w, const CsrAdjacency& a) {
    return staeformer_features(m, w, a);
  }
  static const char* empty_score() { return "actual horizon cannot be empty"; }
};

template <class T>
class WindowModels : public ::testing::Test {};
using Both = ::testing::Types<WaveNetModel, StaeModel>;
TYPED_TEST_SUITE(WindowModels, Both);

// The readouts of the fitted model recomputed window by window from the
// public feature function, in the documented order: they must be equal to
// the last bit.
template <class M>
std::vector<std::vector<double>> recomputed_readouts(const typename M::Model& m, std::size_t lookback) {
  const auto& z = m.history;
  const std::size_t h = m.horizon;
  // For history length T, lookback L and horizon h, there are T - L - h + 1 windows. For example,
  // 40 rows, lookback 8 and horizon 3 give 30.
  const std::size_t windows = z.size() - lookback - h + 1;
  const std::size_t f = M::kDefaultWidth;
  std::vector<std::vector<double>> out;
  for (std::size_t s = 0; s < h; ++s) {
    // a is the F x F normal matrix and b its right-hand side. Every node of every window adds one
    // row of F features to them.
    std::vector<std::vector<double>> a(f, std::vector<double>(f, 0.0));
    std::vector<double> b(f, 0.0);
    for (std::size_t e = 0; e < windows; ++e) {
      const std::span<const std::vector<double>> window(z.data() + e, lookback);
      const auto x = *M::features(m, window, *m.adjacency);
      // The target of readout s is the row s steps after the window's last row.
      const auto& y = z[e + lookback + s];
      for (std::size_t n = 0; n < y.size(); ++n) {
        for (std::size_t i = 0; i < f; ++i) {
          for (std::size_t j = 0; j < f; ++j) a[i][j] += x[n * f + i] * x[n * f + j];
          b[i] += x[n * f + i] * y[n];
        }
      }
    }
    // The diagonal gets at least 1e-8, so a ridge of 0 still yields a solvable system.
    for (std::size_t i = 0; i < f; ++i) a[i][i] += std::max(m.config.ridge, 1e-8);
    out.push_back(solve_normal_equations(a, b));
  }
  return out;
}

TYPED_TEST(WindowModels, FitEqualsTheWindowByWindowRidgeForEveryThreadCount) {
  using M = TypeParam;
  // 600 nodes: several feature tasks per window and several windows per chunk.
  for (const auto& frame : {wave_frame(12, 40, 3), wave_frame(600, 30, 2)}) {
    auto m = M::make();
    ASSERT_TRUE(M::fit(m, frame));
    ASSERT_EQ(m.weights.size(), frame.horizon);
    // Equality is bitwise. The fit must add its terms in the same order as this recomputation.
    EXPECT_EQ(m.weights, recomputed_readouts<M>(m, 8));
    EXPECT_EQ(m.intercepts, std::vector<double>(frame.horizon, 0.0));
    EXPECT_EQ(m.adjacency, row_normalize_csr(frame.adjacency));
    EXPECT_EQ(m.history, standardize_target(frame.target).rows);
    EXPECT_EQ(m.node_ids, frame.node_ids);
    EXPECT_EQ(m.frequency, frame.frequency);
    // A fit inside pools of 1 and 4 threads must give a model equal to the one fitted outside any
    // pool.
    for (const std::size_t threads : {1, 4}) {
      common::ThreadPool pool(threads);
      auto other = M::make();
      ASSERT_TRUE(pool.run([&] { return M::fit(other, frame); }));
      EXPECT_EQ(other, m) << threads;
    }
  }
}

TYPED_TEST(WindowModels, LengthLimitTwoWindowsAndZeroRidge) {
  using M = TypeParam;
  typename M::Config c;
  c.lookback = 4;
  c.ridge = 0.0;
  auto m = M::make(c);
  // T = H + L is refused; T = H + L + 1 gives two windows.
  auto r = M::fit(m, wave_frame(5, 6, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GraphForecastError::invalid_frame("target length must exceed lookback plus horizon"));
  // 7 rows give 7 - 4 - 2 + 1 = 2 windows.
  ASSERT_TRUE(M::fit(m, wave_frame(5, 7, 2)));
  // Two windows of 5 nodes: 10 rows for F unknowns, solvable only through
  // the 1e-8 floor on every diagonal.
  for (const auto& w : m.weights)
    for (const double v : w) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(m.weights, recomputed_readouts<M>(m, 4));
}

TYPED_TEST(WindowModels, ConstantTargetForecastsTheConstant) {
  using M = TypeParam;
  auto frame = wave_frame(4, 20, 2);
  std::ranges::fill(frame.target.flat(), 7.5);
  auto m = M::make();
  ASSERT_TRUE(M::fit(m, frame));
  // A constant target has no spread, so the scale takes its floor of 1e-6 and the standardised
  // history is all zero.
  EXPECT_EQ(m.target_scale, 1e-6);
  for (const auto& row : m.history) EXPECT_EQ(row, std::vector<double>(4, 0.0));
  for (const auto& w : m.weights)
    for (std::size_t k = 0; k < w.size(); ++k)
      if (k != 2) { EXPECT_EQ(w[k], 0.0); }  // only the constant feature is not 0
  // Every forecast is 0 times the scale plus the mean, which is 7.5, for each of 3 steps and 4
  // nodes.
  EXPECT_EQ(*M::predict(m, 3), std::vector<std::vector<double>>(3, std::vector<double>(4, 7.5)));
}

TYPED_TEST(WindowModels, ForecastReusesTheLastReadoutAndIgnoresUnusedOptions) {
  using M = TypeParam;
  const auto frame = wave_frame(10, 40, 2);
  auto m = M::make();
  ASSERT_TRUE(M::fit(m, frame));
  // Four steps exceed the two fitted readouts, so the recursive path is exercised.
  auto p = M::predict(m, 4);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 4u);
  // Readout k predicts k + 1 rows after its window: the fitted steps read
  // the last observed window; step s beyond them reads the last readout on
  // the window that ends with the forecast of step s - 2 (standardised).
  const std::size_t f = M::kDefaultWidth;
  auto rows = m.history;
  auto check_step = [&](std::size_t s, std::size_t k, std::size_t window_end) {
    // The window is the 8 rows ending just before window_end, matching the default lookback of 8
    // used in the fit test.
    const std::span<const std::vector<double>> window(rows.data() + window_end - 8, 8);
    const auto x = *M::features(m, window, *m.adjacency);
    for (std::size_t n = 0; n < 10; ++n) {
      double v = 0.0;
      for (std::size_t j = 0; j < f; ++j) v += x[n * f + j] * m.weights[k][j];
      // Forecasts are the standardised readout value mapped back with the model's scale and mean.
      EXPECT_NEAR((*p)[s][n], v * m.target_scale + m.target_mean, 1e-9) << s << " " << n;
    }
  };
  const std::size_t t = rows.size();
  check_step(0, 0, t);
  check_step(1, 1, t);
  // The first two forecasts are standardised before being appended, so the later windows match
  // what the model feeds itself.
  for (std::size_t s = 0; s < 2; ++s) {
    std::vector<double> z((*p)[s].size());
    for (std::size_t n = 0; n < z.size(); ++n) z[n] = ((*p)[s][n] - m.target_mean) / m.target_scale;
    rows.push_back(z);
  }
  check_step(2, 1, t + 1);
  check_step(3, 1, t + 2);
  // A model with the last readout spelled out to step 4 forecasts its first
  // steps alike.
  auto spelled = m;
  // The appended readout equals the last one, so the first two forecast steps must not change.
  spelled.weights.push_back(m.weights.back());
  spelled.intercepts.push_back(0.0);
  const auto q = *M::predict(spelled, 4);
  EXPECT_EQ(q[0], (*p)[0]);
  EXPECT_EQ(q[1], (*p)[1]);
  // hidden_size, epochs and learning_rate are stored but not read.
  typename M::Config other;
  other.hidden_size = 3;
  other.epochs = 1;
  other.learning_rate = 5.0;
  auto o = M::make(other);
  ASSERT_TRUE(M::fit(o, frame));
  EXPECT_EQ(*M::predict(o, 4), *p);
  // The option is kept in the config even though the forecasts are identical.
  EXPECT_EQ(o.config.hidden_size, 3u);
}

TYPED_TEST(WindowModels, ScoreAndForecastRefusals) {
  using M = TypeParam;
  auto m = M::make();
  // A zero horizon is refused before the model's fit state is checked.
  EXPECT_EQ(M::predict(m, 0).error().message, "prediction horizon must be positive");
  EXPECT_EQ(M::predict(m, 1).error().kind, Kind::NotFit);
  EXPECT_EQ(M::score(m, {}).error().message, M::empty_score());
  ASSERT_TRUE(M::fit(m, wave_frame(6, 30, 2)));
  EXPECT_EQ(M::score(m, {}).error().message, M::empty_score());
  const auto forecast = *M::predict(m, 3);
  // The model's own forecast, scored as the actual values, gives exactly 0.
  EXPECT_EQ(*M::score(m, forecast), 0.0);
  auto off = forecast;
  off[2][5] += 2.0;
  // One value off by 2 among the 3 x 6 = 18 values gives a root mean square of sqrt(4 / 18).
  EXPECT_DOUBLE_EQ(*M::score(m, off), std::sqrt(4.0 / 18.0));
  off[1].pop_back();
  EXPECT_EQ(M::score(m, off).error().message, "prediction and actual rows must have the same width");
}

TYPED_TEST(WindowModels, FailedFitsLeaveTheModelAsItWas) {
  using M = TypeParam;
  auto m = M::make();
  ASSERT_TRUE(M::fit(m, wave_frame(6, 30, 2)));
  const auto before = m;
  // 10 rows do not exceed the default lookback 8 plus horizon 2.
  EXPECT_FALSE(M::fit(m, wave_frame(6, 10, 2)));  // too short
  auto masked = wave_frame(6, 30, 2);
  // The mask marks (0, 0) as unused, but its NaN must still be refused.
  masked.target_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(std::vector<std::vector<bool>>(30, std::vector<bool>(6, true)));
  (*masked.target_mask)[0][0] = false;
  masked.target[0][0] = std::numeric_limits<double>::quiet_NaN();
  auto r = M::fit(m, masked);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("needs finite target values, masked entries included"), std::string::npos);
  // A hook that always reports an interrupt makes the fit stop with Interrupted. It is cleared
  // right after so later fits run normally.
  common::set_interrupt_hook([]() noexcept { return true; });
  r = M::fit(m, wave_frame(5, 40, 3));
  common::set_interrupt_hook(nullptr);
  EXPECT_EQ(r.error().kind, Kind::Interrupted);
  // None of the three failed fits changed the model.
  EXPECT_EQ(m, before);
  // A service failure above the diffusion gate (4096 nodes x at least 4
  // vectors per window) after a fit on the CPU.
  auto metal = m;
  metal.config.backend = {"metal", "metal", {"cpu", "metal"}};
  const auto kept = metal;
  // 4096 nodes reach the diffusion gate, so the fit uses the selected accelerated backend and its
  // service call fails.
  r = M::fit(metal, plain_frame(std::vector<std::vector<double>>(12, std::vector<double>(4096, 1.0)),
                                testing::empty_graph(4096), 1));
  ASSERT_FALSE(r);
  const std::vector<std::uint32_t> offsets{0, 1};
  // The same diffusion call made directly gives the error that the fit is expected to wrap as
  // invalid_backend.
  auto service = accelerator::csr_diffusion(metal.config.backend, offsets, std::vector<std::uint32_t>{0},
                                            std::vector<float>{1.0f}, 1, std::vector<float>{1.0f});
  ASSERT_FALSE(service);
  EXPECT_EQ(r.error(), GraphForecastError::invalid_backend(service.error().display()));
  EXPECT_EQ(metal, kept);
  // Normal equations larger than the machine are refused before allocating.
  auto huge = M::make();
  // Each model sets whichever of these members it has. The resulting feature width makes the
  // normal equations too large to allocate.
  if constexpr (requires { huge.config.dilation_depth; }) huge.config.dilation_depth = std::uint64_t{1} << 40;
  if constexpr (requires { huge.config.attention_heads; }) huge.config.attention_heads = std::uint64_t{1} << 40;
  const auto unfitted = huge;
  r = M::fit(huge, wave_frame(6, 30, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::InvalidFrame);
  EXPECT_NE(r.error().message.find("bytes, more than this machine's memory"), std::string::npos);
  EXPECT_EQ(huge, unfitted);
  // Below the gates an accelerated selection computes on the CPU.
  auto small = M::make();
  small.config.backend = metal.config.backend;
  ASSERT_TRUE(M::fit(small, wave_frame(6, 30, 2)));
  // On the CPU, the small frame yields the same weights as the earlier fit.
  EXPECT_EQ(small.weights, before.weights);
  EXPECT_EQ(*M::predict(small, 2), *M::predict(before, 2));
}

TYPED_TEST(WindowModels, StoredModelsWhoseMembersDisagreeAreRefused) {
  using M = TypeParam;
  auto base = M::make();
  ASSERT_TRUE(M::fit(base, wave_frame(5, 20, 2)));
  using Model = typename M::Model;
  struct Case {
    void (*edit)(Model&);
    const char* member;
  };
  // Each edit makes one stored member inconsistent with the rest. Predict must refuse with a
  // Serialization error whose message starts with that member's name.
  const Case cases[] = {
      {[](Model& m) { m.weights[1].clear(); }, "weights"},
      {[](Model& m) { m.intercepts.pop_back(); }, "intercepts"},
      {[](Model& m) { m.history.resize(7); }, "history"},
      {[](Model& m) { m.history[3].push_back(0.0); }, "history"},
      {[](Model& m) { m.adjacency->indices[0] = 5; }, "adjacency"},
      {[](Model& m) { m.config.lookback = 0; }, "config"},
  };
  for (const auto& c : cases) {
    auto m = base;
    c.edit(m);
    auto r = M::predict(m, 2);
    ASSERT_FALSE(r) << c.member;
    EXPECT_EQ(r.error().kind, Kind::Serialization) << c.member;
    // rfind at position 0 checks that the message begins with the member name.
    EXPECT_EQ(r.error().message.rfind(c.member, 0), 0u) << r.error().message;
  }
}

}  // namespace
}  // namespace ostrel::graph_st
