// The rectified-recursive forecaster and its holdout stage: window sizing,
// the replayed baselines, corrections on both paths, fitted horizons,
// failed refits and metadata.
#include <gtest/gtest.h>

#include "boosting/booster/regressor.hpp"
#include "boosting/data/feature_schema.hpp"
#include "common/pool.hpp"
#include "forecast/direct/horizon_models.hpp"
#include "direct_test_util.hpp"
#include "forecast/direct/rectified_baselines.hpp"
#include "forecast/direct/rectified_forecaster.hpp"
#include "forecast/lag/lag_forecaster.hpp"
#include "forecast/lag/lag_rows.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast {
namespace {

using testing::refusal_of;

// Lags 1, 2 and 7 plus day of week; with this config the refusals below ask for 8 training rows,
// one more than the largest lag, and the short-frame test calls that lag R.
LagFeatureConfig rectified_config() {
  auto c = direct_testing::lags_of({1, 2, 7});
  c.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::DayOfWeek)};
  return c;
}

// Builds the forecaster with the small booster settings. fit_horizon is how many rectifiers a
// plain fit() trains, as the 1-horizon and 7-horizon checks in the corrections test show. A
// construction failure is reported with its message.
RectifiedRecursiveForecaster make_rectified(LagFeatureConfig c = rectified_config(), std::uint64_t fit_horizon = 1) {
  auto f =
      new_rectified_recursive_forecaster(std::move(c), direct_testing::small_training(), std::nullopt, fit_horizon);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
  return std::move(f).value();
}

// Each case gives shortest series length, required, horizon, and the expected window or refusal.
// Required asks for required + 1 training rows. refusal_of gives an empty string on success, so
// every case checks both message and window.
TEST(RectifiedTest, ValidationWindowSizing) {
  struct Case {
    std::uint64_t shortest, required, horizon, window;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {200, 7, 1, 28, ""},
           {20, 7, 2, 4, ""},
           {20, 7, 10, 10, ""},
           {4, 0, 1, 1, ""},
           {20, 7, 13, 0,
            "rectified recursive fitting requires a holdout of at least 13 rows while retaining 8 training rows; "
            "shortest series has 20 rows"},
           {7, 7, 1, 0,
            "rectified recursive cross-validation requires at least 8 training rows per series before its holdout"},
           {5, std::numeric_limits<std::uint64_t>::max(), 1, 0,
            "rectified recursive cross-validation requires at least 18446744073709551615 training rows per series "
            "before its holdout"},
       }) {
    // The window is never below the horizon: 20 rows with horizon 10 give 10, while horizon 13
    // would need 13 + 8 = 21 rows and is refused. With required at the uint64 maximum, the message
    // keeps that maximum rather than wrapping required + 1 to zero.
    auto w = rectified_validation_window(c.shortest, c.required, c.horizon);
    EXPECT_EQ(refusal_of(w), c.message) << c.shortest << " " << c.horizon;
    if (w) { EXPECT_EQ(*w, c.window) << c.shortest << " " << c.horizon; }
  }
}

// s0 keeps all 40 rows and s1 only its first 30, so the shorter series sets the window. Checks
// which rows carry a baseline, and that those from the last prefix row equal a plain lag
// forecaster's recursive forecast.
TEST(RectifiedTest, BaselinesReplayThePrefixModel) {
  std::vector<ForecastRow> rows;
  const auto panel = direct_testing::weekly_panel(2, 40);
  // Series of different lengths: every series holds out the same rows.
  for (const auto& r : panel.rows)
    if (r.series_id == "s0" || r.timestamp < testing::day(30)) rows.push_back(r);
  const auto frame = direct_testing::frame_of(rows);
  const auto builder = build_lag_feature_names(rectified_config()).value();
  const std::uint64_t H = 3;
  auto b = build_rectified_baselines(frame, builder, direct_testing::small_training(), H, "cpu");
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(b->validation_window, 6u);  // shortest 30: min(30 - 8, max(6, 3))
  ASSERT_EQ(b->baselines.size(), H);
  for (const auto& list : b->baselines) EXPECT_EQ(list.size(), frame.rows.size());
  // Visiting order: s0 (40 rows) then s1 (30 rows).
  for (const auto& [offset, n] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 40}, {40, 30}}) {
    // Row a has a baseline for h when it is the last prefix row or a holdout row (a >= n - 7) and
    // its target a + h is still inside the series. For s0, n = 40: origins run 33 to 39, and h = 3
    // only from 33 to 36.
    for (std::size_t a = 0; a < n; ++a)
      for (std::uint64_t h = 1; h <= H; ++h)
        EXPECT_EQ(b->baselines[h - 1][offset + a].has_value(), a + 1 >= n - 6 && a + h < n) << offset << " " << a;
  }
  // From the last prefix row the replay is the recursive forecast of a lag
  // model fitted on the prefix.
  std::vector<ForecastRow> prefix;
  // Each series without its last 6 rows: the first 34 of s0 and the first 24 of s1.
  for (const auto& r : rows)
    if (r.timestamp < testing::day(r.series_id == "s0" ? 34 : 24)) prefix.push_back(r);
  auto lag = new_lag_forecaster(rectified_config(), direct_testing::small_training(), LagTargetMode::level(),
                                std::nullopt, "cpu")
                 .value();
  ASSERT_TRUE(lag.fit(direct_testing::frame_of(prefix)).has_value());
  // Predictions come series by series, H each: s0's at 0 to H - 1, s1's at H to 2H - 1.
  const auto recursive = lag.predict(H).value().predictions;
  for (std::uint64_t h = 1; h <= H; ++h) {
    // Frame rows 33 and 40 + 23 are the last prefix rows of s0 and s1; exact equality means the
    // replay fits the same model on the same prefix.
    EXPECT_EQ(*b->baselines[h - 1][33], recursive[h - 1].mean) << h;
    EXPECT_EQ(*b->baselines[h - 1][40 + 23], recursive[H + h - 1].mean) << h;
  }
}

TEST(RectifiedTest, ReplayRowsAreThoseOfTheWholeWorkingHistory) {
  // Windows and EWM values carried from origin to origin give the bits of the
  // row built over the observed prefix plus the forecasts so far.
  const auto frame = direct_testing::weekly_panel(3, 45);
  // Rolling means, rolling deviations and two EWM rates make the replay carry state between
  // origins; 3 series of 45 rows, 4 horizons.
  auto c = rectified_config();
  c.rolling_mean_windows = {3};
  c.rolling_std_windows = {4};
  c.ewm_alpha_percents = {30, 85};
  const auto builder = build_lag_feature_names(c).value();
  const std::uint64_t H = 4;
  const auto b = build_rectified_baselines(frame, builder, direct_testing::small_training(), H, "cpu").value();
  // The prefix model, fitted as the replay fits it.
  const auto grouped = group_rows_by_series(frame.rows);
  GroupedSeriesRows prefix;
  for (const auto& [id, rows] : grouped)
    prefix.emplace(id, std::vector<ForecastRow>(rows.begin(),
                                                rows.end() - static_cast<std::ptrdiff_t>(b.validation_window)));
  auto set = build_lag_training_set(builder, prefix).value();
  auto matrix = boosting::dense_matrix_from_parts(set.rows(), set.cols, std::move(set.values)).value();
  matrix = boosting::attach_feature_schema(std::move(matrix), boosting::numeric_feature_schema(builder.feature_names()))
               .value();
  const auto model =
      boosting::fit_regressor(direct_testing::small_training(), "cpu", matrix, set.targets, std::nullopt).value();
  // i walks every frame row in grouped order, the index the baselines use; checked counts the
  // compared values.
  std::size_t i = 0, checked = 0;
  for (const auto& [id, rows] : grouped) {
    const std::size_t n = rows.size();
    for (std::size_t a = 0; a < n; ++a, ++i) {
      // Only the last prefix row and the holdout rows are origins; continue still runs the loop's
      // ++i, so i stays on the current frame row.
      if (a + 1 + b.validation_window < n) continue;
      std::vector<ForecastRow> history(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(a + 1));
      for (std::uint64_t h = 1; h <= H && a + h < n; ++h) {
        const auto at = advance_timestamp(frame.frequency, rows[a].timestamp, h).value();
        const auto x = build_next_lag_feature_row(builder, id, history, at, nullptr).value();
        const double value = horizon_model_row_value(model, x);
        ASSERT_TRUE(b.baselines[h - 1][i].has_value()) << id << " " << a << " " << h;
        EXPECT_EQ(*b.baselines[h - 1][i], value) << id << " " << a << " " << h;
        // Appends the forecast with the last row's covariates, so the next horizon's lags, windows
        // and EWM values see it.
        history.push_back(new_forecast_row(id, at, value, history.back().covariates));
        ++checked;
      }
    }
  }
  // An origin j rows before the series end serves min(H, j) horizons. Each series therefore falls
  // short of window * H by 1 + 2 + ... + (H - 1) = H(H - 1) / 2, which is 6 for H = 4.
  EXPECT_EQ(checked, 3u * (b.validation_window * H - H * (H - 1) / 2));
}

// 3 series of 60 rows, 3 rectifiers: both predict paths must agree, and each rectified mean must
// be the base lag forecast plus rectifier h's output.
TEST(RectifiedTest, CorrectionsOnBothPathsAndFittedHorizons) {
  const auto frame = direct_testing::weekly_panel(3, 60);
  auto f = make_rectified();
  ASSERT_TRUE(fit_rectified_recursive_forecaster(f, frame, 3).has_value());
  EXPECT_EQ(f.fitted()->validation_window, 12u);
  // Every series offers window - h + 1 origins to rectifier h.
  EXPECT_EQ(f.fitted()->training_rows_by_horizon, (std::vector<std::uint64_t>{3 * 12, 3 * 11, 3 * 10}));
  EXPECT_EQ(refusal_of(f.predict(4)), "rectified recursive forecaster was fitted for 3 horizons but 4 were requested");
  auto per = predict_rectified_recursive_on_path(f, 2, DirectPredictPath::PerSeries);
  auto batched = predict_rectified_recursive_on_path(f, 2, DirectPredictPath::Batched);
  ASSERT_TRUE(per.has_value()) << per.error().message;
  ASSERT_TRUE(batched.has_value()) << batched.error().message;
  EXPECT_EQ(per->predictions, batched->predictions);
  const auto base = predict_lag_forecaster(f.base(), 2).value().predictions;
  ASSERT_EQ(per->predictions.size(), base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    const auto& p = per->predictions[i];
    EXPECT_EQ(p.model, "ostrel_rectified_recursive");
    EXPECT_EQ(p.series_id, base[i].series_id);
    EXPECT_EQ(p.timestamp, base[i].timestamp);
    EXPECT_EQ(p.horizon, base[i].horizon);
    const auto& observed = f.fitted()->history.at(p.series_id);
    // For every horizon the rectifier input is built over the observed history alone at the target
    // timestamp, not over the base forecasts.
    const auto x = build_next_lag_feature_row(f.builder(), p.series_id, observed, p.timestamp, nullptr).value();
    const auto m = boosting::dense_matrix_from_rows({x}).value();
    // Exact equality: the correction is a plain addition of model h - 1's single prediction to the
    // base mean.
    EXPECT_EQ(p.mean, base[i].mean + boosting::predict_regressor(f.fitted()->models[p.horizon - 1], m).value()[0]);
  }
  // Through the interface a default forecaster trains one rectifier.
  auto one = make_rectified();
  ASSERT_TRUE(one.fit(frame).has_value());
  EXPECT_EQ(refusal_of(one.predict(2)),
            "rectified recursive forecaster was fitted for 1 horizons but 2 were requested");
  // Horizon 7 at construction lets plain fit train seven rectifiers, so 3 series times 7 steps
  // give 21 predictions.
  auto seven = make_rectified(rectified_config(), 7);
  ASSERT_TRUE(seven.fit(frame).has_value());
  EXPECT_EQ(seven.predict(7)->predictions.size(), 21u);
}

TEST(RectifiedTest, ZeroRectifiersReproduceTheBaseForecast) {
  // Flat series: the prefix model is exact, every residual is 0.
  std::vector<ForecastRow> rows;
  direct_testing::add_series(rows, "a", std::vector<double>(30, 5.0));
  direct_testing::add_series(rows, "b", std::vector<double>(30, 5.0));
  auto f = make_rectified(direct_testing::lags_of({1, 2}));
  ASSERT_TRUE(fit_rectified_recursive_forecaster(f, direct_testing::frame_of(rows), 2).has_value());
  auto base = predict_lag_forecaster(f.base(), 2).value().predictions;
  // With every correction zero, only the model label separates rectified from base, so the base is
  // relabeled and compared whole.
  for (auto& p : base) p.model = "ostrel_rectified_recursive";
  EXPECT_EQ(f.predict(2)->predictions, base);
}

// Checks metadata before and after a fit, then that a refit refused at the holdout stage keeps
// predictions, metadata and refit horizon from the last successful fit.
TEST(RectifiedTest, FailedRefitLeavesBaseAndRectifiersAsTheyWere) {
  auto f = make_rectified();
  EXPECT_EQ(refusal_of(f.predict(1)), "forecaster must be fitted before predict");
  const auto unfitted = f.metadata_json();
  std::vector<std::string> keys;
  // Keys come out ascending, so the expected list checks order as well as membership.
  for (const auto& [k, _] : unfitted.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "booster_config", "feature_names", "lag_config", "model",
                                            "recursive", "strategy"}));
  EXPECT_EQ(unfitted.find("strategy")->as_string(), "rectified_recursive");
  EXPECT_TRUE(unfitted.find("recursive")->find("training_rows") == nullptr);

  ASSERT_TRUE(fit_rectified_recursive_forecaster(f, direct_testing::weekly_panel(2, 50), 2).has_value());
  const auto before = f.predict(2).value().predictions;
  const auto meta = f.metadata_json();
  EXPECT_EQ(meta.find("fitted_horizon")->as_u64(), 2u);
  EXPECT_EQ(meta.find("validation_window")->as_u64(), 10u);
  EXPECT_NE(meta.find("recursive")->find("training_rows"), nullptr);
  // R + H rows (R = 7): the history check and the base fit pass, the holdout fails.
  const auto short_frame = direct_testing::weekly_panel(2, 9);
  // 9 rows cannot hold a holdout of 2 plus 8 training rows, 10 in all; 10 rows just fit.
  EXPECT_EQ(refusal_of(fit_rectified_recursive_forecaster(f, short_frame, 2)),
            "rectified recursive fitting requires a holdout of at least 2 rows while retaining 8 training rows; "
            "shortest series has 9 rows");
  EXPECT_EQ(f.predict(2)->predictions, before);
  EXPECT_EQ(f.metadata_json(), meta);
  EXPECT_EQ(f.refit_horizon(), 2u);
  // One row more fits.
  EXPECT_TRUE(fit_rectified_recursive_forecaster(f, direct_testing::weekly_panel(2, 10), 2).has_value());
}

// Fits and predicts 4 horizons on 5 series under pools of 1 and 3 threads; predictions and
// metadata must match exactly.
TEST(RectifiedTest, ResultsDoNotDependOnTheThreadCount) {
  const auto frame = direct_testing::weekly_panel(5, 60);
  auto run = [&](std::size_t threads) {
    common::ThreadPool pool(threads);
    return pool.run([&] {
      auto f = make_rectified();
      EXPECT_TRUE(fit_rectified_recursive_forecaster(f, frame, 4).has_value());
      return std::make_pair(f.predict(4).value().predictions, f.metadata_json());
    });
  };
  const auto one = run(1);
  const auto three = run(3);
  EXPECT_EQ(one.first, three.first);
  EXPECT_EQ(one.second, three.second);
}

}  // namespace
}  // namespace ostrel::forecast
