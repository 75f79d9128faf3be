// The direct forecaster: refusals, the fitted horizon, both prediction paths
// against the per-horizon models, failed refits, thread counts, metadata.
#include <gtest/gtest.h>

#include "boosting/booster/regressor.hpp"
#include "common/pool.hpp"
#include "direct_test_util.hpp"
#include "forecast/direct/direct_forecaster.hpp"
#include "forecast/direct/horizon_models.hpp"
#include "forecast/direct/horizon_training.hpp"

namespace ostrel::forecast {
namespace {

using testing::refusal_of;

// Lags 1, 2 and 7, a 7-day rolling mean and day of week. The longest lookback is therefore 7
// observations.
LagFeatureConfig weekly_config() {
  auto c = direct_testing::lags_of({1, 2, 7});
  c.rolling_mean_windows = {7};
  c.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::DayOfWeek)};
  return c;
}

// Builds with no backend name and, by default, a fit horizon of 1. A failure is reported through
// EXPECT_TRUE with its message.
OstrelDirectForecaster make_direct(LagFeatureConfig c = weekly_config(), std::uint64_t fit_horizon = 1) {
  auto f = new_direct_forecaster(std::move(c), direct_testing::small_training(), std::nullopt, fit_horizon);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
  return std::move(f).value();
}

TEST(DirectForecasterTest, ConstructionAndFitRefusals) {
  // Lag 0 would read the target being predicted, so it is refused at construction.
  EXPECT_EQ(refusal_of(new_direct_forecaster(direct_testing::lags_of({0}), direct_testing::small_training(), "")),
            "target lags must be positive");
  EXPECT_EQ(refusal_of(new_direct_forecaster(direct_testing::lags_of({1}), direct_testing::small_training(), "", 0)),
            "fit_horizon must be positive");
  // The expected refusal for an unknown backend is whatever backend selection reports for it, so
  // the test does not repeat that message itself.
  const auto selection =
      accelerator::select_backend_for_operation(std::string_view("nope"), accelerator::AcceleratorOperation::Dense);
  ASSERT_FALSE(selection.has_value());
  EXPECT_EQ(refusal_of(new_direct_forecaster(direct_testing::lags_of({1}), direct_testing::small_training(), "nope")),
            selection.error().display());

  std::vector<ForecastRow> rows;
  // Series "a" holds targets 1 to 8 on days 0 to 7.
  direct_testing::add_series(rows, "a", {1, 2, 3, 4, 5, 6, 7, 8});
  auto f = make_direct(direct_testing::lags_of({1, 2}));
  auto with_nan = rows;
  with_nan[0].target = testing::kNaN;  // in a row no training set would use
  ForecastFrameMetadata tolerant;
  tolerant.allow_missing_targets = true;
  EXPECT_EQ(refusal_of(fit_direct_forecaster(f, direct_testing::frame_of(with_nan, tolerant), 2)),
            "ostrel_direct requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
  ForecastFrameMetadata irregular;
  irregular.allow_irregular = true;  // though the timestamps are regular
  EXPECT_EQ(refusal_of(fit_direct_forecaster(f, direct_testing::frame_of(rows, irregular), 2)),
            "ostrel_direct requires a regular ForecastFrame; use a regularized frame or a model that supports "
            "irregular history");
  EXPECT_EQ(refusal_of(fit_direct_forecaster(f, direct_testing::frame_of(rows), 0)),
            "forecast horizon must be positive");
  // With 8 rows and horizon 7, at most 8 - 7 = 1 observation precedes any target, but lags 1 and 2
  // need 2, so the fit is refused.
  EXPECT_EQ(refusal_of(fit_direct_forecaster(f, direct_testing::frame_of(rows), 7)),
            "ostrel_direct lag configuration requires at least 2 prior observations per training row, but the "
            "shortest series can provide at most 1");
  EXPECT_EQ(refusal_of(f.predict(1)), "forecaster must be fitted before predict");
  // The unfitted forecaster reports the zero horizon, so the horizon check runs before the fitted
  // check.
  EXPECT_EQ(refusal_of(f.predict(0)), "forecast horizon must be positive");
}

TEST(DirectForecasterTest, EachHorizonUsesItsOwnModelOnBothPaths) {
  // Three series of 70 days each, on days 0 to 69.
  const auto frame = direct_testing::weekly_panel(3, 70);
  auto f = make_direct();
  // Fitting for 3 horizons stores three models and sets the refit horizon to 3, so a request for 4
  // is refused.
  ASSERT_TRUE(fit_direct_forecaster(f, frame, 3).has_value());
  ASSERT_EQ(f.fitted()->models.size(), 3u);
  EXPECT_EQ(f.refit_horizon(), 3u);
  EXPECT_EQ(refusal_of(f.predict(4)), "direct forecaster was fitted for 3 horizons but 4 were requested");

  // The per-series and batched prediction paths must agree exactly.
  auto per = predict_direct_forecaster_on_path(f, 2, DirectPredictPath::PerSeries);
  auto batched = predict_direct_forecaster_on_path(f, 2, DirectPredictPath::Batched);
  ASSERT_TRUE(per.has_value()) << per.error().message;
  ASSERT_TRUE(batched.has_value()) << batched.error().message;
  EXPECT_EQ(per->predictions, batched->predictions);
  // Predictions are ordered by series, then horizon, so index s * 2 + (h - 1) addresses series s
  // at horizon h.
  ASSERT_EQ(per->predictions.size(), 6u);
  for (std::size_t s = 0; s < 3; ++s) {
    const std::string id = "s" + std::to_string(s);
    std::vector<ForecastRow> history;
    for (const auto& r : frame.rows)
      if (r.series_id == id) history.push_back(r);
    for (std::uint64_t h = 1; h <= 2; ++h) {
      const auto& p = per->predictions[s * 2 + (h - 1)];
      EXPECT_EQ(p.series_id, id);
      EXPECT_EQ(p.horizon, h);
      EXPECT_EQ(p.model, "ostrel_direct");
      // The last observed day is 69, so horizon h is dated day 69 + h.
      EXPECT_EQ(p.timestamp, testing::day(static_cast<int>(69 + h)));
      // Model h on the next-step row of the whole history at the target date,
      // through the engine's own matrix prediction.
      const auto x = build_next_lag_feature_row(f.builder(), id, history, p.timestamp, nullptr).value();
      const auto m = boosting::dense_matrix_from_rows({x}).value();
      // Exact equality: the forecaster must produce the same bits as model h - 1 applied directly
      // to the rebuilt row.
      EXPECT_EQ(p.mean, boosting::predict_regressor(f.fitted()->models[h - 1], m).value()[0]);
    }
  }
  // The horizons are independent models: a one-horizon fit gives the same first step.
  auto one = make_direct();
  ASSERT_TRUE(one.fit(frame).has_value());
  EXPECT_EQ(one.predict(1)->predictions[0], per->predictions[0]);
}

TEST(DirectForecasterTest, ModelsMatchBoostersFittedOnTheTrainingSets) {
  // Two series of 50 days, fitted for horizons 1 to 4.
  const auto frame = direct_testing::weekly_panel(2, 50);
  auto f = make_direct();
  ASSERT_TRUE(fit_direct_forecaster(f, frame, 4).has_value());
  for (std::uint64_t h = 1; h <= 4; ++h) {
    // The stored row count of each horizon equals the size of that horizon's training set.
    auto set = build_horizon_training_set(frame, f.builder(), h).value();
    EXPECT_EQ(f.fitted()->training_rows_by_horizon[h - 1], set.rows());
    // An independent "cpu" fit on the same set predicts identically, so the stored model is the
    // booster trained on exactly that set.
    auto model =
        boosting::fit_regressor(direct_testing::small_training(), "cpu", set.matrix, set.targets, std::nullopt).value();
    EXPECT_EQ(boosting::predict_regressor(model, set.matrix).value(),
              boosting::predict_regressor(f.fitted()->models[h - 1], set.matrix).value());
  }
  // The sequential path (non-CPU backends) fits the same models in the same order.
  auto build = [&](std::uint64_t h) { return build_horizon_training_set(frame, f.builder(), h); };
  // The two runs differ only in the second and third arguments. Entry k is compared against the
  // training set of horizon k + 1.
  auto parallel =
      fit_horizon_models(4, true, 2, direct_testing::small_training(), "cpu", HorizonTrainingJob(build)).value();
  auto sequential =
      fit_horizon_models(4, false, 1, direct_testing::small_training(), "cpu", HorizonTrainingJob(build)).value();
  for (std::size_t k = 0; k < 4; ++k) {
    auto set = build(k + 1).value();
    EXPECT_EQ(parallel[k].training_rows, sequential[k].training_rows);
    EXPECT_EQ(boosting::predict_regressor(parallel[k].model, set.matrix).value(),
              boosting::predict_regressor(sequential[k].model, set.matrix).value())
        << k;
  }
}

TEST(DirectForecasterTest, FitHorizonRemembered) {
  const auto frame = direct_testing::weekly_panel(2, 40);
  // Through the interface a default forecaster trains horizon 1 only ("horizons" also for 1).
  auto f = make_direct();
  ASSERT_TRUE(f.fit(frame).has_value());
  // The message says "1 horizons", as the comment above notes.
  EXPECT_EQ(refusal_of(f.predict(2)), "direct forecaster was fitted for 1 horizons but 2 were requested");
  // A forecaster made (or last fitted) for H horizons refits for H through the interface.
  auto seven = make_direct(weekly_config(), 7);
  CandidateForecaster& as_candidate = seven;
  ASSERT_TRUE(as_candidate.fit(frame).has_value());
  EXPECT_EQ(as_candidate.predict(7)->predictions.size(), 14u);
  // After an explicit fit for 3, a plain fit() refits for 3, not the default 1.
  ASSERT_TRUE(fit_direct_forecaster(f, frame, 3).has_value());
  ASSERT_TRUE(f.fit(frame).has_value());
  EXPECT_EQ(f.fitted()->models.size(), 3u);
}

TEST(DirectForecasterTest, FailedRefitLeavesTheFitAsItWas) {
  const auto frame = direct_testing::weekly_panel(2, 40);
  auto f = make_direct();
  ASSERT_TRUE(fit_direct_forecaster(f, frame, 3).has_value());
  const auto before = f.predict(3).value();
  const auto meta = f.metadata_json();
  std::vector<ForecastRow> rows;
  // One series of 9 rows at horizon 5. At most 9 - 5 = 4 observations precede a target, fewer than
  // the lag of 7 needs, so the refit fails.
  direct_testing::add_series(rows, "x", std::vector<double>(9, 1.0));
  EXPECT_FALSE(fit_direct_forecaster(f, direct_testing::frame_of(rows), 5).has_value());
  // Predictions, metadata and the refit horizon all keep their values from the earlier successful
  // fit.
  EXPECT_EQ(f.predict(3)->predictions, before.predictions);
  EXPECT_EQ(f.metadata_json(), meta);
  EXPECT_EQ(f.refit_horizon(), 3u);
}

TEST(DirectForecasterTest, ResultsDoNotDependOnTheThreadCount) {
  const auto frame = direct_testing::weekly_panel(6, 60);
  // Fits and predicts inside a pool of the given size and returns predictions with metadata, so
  // one thread and three threads can be compared exactly.
  auto run = [&](std::size_t threads) {
    common::ThreadPool pool(threads);
    return pool.run([&] {
      auto f = make_direct();
      EXPECT_TRUE(fit_direct_forecaster(f, frame, 6).has_value());
      return std::make_pair(f.predict(6).value().predictions, f.metadata_json());
    });
  };
  const auto one = run(1);
  const auto three = run(3);
  EXPECT_EQ(one.first, three.first);
  EXPECT_EQ(one.second, three.second);
}

TEST(DirectForecasterTest, Metadata) {
  auto f = make_direct();
  // Collects object keys in iteration order, so the expected vector also pins the order.
  auto keys = [](const common::json::Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
    return out;
  };
  const auto unfitted = f.metadata_json();
  // Before fitting there are six keys; the fitted_horizon and training_rows_by_horizon keys appear
  // only after a fit.
  EXPECT_EQ(keys(unfitted), (std::vector<std::string>{"backend", "booster_config", "feature_names", "lag_config",
                                                      "model", "strategy"}));
  EXPECT_EQ(unfitted.find("model")->as_string(), "ostrel_direct");
  EXPECT_EQ(unfitted.find("strategy")->as_string(), "direct");
  EXPECT_EQ(unfitted.find("feature_names")->as_array().size(), f.builder().feature_names().size());
  const auto frame = direct_testing::weekly_panel(2, 40);
  ASSERT_TRUE(fit_direct_forecaster(f, frame, 3).has_value());
  const auto fitted = f.metadata_json();
  EXPECT_EQ(fitted.find("fitted_horizon")->as_u64(), 3u);
  const auto& rows = fitted.find("training_rows_by_horizon")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  // Each horizon has one origin fewer per series than the one before.
  EXPECT_EQ(rows[0].as_u64(), rows[1].as_u64() + 2);
  EXPECT_EQ(rows[1].as_u64(), rows[2].as_u64() + 2);
}

}  // namespace
}  // namespace ostrel::forecast
