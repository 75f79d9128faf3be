/*
 * Tests for the Kalman-filter forecasters over frames: the local linear trend model, the local
 * level model, and the auto searches for each. Forecasts and validation scores are checked against
 * direct calls to the kalman filter, forecast and window helpers. The tests also cover the window
 * rules, grid order, tie-breaks, refusals that leave an earlier fit in place, and scores that must
 * not change with the thread count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/pool.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/kalman_forecasters.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using testing::daily_frame;
using testing::means_of;
using testing::refusal_of;
using V = std::vector<double>;

// Unwraps the factory result directly, so these variances (level 0.05, trend 0.005, observation
// 1.0) must be accepted.
KalmanForecaster default_kalman() { return KalmanForecaster(*kalman::new_kalman_forecaster(0.05, 0.005, 1.0)); }

TEST(KalmanForecasters, LineAndFlatForecastsFromTheFilterState) {
  const V a{3, 4.5, 4.1, 5.8, 6.2, 5.9, 7.4, 8.1};
  KalmanForecaster f = default_kalman();
  EXPECT_EQ(f.metadata_json().to_compact(),
            R"({"level_process_variance":0.05,"model":"kalman","observation_variance":1.0,"trend_process_variance":0.005})");
  EXPECT_EQ(refusal_of(f.predict(0)), "forecast horizon must be positive");
  EXPECT_EQ(refusal_of(f.predict(1)), "forecaster must be fitted before predict");
  ASSERT_TRUE(f.fit(daily_frame({{"a", a}, {"b", V{1, 2}}})));
  // Running the filter on series a alone with the fitted variances gives the final state its
  // forecasts must come from.
  auto filtered = kalman::kalman_filter_smooth(a, f.variances());
  ASSERT_TRUE(filtered);
  auto r = f.predict(3);
  ASSERT_TRUE(r);
  const V means = means_of(*r, "a");
  for (std::size_t h = 0; h < 3; ++h)
    EXPECT_EQ(means[h], filtered->final_state.level + static_cast<double>(h + 1) * filtered->final_state.trend);
  EXPECT_EQ(r->predictions[0].model, "kalman");
  // Predictions are grouped by series: a's three steps start after its last day 7, then b's start
  // at index 3, after b's last day 1.
  EXPECT_EQ(r->predictions[0].timestamp, testing::day(8));
  EXPECT_EQ(r->predictions[3].timestamp, testing::day(2));

  // One row: the trend model refuses it and keeps its fit; the level model takes it.
  EXPECT_EQ(refusal_of(f.fit(daily_frame({{"a", a}, {"b", V{7}}}))),
            "series b requires at least two rows for local-linear kalman forecasting");
  // The refused refit leaves a's earlier forecasts unchanged.
  EXPECT_EQ(means_of(*f.predict(3), "a"), means);
  auto level = new_local_level_kalman_forecaster(0.05, 1.0);
  ASSERT_TRUE(level);
  EXPECT_EQ(level->metadata_json().to_compact(),
            R"({"level_process_variance":0.05,"model":"local_level_kalman","observation_variance":1.0})");
  ASSERT_TRUE(level->fit(daily_frame({{"a", a}, {"b", V{7}}})));
  auto flat = level->predict(4);
  ASSERT_TRUE(flat);
  // A one-row series forecasts its single value flat at every step.
  EXPECT_EQ(means_of(*flat, "b"), V(4, 7.0));
  auto level_filter = kalman::local_level_kalman_filter_smooth(a, 0.05, 1.0);
  EXPECT_EQ(means_of(*flat, "a"), V(4, level_filter->final_state.level));
  EXPECT_EQ(flat->predictions[0].model, "local_level_kalman");

  // A regular frame marked irregular is refused all the same.
  ForecastFrameMetadata irregular;
  irregular.allow_irregular = true;
  // The refusal is based on the frame's metadata flag, even though the daily timestamps are
  // regular.
  EXPECT_EQ(refusal_of(level->fit(daily_frame({{"a", a}}, irregular))),
            "local_level_kalman requires a regular ForecastFrame; use a regularized frame or a model that supports "
            "irregular history");
  EXPECT_EQ(refusal_of(f.fit(daily_frame({{"a", V{1, testing::kNaN, 3}}}))),
            "kalman requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
}

TEST(KalmanForecasters, ValidationWindows) {
  // n is the row count, t the minimum training rows, window the requested size, expected the
  // result and message the refusal text; an empty message means the call must succeed.
  struct Case {
    std::uint64_t n, t;
    std::optional<std::uint64_t> window;
    std::string name;
    std::uint64_t expected;
    const char* message;
  };
  // The automatic windows agree with min(n - t, max(1, min(n / 5, 12))) when n > t and 0 when n ==
  // t, e.g. 30 rows give min(28, 6) = 6 and 100 rows give min(98, 12) = 12.
  const std::vector<Case> cases{
      {3, 2, std::nullopt, "auto_kalman", 1, ""},
      {4, 2, std::nullopt, "auto_kalman", 1, ""},
      {30, 2, std::nullopt, "auto_kalman", 6, ""},
      {100, 2, std::nullopt, "auto_kalman", 12, ""},
      {2, 2, std::nullopt, "auto_kalman", 0, ""},
      {2, 1, std::nullopt, "auto_local_level_kalman", 1, ""},
      {1, 1, std::nullopt, "auto_local_level_kalman", 0, ""},
      {10, 2, 8, "auto_kalman", 8, ""},
      {4, 2, 3, "auto_kalman", 0, "series s has 4 rows, so auto_kalman validation_window must be <= 2; got 3"},
      {2, 2, 3, "auto_kalman", 0,
       "series s has 2 rows; auto_kalman requires at least 3 rows for 2 training observations and a real holdout"},
      {1, 1, 1, "auto_local_level_kalman", 0,
       "series s has 1 rows; auto_local_level_kalman requires at least 2 rows for 1 training observations and a real "
       "holdout"},
  };
  for (const Case& c : cases) {
    auto w = resolve_validation_window("s", c.n, c.t, c.window, c.name);
    if (*c.message) {
      EXPECT_EQ(refusal_of(w), c.message);
    } else {
      ASSERT_TRUE(w) << c.n;
      EXPECT_EQ(*w, c.expected) << c.n;
    }
  }
}

ForecastFrame trend_noise_panel(std::size_t series, std::size_t length, unsigned seed) {
  // Seeded random walk: the level drifts by 0.2 plus normal steps of sd 0.3, and each observation
  // adds unit noise.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::map<std::string, V> data;
  for (std::size_t s = 0; s < series; ++s) {
    V y(length);
    double level = 10.0;
    for (std::size_t t = 0; t < length; ++t) {
      level += 0.2 + 0.3 * noise(rng);
      y[t] = level + noise(rng);
    }
    data["s" + std::to_string(s)] = y;
  }
  return daily_frame(data);
}

// Each score is the series' held-out squared errors and Gaussian negative
// log-likelihoods of the filter on the first n - w rows, added in series
// order and divided by the total count; a two-row series scores in-sample.
TEST(AutoKalman, ScoresFromTheFilterAndForecast) {
  std::map<std::string, V> data{{"a", V{3, 4.5, 4.1, 5.8, 6.2, 5.9, 7.4, 8.1, 8.0, 9.3, 9.9, 10.4}},
                                {"b", V{5, 6}}};
  const ForecastFrame frame = daily_frame(data);
  // Grid of 2 level x 1 trend x 2 observation variances = 4 records.
  auto f = new_auto_kalman_forecaster(V{0.01, 0.1}, V{0.001}, V{0.5, 2.0}, std::nullopt);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->fit(frame));
  ASSERT_EQ(f->validation_scores().size(), 4u);
  for (const KalmanValidationScore& score : f->validation_scores()) {
    const kalman::KalmanVariances v{score.level_process_variance, score.trend_process_variance,
                                    score.observation_variance};
    // Series a: 12 rows, window min(10, min(12 / 5, 12)) = 2.
    const V& a = data["a"];
    // Series a is filtered on its first 10 rows and forecast 2 steps from the final state, then
    // compared with rows 10 and 11.
    auto fa = kalman::kalman_filter_smooth(std::span(a).first(10), v);
    auto steps = kalman::kalman_forecast(fa->final_state.covariance, v, 2, fa->final_state.level,
                                         fa->final_state.trend, 0.0);
    double sq = 0.0, nll = 0.0;
    for (std::size_t k = 0; k < 2; ++k) {
      const double e = a[10 + k] - (*steps)[k].mean;
      const double s = (*steps)[k].variance;
      sq += e * e;
      // Per-step negative log-likelihood is half of squared error over forecast variance, plus log
      // variance, plus a fixed constant.
      nll += 0.5 * (e * e / s + std::log(s) + 1.8378770664093453);
    }
    // Series b has only two rows, so it adds its in-sample filter mse and its negative
    // log-likelihood floored at 0.
    auto fb = kalman::kalman_filter_smooth(data["b"], v);
    sq += fb->diagnostics.mse;
    nll += std::max(-fb->diagnostics.log_likelihood, 0.0);
    // The divisor 3 counts a's two held-out steps plus the single in-sample term for b.
    EXPECT_EQ(score.mse, sq / 3.0);
    EXPECT_EQ(score.negative_log_likelihood, nll / 3.0);
  }
  // Grid order, level outermost, observation innermost.
  EXPECT_EQ(f->validation_scores()[1].observation_variance, 2.0);
  // Index 2 is the first record with the second level variance, so level is the outermost loop.
  EXPECT_EQ(f->validation_scores()[2].level_process_variance, 0.1);
  auto r = f->predict(2);
  ASSERT_TRUE(r);
  for (const ForecastPrediction& p : r->predictions) EXPECT_EQ(p.model, "auto_kalman");
  // The refit model uses exactly the selected variances.
  EXPECT_EQ(f->fitted()->variances(), *f->selected_params());

  // The filter's own refusal text is passed through, prefixed with the series id.
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, 2, 3}}, {"b", V{4}}}))),
            "b: invalid input: local linear kalman filter requires at least two observations");
  auto windowed = new_auto_kalman_forecaster(V{0.01}, V{0.001}, V{1.0}, 3);
  // An explicit window of 3 is checked per series; b's 4 rows with 2 training rows allow at most
  // 2.
  EXPECT_EQ(refusal_of(windowed->fit(daily_frame({{"a", V{1, 2, 3, 4, 5, 6}}, {"b", V{1, 2, 3, 4}}}))),
            "series b has 4 rows, so auto_kalman validation_window must be <= 2; got 3");
}

TEST(AutoKalman, TieBreaksDefaultsAndMetadata) {
  auto f = std::make_optional(default_auto_kalman_forecaster());
  EXPECT_EQ(f->metadata_json().to_compact(),
            R"({"model":"auto_kalman","selected_params":null,"validation_scores":[],"validation_window":null})");
  EXPECT_EQ(refusal_of(f->predict(0)), "forecaster must be fitted before predict");
  const ForecastFrame frame = trend_noise_panel(3, 30, 4);
  ASSERT_TRUE(f->fit(frame));
  // The default grid gives 64 combinations.
  EXPECT_EQ(f->validation_scores().size(), 64u);
  // Once fitted, a zero horizon reports the horizon error, so the fitted check comes first.
  EXPECT_EQ(refusal_of(f->predict(0)), "forecast horizon must be positive");

  // A value listed twice gives two equal records; the first wins.
  auto twice = new_auto_kalman_forecaster(V{0.05, 0.05}, V{0.001}, V{1.0}, std::nullopt);
  ASSERT_TRUE(twice->fit(frame));
  ASSERT_EQ(twice->validation_scores().size(), 2u);
  EXPECT_EQ(twice->validation_scores()[0].mse, twice->validation_scores()[1].mse);
  const std::string meta = twice->metadata_json().to_compact();
  EXPECT_EQ(meta.rfind(R"({"model":"auto_kalman","selected_params":{"level_process_variance":0.05,)"
                       R"("observation_variance":1.0,"trend_process_variance":0.001},"validation_scores":[)",
                       0),
            0u)
      << meta;
  EXPECT_NE(meta.find(R"("validation_window":null})"), std::string::npos);

  // A failed refit changes nothing.
  EXPECT_FALSE(twice->fit(daily_frame({{"a", V{1}}})));
  // Identical metadata shows the failed one-row refit stored nothing.
  EXPECT_EQ(twice->metadata_json().to_compact(), meta);
}

TEST(AutoLocalLevelKalman, SearchAndRefusals) {
  auto f = std::make_optional(default_auto_local_level_kalman_forecaster());
  EXPECT_EQ(f->metadata_json().to_compact(),
            R"({"model":"auto_local_level_kalman","selected_params":null,"validation_scores":[],)"
            R"("validation_window":null})");
  EXPECT_EQ(refusal_of(f->predict(0)), "forecaster must be fitted before predict");
  // One row and no window: no in-sample innovation, so no finite score.
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, 2, 3}}, {"b", V{4}}}))),
            "auto_local_level_kalman validation score must be finite");
  ASSERT_TRUE(f->fit(trend_noise_panel(3, 25, 8)));
  ASSERT_EQ(f->validation_scores().size(), 16u);
  // Observation variance is the inner loop, so record 1 carries the second observation value, 0.5.
  EXPECT_EQ(f->validation_scores()[1].observation_variance, 0.5);
  // Finds the lowest negative log-likelihood, keeping the first on ties since the comparison is
  // strict; the selection must match it.
  const LocalLevelKalmanValidationScore* best = &f->validation_scores()[0];
  for (const auto& s : f->validation_scores())
    if (s.negative_log_likelihood < best->negative_log_likelihood) best = &s;
  EXPECT_EQ(f->selected_params()->level_process_variance, best->level_process_variance);
  EXPECT_EQ(f->fitted()->observation_variance(), best->observation_variance);
  auto r = f->predict(2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->predictions[0].model, "auto_local_level_kalman");
  // The local level model forecasts flat, so steps 1 and 2 share a mean.
  EXPECT_EQ(r->predictions[0].mean, r->predictions[1].mean);

  auto windowed = new_auto_local_level_kalman_forecaster(V{0.01}, V{1.0}, 2);
  // Series b has 2 rows and one training row, so a window of 2 is refused: at most 1.
  EXPECT_EQ(refusal_of(windowed->fit(daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, 5}}}))),
            "series b has 2 rows, so auto_local_level_kalman validation_window must be <= 1; got 2");
}

// Determinism: the per-series terms are added in series order, so scores and
// selection are the same for any thread count.
TEST(AutoKalman, ScoresDoNotDependOnTheThreadCount) {
  // 200 seeded series of 40 rows each feed both searches in every run.
  const ForecastFrame frame = trend_noise_panel(200, 40, 13);
  auto run = [&](std::size_t threads) {
    common::ThreadPool pool(threads);
    return pool.run([&] {
      AutoKalmanForecaster f = default_auto_kalman_forecaster();
      AutoLocalLevelKalmanForecaster g = default_auto_local_level_kalman_forecaster();
      EXPECT_TRUE(f.fit(frame));
      EXPECT_TRUE(g.fit(frame));
      // The concatenated metadata of both searches holds every score and selection, so one string
      // comparison covers both.
      return f.metadata_json().to_compact() + g.metadata_json().to_compact();
    });
  };
  EXPECT_EQ(run(1), run(4));
}

}  // namespace
}  // namespace ostrel::forecast
