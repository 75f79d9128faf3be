// The global lag forecaster: construction, fit, recursive prediction on both
// paths, and metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/device_guard.hpp"
#include "boosting/booster/regressor.hpp"
#include "common/pool.hpp"
#include "data_test_util.hpp"
#include "forecast/lag/lag_forecaster.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast {
namespace {

using testing::day;
using testing::refusal_of;
using testing::row;

// Starts from the default training config and overrides only these four fields. Every forecaster
// built by make uses it unless a test passes its own.
boosting::TrainingConfig small_training() {
  auto t = boosting::default_training_config();
  t.n_estimators = 25;
  t.learning_rate = 0.2;
  t.max_depth = 3;
  t.min_samples_leaf = 2;
  return t;
}

// Only the lag list is set, so rolling, EWM, calendar and covariate features stay at their
// defaults.
LagFeatureConfig lag_config(std::vector<std::uint64_t> lags) {
  LagFeatureConfig c;
  c.lags = std::move(lags);
  return c;
}

// The backend request is always nullopt here; the Metadata test shows that an unfitted forecaster
// built this way reports "auto" as requested. If construction fails, the refusal message is
// printed with the failed expectation.
OstrelLagForecaster make(LagFeatureConfig c, LagTargetMode mode = LagTargetMode::level(),
                         std::optional<RecencyWeighting> recency = std::nullopt,
                         boosting::TrainingConfig training = small_training()) {
  auto f = new_lag_forecaster(std::move(c), std::move(training), mode, recency, std::nullopt);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
  return std::move(f).value();
}

// Every frame in this file is daily, so day(i) rows are consecutive steps and forecasts advance
// one day per horizon step.
ForecastFrame lag_frame_of(std::vector<ForecastRow> rows, ForecastFrameMetadata metadata = {}) {
  auto f = new_forecast_frame(std::move(rows), Frequency::Daily, std::move(metadata));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
  return std::move(f).value();
}

// Row i of every series lands on day(i), so all series in a frame start on the same day. Rows are
// appended in series order.
void add_series(std::vector<ForecastRow>& rows, const std::string& id, const std::vector<double>& y) {
  for (std::size_t i = 0; i < y.size(); ++i) rows.push_back(row(id, day(static_cast<int>(i)), y[i]));
}

// A seeded noisy seasonal panel: `series` series of `length` days.
ForecastFrame lag_panel(std::size_t series, std::size_t length, bool with_price = false) {
  std::vector<ForecastRow> rows;
  // A fixed seed makes the panel identical on every run, which the exact-equality tests below rely
  // on.
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  auto noise = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits of the state divided by 2^53 give a value in [0, 1), so each noise term lies
    // in [-0.5, 0.5).
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  for (std::size_t s = 0; s < series; ++s) {
    const std::string id = "s" + std::to_string(s);
    for (std::size_t t = 0; t < length; ++t) {
      // Price cycles through 1 to 5, and the offset s shifts the cycle between series.
      const double price = 1.0 + static_cast<double>((t * 7 + s) % 5);
      // Each series has its own level 3s, a weekly sine, a slow trend and noise. With with_price
      // the target also moves by twice the price, so the price covariate carries signal.
      const double y = 10.0 + 3.0 * static_cast<double>(s) + 4.0 * std::sin(2.0 * 3.14159265 * t / 7.0) +
                       0.05 * static_cast<double>(t) + noise() + (with_price ? 2.0 * price : 0.0);
      Covariates c;
      if (with_price) c["price"] = price;
      rows.push_back(row(id, day(static_cast<int>(t)), y, c));
    }
  }
  return lag_frame_of(std::move(rows));
}

// The means keep the order of r.predictions.
std::vector<double> means(const ForecastResult& r) {
  std::vector<double> out;
  for (const auto& p : r.predictions) out.push_back(p.mean);
  return out;
}

// Each call is built to pass every check before the one it targets. The invalid lag 0 is present
// in every call, so its message appears only once the mode, recency and backend checks all pass.
// This fixes the order: season length, half-life, backend, lags.
TEST(LagForecasterTest, ConstructionChecksInOrder) {
  auto bad_config = lag_config({0});
  EXPECT_EQ(refusal_of(new_lag_forecaster(bad_config, small_training(), LagTargetMode::seasonal_delta(0),
                                          RecencyWeighting{0}, "nope")),
            "seasonal_delta target mode requires a positive season length");
  EXPECT_EQ(refusal_of(new_lag_forecaster(bad_config, small_training(), LagTargetMode::level(), RecencyWeighting{0},
                                          "nope")),
            "exponential recency half_life must be positive");
  // The expected backend refusal comes from the selection routine itself, so this test does not
  // hard-code that message.
  const auto selection_error = accelerator::select_backend_for_operation(std::string_view("nope"),
                                                                         accelerator::AcceleratorOperation::Dense);
  ASSERT_FALSE(selection_error.has_value());
  EXPECT_EQ(refusal_of(new_lag_forecaster(bad_config, small_training(), LagTargetMode::level(), std::nullopt, "nope")),
            selection_error.error().display());
  // An empty backend string gets past the backend check, so the lag error surfaces.
  EXPECT_EQ(refusal_of(new_lag_forecaster(bad_config, small_training(), LagTargetMode::level(), std::nullopt, "")),
            "target lags must be positive");
  // A request of "CPU" resolves to "cpu" as the selected backend.
  auto ok = new_lag_forecaster(lag_config({1}), small_training(), LagTargetMode::level(), std::nullopt, "CPU");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->backend().selected, "cpu");
  EXPECT_EQ(ok->name(), "ostrel_lag");
}

// Series a has 10 rows and b has 4. With lags {1,2,3}, b's last row has three prior observations
// and yields one training row. Lags up to 4 would need four prior rows, which b cannot give.
TEST(LagForecasterTest, FitRefusals) {
  std::vector<ForecastRow> rows;
  add_series(rows, "a", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  add_series(rows, "b", {1, 2, 3, 4});
  const auto frame = lag_frame_of(rows);
  auto f = make(lag_config({1, 2, 3}));
  EXPECT_TRUE(f.fit(frame).has_value());
  EXPECT_EQ(refusal_of(make(lag_config({1, 2, 3, 4})).fit(frame)),
            "ostrel_lag lag configuration requires at least 4 prior observations per training row, but the shortest "
            "series can provide at most 3");

  // A NaN target fails even where it would not become a training row.
  auto with_nan = rows;
  // Row 0 is a's first observation, which is never a training row under any positive lag. Even so,
  // the whole fit is refused.
  with_nan[0].target = testing::kNaN;
  ForecastFrameMetadata tolerant;
  tolerant.allow_missing_targets = true;
  EXPECT_EQ(refusal_of(f.fit(lag_frame_of(with_nan, tolerant))),
            "ostrel_lag requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
  // Setting allow_irregular is enough for a refusal, even though these rows are regular.
  ForecastFrameMetadata irregular;
  irregular.allow_irregular = true;
  EXPECT_EQ(refusal_of(f.fit(lag_frame_of(rows, irregular))),
            "ostrel_lag requires a regular ForecastFrame; use a regularized frame or a model that supports irregular "
            "history");

  std::vector<ForecastRow> short_rows;
  add_series(short_rows, "a", {1, 2, 3, 4, 5, 6, 7});
  // A seasonal delta target at t needs y at t - 7. A 7-row series has no t >= 7, so no training
  // row can be built.
  EXPECT_EQ(refusal_of(make(lag_config({1}), LagTargetMode::seasonal_delta(7)).fit(lag_frame_of(short_rows))),
            "not enough target history to build lag training rows for the configured target mode");
}

TEST(LagForecasterTest, TrainingRowsPerTargetMode) {
  std::vector<ForecastRow> rows;
  // Series a has 10 rows and b has 8, 18 in all.
  add_series(rows, "a", {1, 3, 2, 5, 4, 6, 8, 7, 9, 12});
  add_series(rows, "b", {2, 1, 4, 3, 5, 7, 6, 8});
  const auto frame = lag_frame_of(rows);
  LagFeatureConfig calendar;
  calendar.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::DayOfWeek)};
  // R = 0: every row is a builder row, and DeltaFromLast drops each series' first.
  auto delta = make(calendar, LagTargetMode::delta_from_last());
  ASSERT_TRUE(delta.fit(frame).has_value());
  // With no lags or windows, every row is a builder row. DeltaFromLast drops the first row of each
  // series because it has no previous value.
  EXPECT_EQ(delta.training_rows(), 18u - 2u);
  // Season 7 with lags [1]: builder rows t = 1.. of which t >= 7 are accepted.
  auto seasonal = make(lag_config({1}), LagTargetMode::seasonal_delta(7));
  ASSERT_TRUE(seasonal.fit(frame).has_value());
  // Rows t >= 7 are accepted: t = 7, 8, 9 from a (3 rows) and t = 7 from b (1 row).
  EXPECT_EQ(seasonal.training_rows(), 3u + 1u);
  auto level = make(lag_config({1}));
  ASSERT_TRUE(level.fit(frame).has_value());
  // Lag 1 skips each series' first row: 10 - 1 rows from a and 8 - 1 from b.
  EXPECT_EQ(level.training_rows(), 9u + 7u);

  // The level builder's set is scored with seasonal targets. The set lists a's rows t = 1..9
  // first, so index 5 is t = 6, which has no value 7 steps back, and index 6 is t = 7.
  const auto set = build_lag_training_set(level.builder(), group_rows_by_series(frame.rows));
  ASSERT_TRUE(set.has_value());
  auto targets = lag_training_targets(*set, group_rows_by_series(frame.rows), LagTargetMode::seasonal_delta(7));
  ASSERT_TRUE(targets.has_value());
  EXPECT_FALSE((*targets)[5].has_value());
  EXPECT_EQ((*targets)[6], 7.0 - 1.0);  // a at t = 7: y_7 - y_0
}

TEST(LagForecasterTest, RecencyWeightsHalveEveryHalfLife) {
  std::vector<ForecastRow> rows;
  // Five rows with lag 1 give accepted rows t = 1..4, whose ages from the newest row are 3, 2, 1
  // and 0.
  add_series(rows, "a", {1, 2, 3, 4, 5});
  const auto frame = lag_frame_of(rows);
  auto f = make(lag_config({1}));
  const auto histories = group_rows_by_series(frame.rows);
  auto set = build_lag_training_set(f.builder(), histories);
  ASSERT_TRUE(set.has_value());
  const std::vector<std::size_t> accepted = {0, 1, 2, 3};
  auto w = recency_sample_weights(2, *set, accepted, histories);
  ASSERT_TRUE(w.has_value());
  // Each weight is 2^(-age/2), scaled so the weights sum to the accepted count. The raw weights
  // 0.354, 0.5, 0.707 and 1 sum to 2.561, and 4 / 2.561 = 1.562 is the factor. Neighbouring
  // weights differ by sqrt(2), so they halve every two steps back.
  const std::vector<double> expected = {0.552285, 0.781049, 1.104569, 1.562097};
  ASSERT_EQ(w->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR((*w)[i], expected[i], 1e-6);

  // With no history for the set's series, the weights are refused rather than defaulted.
  GroupedSeriesRows no_a;
  EXPECT_EQ(refusal_of(recency_sample_weights(2, *set, accepted, no_a)), "missing history for series a");
  // Moving a's second row away from its original day makes that timestamp unfindable. This shows
  // that each accepted row's timestamp is looked up in its series history.
  GroupedSeriesRows moved = histories;
  moved["a"][1].timestamp = day(40);
  EXPECT_EQ(refusal_of(recency_sample_weights(2, *set, accepted, moved)),
            "missing history timestamp 2024-01-02 00:00:00 for series a");

  auto weighted = make(lag_config({1}), LagTargetMode::level(), RecencyWeighting{2});
  // Recency weighting through the full fit path only has to succeed here.
  ASSERT_TRUE(weighted.fit(lag_panel(3, 40)).has_value());
}

// The recursion written out with the public row builder and the engine's
// matrix prediction: what both paths must reproduce exactly.
std::vector<double> reference_recursion(const OstrelLagForecaster& f, const std::string& id, std::uint64_t horizon,
                                        const KnownFutureCovariates* known = nullptr) {
  // fitted() is dereferenced without a check, so this helper must only be called after a
  // successful fit.
  const auto& state = *f.fitted();
  // A copy, so the appended forecasts never reach the fitted histories.
  auto history = state.histories.at(id);
  const auto last = history.back().timestamp;
  std::vector<double> out;
  for (std::uint64_t i = 1; i <= horizon; ++i) {
    const auto t = advance_timestamp(Frequency::Daily, last, i).value();
    const Covariates* k = nullptr;
    if (known != nullptr) {
      // Known covariates apply only to the exact (series, timestamp) pair of this step.
      auto it = known->find({id, t});
      if (it != known->end()) k = &it->second;
    }
    // The feature row reads the history, which already holds the forecasts of earlier steps.
    auto x = build_next_lag_feature_row(f.builder(), id, history, t, k).value();
    auto m = boosting::dense_matrix_from_rows({x}).value();
    double r = boosting::predict_regressor(state.model, m).value()[0];
    const auto& mode = f.target_mode();
    // The model predicts a change, so the level is rebuilt from the last history value. After step
    // 1 that value is a forecast.
    if (mode.kind == LagTargetMode::Kind::DeltaFromLast) r += history.back().target;
    // The base is the value one season back. Once the horizon passes the season length, that base
    // is itself a forecast.
    if (mode.kind == LagTargetMode::Kind::SeasonalDelta) r += history[history.size() - mode.season_length].target;
    out.push_back(r);
    // The forecast becomes the next target. Its covariates are this step's known values, or else
    // the previous row's, so a known value carries forward to later steps.
    history.push_back(new_forecast_row(id, t, r, k != nullptr ? *k : history.back().covariates));
  }
  return out;
}

TEST(LagForecasterTest, RecursionInEveryTargetModeOnBothPaths) {
  const auto frame = lag_panel(4, 60);
  LagFeatureConfig c;
  c.lags = {1, 2, 7};
  c.rolling_mean_windows = {7};
  c.ewm_alpha_percents = {30};
  c.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::DayOfWeek)};
  for (const auto mode : {LagTargetMode::level(), LagTargetMode::delta_from_last(), LagTargetMode::seasonal_delta(7)}) {
    auto f = make(c, mode);
    ASSERT_TRUE(f.fit(frame).has_value());
    // With h = 10 and season 7, steps 8 to 10 take their seasonal base from steps 1 to 3.
    const std::uint64_t h = 10;  // more than a season, so seasonal steps read forecasts
    auto per = predict_lag_forecaster_on_path(f, h, nullptr, LagPredictPath::PerSeries);
    auto batched = predict_lag_forecaster_on_path(f, h, nullptr, LagPredictPath::Batched);
    ASSERT_TRUE(per.has_value()) << per.error().message;
    ASSERT_TRUE(batched.has_value()) << batched.error().message;
    // Exact equality of doubles: the per-series and batched paths must agree bit for bit, not just
    // within a tolerance.
    EXPECT_EQ(per->predictions, batched->predictions) << lag_target_mode_text(mode);
    // Predictions are ordered by series and then by horizon, so step i of series s sits at index s
    // * h + i.
    ASSERT_EQ(per->predictions.size(), 4 * h);
    for (std::size_t s = 0; s < 4; ++s) {
      const std::string id = "s" + std::to_string(s);
      const auto expected = reference_recursion(f, id, h);
      for (std::uint64_t i = 0; i < h; ++i) {
        const auto& p = per->predictions[s * h + i];
        EXPECT_EQ(p.series_id, id);
        EXPECT_EQ(p.horizon, i + 1);
        EXPECT_EQ(p.model, "ostrel_lag");
        // The panel covers days 0 to 59, so step i + 1 falls on day 60 + i.
        EXPECT_EQ(p.timestamp, day(static_cast<int>(60 + i)));
        EXPECT_EQ(p.mean, expected[i]) << lag_target_mode_text(mode) << " " << id << " step " << i + 1;
      }
    }
  }
}

TEST(LagForecasterTest, ExactModesOnPatternsTheBoosterLearnsExactly) {
  // A straight line: every delta is 2, so the booster's delta is 2 and levels climb by 2.
  std::vector<ForecastRow> line;
  // Ten rows on days 0 to 9 rise by 2 each, so the first forecast is 18 + 2 = 20 on day 10.
  add_series(line, "a", {0, 2, 4, 6, 8, 10, 12, 14, 16, 18});
  LagFeatureConfig calendar;
  calendar.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::DayOfWeek)};
  auto delta = make(calendar, LagTargetMode::delta_from_last());
  ASSERT_TRUE(delta.fit(lag_frame_of(line)).has_value());
  auto r = delta.predict(3);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(means(*r), (std::vector<double>{20, 22, 24}));
  EXPECT_EQ(r->predictions[0].timestamp, day(10));  // 2024-01-11 after 2024-01-10
  EXPECT_EQ(r->predictions[2].timestamp, day(12));

  // A pure weekly pattern: seasonal deltas are 0, so forecasts repeat the week, also past step 7.
  std::vector<ForecastRow> weekly;
  const std::vector<double> week = {5, 1, 4, 2, 8, 3, 6};
  std::vector<double> y;
  // Three full weeks, so each season-7 difference in training is exactly 0.
  for (int k = 0; k < 21; ++k) y.push_back(week[k % 7]);
  add_series(weekly, "w", y);
  auto seasonal = make(calendar, LagTargetMode::seasonal_delta(7));
  ASSERT_TRUE(seasonal.fit(lag_frame_of(weekly)).has_value());
  auto s = seasonal.predict(9);
  ASSERT_TRUE(s.has_value());
  // Steps 8 and 9 repeat the first two forecasts, because their seasonal base values are
  // forecasts.
  EXPECT_EQ(means(*s), (std::vector<double>{5, 1, 4, 2, 8, 3, 6, 5, 1}));
}

TEST(LagForecasterTest, KnownCovariatesApplyToTheirStepAndCarryForward) {
  // Days 0 to 49 are observed, so step 1 is day 50 and the known price at day 51 belongs to step
  // 2.
  const auto frame = lag_panel(2, 50, true);
  LagFeatureConfig c;
  c.lags = {1};
  c.covariate_features = {"price"};
  auto f = make(c);
  ASSERT_TRUE(f.fit(frame).has_value());
  KnownFutureCovariates known;
  known[{"s0", day(51)}] = {{"price", 5.0}};
  auto per = predict_lag_forecaster_on_path(f, 3, &known, LagPredictPath::PerSeries);
  auto batched = predict_lag_forecaster_on_path(f, 3, &known, LagPredictPath::Batched);
  ASSERT_TRUE(per.has_value());
  ASSERT_TRUE(batched.has_value());
  EXPECT_EQ(per->predictions, batched->predictions);
  const auto expected = reference_recursion(f, "s0", 3, &known);
  EXPECT_EQ(means(*per).at(0), expected[0]);
  EXPECT_EQ(means(*per).at(1), expected[1]);
  EXPECT_EQ(means(*per).at(2), expected[2]);
  // Step 3 carries step 2's known price, not the last observed one.
  auto state = f.fitted()->histories.at("s0");
  // s0's last observed price differs from 5, so step 3 tells the carried known price apart from
  // the observed one.
  EXPECT_NE(state.back().covariates.at("price"), 5.0);
  const auto plain = predict_lag_forecaster(f, 3);
  ASSERT_TRUE(plain.has_value());
  // Step 1 has no known entry and matches the plain forecast. Step 2 uses the known price and
  // differs from it.
  EXPECT_EQ(plain->predictions[0].mean, per->predictions[0].mean);
  EXPECT_NE(plain->predictions[1].mean, per->predictions[1].mean);
  // An empty known map for a step makes the covariate missing.
  KnownFutureCovariates empty_step;
  // An entry present but empty for step 1 does not fall back to the carried value; the price is
  // reported missing.
  empty_step[{"s1", day(50)}] = {};
  EXPECT_EQ(refusal_of(predict_lag_forecaster_with_known_future(f, 2, empty_step)),
            "missing covariate price for series s1");
}

TEST(LagForecasterTest, PredictionRefusals) {
  // This instance stays unfitted for the first two checks, and the zero horizon is refused before
  // the fitted state is checked.
  auto f = make(lag_config({1}), LagTargetMode::seasonal_delta(7));
  EXPECT_EQ(refusal_of(f.predict(0)), "forecast horizon must be positive");
  EXPECT_EQ(refusal_of(f.predict(1)), "forecaster must be fitted before predict");

  // A 5-row series in a model that longer series could train.
  std::vector<ForecastRow> rows;
  add_series(rows, "a", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  add_series(rows, "b", {1, 2, 3, 4, 5});
  // Series a has rows with t >= 7 for training. Series b, with 5 rows, has no value 7 steps before
  // its first forecast, so the fit succeeds and prediction fails on both paths.
  ASSERT_TRUE(f.fit(lag_frame_of(rows)).has_value());
  for (auto path : {LagPredictPath::PerSeries, LagPredictPath::Batched})
    EXPECT_EQ(refusal_of(predict_lag_forecaster_on_path(f, 1, nullptr, path)),
              "series b does not have enough seasonal history");

  // A horizon of 2^40 is refused with its own message.
  EXPECT_EQ(refusal_of(f.predict(std::uint64_t{1} << 40)), "forecast horizon is too large");
}

TEST(LagForecasterTest, FailedRefitKeepsPredictionsAndMetadata) {
  auto f = make(lag_config({1, 7}));
  // Lags {1, 7} need eight rows per series. Both later refits fail, one on a three-row series and
  // one on a NaN target.
  ASSERT_TRUE(f.fit(lag_panel(3, 30)).has_value());
  const auto before = f.predict(5).value();
  const auto meta = f.metadata_json();
  std::vector<ForecastRow> short_rows;
  add_series(short_rows, "z", {1, 2, 3});
  EXPECT_FALSE(f.fit(lag_frame_of(short_rows)).has_value());
  std::vector<ForecastRow> nan_rows;
  add_series(nan_rows, "z", std::vector<double>(20, 1.0));
  nan_rows[3].target = testing::kNaN;
  ForecastFrameMetadata tolerant;
  tolerant.allow_missing_targets = true;
  EXPECT_FALSE(f.fit(lag_frame_of(nan_rows, tolerant)).has_value());
  // Both failed fits leave the previous fitted state in place, so predictions and metadata match
  // the earlier ones exactly.
  EXPECT_EQ(f.predict(5).value().predictions, before.predictions);
  EXPECT_EQ(f.metadata_json(), meta);
}

// The fit, the 14-step forecast and the metadata must be identical with one worker thread and with
// four.
TEST(LagForecasterTest, ResultsDoNotDependOnTheThreadCount) {
  const auto frame = lag_panel(12, 80);
  LagFeatureConfig c;
  c.lags = {1, 7, 14};
  c.rolling_std_windows = {7};
  auto run = [&](std::size_t threads) {
    common::ThreadPool pool(threads);
    return pool.run([&] {
      auto f = make(c, LagTargetMode::delta_from_last(), RecencyWeighting{10});
      EXPECT_TRUE(f.fit(frame).has_value());
      return std::make_pair(f.predict(14).value().predictions, f.metadata_json());
    });
  };
  const auto one = run(1);
  const auto four = run(4);
  EXPECT_EQ(one.first, four.first);
  EXPECT_EQ(one.second, four.second);
}

TEST(LagForecasterTest, Metadata) {
  auto f = make(lag_config({1, 7}));
  const auto unfitted = f.metadata_json();
  // With no backend request, "auto" is reported as requested and "cpu" as selected.
  EXPECT_EQ(unfitted.find("backend")->to_compact(),
            R"({"available":)" + ostrel::test::available_backends_json() + R"(,"requested":"auto","selected":"cpu"})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : unfitted.as_object()) keys.push_back(k);
  // An unfitted forecaster has exactly these seven keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "booster_config", "feature_names", "lag_config", "model",
                                            "sample_weight_mode", "target_mode"}));
  EXPECT_EQ(unfitted.find("feature_names")->to_compact(), R"(["target_lag_1","target_lag_7"])");
  EXPECT_EQ(unfitted.find("sample_weight_mode")->as_string(), "uniform");
  EXPECT_EQ(unfitted.find("target_mode")->as_string(), "level");
  EXPECT_EQ(unfitted.find("model")->as_string(), "ostrel_lag");

  auto training = small_training();
  training.loss = boosting::HuberLossConfig{1.5};
  // The target and weighting modes appear as text that carries their parameter, and the Huber
  // delta appears in the booster config.
  auto g = make(lag_config({1}), LagTargetMode::seasonal_delta(12), RecencyWeighting{3}, training);
  const auto m = g.metadata_json();
  EXPECT_EQ(m.find("target_mode")->as_string(), "seasonal_delta_12");
  EXPECT_EQ(m.find("sample_weight_mode")->as_string(), "exponential_recency_half_life_3");
  EXPECT_EQ(m.find("booster_config")->find("loss")->to_compact(), R"({"Huber":{"delta":1.5}})");

  // Two series of 22 rows with lags [1, 7]: 15 training rows each.
  std::vector<ForecastRow> rows;
  // With a largest lag of 7, training rows are t = 7..21, which is 15 per series and 30 in all.
  add_series(rows, "a", std::vector<double>(22, 1.0));
  add_series(rows, "b", std::vector<double>(22, 2.0));
  auto h = make(lag_config({1, 7}));
  ASSERT_TRUE(h.fit(lag_frame_of(rows)).has_value());
  const auto fitted = h.metadata_json();
  keys.clear();
  for (const auto& [k, v] : fitted.as_object()) keys.push_back(k);
  // A fitted forecaster adds native_model_metadata, series_count and training_rows to the seven
  // unfitted keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "booster_config", "feature_names", "lag_config", "model",
                                            "native_model_metadata", "sample_weight_mode", "series_count",
                                            "target_mode", "training_rows"}));
  EXPECT_EQ(fitted.find("series_count")->as_u64(), 2u);
  EXPECT_EQ(fitted.find("training_rows")->as_u64(), 30u);
  const auto* native = fitted.find("native_model_metadata");
  ASSERT_TRUE(native->is_object());
  // The native metadata has no description key, but it does carry a library name as a string.
  EXPECT_EQ(native->find("description"), nullptr);
  EXPECT_TRUE(native->find("library_name")->is_string());
}

}  // namespace
}  // namespace ostrel::forecast
