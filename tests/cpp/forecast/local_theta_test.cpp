/*
 * Checks the theta method from a single-series fit up to the grid search. fit_theta_series is
 * traced by hand and against a NumPy reference. theta_forecast_value turns a fit into step-h
 * means. The theta forecaster wraps both with frame checks and metadata, and the optimized
 * forecaster scores every theta and alpha pair over a holdout sized from the shortest history. The
 * tests also pin that a failed refit keeps the previous state, that ties go to the smaller theta
 * and then the smaller alpha, and that scores match for any thread count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/pool.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/theta.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using testing::daily_frame;
using testing::means_of;
using testing::refusal_of;
using V = std::vector<double>;

// One row per value for series "s", on consecutive days from day 0.
std::vector<ForecastRow> theta_rows(const V& y) {
  std::vector<ForecastRow> rows;
  for (std::size_t i = 0; i < y.size(); ++i) rows.push_back(testing::row("s", testing::day(static_cast<int>(i)), y[i]));
  return rows;
}

// Dereferences the result unchecked, so callers pass only season lengths above 1.
ThetaSeasonality season(std::uint64_t m, ThetaSeasonalityMode mode) { return *new_theta_seasonality(m, mode); }

// The worked values are exact in binary, so plain equality holds. Points 1 to 4 give slope 1, and
// alpha 0.5 smooths the levels to 1, 1.5, 2.25 and 3.125.
TEST(ThetaSeries, HandWorkedLineAndLevels) {
  auto s = fit_theta_series("s", theta_rows({1, 2, 3, 4}), std::nullopt, 2.0, 0.5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->slope, 1.0);
  EXPECT_EQ(s->level, 3.125);
  // Levels 1, 1, 1.5, 2.25; prefix slopes 0, 0, 1, 1.
  EXPECT_EQ(s->fitted_values, (V{1, 1, 2.25, 3.125}));
  EXPECT_EQ(s->residuals, (V{0, 1, 0.75, 0.875}));
  // Step 1 is 3.125 + (1 - 1/2) * 1 * (1/0.5 - 0.5^4/0.5) = 3.125 + 0.5 * 1.875 = 4.0625. The same
  // form on the two-point prefix gives fitted 1.5 + 0.5 * 1 * (2 - 0.5) = 2.25 at index 2;
  // residuals are y minus fitted.
  EXPECT_EQ(theta_forecast_value(*s, std::nullopt, 1), 4.0625);
  EXPECT_EQ(s->history_length, 4u);
  EXPECT_EQ(s->adjusted_length, 4u);
  EXPECT_EQ(s->last_timestamp, testing::day(3));

  // Two rows: slope y1 - y0, and u_1 is the first level, y0.
  auto two = fit_theta_series("s", theta_rows({3, 7}), std::nullopt, 2.0, 0.5);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->slope, 4.0);
  EXPECT_EQ(two->fitted_values, (V{3, 3}));

  // theta 1 drops the line: every step forecasts the final level.
  auto flat = fit_theta_series("s", theta_rows({1, 5, 2, 8, 3}), std::nullopt, 1.0, 0.4);
  ASSERT_TRUE(flat);
  // theta 1 makes 1 - 1/theta zero, so the horizon has no effect, even at step 9.
  for (std::uint64_t h : {1u, 2u, 9u}) EXPECT_EQ(theta_forecast_value(*flat, std::nullopt, h), flat->level);

  // alpha 1: the level is the last value, the line adds (1 - 1/theta) b h.
  auto last = fit_theta_series("s", theta_rows({2, 4, 5, 9}), std::nullopt, 2.0, 1.0);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->level, 9.0);
  EXPECT_DOUBLE_EQ(theta_forecast_value(*last, std::nullopt, 3), 9.0 + 0.5 * last->slope * 3);
}

TEST(ThetaSeries, SeasonalAdjustmentAndRefusals) {
  // Same decomposition as the shared helper: indices -1 and 1 additive, 0.5 and 1.5
  // multiplicative.
  const auto add = season(2, ThetaSeasonalityMode::Additive);
  const auto mul = season(2, ThetaSeasonalityMode::Multiplicative);
  auto a = fit_theta_series("s", theta_rows({1, 3, 1, 3}), add, 2.0, 0.5);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->seasonal_indices, (V{-1, 1}));
  auto m = fit_theta_series("s", theta_rows({1, 3, 1, 3}), mul, 2.0, 0.5);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->seasonal_indices, (V{0.5, 1.5}));
  // Adjusted values are all 2: a flat line, a level of 2 and the pattern back.
  EXPECT_EQ(a->fitted_values, (V{1, 3, 1, 3}));
  // Step 1 lands on phase 0, so 2 + (-1) = 1; step 2 lands on phase 1, so 2 * 1.5 = 3.
  EXPECT_EQ(theta_forecast_value(*a, add, 1), 1.0);
  EXPECT_EQ(theta_forecast_value(*m, mul, 2), 3.0);

  struct Case {
    V y;
    std::optional<ThetaSeasonality> seasonality;
    const char* message;
  };
  // One row cannot give a slope; with season 4, seven rows are one short of two cycles.
  const std::vector<Case> cases{
      {{4}, std::nullopt, "series s requires at least two rows for theta forecasting"},
      {{1, 2, 0, 3}, mul, "series s uses multiplicative seasonality but contains non-positive values"},
      {{1, 2, 3}, add, "series s requires at least two full seasonal cycles for theta seasonality"},
      {{1, 2, 3, 4, 5, 6, 7}, season(4, ThetaSeasonalityMode::Additive),
       "series s requires at least two full seasonal cycles for theta seasonality"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(fit_theta_series("s", theta_rows(c.y), c.seasonality, 2.0, 0.5)), c.message);
}

// A NumPy transcription of the method (classical indices, prefix slopes,
// smoothing, damped slope) on one twelve-point series, three settings.
TEST(ThetaSeries, MatchesNumpyReference) {
  const V y{12.0, 15.5, 9.8, 20.1, 13.4, 16.9, 10.2, 22.5, 14.8, 18.0, 11.9, 24.3};
  struct Case {
    double theta, alpha;
    std::optional<ThetaSeasonality> seasonality;
    V fitted, forecast;
  };
  const std::vector<Case> cases{
      {2.5, 0.3, season(4, ThetaSeasonalityMode::Multiplicative),
       {12.0, 15.044776119402984, 9.902716773276472, 20.654210074626867, 12.183811708229994, 16.22782776887939,
        10.575990260707194, 21.979469997129517, 13.432573829349625, 17.689548476926493, 11.386728580577639,
        24.5327148887244},
       {14.842122899334704, 18.817698036299255, 12.043111675227287, 25.53486023279726, 15.511048846379213}},
      {0.7, 0.8, season(4, ThetaSeasonalityMode::Additive),
       {12.0, 15.4, 9.261904761904761, 21.218761904761905, 11.557272380952382, 16.30902019047619, 10.481926399999999,
        21.828765866666668, 13.359800807619047, 17.77029351375238, 11.64931844339809, 23.3833268920586},
       {15.076345698117818, 18.337284759056878, 12.031557153329274, 23.559162880935002, 14.520101941874062}},
      {3.0, 0.45, std::nullopt,
       {12.0, 12.0, 17.19166666666667, 10.517750000000003, 18.080342500000004, 15.63843704166667, 16.806480281250003,
        13.240542508184525, 18.455963619782988, 16.950666316942186, 17.793831487698995, 15.067046825127878},
       {19.827991741937026, 20.187898501843783, 20.547805261750543, 20.907712021657304, 21.267618781564064}},
  };
  // Fitted values and forecasts must agree to a relative 1e-12, and residuals to an absolute 1e-11
  // against y minus the reference fit. Every case's first fitted value is 12, the first
  // observation, and without seasonality the forecasts rise by a fixed step of about 0.36.
  for (const Case& c : cases) {
    auto s = fit_theta_series("s", theta_rows(y), c.seasonality, c.theta, c.alpha);
    ASSERT_TRUE(s);
    for (std::size_t j = 0; j < y.size(); ++j) {
      EXPECT_NEAR(s->fitted_values[j], c.fitted[j], 1e-12 * std::abs(c.fitted[j])) << j;
      EXPECT_NEAR(s->residuals[j], y[j] - c.fitted[j], 1e-11);
    }
    for (std::size_t h = 1; h <= 5; ++h)
      EXPECT_NEAR(theta_forecast_value(*s, c.seasonality, h), c.forecast[h - 1], 1e-12 * c.forecast[h - 1]) << h;
  }
}

TEST(ThetaForecaster, FitPredictMetadataAndRefusals) {
  auto f = new_theta_forecaster(season(2, ThetaSeasonalityMode::Multiplicative), 2.0, 0.5);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->metadata_json().to_compact(),
            R"({"alpha":0.5,"model":"theta","season_length":2,"seasonality":"multiplicative","theta":2.0})");
  // The horizon check runs before the unfitted check.
  EXPECT_EQ(refusal_of(f->predict(0)), "forecast horizon must be positive");
  EXPECT_EQ(refusal_of(f->predict(1)), "forecaster must be fitted before predict");

  // Series a ends on day 4 - 1 and b on day 5, and both repeat their half-and-one-and-a-half
  // pattern. Predictions are grouped per series in id order, so index 0 is a's first step on day 4
  // and index 3 is b's first step on day 6.
  ASSERT_TRUE(f->fit(daily_frame({{"a", V{1, 3, 1, 3}}, {"b", V{2, 6, 2, 6, 2, 6}}})));
  auto r = f->predict(3);
  ASSERT_TRUE(r);
  EXPECT_EQ(means_of(*r, "a"), (V{1, 3, 1}));
  EXPECT_EQ(means_of(*r, "b"), (V{2, 6, 2}));
  EXPECT_EQ(r->predictions[0].model, "theta");
  EXPECT_EQ(r->predictions[0].timestamp, testing::day(4));
  EXPECT_EQ(r->predictions[3].timestamp, testing::day(6));

  // A failing refit leaves the first fit in place.
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, 3, 1, 3}}, {"c", V{1, 0, 1, 2}}}))),
            "series c uses multiplicative seasonality but contains non-positive values");
  EXPECT_EQ(means_of(*f->predict(1), "b"), (V{2}));
  // daily_frame sets allow_missing_targets for the NaN, so the frame is built and the refusal
  // comes from the forecaster.
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, testing::kNaN, 2}}}))),
            "theta requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
  ForecastFrameMetadata irregular;
  irregular.allow_irregular = true;
  // The days are regular; only the allow_irregular flag causes the refusal.
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, 3, 1, 3}}}, irregular))),
            "theta requires a regular ForecastFrame; use a regularized frame or a model that supports irregular "
            "history");
  auto plain = new_theta_forecaster(std::nullopt, 2.0, 0.2);
  ASSERT_TRUE(plain);
  // Without seasonality, both season keys are null.
  EXPECT_EQ(plain->metadata_json().to_compact(),
            R"({"alpha":0.2,"model":"theta","season_length":null,"seasonality":null,"theta":2.0})");
}

// A seeded panel with a trend and noise.
ForecastFrame trend_panel(std::size_t series, std::size_t length, unsigned seed) {
  // A fixed seed gives the same panel each run: level 20, slope 0.3 per day, a period-4 sine of
  // amplitude 2, and unit normal noise. Ids s0, s1 and so on are ordered as strings by the map.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::map<std::string, V> data;
  for (std::size_t s = 0; s < series; ++s) {
    V y(length);
    for (std::size_t t = 0; t < length; ++t)
      y[t] = 20.0 + 0.3 * static_cast<double>(t) + 2.0 * std::sin(2.0 * M_PI * static_cast<double>(t) / 4.0) +
             noise(rng);
    data["s" + std::to_string(s)] = y;
  }
  return daily_frame(data);
}

// Each score is fit_theta_series on all but the last w rows and w forecasts
// (in-sample residuals 1..n-1 at w = 0), summed in series order over the
// total count: the search's shared per-series work must give exactly that.
TEST(OptimizedTheta, ScoresEqualFitThenForecast) {
  for (std::size_t length : {8u, 23u}) {
    const ForecastFrame frame = trend_panel(3, length, 5);
    const auto seasonality = season(4, ThetaSeasonalityMode::Additive);
    auto f = new_optimized_theta_forecaster(V{1.5, 3.0}, V{0.2, 0.7}, seasonality);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->fit(frame));
    const std::uint64_t w = *f->validation_window();
    // Length 8 is exactly the two seasonal cycles required, which leaves no holdout; length 23
    // gives a window of 4.
    EXPECT_EQ(w, length == 8 ? 0u : 4u);
    // Rebuilds the per-series rows the forecaster saw, so each candidate can be replayed by hand.
    const FittedLocalState state = build_fitted_local_state(frame, {});
    ASSERT_EQ(f->validation_scores().size(), 4u);
    for (const ThetaValidationScore& score : f->validation_scores()) {
      double sum = 0.0;
      for (const auto& [id, rows] : state.history_by_series) {
        auto fit = fit_theta_series(id, std::span(rows).first(rows.size() - w), seasonality, score.theta, score.alpha);
        ASSERT_TRUE(fit);
        double e = 0.0;
        if (w == 0) {
          // Residual 0 is left out, matching the length - 1 divisor below.
          for (std::size_t j = 1; j < rows.size(); ++j) e += fit->residuals[j] * fit->residuals[j];
        } else {
          for (std::size_t i = 0; i < w; ++i) {
            const double d = theta_forecast_value(*fit, seasonality, i + 1) - rows[rows.size() - w + i].target;
            e += d * d;
          }
        }
        sum += e;
      }
      // Exact equality requires the hand sum to add terms in the same order. The divisor is 3
      // series times the scored points per series.
      EXPECT_EQ(score.mse, sum / static_cast<double>(3 * (w == 0 ? length - 1 : w)));
    }
    // Grid order is theta outer, alpha inner: entry 1 is (1.5, 0.7) and entry 2 is (3.0, 0.2).
    EXPECT_EQ(f->validation_scores()[1].alpha, 0.7);  // alpha innermost
    EXPECT_EQ(f->validation_scores()[2].theta, 3.0);
  }
}

TEST(OptimizedTheta, WindowsTieBreaksAndMetadata) {
  // Seasonal length 4: at least 8 rows; shortest 8, 9 and 30 give 0, 1 and 6.
  const auto seasonality = season(4, ThetaSeasonalityMode::Additive);
  for (auto [length, window] : {std::pair{8, 0}, {9, 1}, {30, 6}}) {
    auto f = new_optimized_theta_forecaster(kDefaultThetaGrid, kDefaultThetaAlphaGrid, seasonality);
    ASSERT_TRUE(f->fit(trend_panel(2, static_cast<std::size_t>(length), 3)));
    EXPECT_EQ(f->validation_window(), static_cast<std::uint64_t>(window)) << length;
  }
  // Series b has one row, so the panel is refused before any scoring.
  auto short_history = new_optimized_theta_forecaster(kDefaultThetaGrid, kDefaultThetaAlphaGrid, std::nullopt);
  EXPECT_EQ(refusal_of(short_history->fit(daily_frame({{"a", V{1, 2, 3}}, {"b", V{1}}}))),
            "optimized_theta requires more than 2 rows per series for a real holdout; minimum history is 1");

  // A constant series ties every pair at 0: the smaller theta, then the
  // smaller alpha win whatever their grid positions.
  auto f = new_optimized_theta_forecaster(V{2.0, 1.5}, V{0.4, 0.2}, std::nullopt);
  ASSERT_TRUE(f);
  // Unlike the plain theta forecaster, an unfitted optimized one reports the unfitted state even
  // for horizon 0, and before a fit all selection fields are null with no scores.
  EXPECT_EQ(refusal_of(f->predict(0)), "forecaster must be fitted before predict");
  EXPECT_EQ(f->metadata_json().to_compact(),
            R"({"model":"optimized_theta","season_length":null,"seasonality":null,"selected_alpha":null,)"
            R"("selected_theta":null,"validation_scores":[],"validation_window":null})");
  // A shortest history of 2 with no season gives window 0, so the scores are in-sample squared
  // errors, all 0 on flat data.
  ASSERT_TRUE(f->fit(daily_frame({{"a", V{5, 5}}, {"b", V{5, 5, 5}}})));
  EXPECT_EQ(f->selected_theta(), 1.5);
  EXPECT_EQ(f->selected_alpha(), 0.2);
  EXPECT_EQ(f->fitted()->theta(), 1.5);
  // Scores stay in grid order; only the selection applies the tie rule.
  EXPECT_EQ(f->metadata_json().to_compact(),
            R"({"model":"optimized_theta","season_length":null,"seasonality":null,"selected_alpha":0.2,)"
            R"("selected_theta":1.5,"validation_scores":[{"alpha":0.4,"mse":0.0,"theta":2.0},)"
            R"({"alpha":0.2,"mse":0.0,"theta":2.0},{"alpha":0.4,"mse":0.0,"theta":1.5},)"
            R"({"alpha":0.2,"mse":0.0,"theta":1.5}],"validation_window":0})");
  auto r = f->predict(2);
  ASSERT_TRUE(r);
  EXPECT_EQ(means_of(*r, "a"), (V{5, 5}));
  for (const ForecastPrediction& p : r->predictions) EXPECT_EQ(p.model, "optimized_theta");

  // A failed refit keeps the selection, scores and inner fit.
  const std::string before = f->metadata_json().to_compact();
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, 2, 3}}, {"b", V{1}}}))),
            "optimized_theta requires more than 2 rows per series for a real holdout; minimum history is 1");
  EXPECT_EQ(f->metadata_json().to_compact(), before);
  EXPECT_TRUE(f->predict(1));

  auto defaults = new_optimized_theta_forecaster(kDefaultThetaGrid, kDefaultThetaAlphaGrid, std::nullopt);
  ASSERT_TRUE(defaults->fit(trend_panel(4, 30, 9)));
  // The default grids give 25 candidates, and each one is scored.
  EXPECT_EQ(defaults->validation_scores().size(), 25u);
}

TEST(OptimizedTheta, SearchFailuresAreFirstInSeriesOrder) {
  // Multiplicative adjustment refuses the first series, by id, with a zero.
  auto f = new_optimized_theta_forecaster(kDefaultThetaGrid, kDefaultThetaAlphaGrid,
                                          season(2, ThetaSeasonalityMode::Multiplicative));
  ASSERT_TRUE(f);
  // Both b and c hold a zero; b is reported because series are visited by id.
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, 2, 1, 2, 1}}, {"b", V{1, 0, 1, 2, 1}}, {"c", V{0, 1, 1, 2, 1}}}))),
            "series b uses multiplicative seasonality but contains non-positive values");
  // Values too large to square: the held-out error is not finite.
  auto g = new_optimized_theta_forecaster(V{2.0}, V{0.5}, std::nullopt);
  // 1e300 squared overflows to infinity; b is named ahead of c, which fails the same way.
  EXPECT_EQ(refusal_of(g->fit(daily_frame({{"a", V{1, 2, 3, 4}}, {"b", V{1, 2, 3, 1e300}}, {"c", V{1, 2, 3, 1e300}}}))),
            "series b optimized_theta validation error must be finite");
}

// Determinism: the per-series terms of every candidate are added in series
// order, so the scores and the choice are the same for any thread count.
TEST(OptimizedTheta, ScoresDoNotDependOnTheThreadCount) {
  // 400 series of 36 rows leave work to spread across threads. The whole metadata string, scores
  // included, must be identical for 1 and 4 threads.
  const ForecastFrame frame = trend_panel(400, 36, 17);
  auto run = [&](std::size_t threads) {
    common::ThreadPool pool(threads);
    return pool.run([&] {
      auto f = new_optimized_theta_forecaster(kDefaultThetaGrid, kDefaultThetaAlphaGrid,
                                              season(4, ThetaSeasonalityMode::Multiplicative));
      EXPECT_TRUE(f->fit(frame));
      return f->metadata_json().to_compact();
    });
  };
  EXPECT_EQ(run(1), run(4));
}

}  // namespace
}  // namespace ostrel::forecast
