/*
 * Tests the N-BEATS and N-HiTS window forecasters: constructor checks, the initial block,
 * recursive prediction, refusals, refits, metadata and thread determinism. A frame from
 * daily_frame goes into fit, which keeps a global scaler, each series' last input_size targets and
 * the last timestamps. predict scales each tail, runs block_forward_row, unscales the output and
 * slides the window to take the next step. Several tests rebuild that recursion by hand and demand
 * bit-equal results. The interrupt hook is process-wide, so the test that sets it clears it
 * straight after the fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "neural/forecasting/nbeats/forecaster.hpp"
#include "nbeats_test_util.hpp"

namespace ostrel::neural {
namespace {

using nbeats_testing::cpu_selection;
using nbeats_testing::daily_frame;
using nbeats_testing::day;

// The defaults give a tiny model that trains quickly. The backend is always the CPU selection, so
// results do not depend on the machine.
NBeatsConfig nbeats_config(std::uint64_t input = 4, std::uint64_t hidden = 5, std::uint64_t epochs = 3) {
  NBeatsConfig c;
  c.backend = cpu_selection();
  c.input_size = input;
  c.hidden_size = hidden;
  c.epochs = epochs;
  return c;
}

// Hidden size and epochs are fixed here. The defaults, input 6 with pooling 2, give a pooled block
// width of 3.
NHiTSConfig nhits_config(std::uint64_t input = 6, std::uint64_t pooling = 2) {
  NHiTSConfig c;
  c.backend = cpu_selection();
  c.input_size = input;
  c.hidden_size = 5;
  c.epochs = 3;
  c.pooling_size = pooling;
  return c;
}

// Series index s shifts both the level and the phase, and 0.05*i adds a slow drift. For example,
// s=0, i=0 gives exactly 10.0. Every value stays near 10+s, so the scaler never sees a constant
// series.
double window_wave(int s, int i) { return 10.0 + s + std::sin(0.9 * i + s) + 0.05 * i; }

// A row that breaks several fields expects the message of the earliest check. Row one breaks all
// four fields and expects the input_size message. Row two has hidden 0, epochs 0 and lr -1 and
// expects the hidden_size message. Together they fix the check order.
TEST(NBeatsConstructor, RefusalsInTheirOrder) {
  struct Case {
    std::uint64_t input, hidden, epochs;
    double lr;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0, 0, 0, 0.01, "input_size must be positive"},
      {1, 0, 0, -1.0, "hidden_size must be positive"},
      {1, 1, 0, 0.01, "epochs must be positive"},
      {1, 1, 1, 0.0, "learning_rate must be finite and positive"},
      {1, 1, 1, -0.01, "learning_rate must be finite and positive"},
      {1, 1, 1, inf, "learning_rate must be finite and positive"},
      {1, 1, 1, std::nan(""), "learning_rate must be finite and positive"},
  };
  // Both forecasters get the same fields. N-HiTS uses pooling 1, so with input 0 the pooling range
  // is also broken, yet the input_size message still wins.
  for (const Case& c : cases) {
    NBeatsConfig nb = nbeats_config(c.input, c.hidden, c.epochs);
    nb.learning_rate = c.lr;
    EXPECT_EQ(new_nbeats_forecaster(nb).error().display(), std::string("invalid argument: ") + c.message);
    NHiTSConfig nh = nhits_config(c.input, 1);
    nh.hidden_size = c.hidden;
    nh.epochs = c.epochs;
    nh.learning_rate = c.lr;
    EXPECT_EQ(new_nhits_forecaster(nh).error().display(), std::string("invalid argument: ") + c.message);
  }
  NBeatsConfig tiny = nbeats_config();
  // 5e-324 is the smallest positive subnormal double. Accepting it shows the rate is checked only
  // for being finite and positive, with no lower bound.
  tiny.learning_rate = 5e-324;
  EXPECT_TRUE(new_nbeats_forecaster(tiny).has_value());
  // With input_size 12, pooling 0 falls below the valid range [1, 12] and 13 falls above it.
  for (std::uint64_t pooling : {0u, 13u}) {
    NHiTSConfig nh = nhits_config(12, pooling);
    EXPECT_EQ(new_nhits_forecaster(nh).error().display(),
              "invalid argument: pooling_size must be between 1 and input_size");
  }
  // The learning rate is tested before the pooling size.
  NHiTSConfig both = nhits_config(12, 0);
  both.learning_rate = 0.0;
  EXPECT_EQ(new_nhits_forecaster(both).error().display(),
            "invalid argument: learning_rate must be finite and positive");
}

TEST(NBeatsConstructor, InitialBlocks) {
  const NBeatsForecaster nb = *new_nbeats_forecaster(nbeats_config(8, 16));
  EXPECT_EQ(nb.block, init_sinusoidal_block(8, 16, cpu_selection(), 0.017).value());
  EXPECT_FALSE(nb.is_fitted());
  const std::pair<std::uint64_t, std::uint64_t> widths[] = {{12, 2}, {10, 3}, {12, 12}};
  const std::uint64_t expected[] = {6, 4, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    const NHiTSForecaster nh = *new_nhits_forecaster(nhits_config(widths[i].first, widths[i].second));
    EXPECT_EQ(nh.block, init_sinusoidal_block(expected[i], 5, cpu_selection(), 0.031).value());
  }
}

// The frame lists "b" first, but the predictions come back ordered by series id, with "a" before
// "b". Each series gets three horizons, so prediction s*3+h-1 belongs to sorted series s.
TEST(NBeatsForecasterTest, PredictsEverySeriesRecursively) {
  const auto frame = daily_frame({{"b", 20}, {"a", 15}}, window_wave);
  NBeatsForecaster f = *new_nbeats_forecaster(nbeats_config());
  ASSERT_TRUE(f.fit(frame).has_value());
  ASSERT_TRUE(f.is_fitted());
  const auto result = f.predict(3);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(result->predictions.size(), 6u);
  // The recursion by hand: one global scaler, each step's mean fed back.
  const StandardScaler sc = *f.fitted.scaler;
  for (int s = 0; s < 2; ++s) {
    const std::string id = s == 0 ? "a" : "b";
    const int n = s == 0 ? 15 : 20;
    std::vector<double> history;
    // "a" is series index 1 in the frame, so its targets come from window_wave(1, i). The stored
    // tail is its last four raw targets, not scaled ones.
    for (int i = n - 4; i < n; ++i) history.push_back(window_wave(s == 0 ? 1 : 0, i));
    EXPECT_EQ(f.fitted.series_tails.at(id), history);
    for (int h = 1; h <= 3; ++h) {
      std::vector<double> row;
      for (double v : history) row.push_back((v - sc.mean) / sc.scale);
      // One step: standardise the window with the single global scaler, run the block, then
      // unscale. The test compares with EXPECT_EQ, so the forecaster must do the same arithmetic
      // in the same order.
      const double mean = *block_forward_row(f.block, row) * sc.scale + sc.mean;
      const auto& p = result->predictions[s * 3 + h - 1];
      EXPECT_EQ(p.series_id, id);
      EXPECT_EQ(p.horizon, static_cast<std::uint64_t>(h));
      // The last row sits at day n-1, so horizon h lands at day n-1+h.
      EXPECT_EQ(p.timestamp, day(n - 1 + h));
      EXPECT_EQ(p.model, "nbeats");
      EXPECT_EQ(p.mean, mean);
      // The window drops its oldest value and appends the new prediction, so horizon 2 and later
      // depend on earlier predictions.
      history.erase(history.begin());
      history.push_back(mean);
    }
  }
  // The scaler pools every target of the frame.
  std::vector<double> targets;
  for (const auto& r : frame.rows) targets.push_back(r.target);
  EXPECT_EQ(sc, *fit_standard_scaler(targets));
}

TEST(NBeatsForecasterTest, PredictRefusals) {
  NBeatsForecaster f = *new_nbeats_forecaster(nbeats_config());
  // Horizon zero is refused before the fitted state is checked, so the unfitted forecaster reports
  // the horizon error first.
  EXPECT_EQ(f.predict(0).error().display(), "invalid input: forecast horizon must be positive");
  EXPECT_EQ(f.predict(1).error().display(), "invalid input: NBeatsForecaster must be fit before predict");
  NHiTSForecaster g = *new_nhits_forecaster(nhits_config());
  EXPECT_EQ(g.predict(0).error().display(), "invalid input: forecast horizon must be positive");
  EXPECT_EQ(g.predict(1).error().display(), "invalid input: NHiTSForecaster must be fit before predict");
  ASSERT_TRUE(f.fit(daily_frame({{"a", 10}}, window_wave)).has_value());
  // 2^31 hits the hard horizon limit. 2e9 passes that limit but fails the memory estimate, so the
  // two refusals come from different checks.
  EXPECT_EQ(f.predict(2147483648ull).error().display(), "invalid input: forecast horizon is too large");
  const auto huge = f.predict(2000000000ull);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().display().find("do not fit in memory"), std::string::npos);
  // The copy keeps series_tails but loses last_rows, so predict reports the missing timestamp tail
  // by series id.
  NBeatsForecaster broken = f;
  broken.fitted.last_rows.clear();
  EXPECT_EQ(broken.predict(1).error().display(), "invalid input: missing fitted timestamp tail for series 'a'");
}

// Fitting the same frame twice reproduces the block exactly, so each fit starts from the same
// initial state.
TEST(NBeatsForecasterTest, RefitsAndFailedFits) {
  const auto frame = daily_frame({{"a", 12}, {"b", 9}}, window_wave);
  NBeatsForecaster f = *new_nbeats_forecaster(nbeats_config());
  ASSERT_TRUE(f.fit(frame).has_value());
  const auto first = *f.predict(4);
  const NBeatsBlock block = f.block;
  ASSERT_TRUE(f.fit(frame).has_value());
  EXPECT_EQ(f.block, block);
  EXPECT_EQ(f.predict(4)->predictions, first.predictions);

  // A short series fails the fit and leaves the model as it was.
  const auto short_frame = daily_frame({{"a", 12}, {"c", 4}}, window_wave);
  // With input_size 4, a 4-row series is refused because it needs more rows than the window. The
  // fit wraps the invalid-argument error in an invalid-input one.
  EXPECT_EQ(f.fit(short_frame).error().display(), "invalid input: invalid argument: series 'c' needs more than 4 rows");
  EXPECT_EQ(f.predict(4)->predictions, first.predictions);
  // So does a training failure (the service refuses the Metal selection here).
  NBeatsForecaster g = f;
  g.config.backend = {"metal", "metal", {"cpu", "metal"}};
  const auto failed = g.fit(frame);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, NeuralError::Kind::InvalidInput);
  EXPECT_EQ(failed.error().display().rfind("invalid input: invalid argument: ", 0), 0u);
  EXPECT_EQ(g.block, f.block);
  EXPECT_EQ(g.predict(4)->predictions, first.predictions);

  // An interrupt is reported as one, not as invalid input.
  common::set_interrupt_hook([]() noexcept { return true; });
  const auto interrupted = f.fit(frame);
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error().kind, NeuralError::Kind::Interrupted);
  EXPECT_EQ(f.predict(4)->predictions, first.predictions);

  // Another frame forgets the series of the first; covariates change nothing.
  const auto other = daily_frame({{"z", 10}}, window_wave, [](int, int i) { return forecast::Covariates{{"x", i * 3.0}}; });
  const auto plain = daily_frame({{"z", 10}}, window_wave);
  ASSERT_TRUE(f.fit(other).has_value());
  const auto with_covariates = *f.predict(2);
  ASSERT_TRUE(f.fit(plain).has_value());
  EXPECT_EQ(f.predict(2)->predictions, with_covariates.predictions);
  EXPECT_EQ(with_covariates.predictions.size(), 2u);
  EXPECT_EQ(with_covariates.predictions[0].series_id, "z");
}

// N-HiTS pools after scaling: input 5 with pooling 2 gives width 3, rounded up. "b" has 11 rows,
// so its last timestamp is day 10 and its three predictions sit at indices 3 to 5.
TEST(NHiTSForecasterTest, PoolsTheScaledWindow) {
  const auto frame = daily_frame({{"a", 14}, {"b", 11}}, window_wave);
  NHiTSForecaster f = *new_nhits_forecaster(nhits_config(5, 2));
  ASSERT_TRUE(f.fit(frame).has_value());
  EXPECT_EQ(f.block.input_width, 3u);
  const auto result = *f.predict(3);
  ASSERT_EQ(result.predictions.size(), 6u);
  const StandardScaler sc = *f.fitted.scaler;
  std::vector<double> history = f.fitted.series_tails.at("b");
  ASSERT_EQ(history.size(), 5u);
  for (int h = 1; h <= 3; ++h) {
    std::vector<double> scaled;
    for (double v : history) scaled.push_back((v - sc.mean) / sc.scale);
    const double mean = *block_forward_row(f.block, chunk_mean_pool(scaled, 2)) * sc.scale + sc.mean;
    const auto& p = result.predictions[3 + h - 1];
    EXPECT_EQ(p.series_id, "b");
    EXPECT_EQ(p.model, "nhits");
    EXPECT_EQ(p.timestamp, day(10 + h));
    EXPECT_EQ(p.mean, mean);
    history.erase(history.begin());
    history.push_back(mean);
  }
}

// A default config gives epochs 80, hidden 16, learning rate 0.01 and input 8 (N-BEATS) or 12
// (N-HiTS with pooling 2). The keys are sorted at every level, nested backend object included.
TEST(NBeatsMetadata, KeysAscending) {
  NBeatsConfig c;
  c.backend = {"cpu", "cpu", {"cpu", "metal"}};
  EXPECT_EQ(new_nbeats_forecaster(c)->metadata_json().to_compact(),
            R"({"backend":{"available":["cpu","metal"],"requested":"cpu","selected":"cpu"},"epochs":80,)"
            R"("hidden_size":16,"input_size":8,"learning_rate":0.01,"model":"nbeats"})");
  NHiTSConfig h;
  h.backend = c.backend;
  EXPECT_EQ(new_nhits_forecaster(h)->metadata_json().to_compact(),
            R"({"backend":{"available":["cpu","metal"],"requested":"cpu","selected":"cpu"},"epochs":80,)"
            R"("hidden_size":16,"input_size":12,"learning_rate":0.01,"model":"nhits","pooling_size":2})");
}

TEST(NBeatsForecasterTest, PoolSizeAndBatchedPathGiveOneResult) {
  std::vector<std::pair<std::string, int>> series;
  // The series have 20 to 26 rows. Three-digit ids keep all 300 names distinct.
  for (int s = 0; s < 300; ++s) series.push_back({fmt::format("s{:03}", s), 20 + s % 7});
  const auto frame = daily_frame(series, window_wave);
  NBeatsForecaster f = *new_nbeats_forecaster(nbeats_config(4, 3, 2));
  ASSERT_TRUE(f.fit(frame).has_value());
  // predict runs inside a pool of the given size. The outputs for 1 and 4 threads must match bit
  // for bit.
  const auto run = [&](std::size_t threads) {
    common::ThreadPool pool(threads);
    return pool.run([&] { return *f.predict(5); });
  };
  const auto one = run(1);
  EXPECT_EQ(one.predictions, run(4).predictions);
  // A non-CPU selection whose batches stay under the gate (300 x 4 x 3)
  // runs the per-step batch on the CPU: the same numbers.
  NBeatsForecaster batched = f;
  batched.block.backend = {"metal", "metal", {"cpu", "metal"}};
  const auto b = batched.predict(5);
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(b->predictions, one.predictions);
}

}  // namespace
}  // namespace ostrel::neural
