/*
 * Tests for single-series ETS fitting and forecasting, for the fixed-parameter ETS forecaster over
 * a frame, and for the auto_ets grid search. Reference numbers come from a damped Holt run,
 * hand-derived seasonal starts and a refit of each grid point on the training rows. The forecaster
 * tests check construction refusals, the fit-before-predict order, the rule that a failed refit
 * leaves the earlier fit in place, and that search results do not change with the thread count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/pool.hpp"
#include "forecast/local/ets.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using testing::daily_frame;
using testing::means_of;
using testing::refusal_of;
using V = std::vector<double>;

// Builds one row per value for series "s", on consecutive days starting at day 0.
std::vector<ForecastRow> rows_of(const V& y) {
  std::vector<ForecastRow> rows;
  for (std::size_t i = 0; i < y.size(); ++i) rows.push_back(testing::row("s", testing::day(static_cast<int>(i)), y[i]));
  return rows;
}

// statsmodels Holt(damped_trend=True, initialization_method="known",
// initial_level=y0 - b0, initial_trend=b0 / phi).fit(0.5, 0.2, 0.9,
// optimized=False) with b0 = y1 - y0: the same model with the same start.
TEST(Ets, MatchesDampedHoltReference) {
  const V y{3.0, 4.5, 4.1, 5.8, 6.2, 5.9, 7.4, 8.1};
  const V fitted{3.0, 4.3500000000000005, 5.653500000000001, 5.842585000000001, 6.68671135, 7.178428618500001,
                 7.085721382735001, 7.76300213305785};
  const V forecast{8.429958172075034, 8.878569567066531, 9.282319822558879, 9.645695052501994};
  // Arguments after the rows are season length, alpha, beta, gamma and damping phi, matching the
  // order used in the seasonal test below.
  auto s = fit_ets_series("s", rows_of(y), std::nullopt, 0.5, 0.2, std::nullopt, 0.9);
  ASSERT_TRUE(s);
  for (std::size_t i = 0; i < y.size(); ++i) {
    EXPECT_NEAR(s->fitted_values[i], fitted[i], 1e-10);
    EXPECT_NEAR(s->residuals[i], y[i] - fitted[i], 1e-10);
  }
  // Horizons 1 to 4 follow the damped trend, so each step adds less than the step before it.
  for (std::size_t h = 1; h <= 4; ++h) EXPECT_NEAR(ets_forecast_value(*s, h), forecast[h - 1], 1e-10);
}

TEST(Ets, TwoRowsAndDampedSums) {
  // With two rows the start is level y1 = 3 and trend y1 - y0 = 2, so both fitted values equal the
  // data and forecast h = 2 is 3 + 2 * 2 = 7.
  auto s = fit_ets_series("s", rows_of({1, 3}), std::nullopt, 0.5, 0.1, std::nullopt, 1.0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fitted_values, (V{1, 3}));
  EXPECT_EQ(s->residuals, (V{0, 0}));
  EXPECT_EQ(s->level, 3.0);
  EXPECT_EQ(s->trend, 2.0);
  EXPECT_EQ(ets_forecast_value(*s, 2), 7.0);
  // The damped sum is phi + phi^2 + ... + phi^h: 0.5, then 0.5 + 0.25, then 0.875.
  EXPECT_EQ(ets_damped_trend_sum(0.5, 1), 0.5);
  EXPECT_EQ(ets_damped_trend_sum(0.5, 2), 0.75);
  EXPECT_EQ(ets_damped_trend_sum(0.5, 3), 0.875);
  // With phi 1 the sum must come out as exactly h, even at the largest int horizon.
  EXPECT_EQ(ets_damped_trend_sum(1.0, 2147483647), 2147483647.0);
  EXPECT_EQ(refusal_of(fit_ets_series("s", rows_of({1}), std::nullopt, 0.5, 0.1, std::nullopt, 1.0)),
            "series s requires at least two rows for ETS forecasting");
}

TEST(Ets, SeasonalStartAndCycle) {
  // Seven rows are fewer than the 2 * 4 = 8 needed for two full cycles of season length 4.
  EXPECT_EQ(refusal_of(fit_ets_series("s", rows_of({1, 2, 3, 4, 5, 6, 7}), 4, 0.5, 0.1, 0.1, 1.0)),
            "series s requires at least two full seasonal cycles for ETS seasonality");
  // gamma 0 keeps the indices; alpha 1 and beta 0 pin the level to y - s and the trend.
  const V y{1, 5, 2, 8, 3, 7, 4, 10};
  auto s = fit_ets_series("s", rows_of(y), 4, 1.0, 0.0, 0.0, 1.0);
  ASSERT_TRUE(s);
  const V indices{-3, 1, -2, 4};  // position means 2, 6, 3, 9 less their mean 5
  EXPECT_EQ(*s->seasonal_indices, indices);
  // Level starts at y[0] - indices[0] = 1 - (-3) = 4.
  EXPECT_EQ(s->level_values[0], y[0] - indices[0]);
  // Initial trend averages the per-position change between the two cycles divided by m: each term
  // is 2 / 4, so the trend is 0.5.
  EXPECT_EQ(s->trend_values[0], ((3 - 1) / 4.0 + (7 - 5) / 4.0 + (4 - 2) / 4.0 + (10 - 8) / 4.0) / 4.0);
  // Row 5 sits at position 5 mod 4 = 1, and with gamma 0 its seasonal value is still indices[1].
  EXPECT_EQ(s->seasonal_values[5], indices[1]);
  // Step h uses index (n + h - 1) mod m: steps 1 and 5 index 0, step 4 index 3.
  const double base = s->level;
  EXPECT_DOUBLE_EQ(ets_forecast_value(*s, 1), base + 1 * s->trend + indices[0]);
  EXPECT_DOUBLE_EQ(ets_forecast_value(*s, 4), base + 4 * s->trend + indices[3]);
  EXPECT_DOUBLE_EQ(ets_forecast_value(*s, 5), base + 5 * s->trend + indices[0]);
}

TEST(EtsForecaster, ConstructionFitPredictAndMetadata) {
  // The arguments are gamma, season_length, alpha and beta; gamma and season_length must be given
  // together, and the season length must exceed 1.
  EXPECT_EQ(refusal_of(new_ets_forecaster(0.1, std::nullopt, 0.5, 0.1)), "ETS gamma requires season_length");
  EXPECT_EQ(refusal_of(new_ets_forecaster(std::nullopt, 12, 0.5, 0.1)), "ETS season_length requires gamma");
  EXPECT_EQ(refusal_of(new_ets_forecaster(0.1, 1, 0.5, 0.1)), "ETS season_length must be greater than 1");
  auto f = new_ets_forecaster(std::nullopt, std::nullopt, 0.5, 0.1);
  ASSERT_TRUE(f);
  // Keys come out in alphabetical order, and damping_phi shows 1.0 when it was not given.
  EXPECT_EQ(f->metadata_json().to_compact(),
            R"({"alpha":0.5,"beta":0.1,"damping_phi":1.0,"gamma":null,"model":"ets","season_length":null})");
  // On an unfitted forecaster a zero horizon reports the horizon error, so the horizon is checked
  // before the fitted state.
  EXPECT_EQ(refusal_of(f->predict(0)), "forecast horizon must be positive");
  EXPECT_EQ(refusal_of(f->predict(1)), "forecaster must be fitted before predict");
  // The per-series accessors return nullptr before any fit and for an unknown id.
  EXPECT_EQ(ets_series_fitted_values(*f, "a"), nullptr);

  ASSERT_TRUE(f->fit(daily_frame({{"a", V{1, 3}}, {"b", V{2, 2, 2}}})));
  auto r = f->predict(2);
  ASSERT_TRUE(r);
  // Series a = {1, 3} gives level 3 and trend 2, so the forecasts are 5 and 7; the constant series
  // b stays at 2.
  EXPECT_EQ(means_of(*r, "a"), (V{5, 7}));
  EXPECT_EQ(means_of(*r, "b"), (V{2, 2}));
  EXPECT_EQ(r->predictions[0].model, "ets");
  // Series a ends on day 1, so its first forecast is stamped day 2.
  EXPECT_EQ(r->predictions[0].timestamp, testing::day(2));
  ASSERT_NE(ets_series_residuals(*f, "b"), nullptr);
  EXPECT_EQ(ets_series_residuals(*f, "b")->size(), 3u);
  EXPECT_EQ(ets_series_level_values(*f, "zz"), nullptr);

  // A failing refit leaves the first fit in place.
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, 2}}, {"c", V{4}}}))),
            "series c requires at least two rows for ETS forecasting");
  // A fit on a = {1, 2} would forecast 3, so 5 shows the forecaster still holds the first fit.
  EXPECT_EQ(means_of(*f->predict(1), "a"), (V{5}));
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, testing::kNaN}}}))),
            "ets requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
}

// A seeded seasonal panel of `series` series with `length` rows.
ForecastFrame seasonal_panel(std::size_t series, std::size_t length, unsigned seed) {
  // A fixed seed makes the panel the same on every run: a 0.1 per-step trend, a period-4 sine of
  // amplitude 3 and unit normal noise around 10.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::map<std::string, V> data;
  for (std::size_t s = 0; s < series; ++s) {
    V y(length);
    for (std::size_t t = 0; t < length; ++t)
      y[t] = 10.0 + 0.1 * static_cast<double>(t) + 3.0 * std::sin(2.0 * M_PI * static_cast<double>(t) / 4.0) +
             noise(rng);
    data["s" + std::to_string(s)] = y;
  }
  return daily_frame(data);
}

// The search scores each combination as fit_ets_series on all but the last
// w rows followed by w forecasts; its shared-start path must give exactly that.
TEST(AutoEts, ScoresEqualFitThenForecastOnTheHoldout) {
  // Three series of 23 rows; the grid below is 2 x 2 x 2 x 2 = 16 combinations.
  const ForecastFrame frame = seasonal_panel(3, 23, 7);
  auto f = new_auto_ets_forecaster(V{0.2, 0.9}, V{0.0, 0.3}, std::vector<std::optional<double>>{0.1, 0.4},
                                   V{0.85, 1.0}, 4);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->fit(frame));
  const std::uint64_t w = *f->validation_window();
  EXPECT_EQ(w, 4u);  // shortest 23, minimum 8: min(15, min(4, 8))
  // Rebuilds the per-series histories the forecaster fits on, so the holdout can be recomputed row
  // by row.
  const FittedLocalState state = build_fitted_local_state(frame, {});
  ASSERT_EQ(f->validation_scores().size(), 16u);
  for (const ETSValidationScore& score : f->validation_scores()) {
    double sum = 0.0;
    for (const auto& [id, rows] : state.history_by_series) {
      // Each series is refit on all but its last w rows, then scored on its w held-out targets.
      auto fit = fit_ets_series(id, std::span(rows).first(rows.size() - w), 4, score.alpha, score.beta, score.gamma,
                                score.damping_phi);
      ASSERT_TRUE(fit);
      double e = 0.0;
      for (std::size_t i = 0; i < w; ++i) {
        const double d = ets_forecast_value(*fit, i + 1) - rows[rows.size() - w + i].target;
        e += d * d;
      }
      sum += e;
    }
    // Exact equality requires the same summation order: per-series squared errors summed in series
    // order, then divided by 3 series * 4 steps = 12.
    EXPECT_EQ(score.mse, sum / static_cast<double>(3 * w));
  }
  EXPECT_EQ(f->validation_scores()[1].damping_phi, 1.0);  // grid order: damping innermost
  // Index 2 is the second gamma with the first damping value, so gamma is the next loop out from
  // damping.
  EXPECT_EQ(f->validation_scores()[2].gamma, 0.4);
  // Index 8 = 2 * 2 * 2 is the first combination with the second alpha, so alpha is the outermost
  // loop.
  EXPECT_EQ(f->validation_scores()[8].alpha, 0.9);
}

TEST(AutoEts, InSampleScoringAndTieBreaks) {
  // Two rows per series: window 0, in-sample residuals; a constant series
  // ties every combination at 0, and the smallest alpha, beta, damping win.
  auto f = new_auto_ets_forecaster(V{0.5, 0.2}, V{0.3, 0.1}, std::vector<std::optional<double>>{std::nullopt},
                                   V{1.0, 0.9}, std::nullopt);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->fit(daily_frame({{"a", V{5, 5}}, {"b", V{2, 2, 2}}})));
  EXPECT_EQ(f->validation_window(), 0u);
  EXPECT_EQ(f->selected()->alpha, 0.2);
  EXPECT_EQ(f->selected()->beta, 0.1);
  EXPECT_EQ(f->selected()->damping_phi, 0.9);
  EXPECT_EQ(f->fitted()->alpha(), 0.2);
  EXPECT_EQ(f->fitted()->damping_phi(), 0.9);
  const std::string meta = f->metadata_json().to_compact();
  // rfind with position 0 returning 0 checks that the metadata starts with this prefix.
  EXPECT_EQ(meta.rfind(
                R"({"model":"auto_ets","season_length":null,"selected":{"alpha":0.2,"beta":0.1,"damping_phi":0.9,"gamma":null},)"
                R"("validation_scores":[)",
                0),
            0u) << meta;
  EXPECT_NE(meta.find(R"("validation_window":0})"), std::string::npos);
  auto r = f->predict(3);
  ASSERT_TRUE(r);
  for (const ForecastPrediction& p : r->predictions) EXPECT_EQ(p.model, "auto_ets");
}

TEST(AutoEts, DefaultsRefusalsAndUnchangedStateOnFailure) {
  auto seasonal = default_auto_ets_forecaster(12);
  ASSERT_TRUE(seasonal);
  auto plain = default_auto_ets_forecaster(std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(refusal_of(default_auto_ets_forecaster(1)), "ETS season_length must be greater than 1");
  EXPECT_EQ(plain->metadata_json().to_compact(),
            R"({"model":"auto_ets","season_length":null,"selected":null,"validation_scores":[],)"
            R"("validation_window":null})");
  // Unlike the fixed ETS forecaster, an unfitted auto_ets reports that it is not fitted even for
  // horizon 0.
  EXPECT_EQ(refusal_of(plain->predict(0)), "forecaster must be fitted before predict");
  const V one{0.5};
  const std::vector<std::optional<double>> no_gamma{std::nullopt};
  // Each grid is checked for emptiness in turn, so an empty beta grid is reported before the empty
  // gamma and damping grids.
  EXPECT_EQ(refusal_of(new_auto_ets_forecaster(one, V{}, {}, V{}, std::nullopt)), "auto_ets beta_grid must not be empty");
  EXPECT_EQ(refusal_of(new_auto_ets_forecaster(one, one, {}, V{}, std::nullopt)), "auto_ets gamma_grid must not be empty");
  EXPECT_EQ(refusal_of(new_auto_ets_forecaster(one, one, no_gamma, V{0.9, 1.1}, std::nullopt)),
            "damping_phi must be finite and in (0, 1]");

  ASSERT_TRUE(plain->fit(daily_frame({{"a", V{1, 2, 4, 5, 7, 8}}})));
  // The default grid without a season length gives 150 scored combinations.
  EXPECT_EQ(plain->validation_scores().size(), 150u);
  const std::string before = plain->metadata_json().to_compact();
  // Series b has one row, so the refit is refused before anything is stored.
  EXPECT_EQ(refusal_of(plain->fit(daily_frame({{"a", V{1, 2, 4}}, {"b", V{3}}}))),
            "auto_ets requires more than 2 rows per series for a real holdout; minimum history is 1");
  // Metadata identical to before, and predict still succeeding, show the refused refit left the
  // earlier search and fit in place.
  EXPECT_EQ(plain->metadata_json().to_compact(), before);
  EXPECT_TRUE(plain->predict(1));
}

TEST(AutoEts, ScoresDoNotDependOnTheThreadCount) {
  // 300 series give enough work to spread across threads; the same seeded panel feeds both runs.
  const ForecastFrame frame = seasonal_panel(300, 40, 11);
  // Fits the default seasonal search inside a pool of the given size and returns the compact
  // metadata, which holds every score and the selection.
  auto run = [&](std::size_t threads) {
    common::ThreadPool pool(threads);
    return pool.run([&] {
      auto f = default_auto_ets_forecaster(4);
      EXPECT_TRUE(f->fit(frame));
      return f->metadata_json().to_compact();
    });
  };
  EXPECT_EQ(run(1), run(4));
}

}  // namespace
}  // namespace ostrel::forecast
