/*
 * Tests the lane neural panel forecaster, which reads each series id as origin:destination and
 * derives generated lane columns (embeddings, hashes and graph features) used as future regressors
 * of an inner neural panel model. It also keeps a shrunk per-lane bias that plain predictions add
 * to the inner median. Fits are built from small synthetic daily panels on the CPU backend. The
 * cases pin input checks and their order, the memory guards on embedding_dim, and fallback for
 * lanes unseen at fit. They also check that any failed or interrupted fit leaves the previous
 * fit's predictions unchanged.
 */
#include "neural/forecasting/lane/forecaster.hpp"

#include <cmath>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"
#include "neural/forecasting/neural_panel/components.hpp"

namespace ostrel::neural {
namespace {

// A daily panel: (series id, row count) and target(series index, row).
forecast::ForecastFrame daily_panel(const std::vector<std::pair<std::string, int>>& series,
                                    double (*target)(int, int)) {
  // Each series gets consecutive daily rows, 86400 s apart from a common start, with the value
  // target(series index, row index).
  std::vector<forecast::ForecastRow> rows;
  const auto start = common::DateTime::from_civil({2024, 1, 1, 0, 0, 0, 0}).value();
  for (int s = 0; s < static_cast<int>(series.size()); ++s)
    for (int i = 0; i < series[s].second; ++i)
      rows.push_back(forecast::new_forecast_row(series[s].first, start.checked_add_seconds(86400LL * i).value(),
                                                target(s, i)));
  auto frame = forecast::forecast_frame_with_default_metadata(std::move(rows), forecast::Frequency::Daily);
  EXPECT_TRUE(frame.has_value());
  // Still dereferences after a failed EXPECT, so a broken frame fails the test loudly instead of
  // being skipped.
  return *std::move(frame);
}

// A small, quick configuration on the CPU.
NeuralPanelConfig small_config() {
  // Three lags, two forecast steps, three epochs and one four-unit AR layer keep every fit fast.
  NeuralPanelConfig c;
  c.n_lags = 3;
  c.n_forecasts = 2;
  c.n_changepoints = 2;
  c.epochs = 3;
  c.ar_layers = {4};
  c.backend = *accelerator::resolve_backend_selection("cpu");
  return c;
}

// Lanes a:x (mean 10 above b:y), a:y, b:y; a weekly-ish pattern.
forecast::ForecastFrame lane_frame(const std::vector<std::string>& ids = {"a:x", "a:y", "b:y"}) {
  // 24 rows per lane, so the default three lanes give the 72 rows quoted in the memory guard
  // message below.
  std::vector<std::pair<std::string, int>> series;
  for (const auto& id : ids) series.emplace_back(id, 24);
  // s == 0 raises the first lane by 10; 0.1 * s separates the other lanes slightly.
  return daily_panel(series, [](int s, int i) { return 20.0 + 10.0 * (s == 0) + std::sin(i * 0.9) + 0.1 * s; });
}

LaneNeuralPanelForecaster fitted(NeuralPanelConfig c = small_config(), std::uint64_t dim = 8) {
  // Returns the forecaster even when a step failed, after recording the failure, so callers see
  // later errors too.
  auto f = new_lane_neural_panel_forecaster(std::move(c), dim);
  EXPECT_TRUE(f.has_value());
  auto ok = fit_lane_neural_panel(*f, lane_frame());
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().display());
  return *std::move(f);
}

TEST(LaneIds, SplitKeysAndHashUnits) {
  // The first ":" wins over "->", so "a:b->c" splits into "a" and "b->c"; "->" splits only when no
  // ":" is present.
  EXPECT_EQ(split_lane_id("a:b:c"), (std::pair<std::string, std::string>{"a", "b:c"}));
  EXPECT_EQ(split_lane_id("a:b->c"), (std::pair<std::string, std::string>{"a", "b->c"}));
  EXPECT_EQ(split_lane_id("a->b"), (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_FALSE(split_lane_id("ab").has_value());
  // An id that cannot be split falls back only to the global key.
  EXPECT_EQ(lane_fallback_keys("ab"), std::vector<std::string>{"global"});
  // A splittable id falls back from the exact pair through the parents and the single ends to the
  // global key.
  EXPECT_EQ(lane_fallback_keys("o:d"), (std::vector<std::string>{"pair:o:d", "origin_parent:o", "destination_parent:d",
                                                                  "origin:o", "destination:d", "global"}));
  EXPECT_DOUBLE_EQ(lane_hash_unit(""), 0.5603);
}

TEST(LaneConstruction, EmbeddingDimZeroComesFirst) {
  auto c = small_config();
  // Both arguments are invalid, but the embedding_dim check runs first.
  c.n_forecasts = 0;  // also invalid
  auto f = new_lane_neural_panel_forecaster(c, 0);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().display(), "invalid argument: embedding_dim must be positive");
}

TEST(LaneConstruction, EmbeddingDimBeyondMemoryIsRefusedBeforeAllocating) {
  // 2^40 gives 3 * 2^40 + 4 columns, far beyond any machine; 2^63 overflows
  // the column count itself.
  for (auto [dim, size] : std::vector<std::pair<std::uint64_t, std::string>>{
           {1ULL << 40, "(3298534883332 generated columns per row)"},
           {1ULL << 63, "(3 * embedding_dim + 4 overflows)"}}) {
    auto f = new_lane_neural_panel_forecaster(small_config(), dim);
    ASSERT_FALSE(f.has_value());
    // These errors come from construction and are InvalidArgument; the same guard at fit reports
    // "invalid input".
    EXPECT_EQ(f.error().kind, NeuralError::Kind::InvalidArgument);
    EXPECT_EQ(f.error().display(),
              fmt::format("invalid argument: embedding_dim {} needs more memory than this machine has {}", dim, size));
  }
}

TEST(LaneFit, EmbeddingDimTooLargeForTheFrameKeepsThePreviousState) {
  // The per-row size times the rows is checked at fit, when the rows are
  // known: 72 rows x (3 * 2^34 + 4) columns exceeds memory.
  auto f = fitted();
  auto before = predict_lane_neural_panel(f, 3);
  ASSERT_TRUE(before.has_value());
  // Setting the field after construction skips the constructor's per-row guard, so only the
  // rows-times-columns check at fit can catch this.
  f.embedding_dim = 1ULL << 34;
  auto bad = fit_lane_neural_panel(f, lane_frame());
  ASSERT_FALSE(bad.has_value());
  // 3 * 2^34 + 4 = 51539607556 columns for each of lane_frame's 72 rows.
  EXPECT_EQ(bad.error().display(), "invalid input: embedding_dim 17179869184 needs more memory than this machine has "
                                   "(72 rows x 51539607556 generated columns)");
  auto after = predict_lane_neural_panel(f, 3);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(before->predictions, after->predictions);
}

TEST(LaneFit, GeneratedCovariatesBiasesAndFeatures) {
  auto c = small_config();
  auto f = fitted(c);
  // 3 * 8 + 4 = 28 generated columns for an embedding_dim of 8.
  EXPECT_EQ(f.lanes.generated_lane_feature_names.size(), 28u);
  EXPECT_EQ(f.lanes.generated_lane_feature_names[2], "lane_embedding_0");
  EXPECT_EQ(f.lanes.generated_lane_feature_names[27], "lane_graph_observed_lane_mean");
  // Every generated column is also registered as a future regressor of the inner model.
  EXPECT_EQ(f.inner.config.future_regressors.size(), 28u);
  const auto& g = f.lanes.graph_directional_features.at("a:y");
  // origin_hash is the hash unit of the origin key, and direction_hash_delta is origin minus
  // destination.
  EXPECT_DOUBLE_EQ(g.at("origin_hash"), lane_hash_unit("a"));
  EXPECT_NEAR(g.at("direction_hash_delta"), lane_hash_unit("a") - lane_hash_unit("y"), 1e-12);
  // End embeddings depend only on the key, the config seed, the variant and the dimension.
  EXPECT_EQ(f.lanes.origin_embeddings.at("a"),
            key_hashed_vector("a", c.seed, KeyVectorVariant::Origin, 8));
  EXPECT_EQ(f.lanes.destination_embeddings.at("y"),
            key_hashed_vector("y", c.seed, KeyVectorVariant::Destination, 8));
}

TEST(LaneFit, BiasIsTheShrunkMeanInSampleResidual) {
  // The bias is what the inner model leaves of a lane's level: its mean
  // one-step in-sample residual (the history report's residuals past the
  // lags), divided by local_l2 + 1. The report runs the network in f32,
  // the fit in f64.
  auto c = small_config();
  c.n_forecasts = 1;
  c.local_l2 = 1.0;
  const auto f = fitted(c);
  const auto history = neural_panel_history_components(f.inner);
  ASSERT_TRUE(history.has_value());
  for (const auto& [id, records] : history->find("series")->as_object()) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const auto& r : records.as_array())
      if (r.find("index")->as_u64() >= c.n_lags) {
        sum += r.find("residual")->as_f64();
        ++count;
      }
    ASSERT_GT(count, 0u);
    // With local_l2 = 1 the divisor is 2; the 1e-6 tolerance covers the f32-versus-f64 difference.
    EXPECT_NEAR(f.lanes.lane_biases.at(id), sum / static_cast<double>(count) / 2.0, 1e-6) << id;
  }
}

TEST(LaneFit, ExactLinesAreContinuedWithoutCountingTheLevelTwice) {
  // Three lanes 10 + 5j + 0.3d over 20 days: the next day is 16, 21, 26.
  // Lane levels are what the lane columns describe; neither their weights
  // nor the lane bias may add them again on top of the fitted model.
  auto frame = daily_panel({{"a:b", 20}, {"a:c", 20}, {"b:c", 20}},
                           [](int j, int d) { return 10.0 + 5.0 * j + 0.3 * d; });
  NeuralPanelConfig c;
  // With n_forecasts unset, the config default applies; embedding_dim 2 keeps the lane columns
  // small.
  c.n_lags = 2;
  c.epochs = 80;
  c.backend = *accelerator::resolve_backend_selection("cpu");
  auto f = new_lane_neural_panel_forecaster(c, 2);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(fit_lane_neural_panel(*f, frame).has_value());
  const auto result = predict_lane_neural_panel(*f, 1);
  ASSERT_TRUE(result.has_value());
  const std::map<std::string, double> exact{{"a:b", 16.0}, {"a:c", 21.0}, {"b:c", 26.0}};
  ASSERT_EQ(result->predictions.size(), 3u);
  // A tolerance of 0.1 allows for the short training while still catching a level that was added
  // twice (off by about 16 or more).
  for (const auto& p : result->predictions) EXPECT_NEAR(p.mean, exact.at(p.series_id), 0.1) << p.series_id;
}

TEST(LaneFit, UnsplittableIdFailsAndKeepsThePreviousState) {
  auto f = fitted();
  auto before = predict_lane_neural_panel(f, 3);
  ASSERT_TRUE(before.has_value());
  // "bad" has neither ":" nor "->", so the whole fit is refused before the inner model is touched.
  auto bad = fit_lane_neural_panel(f, lane_frame({"a:x", "bad"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "invalid input: lane neural panel expects series_id='origin:destination', got 'bad'");
  // A failing inner fit (too few rows for the lags) keeps the state too.
  auto short_frame = daily_panel({{"q:r", 2}}, [](int, int i) { return double(i); });
  // Two rows are fewer than the three lags, so the inner fit fails after the lane checks pass.
  EXPECT_FALSE(fit_lane_neural_panel(f, short_frame).has_value());
  auto after = predict_lane_neural_panel(f, 3);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(before->predictions, after->predictions);
  // Lane state from the earlier fit survives both failures.
  EXPECT_TRUE(f.lanes.lane_biases.contains("a:x"));
}

TEST(LaneFit, EdgeIdsAndOverwrittenCovariates) {
  // ":x" has an empty origin; "s:s" equal ends; an input column named like a
  // generated one is replaced in every row.
  std::vector<forecast::ForecastRow> rows;
  const auto start = common::DateTime::from_civil({2024, 1, 1, 0, 0, 0, 0}).value();
  // An empty origin and equal ends are both accepted as lane ids.
  for (std::string id : {":x", "s:s"})
    for (int i = 0; i < 12; ++i)
      rows.push_back(forecast::new_forecast_row(id, start.checked_add_seconds(86400LL * i).value(), 1.0 + i % 3,
                                                {{"lane_embedding_0", 999.0}}));
  auto frame = forecast::forecast_frame_with_default_metadata(std::move(rows), forecast::Frequency::Daily);
  ASSERT_TRUE(frame.has_value());
  auto f = *new_lane_neural_panel_forecaster(small_config(), 2);
  ASSERT_TRUE(fit_lane_neural_panel(f, *frame).has_value());
  // 3 * 2 + 4 = 10 generated columns for an embedding_dim of 2.
  EXPECT_EQ(f.lanes.generated_lane_feature_names.size(), 10u);
  EXPECT_DOUBLE_EQ(f.lanes.graph_directional_features.at(":x").at("origin_hash"), 0.5603);
  // Equal ends hash alike, so the delta is exactly 0.
  EXPECT_EQ(f.lanes.graph_directional_features.at("s:s").at("direction_hash_delta"), 0.0);
  ASSERT_EQ(f.inner.fitted_rows.size(), 2u);
  for (const auto& [id, rows] : f.inner.fitted_rows)
    for (const auto& r : rows) EXPECT_EQ(r.covariates.at("lane_embedding_0"), f.lanes.lane_embeddings.at(id)[0]);
}

TEST(LanePredict, BiasDonorsAndMedianColumn) {
  auto c = small_config();
  c.quantiles = {0.1, 0.9};
  auto f = fitted(c);
  // The median is added to the levels, and sorted it sits in the middle, so column 1 of each
  // quantile path is the 0.5 path below.
  ASSERT_EQ(f.config.quantiles.size(), 3u);  // 0.5 added
  auto base = forecast_quantile_paths(f.inner, 2, nullptr);
  ASSERT_TRUE(base.has_value());
  auto plain = predict_lane_neural_panel(f, 2);
  ASSERT_TRUE(plain.has_value());
  for (const auto& p : plain->predictions) {
    EXPECT_EQ(p.model, "lane_neural_panel");
    // A plain prediction is the inner median plus the lane's bias.
    EXPECT_NEAR(p.mean, base->at(p.series_id)[p.horizon - 1][1] + f.lanes.lane_biases.at(p.series_id), 1e-9);
  }
  // a:x was fitted, a:z shares only its origin with fitted lanes, and q:w shares neither end.
  auto r = lane_panel_predict_for_lanes(f, 2, {"a:x", "a:z", "q:w"});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto& b = f.lanes.lane_biases;
  const auto mean_at = [&](const std::vector<std::string>& donors, std::size_t h) {
    double s = 0;
    for (const auto& d : donors) s += base->at(d)[h][1];
    return s / donors.size();
  };
  for (const auto& p : r->predictions) {
    double want = 0;
    if (p.series_id == "a:x") want = base->at("a:x")[p.horizon - 1][1] + b.at("a:x");
    // An unseen lane's median is the mean of its donors' medians, and its bias the mean of their
    // biases.
    if (p.series_id == "a:z")  // origin a donors; bias over origin a lanes (no lane ends in z)
      want = mean_at({"a:x", "a:y"}, p.horizon - 1) + (b.at("a:x") + b.at("a:y")) / 2;
    // With no end known, every fitted lane is a donor.
    if (p.series_id == "q:w")
      want = mean_at({"a:x", "a:y", "b:y"}, p.horizon - 1) + (b.at("a:x") + b.at("a:y") + b.at("b:y")) / 3;
    EXPECT_NEAR(p.mean, want, 1e-9) << p.series_id;
    // Every lane's timestamps are counted from a:x's last row, which works because all fitted
    // lanes end on the same day.
    EXPECT_EQ(p.timestamp, f.inner.last_rows.at("a:x").timestamp.checked_add_seconds(86400LL * p.horizon).value());
  }
  // For b:x the donors are the lanes sharing its origin (b:y) or its destination (a:x), and the
  // bias is their mean.
  EXPECT_DOUBLE_EQ(lane_bias_for(f, "b:x"), (b.at("b:y") + b.at("a:x")) / 2);
}

TEST(LanePredict, KnownFutureAddsNoBias) {
  auto f = fitted();
  auto base = forecast_quantile_paths(f.inner, 2, nullptr);
  ASSERT_TRUE(base.has_value());
  // One row for a:x with target 0 stands in as the known-future frame.
  auto empty = daily_panel({{"a:x", 1}}, [](int, int) { return 0.0; });
  auto r = lane_panel_predict_with_known_future(f, 2, empty);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Three fitted lanes times two horizons.
  ASSERT_EQ(r->predictions.size(), 6u);
  for (const auto& p : r->predictions) {
    EXPECT_EQ(p.model, "lane_neural_panel");
    // With the default quantiles the only level is 0.5, so column 0 is the median, and no lane
    // bias is added.
    EXPECT_NEAR(p.mean, base->at(p.series_id)[p.horizon - 1][0], 1e-12);
  }
  EXPECT_EQ(lane_panel_predict_with_known_future(f, 0, empty).error().display(),
            "invalid input: forecast horizon must be positive");
}

TEST(LanePredict, Refusals) {
  auto unfitted = *new_lane_neural_panel_forecaster(small_config(), 4);
  // The fit check runs before the horizon check, since horizon 0 is reported as unfitted here.
  EXPECT_EQ(lane_panel_predict_for_lanes(unfitted, 0, {"a:b"}).error().display(),
            "invalid input: LaneNeuralPanelForecaster must be fit before predict_for_lanes");
  // The JSON path reports the inner model's message, which names NeuralPanelForecaster.
  EXPECT_EQ(lane_panel_quantiles_json_for_lanes(unfitted, 2, {"a:b"}).error().display(),
            "invalid input: NeuralPanelForecaster must be fit before predict");
  EXPECT_EQ(predict_lane_neural_panel(unfitted, 2).error().display(),
            "invalid input: NeuralPanelForecaster must be fit before predict");
  auto f = fitted();
  EXPECT_EQ(lane_panel_predict_for_lanes(f, 0, {"a:b"}).error().display(),
            "invalid input: forecast horizon must be positive");
  // The horizon is valid here, so the empty lane list is what gets refused.
  EXPECT_EQ(lane_panel_quantiles_json_for_lanes(f, 2, {}).error().display(),
            "invalid input: series_ids must contain at least one lane");
}

TEST(LaneReports, QuantilesJsonAndMetadata) {
  auto f = fitted();
  auto text = lane_panel_quantiles_json_for_lanes(f, 1, {"b:y"});
  ASSERT_TRUE(text.has_value());
  // Checks the exact pretty-printed layout, where the default config lists only 0.5.
  EXPECT_NE(text->find("\"quantile_levels\": [\n    0.5\n  ]"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"b:y\""), std::string::npos);
  auto meta = lane_panel_metadata_value(f);
  const auto* lc = meta.find("lane_config");
  ASSERT_NE(lc, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : lc->as_object()) keys.push_back(k);
  // Keys come out in alphabetical order, not in the order the fields are filled.
  EXPECT_EQ(keys, (std::vector<std::string>{"destination_embeddings", "embedding_dim", "fallback_index",
                                            "generated_lane_feature_names", "graph_directional_features",
                                            "graph_features", "lane_biases", "lane_embeddings", "origin_embeddings",
                                            "static_covariates"}));
  EXPECT_EQ(lc->find("embedding_dim")->as_u64(), 8u);
  EXPECT_NE(meta.find("seed"), nullptr);
}

// The inner model's interrupt reaches the lane model's caller as an
// interrupt (by kind, not text), and a failed fit changes nothing.
TEST(LaneFit, InterruptedInnerFitStaysAnInterrupt) {
  LaneNeuralPanelForecaster f = fitted();
  const auto before = predict_lane_neural_panel(f, 2);
  ASSERT_TRUE(before.has_value());
  // A hook that always returns true stops the inner fit at its first interrupt check.
  common::set_interrupt_hook([]() noexcept { return true; });
  auto stopped = fit_lane_neural_panel(f, lane_frame());
  // The hook is removed before any ASSERT can return early, so later tests never run with it still
  // installed.
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(stopped.has_value());
  // Checked by error kind, since the lane model may reword the message.
  EXPECT_TRUE(is_interrupted(stopped.error()));
  EXPECT_EQ(predict_lane_neural_panel(f, 2)->predictions, before->predictions);
}

TEST(LanePool, OneAndFourThreadsAgree) {
  const auto run = [](std::size_t threads) {
    common::ThreadPool pool(threads);
    // Fits and predicts inside the pool so that the inner work uses the pool's threads.
    return pool.run([&] {
      auto f = fitted();
      return lane_panel_predict_for_lanes(f, 3, {"a:x", "a:z", "q:w"})->predictions;
    });
  };
  // One and four threads must give identical predictions.
  EXPECT_EQ(run(1), run(4));
}

}  // namespace
}  // namespace ostrel::neural
