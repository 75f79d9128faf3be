/*
 * Tests fitting and prediction of NeuralPanelForecaster: the trend formula, the members of the
 * fitted state, and recovery of lines, seasons and levels. It also checks that networks fit only
 * what the features leave and that recency weights favour new rows. A failed or interrupted refit
 * must leave prior forecasts unchanged, and pools of different sizes must agree. The last tests
 * cover refusals and that per-series constant covariates match the same values written into every
 * row. Most tests go through the fitted helper, then compare predict_neural_panel or
 * forecast_quantile_paths with known series values.
 */
#include <cmath>
#include <numbers>
#include <ranges>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "neural/forecasting/neural_panel/forecaster.hpp"
#include "panel_test_util.hpp"

namespace ostrel::neural {
namespace {

using testing::daily_panel;
using testing::small_config;

// Failures are recorded through EXPECT so the test goes on, and the forecaster is returned for the
// caller to check further.
NeuralPanelForecaster fitted(const NeuralPanelConfig& c, const forecast::ForecastFrame& frame) {
  auto f = new_neural_panel_forecaster(c);
  EXPECT_TRUE(f.has_value());
  auto done = fit_neural_panel(*f, frame);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().display());
  return *std::move(f);
}

// Series s gets level 20+3s, a slow drift and two waves of different frequency.
double wave(int s, int i) { return 20.0 + 3.0 * s + 0.05 * i + std::sin(i * 0.9 + s) + 0.3 * std::cos(i * 2.1); }

// Time is the row index over length-1, so index 5 of 11 rows gives t=0.5. "a" uses only the global
// level and slope: 2+4*0.5. A length-1 or unknown series gets t=0, leaving the level 2.0. Local
// coefficients add to the global ones one by one: "long" has level 3 and slope 5, and its
// changepoint term 10*(0.5-0.2) applies past 0.2. "short" changes only the level. With trend Off
// only the level remains, and the local level is added in Local mode only. With no global
// coefficients, global_level is used instead.
TEST(NeuralPanelTrend, ValuesFollowTheCoefficients) {
  NeuralPanelForecaster f;
  f.series_lengths = {{"a", 11}, {"one", 1}, {"long", 11}, {"short", 11}};
  f.global_trend_coefficients = {2.0, 4.0};
  f.local_trend_coefficients = {{"long", {1.0, 1.0, 10.0}}, {"short", {0.5}}};
  f.trend_changepoints = {0.2};
  EXPECT_EQ(panel_trend_value(f, "a", 5), 2.0 + 4.0 * 0.5 + 0.0);
  EXPECT_EQ(panel_trend_value(f, "one", 7), 2.0);
  EXPECT_EQ(panel_trend_value(f, "long", 5), 3.0 + 5.0 * 0.5 + 10.0 * (0.5 - 0.2));
  EXPECT_EQ(panel_trend_value(f, "short", 5), 2.5 + 2.0);
  EXPECT_EQ(panel_trend_value(f, "unknown", 5), 2.0);
  f.config.trend = PanelTrend::Off;
  EXPECT_EQ(panel_trend_value(f, "long", 9), 2.0);
  f.config.trend_mode = GlobalLocalMode::Local;
  EXPECT_EQ(panel_trend_value(f, "long", 9), 3.0);
  f.global_trend_coefficients.clear();
  f.global_level = -1.0;
  EXPECT_EQ(panel_trend_value(f, "a", 9), -1.0);
  EXPECT_TRUE(standardised_detrended_values(f, {}, "a", 0).empty());
}

// Ten changepoints give 12 global coefficients: level, slope and one per changepoint. Price is
// constant in a, so it is kept as a static covariate, but it varies in b. The weights match fixed
// sinusoidal values the test recomputes exactly. The AR net outputs 2 steps × 3 levels = 6 values,
// and the covariate net reads x's 2 lags. Levels are output median first, and the lower or upper
// residual offsets keep their sign.
TEST(NeuralPanelFit, FittedStateHoldsItsMembers) {
  NeuralPanelConfig c = small_config();
  c.quantiles = {0.1, 0.5, 0.9};
  c.n_changepoints = 10;
  c.future_regressors["price"] = PanelComponentMode::Additive;
  c.lagged_regressors["x"] = 2;
  c.seed = 3;
  const auto frame = daily_panel({{"a", 30}, {"b", 25}}, wave, [](int s, int i) {
    return forecast::Covariates{{"price", s == 0 ? 4.0 : 1.0 + 0.1 * i}, {"x", std::cos(i * 0.4)}};
  });
  const auto f = fitted(c, frame);
  ASSERT_TRUE(f.is_fitted());
  EXPECT_EQ(f.series_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.series_lengths.at("b"), 25u);
  EXPECT_EQ(f.trend_changepoints.size(), 10u);
  EXPECT_NEAR(f.trend_changepoints.back(), 0.7272727272727273, 1e-16);
  EXPECT_EQ(f.global_trend_coefficients.size(), 12u);
  EXPECT_EQ(f.global_level, f.global_trend_coefficients[0]);
  EXPECT_TRUE(f.local_trend_coefficients.empty());
  EXPECT_TRUE(f.local_levels.empty());
  EXPECT_EQ(f.target_tails.at("a").size(), 3u);
  EXPECT_EQ(f.lagged_covariate_tails.at("b").at("x").size(), 2u);
  EXPECT_EQ(f.last_rows.at("a").timestamp, testing::day(29));
  EXPECT_EQ(f.fitted_rows.at("b").size(), 25u);
  EXPECT_EQ(f.train_cutoff, "2024-01-30 00:00:00");
  EXPECT_EQ(f.static_future_covariates.at("a").at("price"), 4.0);
  EXPECT_FALSE(f.static_future_covariates.contains("b"));
  EXPECT_EQ(f.ar_weights.size(), 3u);
  EXPECT_EQ(f.ar_weights[0], std::sin(1.0 * 4.0 * 0.013) * 0.01 / 3.0);
  EXPECT_EQ(f.covariate_weights.at("x"), std::sin(4.0 * 1.0 * 0.019) * 0.01);
  EXPECT_EQ(f.future_regressor_weights.at("price"), std::sin(4.0 * 1.0 * 0.023) * 0.01);
  EXPECT_EQ(f.feature_schema, (std::vector<std::string>{"price"}));
  EXPECT_EQ(f.feature_weight_values.size(), 1u);
  EXPECT_EQ(f.feature_weight_values[0], f.feature_weights.at("price"));
  ASSERT_TRUE(f.ar_net && f.covar_net);
  EXPECT_EQ(f.ar_net->output_width, 6u);
  EXPECT_EQ(f.covar_net->input_width, 2u);
  EXPECT_EQ(f.quantile_output_order, (std::vector<double>{0.5, 0.1, 0.9}));
  ASSERT_EQ(f.quantile_residual_diffs.size(), 3u);
  EXPECT_EQ(f.quantile_residual_diffs[0], 0.0);
  EXPECT_LE(f.quantile_residual_diffs[1], 0.0);
  EXPECT_GE(f.quantile_residual_diffs[2], 0.0);
  EXPECT_EQ(f.config.quantiles, (std::vector<double>{0.1, 0.5, 0.9}));
}

// Local and Glocal trend modes give identical coefficients. With zero lags, neither network is
// built, the target tail keeps one value and the lagged tails are empty.
TEST(NeuralPanelFit, LocalAndGlocalTrendsGiveOneState) {
  NeuralPanelConfig c = small_config();
  c.trend_mode = GlobalLocalMode::Local;
  // Series b is the global line exactly; series a is not.
  const auto frame = daily_panel({{"a", 20}, {"b", 20}}, [](int s, int i) { return s == 0 ? 5.0 - 0.5 * i : 1.0 + i; });
  c.n_lags = 0;
  const auto local = fitted(c, frame);
  c.trend_mode = GlobalLocalMode::Glocal;
  const auto glocal = fitted(c, frame);
  EXPECT_EQ(local.local_trend_coefficients, glocal.local_trend_coefficients);
  EXPECT_EQ(local.global_trend_coefficients, glocal.global_trend_coefficients);
  EXPECT_EQ(local.local_levels.size(), 2u);
  EXPECT_FALSE(local.ar_net.has_value());
  EXPECT_EQ(local.target_tails.at("a").size(), 1u);
  EXPECT_FALSE(local.covar_net.has_value());
  EXPECT_TRUE(local.lagged_covariate_tails.at("a").empty());
}

// A noise-free line must be continued to within 1e-4 for 28 days. Predictions start at day 59+h,
// right after the last row.
TEST(NeuralPanelFit, NoiseFreeLinesAreContinued) {
  NeuralPanelConfig c = small_config();
  c.n_lags = 0;
  c.n_forecasts = 1;
  c.trend_mode = GlobalLocalMode::Local;
  const auto line = [](int s, int i) { return s == 0 ? 100.0 + 0.75 * i : 40.0 - 0.2 * i; };
  const auto frame = daily_panel({{"up", 60}, {"down", 60}}, line);
  const auto f = fitted(c, frame);
  auto result = predict_neural_panel(f, 28);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(result->predictions.size(), 56u);
  for (const auto& p : result->predictions) {
    const int s = p.series_id == "up" ? 0 : 1;
    EXPECT_NEAR(p.mean, line(s, 59 + static_cast<int>(p.horizon)), 1e-4) << p.series_id << " " << p.horizon;
    EXPECT_EQ(p.timestamp, testing::day(59 + static_cast<int>(p.horizon)));
    EXPECT_EQ(p.model, "neural_panel");
  }
}

TEST(NeuralPanelFit, ColumnsConstantWithinSeriesShareTheLevelOnce) {
  // Two future regressors holding the same per-series value both describe
  // the series' level; fitted together they explain it once, where one
  // column at a time would give each the whole level and count it twice.
  NeuralPanelConfig c = small_config();
  c.n_lags = 0;
  c.n_forecasts = 1;
  c.n_changepoints = 0;
  // Both columns hold s-1, which is -1, 0 or 1 per series. The level is split evenly, so their
  // weights match to within 1e-6.
  c.future_regressors = {{"size", PanelComponentMode::Additive}, {"size_copy", PanelComponentMode::Additive}};
  const auto line = [](int s, int i) { return 10.0 + 5.0 * s + 0.1 * i; };
  const auto size = [](int s, int) {
    return forecast::Covariates{{"size", s - 1.0}, {"size_copy", s - 1.0}};
  };
  const auto f = fitted(c, daily_panel({{"a", 30}, {"b", 30}, {"c", 30}}, line, size));
  auto result = predict_neural_panel(f, 2);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  for (const auto& p : result->predictions) {
    const int s = p.series_id[0] - 'a';
    EXPECT_NEAR(p.mean, line(s, 29 + static_cast<int>(p.horizon)), 1e-3) << p.series_id << " " << p.horizon;
  }
  EXPECT_NEAR(f.feature_weights.at("size"), f.feature_weights.at("size_copy"), 1e-6);
}

TEST(NeuralPanelFit, NetworksLearnWhatTheFeaturesLeave) {
  // A pure weekly season is explained by the feature weights; the
  // autoregressive network, trained on what they leave, adds next to
  // nothing, so the season is not counted twice.
  NeuralPanelConfig c = small_config();
  c.n_lags = 7;
  c.n_forecasts = 7;
  c.n_changepoints = 0;
  c.weekly_fourier_order = 1;
  c.ar_layers = {};  // linear: it would learn the season if asked to
  c.epochs = 40;
  // A pure 7-day sine around 10. The tolerance is 0.5 against an amplitude of 3.
  const auto season = [](int, int i) { return 10.0 + 3.0 * std::sin(2.0 * std::numbers::pi * i / 7.0); };
  const auto f = fitted(c, daily_panel({{"a", 140}}, season));
  ASSERT_TRUE(f.ar_net.has_value());
  auto result = predict_neural_panel(f, 7);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  for (const auto& p : result->predictions)
    EXPECT_NEAR(p.mean, season(0, 139 + static_cast<int>(p.horizon)), 0.5) << p.horizon;
}

TEST(NeuralPanelFit, LocalFeatureWeightsFollowEachSeries) {
  // Opposite weekly seasons: the global weights cancel, the local ones
  // (fitted on what the global ones leave) carry each series' own season.
  NeuralPanelConfig c = small_config();
  c.n_lags = 0;
  c.n_forecasts = 1;
  c.n_changepoints = 0;
  c.weekly_fourier_order = 1;
  const auto season = [](int s, int i) {
    return 10.0 + (s == 0 ? 3.0 : -3.0) * std::sin(2.0 * std::numbers::pi * i / 7.0);
  };
  const auto frame = daily_panel({{"a", 140}, {"b", 140}}, season);
  // The lambda edits c, so each call refits in the given mode and returns the worst error over 7
  // days. With Global weights the opposite seasons cancel and the error stays above 2.
  const auto error = [&](GlobalLocalMode mode) {
    c.seasonality_global_local = mode;
    const auto f = fitted(c, frame);
    double worst = 0.0;
    const auto result = predict_neural_panel(f, 7);
    for (const auto& p : result->predictions)
      worst = std::max(worst, std::abs(p.mean - season(p.series_id == "a" ? 0 : 1, 139 + static_cast<int>(p.horizon))));
    return std::make_pair(worst, f);
  };
  const auto [local_error, local] = error(GlobalLocalMode::Local);
  EXPECT_LT(local_error, 0.1);
  EXPECT_EQ(local.local_feature_weights.size(), 2u);
  EXPECT_EQ(local.local_feature_weight_values.at("a").size(), 2u);
  EXPECT_GT(error(GlobalLocalMode::Global).first, 2.0);
  EXPECT_LT(error(GlobalLocalMode::Glocal).first, 0.1);
}

TEST(NeuralPanelFit, RecencyWeightsFavourNewRows) {
  // The oldest row is an outlier; weighted by recency it weighs 0 and the
  // line behind the other rows is continued.
  NeuralPanelConfig c = small_config();
  c.n_changepoints = 0;
  c.n_lags = 0;
  c.n_forecasts = 1;
  const auto frame = daily_panel({{"a", 40}}, [](int, int i) { return i == 0 ? 500.0 : 2.0 + 0.5 * i; });
  const auto next = [](const NeuralPanelForecaster& f) { return predict_neural_panel(f, 1)->predictions[0].mean; };
  c.newer_sample_weight = true;
  // Without the outlier, the line gives 2+0.5*40=22 at row 40.
  EXPECT_NEAR(next(fitted(c, frame)), 22.0, 1e-3);
  c.newer_sample_weight = false;
  EXPECT_GT(std::abs(next(fitted(c, frame)) - 22.0), 1.0);
}

TEST(NeuralPanelFit, FailedRefitLeavesTheForecasterAsItWas) {
  NeuralPanelConfig c = small_config();
  c.future_regressors["price"] = PanelComponentMode::Additive;
  const auto frame = daily_panel({{"a", 20}}, wave, [](int, int i) { return forecast::Covariates{{"price", 1.0 + i % 3}}; });
  auto f = fitted(c, frame);
  KnownFutureCovariates known;
  // Known prices cover days 20 to 22, which are horizons 1 to 3 after a's last row, day 19.
  for (int h = 1; h <= 3; ++h) known[{"a", testing::day(19 + h)}] = {{"price", 2.0}};
  const auto before = neural_panel_predict_with_known_future(f, 3, known);
  ASSERT_TRUE(before.has_value()) << before.error().display();
  // Series b has 3 rows, fewer than the 5 needed, so the refit fails during the design step.
  const auto broken = daily_panel({{"a", 20}, {"b", 3}}, wave, [](int, int) { return forecast::Covariates{{"price", 1.0}}; });
  auto refit = fit_neural_panel(f, broken);
  ASSERT_FALSE(refit.has_value());
  EXPECT_EQ(refit.error().display(), "invalid input: invalid argument: series 'b' needs at least 5 rows for n_lags=3 and n_forecasts=2");
  const auto after = neural_panel_predict_with_known_future(f, 3, known);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->predictions, before->predictions);
  // A step without known covariates falls back on the static ones, which a
  // varying regressor does not have.
  EXPECT_EQ(predict_neural_panel(f, 1).error().display(), "invalid input: future regressor 'price' requires known future covariates for prediction");
}

// A Ctrl-C during the fit is an interrupt by its kind, whatever the text
// says, and leaves the fitted state as it was.
TEST(NeuralPanelFit, InterruptedFitIsAnInterruptAndChangesNothing) {
  const auto frame = daily_panel({{"a", 20}, {"b", 16}}, wave);
  auto f = fitted(small_config(), frame);
  const auto before = predict_neural_panel(f, 2);
  ASSERT_TRUE(before.has_value());
  // A hook that always returns true interrupts the fit. It is cleared at once so other tests are
  // unaffected.
  common::set_interrupt_hook([]() noexcept { return true; });
  auto stopped = fit_neural_panel(f, frame);
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(is_interrupted(stopped.error()));
  EXPECT_EQ(predict_neural_panel(f, 2)->predictions, before->predictions);
}

// 37 series of 40 to 76 rows with every option on. The AR net and the quantile paths from 1 and 4
// threads must match exactly.
TEST(NeuralPanelFit, PoolsOfOneAndFourAgreeBitForBit) {
  NeuralPanelConfig c = small_config();
  c.quantiles = {0.2, 0.8};
  c.weekly_fourier_order = 2;
  c.seasonality_global_local = GlobalLocalMode::Glocal;
  c.trend_mode = GlobalLocalMode::Local;
  c.lagged_regressors["x"] = 2;
  c.lagged_reg_layers = {3};
  std::vector<std::pair<std::string, int>> series;
  for (int s = 0; s < 37; ++s) series.push_back({fmt::format("s{:02}", s), 40 + s});
  const auto frame = daily_panel(series, wave, [](int s, int i) { return forecast::Covariates{{"x", std::sin(s + i)}}; });
  const auto run = [&](std::size_t threads) {
    common::ThreadPool pool(threads);
    return pool.run([&] {
      auto f = fitted(c, frame);
      auto paths = forecast_quantile_paths(f, 10, nullptr);
      EXPECT_TRUE(paths.has_value());
      return std::make_pair(f.ar_net, *paths);
    });
  };
  const auto one = run(1);
  const auto four = run(4);
  EXPECT_EQ(one.first, four.first);
  EXPECT_EQ(one.second, four.second);
}

TEST(NeuralPanelPredict, RefusalsAndShapes) {
  NeuralPanelForecaster unfitted = *new_neural_panel_forecaster(small_config());
  // Horizon zero is refused before the fitted check, and the config is validated when the
  // forecaster is built.
  EXPECT_EQ(predict_neural_panel(unfitted, 0).error().display(), "invalid input: forecast horizon must be positive");
  EXPECT_EQ(predict_neural_panel(unfitted, 2).error().display(), "invalid input: NeuralPanelForecaster must be fit before predict");
  EXPECT_EQ(new_neural_panel_forecaster([] {
              NeuralPanelConfig c;
              c.n_forecasts = 0;
              return c;
            }())
                .error()
                .display(),
            "invalid argument: n_forecasts must be positive");

  NeuralPanelConfig c = small_config();
  c.n_forecasts = 1;
  c.quantiles = {0.1, 0.5};
  const auto f = fitted(c, daily_panel({{"a", 15}, {"b", 12}}, wave));
  // Horizon 0 gives every series an empty path, not an error.
  auto paths = forecast_quantile_paths(f, 0, nullptr);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->size(), 2u);
  EXPECT_TRUE(paths->at("a").empty());
  auto five = forecast_quantile_paths(f, 5, nullptr);
  for (const auto& rows : *five | std::views::values)
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), 2u);
      // The two levels are 0.1 and 0.5, so each row must be ascending.
      EXPECT_LE(row[0], row[1]);
    }
  auto result = predict_neural_panel(f, 3);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->predictions.size(), 6u);
  EXPECT_EQ(result->predictions[0].series_id, "a");
  EXPECT_EQ(result->predictions[2].horizon, 3u);
  // The mean is the median, which is index 1 of {0.1, 0.5}.
  EXPECT_EQ(result->predictions[1].mean, five->at("a")[1][1]);
  // predict_neural_panel has its own horizon limit. forecast_quantile_paths reaches a memory
  // estimate instead, naming the horizon, the series and the level counts.
  EXPECT_EQ(predict_neural_panel(f, 3'000'000'000ULL).error().display(), "invalid input: forecast horizon is too large");

  const std::string too_long = forecast_quantile_paths(f, std::uint64_t{1} << 60, nullptr).error().message;
  EXPECT_EQ(too_long, "forecast horizon 1152921504606846976 for 2 series and 2 quantile levels needs more than this "
                      "machine's memory");

  // Losing b's last row is reported by series id.
  NeuralPanelForecaster lost = f;
  lost.last_rows.erase("b");
  EXPECT_EQ(forecast_quantile_paths(lost, 1, nullptr).error().display(), "invalid input: missing fitted timestamp tail for series 'b'");
}

// Covariates given once per series are read exactly as the same values
// written into every row: the same design, the same fitted model and
// forecasts, the same first failure. Ragged series, more of them than one
// block of work, two constants (one multiplicative, one read locally)
// beside a row covariate.
TEST(NeuralPanelSeriesConstants, ReadAsTheSameValuesInEveryRow) {
  // 19 series with 12 to 20 rows.
  std::vector<std::pair<std::string, int>> series;
  for (int s = 0; s < 19; ++s) series.emplace_back(fmt::format("s{:02}", s), 12 + (s * 5) % 9);
  const auto constant = [](int s, int k) { return k == 0 ? 0.5 + 0.25 * s : std::sin(1.0 + s); };
  const auto price = [](int s, int i) { return 1.0 + ((s + i) % 4 == 0 ? 0.5 : 0.0); };
  const auto plain = daily_panel(series, wave, [&](int s, int i) { return forecast::Covariates{{"price", price(s, i)}}; });
  const auto enlarged = daily_panel(series, wave, [&](int s, int i) {
    return forecast::Covariates{{"k_level", constant(s, 0)}, {"k_scale", constant(s, 1)}, {"price", price(s, i)}};
  });
  // Values are laid out series by series, one per name in names order: index s*2+k.
  SeriesConstantCovariates constants;
  constants.names = {"k_level", "k_scale"};
  for (int s = 0; s < static_cast<int>(series.size()); ++s)
    for (int k = 0; k < 2; ++k) constants.values.push_back(constant(s, k));

  NeuralPanelConfig c = small_config();
  c.weekly_fourier_order = 1;
  c.future_regressors = {{"k_level", PanelComponentMode::Additive},
                         {"k_scale", PanelComponentMode::Multiplicative},
                         {"price", PanelComponentMode::Additive}};
  c.regressor_global_local = GlobalLocalMode::Glocal;
  c.trend_mode = GlobalLocalMode::Glocal;

  // Both ways must give the same feature names and the same feature values for every series.
  const auto d_rows = build_panel_design(enlarged, c);
  const auto d_constants = build_panel_design(plain, c, &constants);
  ASSERT_TRUE(d_rows.has_value() && d_constants.has_value());
  ASSERT_EQ(d_rows->series.size(), d_constants->series.size());
  EXPECT_EQ(d_rows->feature_names, d_constants->feature_names);
  for (std::size_t i = 0; i < d_rows->series.size(); ++i) EXPECT_EQ(d_rows->series[i].features, d_constants->series[i].features);

  NeuralPanelForecaster by_rows = fitted(c, enlarged);
  auto by_constants = *new_neural_panel_forecaster(c);
  ASSERT_TRUE(fit_neural_panel(by_constants, plain, constants).has_value());
  EXPECT_EQ(by_rows.static_future_covariates, by_constants.static_future_covariates);
  EXPECT_EQ(by_rows.feature_weights, by_constants.feature_weights);
  EXPECT_EQ(by_rows.local_feature_weight_values, by_constants.local_feature_weight_values);
  KnownFutureCovariates known;
  // Known prices cover the three days after each series' last row.
  for (const auto& [id, length] : series)
    for (int h = 0; h < 3; ++h) known[{id, testing::day(length + h)}] = {{"price", 1.25}};
  const auto forecast_rows = neural_panel_predict_with_known_future(by_rows, 3, known);
  const auto forecast_constants = neural_panel_predict_with_known_future(by_constants, 3, known);
  ASSERT_TRUE(forecast_rows.has_value() && forecast_constants.has_value());
  ASSERT_EQ(forecast_rows->predictions.size(), forecast_constants->predictions.size());
  for (std::size_t i = 0; i < forecast_rows->predictions.size(); ++i)
    EXPECT_EQ(forecast_rows->predictions[i].mean, forecast_constants->predictions[i].mean) << i;

  // A row covariate missing on one row fails the same way either way.
  const auto holed = [&](bool with_constants) {
    return daily_panel(series, wave, [&](int s, int i) {
      forecast::Covariates cv;
      if (s != 7 || i != 9) cv["price"] = price(s, i);
      if (with_constants) cv.insert({{"k_level", constant(s, 0)}, {"k_scale", constant(s, 1)}});
      return cv;
    });
  };
  const auto refused_rows = build_panel_design(holed(true), c);
  const auto refused_constants = build_panel_design(holed(false), c, &constants);
  ASSERT_FALSE(refused_rows.has_value());
  ASSERT_FALSE(refused_constants.has_value());
  EXPECT_EQ(refused_rows.error().display(), refused_constants.error().display());
}

}  // namespace
}  // namespace ostrel::neural
