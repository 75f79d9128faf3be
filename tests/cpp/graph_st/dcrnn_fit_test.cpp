/*
 * Tests the DCRNN forecaster's configuration checks, its teacher-forcing schedule and its fit, and
 * checks the diffusion cell against a formula written with plain operators. Most expectations
 * compare with EXPECT_EQ, bit for bit, against reference code that rebuilds each result from the
 * fitted model's own fields: the drawn matrices, the normalised graphs and the standardised
 * history. Such a reference must add numbers in the same order as the fit does. The fit tests also
 * check the fit's side effects: refitting and running on any thread count give equal models, and a
 * failed fit leaves the model as it was. Workloads above the accelerator gate go to the service,
 * and its refusals come back as backend errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "graph_st/dcrnn/kernel.hpp"
#include "graph_st/dcrnn/tanh.hpp"
#include "dcrnn_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using testing::dcrnn_model;
using testing::fitted_dcrnn;
using testing::wave_frame;
using Kind = GraphForecastError::Kind;

// The fit as written step by step: every readout replays its own
// teacher-forced cell steps from each snapshot, with the model's own drawn
// matrices, graphs and standardised history. The normal equations are summed
// sample by sample within each group of kLanes consecutive samples, and the
// groups' sums added in order, as the fit does.
std::vector<std::vector<double>> readouts_step_by_step(const DcrnnForecaster& m, std::size_t horizon) {
  // Only samples whose target t + s + 1 lies inside the history can be used. With T = 5 and
  // horizon 2 there are 3 samples, t = 0..2, and the last target read is history[4].
  const auto& a = *m.adjacency;
  const auto& r = *m.reverse_adjacency;
  const std::size_t n = m.node_ids.size(), hsz = m.config.hidden_size;
  const std::size_t w = dcrnn_readout_width(m.config);
  const std::size_t samples = m.history.size() - horizon;
  std::vector<std::vector<double>> snapshots;
  std::vector<double> hid(n * hsz, 0.0);
  // snapshots[t] is the hidden state after the cell has taken history[0..t], starting from zeros.
  for (std::size_t t = 0; t < samples; ++t) {
    hid = *dcrnn_cell(m, hid, m.history[t], a, r);
    snapshots.push_back(hid);
  }
  // One ratio g serves every step and sample. Each replayed input is g times the true next value
  // plus (1 - g) times the previous input.
  const double g = dcrnn_teacher_forcing_ratio(m.config);
  std::vector<std::vector<double>> out;
  for (std::size_t s = 0; s < horizon; ++s) {
    std::vector<std::vector<double>> gram(w, std::vector<double>(w, 0.0)), part = gram;
    std::vector<double> c(w, 0.0), part_c = c;
    for (std::size_t t = 0; t < samples; ++t) {
      std::vector<double> x = m.history[t];
      std::vector<double> h = snapshots[t];
      // Readout s needs s more cell steps from the snapshot. With g = 1 the inputs are the true
      // history, and with g = 0 they stay history[t].
      for (std::size_t j = 0; j < s; ++j) {
        for (std::size_t i = 0; i < n; ++i) x[i] = g * m.history[t + j + 1][i] + (1 - g) * x[i];
        h = *dcrnn_cell(m, h, x, a, r);
      }
      // Features are node-major: node i holds the w values f[i * w .. i * w + w - 1], and its
      // target is history[t + s + 1][i].
      const auto f = *dcrnn_readout_features(m, x, h, a, r);
      for (std::size_t i = 0; i < n; ++i) {
        const double y = m.history[t + s + 1][i];
        for (std::size_t k = 0; k < w; ++k) {
          part_c[k] += f[i * w + k] * y;
          for (std::size_t l = 0; l < w; ++l) part[k][l] += f[i * w + k] * f[i * w + l];
        }
      }
      // Sums go into part first and are added to gram and c only every kLanes samples and at the
      // last sample. Adding each sample straight into gram would group the floating-point
      // additions differently, and the EXPECT_EQ with the fit could then fail in the last bits.
      if ((t + 1) % dcrnn_detail::kLanes == 0 || t + 1 == samples) {
        for (std::size_t k = 0; k < w; ++k) {
          c[k] += part_c[k];
          part_c[k] = 0;
          for (std::size_t l = 0; l < w; ++l) gram[k][l] += part[k][l], part[k][l] = 0;
        }
      }
    }
    // A zero or negative ridge still adds 1e-8 to the diagonal, so the system stays regularised.
    const double ridge = std::max(m.config.ridge, 1e-8);
    for (std::size_t k = 0; k < w; ++k) gram[k][k] += ridge;
    out.push_back(solve_normal_equations(gram, c));
  }
  return out;
}

// Each case edits one or two fields of a default config. An empty message means the constructor
// must accept the config.
TEST(DcrnnConfig, ConstructorRefusals) {
  const char* kSizes = "diffusion_steps, hidden_size, and epochs must be positive";
  const char* kRate = "learning_rate must be positive";
  struct Case {
    DcrnnConfig c;
    const char* message;  // "" = accepted
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Case> cases;
  auto with = [](auto edit) {
    DcrnnConfig c;
    edit(c);
    return c;
  };
  cases.push_back({with([](auto& c) { c.diffusion_steps = 0; }), kSizes});
  cases.push_back({with([](auto& c) { c.hidden_size = 0; }), kSizes});
  // Both epochs and learning_rate are bad here, yet the sizes message wins, so the sizes are
  // checked before the rate.
  cases.push_back({with([&](auto& c) { c.epochs = 0, c.learning_rate = nan; }), kSizes});
  for (const double lr : {0.0, -0.01, nan, double(INFINITY)}) cases.push_back({with([&](auto& c) { c.learning_rate = lr; }), kRate});
  // A negative ridge and a forcing start above 1 are accepted; the ridge is floored only during
  // the fit.
  cases.push_back({with([](auto& c) { c.ridge = -3; c.teacher_forcing_start = 5; }), ""});
  // NaN would otherwise surface far from its cause (a backend refusal, a
  // silently clamped ridge).
  cases.push_back({with([&](auto& c) { c.teacher_forcing_start = nan; }),
                   "teacher_forcing_start and teacher_forcing_end must be finite (got nan, 0.2)"});
  // The message shows the untouched start as 1, and the NaN case above shows the untouched end as
  // 0.2.
  cases.push_back({with([&](auto& c) { c.teacher_forcing_end = -double(INFINITY); }),
                   "teacher_forcing_start and teacher_forcing_end must be finite (got 1, -inf)"});
  cases.push_back({with([&](auto& c) { c.ridge = nan; }), "ridge must be a number (got NaN)"});
  for (const auto& c : cases) {
    auto m = new_dcrnn_forecaster(c.c);
    // The message is tested by its first character, since "" marks the accepted cases.
    if (*c.message == '\0') {
      ASSERT_TRUE(m);
      // A new model holds no fit: no readouts, no history, no graph, and a target scale of 1.
      EXPECT_TRUE(m->weights.empty() && m->history.empty() && !m->adjacency);
      EXPECT_EQ(m->target_scale, 1.0);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().display(), std::string("invalid graph temporal frame: ") + c.message);
    }
  }
}

// With the default start 1 and end 0.2, the default config gives 0.6 and one epoch gives the end
// value. Ends of 5 and -1 give 1.0 and 0.0, and a NaN start passes through as NaN.
TEST(DcrnnConfig, TeacherForcingRatio) {
  DcrnnConfig c;
  EXPECT_NEAR(dcrnn_teacher_forcing_ratio(c), 0.6, 1e-12);
  c.epochs = 1;
  EXPECT_EQ(dcrnn_teacher_forcing_ratio(c), 0.2);
  c.teacher_forcing_end = 5;
  EXPECT_EQ(dcrnn_teacher_forcing_ratio(c), 1.0);
  c.teacher_forcing_end = -1;
  EXPECT_EQ(dcrnn_teacher_forcing_ratio(c), 0.0);
  c.epochs = 2;
  c.teacher_forcing_start = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(dcrnn_teacher_forcing_ratio(c)));
}

TEST(DcrnnFit, ReadoutsEqualTheStepByStepReplay) {
  // T = 5, h = 2: samples 0..2; a larger panel with a longer horizon and a
  // custom schedule and ridge; a long panel whose samples run in several
  // chunks of groups.
  struct Case {
    std::size_t n, t;
    std::uint64_t h;
    DcrnnConfig c;
  };
  DcrnnConfig custom;
  custom.diffusion_steps = 3;
  custom.hidden_size = 5;
  custom.epochs = 7;
  custom.teacher_forcing_start = 0.9;
  custom.teacher_forcing_end = 0.1;
  custom.ridge = -1.0;  // raised to the 1e-8 floor
  // The cases cover the smallest panel, a custom schedule with a negative ridge, and 8300 steps,
  // whose 8298 samples fill many kLanes groups.
  for (const Case& c : {Case{3, 5, 2, {}}, Case{7, 40, 4, custom}, Case{12, 60, 5, {}}, Case{2, 8300, 2, {}}}) {
    const auto frame = wave_frame(c.n, c.t, c.h);
    const auto m = fitted_dcrnn(frame, c.c);
    ASSERT_EQ(m.weights.size(), c.h);
    EXPECT_EQ(m.weights[0].size(), dcrnn_readout_width(c.c));
    EXPECT_EQ(m.weights, readouts_step_by_step(m, c.h)) << c.n;
    // Intercepts stay zero, so each readout's offset has to come from its weights.
    EXPECT_EQ(m.intercepts, std::vector<double>(c.h, 0.0));
    EXPECT_EQ(m.horizon, c.h);
    EXPECT_EQ(m.node_ids, frame.node_ids);
    EXPECT_EQ(m.frequency, frame.frequency);
    // The model keeps the row-normalised adjacency, and the reverse graph is derived from that
    // normalised copy.
    EXPECT_EQ(*m.adjacency, row_normalize_csr(frame.adjacency));
    EXPECT_EQ(*m.reverse_adjacency, reverse_normalized_adjacency(*m.adjacency, c.n));
  }
}

TEST(DcrnnFit, DefaultShapesDrawsAndStandardisation) {
  const auto frame = wave_frame(4, 12, 3);
  const auto m = fitted_dcrnn(frame);
  // D = 6, W = 14 by default.
  ASSERT_EQ(m.encoder_weights.size(), 8u);
  ASSERT_EQ(m.recurrent_weights.size(), 8u);
  for (const auto& row : m.encoder_weights) {
    ASSERT_EQ(row.size(), 6u);
    // Every encoder draw lies strictly inside plus or minus 1/sqrt(6), one over the square root of
    // the row width.
    for (const double v : row) EXPECT_LT(std::fabs(v), 1 / std::sqrt(6.0));
  }
  for (const auto& row : m.weights) EXPECT_EQ(row.size(), 14u);
  // The first encoder draw: one LCG step from 0x9e3779b97f4a7c15.
  const std::uint64_t s1 = 0x9e3779b97f4a7c15ULL * 6364136223846793005ULL + 1442695040888963407ULL;
  EXPECT_EQ(m.encoder_weights[0][0], (static_cast<double>(s1 >> 11) * 0x1.0p-53 * 2 - 1) * (1 / std::sqrt(6.0)));
  // The matrices depend on the configuration alone.
  EXPECT_EQ(fitted_dcrnn(wave_frame(9, 20, 1)).recurrent_weights, m.recurrent_weights);
  double sum = 0, sq = 0;
  for (double v : frame.target.flat()) sum += v;
  // 48 = 12 steps x 4 nodes. The scale divides by 48, not 47, so it is the population deviation.
  EXPECT_EQ(m.target_mean, sum / 48);
  for (double v : frame.target.flat()) sq += (v - m.target_mean) * (v - m.target_mean);
  EXPECT_EQ(m.target_scale, std::sqrt(sq / 48));
  EXPECT_EQ(m.history[5][2], (frame.target[5][2] - m.target_mean) / m.target_scale);

  // A constant panel has zero spread, so the scale is floored at 1e-6 and every standardised value
  // is 0.
  auto flat = testing::plain_frame(std::vector<std::vector<double>>(4, {7.0, 7.0}), testing::empty_graph(2), 1);
  const auto constant = fitted_dcrnn(flat);
  EXPECT_EQ(constant.target_scale, 1e-6);
  EXPECT_EQ(constant.target_mean, 7.0);
  EXPECT_EQ(constant.history, std::vector<std::vector<double>>(4, {0.0, 0.0}));
}

// A refit on the same frame must reproduce the model exactly. So must a fresh fit inside a pool of
// 1 or 4 threads.
TEST(DcrnnFit, RefitsAndThreadCountsGiveIdenticalModels) {
  const auto frame = wave_frame(20, 80, 6);
  auto m = fitted_dcrnn(frame);
  const auto first = m;
  ASSERT_TRUE(fit_dcrnn(m, frame));
  EXPECT_EQ(m, first);
  for (const std::size_t threads : {1, 4}) {
    common::ThreadPool pool(threads);
    auto other = dcrnn_model();
    ASSERT_TRUE(pool.run([&] { return fit_dcrnn(other, frame); }));
    EXPECT_EQ(other, first) << threads;
  }
}

// Each failure below must leave the fitted model equal to its snapshot.
TEST(DcrnnFit, FailedFitsLeaveTheModelAsItWas) {
  const auto frame = wave_frame(6, 30, 2);
  auto m = fitted_dcrnn(frame);
  const auto before = m;
  // A bad frame.
  auto bad = frame;
  bad.horizon = 0;
  auto r = fit_dcrnn(m, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "target length must exceed a positive horizon");
  EXPECT_EQ(m, before);
  // Masked-off non-finite targets pass the frame checks but not the fit.
  auto masked = frame;
  masked.target_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(std::vector<std::vector<bool>>(30, std::vector<bool>(6, true)));
  (*masked.target_mask)[4][1] = false;
  masked.target[4][1] = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(validate_graph_temporal_frame(masked));
  r = fit_dcrnn(m, masked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid graph temporal frame: dcrnn needs finite target values, masked entries included");
  EXPECT_EQ(m, before);
  // A pending interrupt.
  common::set_interrupt_hook([]() noexcept { return true; });
  r = fit_dcrnn(m, wave_frame(5, 25, 2));
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Interrupted);
  EXPECT_EQ(m, before);
  // Hidden states the machine cannot hold are refused before allocating.
  DcrnnConfig huge;
  // With 2^40 hidden units the size check fails before anything is allocated, so the new model
  // keeps empty weights.
  huge.hidden_size = std::uint64_t{1} << 40;
  auto big = dcrnn_model(huge);
  r = fit_dcrnn(big, frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::InvalidFrame);
  EXPECT_NE(r.error().message.find("bytes, more than this machine's memory"), std::string::npos);
  EXPECT_TRUE(big.weights.empty());
  DcrnnConfig deep;
  // 2K = 2^64 - 2, and adding 2 gives 0 modulo 2^64, so the width is refused for its size rather
  // than computed as 0.
  deep.diffusion_steps = UINT64_MAX / 2;  // 2K + 2 wraps around in 64 bits
  auto wide = dcrnn_model(deep);
  r = fit_dcrnn(wide, frame);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("more than this machine's memory"), std::string::npos);
}

// A metal backend with cpu as fallback runs work below 16384 multiply-adds on the CPU, so small
// fits equal the plain CPU fit.
TEST(DcrnnFit, AcceleratedSelectionRunsSmallWorkOnTheCpuAndReportsTheServiceAboveTheGates) {
  DcrnnConfig metal;
  metal.backend = {"metal", "metal", {"cpu", "metal"}};
  // Every workload of a 6-node panel is below 16384: the CPU formulas.
  const auto small = wave_frame(6, 20, 2);
  auto on_metal = fitted_dcrnn(small, metal);
  auto on_cpu = fitted_dcrnn(small);
  EXPECT_EQ(on_metal.weights, on_cpu.weights);
  EXPECT_EQ(on_metal.history, on_cpu.history);
  // 342 nodes: the encoder's dense layer has 342 x 6 x 8 = 16416 multiply-adds.
  auto m = dcrnn_model(metal);
  auto r = fit_dcrnn(m, wave_frame(342, 4, 1));
  ASSERT_FALSE(r);
  // The direct call has the same shapes as the encoder layer: rows of 6 inputs, 48 = 6 x 8 weights
  // and 8 biases. Its error is what the fit must pass on.
  const std::vector<std::vector<float>> row = {std::vector<float>(6, 0.0f)};
  auto service = accelerator::dense_layer(metal.backend, ostrel::accelerator::row_block(row).view(),
                                          std::vector<float>(48, 0.0f), std::vector<float>(8, 0.0f));
  ASSERT_FALSE(service);
  EXPECT_EQ(r.error(), GraphForecastError::invalid_backend(service.error().display()));
  EXPECT_TRUE(m.weights.empty());
  // A fitted model whose refit fails in the service keeps its fit.
  const auto before = on_metal;
  r = fit_dcrnn(on_metal, wave_frame(342, 4, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(on_metal, before);
  // 8192 nodes with K = 2: each diffusion product (K x N = 16384) goes to the
  // service, which refuses before the dense layers are reached.
  DcrnnConfig narrow = metal;
  narrow.hidden_size = 1;
  auto wide = dcrnn_model(narrow);
  r = fit_dcrnn(wide, testing::plain_frame(std::vector<std::vector<double>>(3, std::vector<double>(8192, 1.0)),
                                           testing::empty_graph(8192), 1));
  ASSERT_FALSE(r);
  // An all-zero indptr of 8193 entries describes 8192 nodes with no edges, matching the empty
  // graph used in the fit.
  const std::vector<std::uint32_t> indptr(8193, 0);
  auto diffusion = accelerator::csr_diffusion(metal.backend, indptr, {}, {}, 1, std::vector<float>(8192, 0.0f));
  ASSERT_FALSE(diffusion);
  EXPECT_EQ(r.error(), GraphForecastError::invalid_backend(diffusion.error().display()));
}

}  // namespace
}  // namespace ostrel::graph_st

namespace ostrel::graph_st {
namespace {

// The cell written out with the plain operators, for small graphs (one
// block) and large ones (node blocks in parallel).
TEST(DcrnnCell, MatchesTheFormulaOnSmallAndLargeGraphs) {
  // The fitted model serves only as the source of weights. The cell is then applied to unrelated
  // graphs of 10 and 1500 nodes.
  const auto model = fitted_dcrnn(wave_frame(3, 6, 1));
  for (const std::size_t n : {std::size_t{10}, std::size_t{1500}}) {
    const auto frame = wave_frame(n, 2, 1);
    const auto a = row_normalize_csr(frame.adjacency);
    const auto r = reverse_normalized_adjacency(a, n);
    std::vector<double> x(n), hidden(n * 8);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.1 * static_cast<double>(i));
    for (std::size_t i = 0; i < hidden.size(); ++i) hidden[i] = std::cos(0.07 * static_cast<double>(i));
    // terms holds six columns: x, A x, A^2 x, R x, R^2 x, and a column of ones.
    std::vector<std::vector<double>> terms{x};
    for (const CsrAdjacency* g : {&a, &r}) {
      std::vector<double> cur = x, next(n);
      for (int k = 0; k < 2; ++k) {
        csr_matvec(*g, cur, next);
        terms.push_back(next);
        cur = next;
      }
    }
    terms.push_back(std::vector<double>(n, 1.0));
    std::vector<double> want(n * 8);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t u = 0; u < 8; ++u) {
        double e = 0.0, rr = 0.0;
        for (std::size_t k = 0; k < 6; ++k) e += terms[k][i] * model.encoder_weights[u][k];
        for (std::size_t k = 0; k < 8; ++k) rr += hidden[i * 8 + k] * model.recurrent_weights[u][k];
        // cell_tanh is used, not std::tanh, so the expected values can match the cell bit for bit.
        want[i * 8 + u] = dcrnn_detail::cell_tanh(e + 0.35 * rr);
      }
    auto got = dcrnn_cell(model, hidden, x, a, r);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << n;
    // The diffusion features are the same six terms, stored node-major, six per node.
    auto features = dcrnn_diffusion_features(model, x, a, r);
    ASSERT_TRUE(features);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < 6; ++k) ASSERT_EQ((*features)[i * 6 + k], terms[k][i]);
  }
}

}  // namespace
}  // namespace ostrel::graph_st
