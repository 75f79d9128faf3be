/*
 * Tests DCRNN prediction against predict_step_by_step, which warms up on the stored history and
 * then scores each step with a dot product. Each score is clamped to the history's range, and the
 * clamped score drives the next cell step. The cases cover refusals before and after a fit, reuse
 * of the last readout past the horizon, clamping, and CPU scoring for small accelerated models.
 * They also cover clear serialization errors when a stored model's shapes or values are broken.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/interrupt.hpp"
#include "dcrnn_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using testing::dcrnn_model;
using testing::fitted_dcrnn;
using testing::wave_frame;
using Kind = GraphForecastError::Kind;

// The prediction as written: replay, then per step features, the readout
// min(j, last), a plain dot product, the clamp and the cell.
std::vector<std::vector<double>> predict_step_by_step(const DcrnnForecaster& m, std::size_t steps) {
  const auto& a = *m.adjacency;
  const auto& r = *m.reverse_adjacency;
  const std::size_t n = m.node_ids.size(), w = dcrnn_readout_width(m.config);
  // lo and hi span the standardised history, the range every score is clamped to.
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& row : m.history)
    for (double v : row) lo = std::min(lo, v), hi = std::max(hi, v);
  std::vector<double> h(n * m.config.hidden_size, 0.0);
  // The hidden state is rebuilt from zeros over the whole history, so the first step starts from
  // the last observed row.
  for (const auto& row : m.history) h = *dcrnn_cell(m, h, row, a, r);
  std::vector<double> x = m.history.back();
  std::vector<std::vector<double>> out;
  for (std::size_t j = 0; j < steps; ++j) {
    const auto f = *dcrnn_readout_features(m, x, h, a, r);
    // Steps past the fitted horizon all reuse the last readout. With 2 readouts, steps 2, 3 and 4
    // use weights[1].
    const auto& wk = m.weights[std::min(j, m.weights.size() - 1)];
    std::vector<double> s(n), row(n);
    for (std::size_t i = 0; i < n; ++i) {
      // -0.0 plus any x is exactly x, so the first addition gives the first product unchanged.
      double acc = -0.0;
      for (std::size_t k = 0; k < w; ++k) acc += (f[i * w + k] - 0.0) * wk[k];
      // The standardised score is clamped, then turned back into target units with the stored
      // scale and mean.
      s[i] = std::clamp(acc + 0.0, lo, hi);
      row[i] = s[i] * m.target_scale + m.target_mean;
    }
    // The clamped score, not a true value, feeds the cell and becomes the next step's input.
    h = *dcrnn_cell(m, h, s, a, r);
    x = s;
    out.push_back(row);
  }
  return out;
}

TEST(DcrnnPredict, RefusalsBeforeAndAfterAFit) {
  auto m = dcrnn_model();
  auto r = predict_dcrnn(m, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "model must be fit before prediction");
  r = predict_dcrnn(fitted_dcrnn(wave_frame(3, 10, 2)), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid graph temporal frame: prediction horizon must be positive");
  // UINT64_MAX steps is refused as too much memory rather than attempted.
  r = predict_dcrnn(fitted_dcrnn(wave_frame(3, 10, 2)), UINT64_MAX);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::InvalidFrame);
  EXPECT_NE(r.error().message.find("more than this machine's memory"), std::string::npos);
  const auto fitted = fitted_dcrnn(wave_frame(3, 10, 2));
  common::set_interrupt_hook([]() noexcept { return true; });
  r = predict_dcrnn(fitted, 2);
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Interrupted);
}

// With horizon 2 and 5 steps, later steps reuse readout 1, and earlier steps do not depend on the
// step count.
TEST(DcrnnPredict, StepsBeyondTheHorizonReuseTheLastReadout) {
  const auto m = fitted_dcrnn(wave_frame(8, 50, 2));
  auto got = predict_dcrnn(m, 5);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ(*got, predict_step_by_step(m, 5));
  // The first two steps do not depend on how far one predicts.
  auto two = predict_dcrnn(m, 2);
  EXPECT_EQ((*two)[1], (*got)[1]);
  // Forecasts are near the wave's level, in the target's units.
  for (const auto& row : *got)
    for (double v : row) EXPECT_NEAR(v, 10.0, 5.0);
}

TEST(DcrnnPredict, ScoresAreClampedToTheHistoryRange) {
  auto flat = testing::plain_frame(std::vector<std::vector<double>>(6, {4.5, 4.5, 4.5}),
                                   testing::csr({0, 1, 2, 3}, {1, 2, 0}, {1, 1, 1}), 2);
  // The standardised history is all 0, so lo = hi = 0. Every score clamps to 0, and 0 * 1e-6 + 4.5
  // gives 4.5.
  auto constant = predict_dcrnn(fitted_dcrnn(flat), 4);
  ASSERT_TRUE(constant);
  EXPECT_EQ(*constant, std::vector<std::vector<double>>(4, {4.5, 4.5, 4.5}));

  auto m = fitted_dcrnn(wave_frame(5, 30, 1));
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& row : m.history)
    for (double v : row) lo = std::min(lo, v), hi = std::max(hi, v);
  for (const double sign : {1.0, -1.0}) {
    auto wild = m;
    wild.weights[0].assign(wild.weights[0].size(), 0.0);
    wild.weights[0].back() = 0.0;
    // Only the constant feature is weighted, at plus or minus 1e9, so each score overshoots and
    // clamps to hi or lo.
    wild.weights[0][dcrnn_diffusion_width(m.config) - 1] = sign * 1e9;  // the constant feature
    auto p = predict_dcrnn(wild, 2);
    ASSERT_TRUE(p);
    for (const auto& row : *p)
      for (double v : row) EXPECT_EQ(v, (sign > 0 ? hi : lo) * m.target_scale + m.target_mean);
  }
}

TEST(DcrnnPredict, SmallAcceleratedModelsScoreOnTheCpu) {
  DcrnnConfig metal;
  metal.backend = {"metal", "metal", {"cpu", "metal"}};
  const auto frame = wave_frame(10, 30, 3);
  // A 10-node panel stays under the accelerator gate, so the metal fit and its predictions equal
  // the CPU ones.
  EXPECT_EQ(*predict_dcrnn(fitted_dcrnn(frame, metal), 4), *predict_dcrnn(fitted_dcrnn(frame), 4));
}

TEST(DcrnnPredict, BrokenModelsGetClearErrorsInsteadOfReadsOutOfRange) {
  const auto good = fitted_dcrnn(wave_frame(4, 20, 2));
  EXPECT_TRUE(check_dcrnn_shapes(good));
  EXPECT_TRUE(check_dcrnn_shapes(dcrnn_model()));
  struct Case {
    const char* name;
    void (*edit)(DcrnnForecaster&);
    const char* message;
  };
  // Each case corrupts one field of a good 4-node model. Prediction must refuse it with a
  // serialization error that names the field, before any read out of range.
  const Case cases[] = {
      {"short intercepts", [](auto& m) { m.intercepts.pop_back(); }, "intercepts: one value per readout is required"},
      {"readout width", [](auto& m) { m.weights[1].push_back(0); }, "weights: every readout must hold 14 values"},
      {"encoder", [](auto& m) { m.encoder_weights[3].pop_back(); }, "encoder_weights: 8 rows of 6 values are required"},
      {"recurrent", [](auto& m) { m.recurrent_weights.pop_back(); },
       "recurrent_weights: 8 rows of 8 values are required"},
      {"history row", [](auto& m) { m.history[2].push_back(1); }, "history: every row must hold 4 values"},
      {"adjacency", [](auto& m) { m.adjacency->indices[0] = 9; }, "adjacency: CSR edge index exceeds node count"},
      {"reverse", [](auto& m) { m.reverse_adjacency->indptr.pop_back(); },
       "reverse_adjacency: CSR indptr length must equal node_count + 1"},
      {"horizon", [](auto& m) { m.horizon = 0; }, "horizon must be at least 1"},
  };
  for (const auto& c : cases) {
    auto m = good;
    c.edit(m);
    auto r = predict_dcrnn(m, 2);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), GraphForecastError::serialization(c.message)) << c.name;
  }
  // A NaN in the history passes the prediction's shape check and is refused
  // by the affine scoring; the check for stored models refuses it by name.
  auto nan = good;
  nan.history.back()[1] = std::numeric_limits<double>::quiet_NaN();
  auto r = predict_dcrnn(nan, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid compute backend: affine score feature rows must be finite and match parameter width");
  EXPECT_EQ(check_dcrnn_shapes(nan).error(),
            GraphForecastError::serialization("history: every row must hold 4 finite values"));
}

}  // namespace
}  // namespace ostrel::graph_st
