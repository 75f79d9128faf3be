/*
 * Exercises the ARIMA pipeline from a single series up to model selection over a panel.
 * fit_arima_series turns one series' rows into a state holding the differenced values, intercept,
 * AR and MA coefficients, residuals, fitted values and integration tails, and
 * arima_forecast_values extends that state forward. The ARIMA forecaster applies this per series
 * behind fit and predict. predict needs an earlier successful fit, and a refused fit keeps the
 * earlier state. auto_arima scores every candidate order on per-series holdouts, folds the
 * per-series results with reduce_arima_holdout, and refits the best stable order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "common/pool.hpp"
#include "forecast/local/arima.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/series_steps.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using testing::daily_frame;
using testing::means_of;
using testing::refusal_of;
using V = std::vector<double>;

// Builds one row per value for series "s", on consecutive days from day 0, so {1, 2, 3} becomes
// days 0, 1 and 2.
std::vector<ForecastRow> arima_rows(const V& y) {
  std::vector<ForecastRow> rows;
  for (std::size_t i = 0; i < y.size(); ++i) rows.push_back(testing::row("s", testing::day(static_cast<int>(i)), y[i]));
  return rows;
}

// Forty rounded draws of y_t = 0.5 + 0.6 y_(t-1) + e_t + 0.4 e_(t-1).
V arma_sample() {
  // Forty values, so a fit on them ends on day 39 and its forecasts start on day 40.
  return V{2.041,  -0.015, -0.113, 0.032, -0.161, 0.007, -1.602, -1.501, -1.359, 2.662,
            3.652,  2.429,  1.535,  0.64,  -0.438, -0.576, 0.48,  0.742,  1.808,  1.768,
            1.505,  2.959,  3.439,  2.276, 1.481,  1.856,  3.765, 3.263,  2.107,  2.669,
            1.616,  0.823,  1.76,   2.489, 2.317,  2.597,  -0.502, 0.089, 0.002,  -1.551};
}

TEST(ArimaSeries, HandWorkedMeanAndRandomWalk) {
  auto mean = fit_arima_series("s", arima_rows({1, 2, 3}), 0, 0, 0);
  ASSERT_TRUE(mean);
  // With no lags and no differencing, the intercept is the plain mean (1 + 2 + 3) / 3 = 2, each
  // residual is y - 2, and the forecast stays flat at 2.
  EXPECT_EQ(mean->intercept, 2.0);
  EXPECT_EQ(mean->residuals, (V{-1, 0, 1}));
  EXPECT_EQ(mean->fitted_values, (V{2, 2, 2}));
  EXPECT_EQ(arima_forecast_values(*mean, 3), (V{2, 2, 2}));

  auto walk = fit_arima_series("s", arima_rows({1, 2, 4}), 0, 1, 0);
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->differenced, (V{1, 2}));
  EXPECT_EQ(walk->intercept, 1.5);
  // The tails hold the last value at each differencing level, level 0 first: the last y is 4 and
  // the last first difference is 2.
  EXPECT_EQ(walk->integration_tails, (V{4, 2}));
  // The first fitted value is the observation itself. After it, each fitted value is the previous
  // y plus the intercept: 1 + 1.5 = 2.5 and 2 + 1.5 = 3.5.
  EXPECT_EQ(walk->fitted_values, (V{1, 2.5, 3.5}));
  // Each step adds the mean difference to the last value: 4 + 1.5 = 5.5, then 7, then 8.5.
  EXPECT_EQ(arima_forecast_values(*walk, 3), (V{5.5, 7, 8.5}));

  // Second differences: w_i = y_(i+2) - 2 y_(i+1) + y_i; three tails.
  auto twice = fit_arima_series("s", arima_rows({1, 2, 4, 7, 11}), 0, 2, 0);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->differenced, (V{1, 1, 1}));
  // First differences are {1, 2, 3, 4}, so the tails are the last y (11), the last first
  // difference (4) and the last second difference (1).
  EXPECT_EQ(twice->integration_tails, (V{11, 4, 1}));
  // Constant second differences of 1 with an intercept of 1 reproduce every observation exactly.
  EXPECT_EQ(twice->fitted_values, (V{1, 2, 4, 7, 11}));
  // Each step adds 1 to the last first difference and then adds that to the last value: 4 + 1 = 5
  // gives 11 + 5 = 16, then 6 gives 22.
  EXPECT_EQ(arima_forecast_values(*twice, 2), (V{16, 22}));
}

TEST(ArimaSeries, SupportabilityAndOrderRefusals) {
  const V five{1, 3, 2, 5, 4};
  // With five rows and d = 1, p = 3 and q = 3 are both accepted, while p = 4 is refused below.
  EXPECT_TRUE(fit_arima_series("s", arima_rows(five), 3, 1, 3));
  struct Case {
    V y;
    std::uint64_t p, d, q;
    const char* message;
  };
  const std::vector<Case> cases{
      {five, 4, 1, 0,
       "series s has 5 rows, which cannot support requested ARIMA(4,1,0); maximum supported order is ARIMA(3,1,0)"},
      {{1, 2}, 0, 2, 0,
       "series s has 2 rows, which cannot support requested ARIMA(0,2,0); maximum supported order is ARIMA(0,1,0)"},
      {{1}, 0, 0, 1,
       "series s has 1 rows, which cannot support requested ARIMA(0,0,1); maximum supported order is ARIMA(0,0,0)"},
      {five, 9, 3, 9, "ARIMA p must be <= 8"},
      {five, 0, 3, 9, "ARIMA d must be <= 2"},
  };
  // Each case checks the exact message, and only the first failing bound is named: (9, 3, 9)
  // reports p and (0, 3, 9) reports d.
  for (const Case& c : cases) EXPECT_EQ(refusal_of(fit_arima_series("s", arima_rows(c.y), c.p, c.d, c.q)), c.message);
  // A single row supports the mean model only.
  auto one = fit_arima_series("s", arima_rows({4}), 0, 0, 0);
  ASSERT_TRUE(one);
  // The single value is both the intercept and every forecast.
  EXPECT_EQ(arima_forecast_values(*one, 2), (V{4, 4}));
}

// A NumPy transcription of the estimation (regularised normal equations,
// six passes with MA terms, one without) and the integrated forecasts.
TEST(ArimaSeries, MatchesNumpyReference) {
  const V y = arma_sample();
  struct Case {
    std::uint64_t p, d, q;
    double c;
    V ar, ma, forecast;
  };
  const std::vector<Case> cases{
      {1, 0, 1, 0.5087867717882925, {0.5030694037929025}, {0.40299998726422437},
       {-0.9535914454764188, 0.029064091850458273, 0.5234080271472846, 0.7720973359456963, 0.8972053182525823,
        0.9601433163214405}},
      {2, 1, 0, -0.050239373619205475, {0.0906037168519241, -0.21481381210374667}, {},
       {-1.7232581442372177, -1.4554988957852113, -1.4444748576436734, -1.551233797318548, -1.6135140433374282,
        -1.6464629439246827}},
      {1, 2, 2, 0.0012271678333216662, {-0.5313692082440332}, {-0.37176902329029704, -0.8059047485616082},
       {-1.4434289022601785, -1.381570884591234, -1.2941951759253099, -1.2191516146873451, -1.1363279622013152,
        -1.0564112428085142}},
  };
  for (const Case& c : cases) {
    auto s = fit_arima_series("s", arima_rows(y), c.p, c.d, c.q);
    ASSERT_TRUE(s);
    // Intercept, coefficients and forecasts must agree with the reference to 1e-9, so any change
    // to the estimation steps or the number of passes shows up here.
    EXPECT_NEAR(s->intercept, c.c, 1e-9);
    ASSERT_EQ(s->ar_coefficients.size(), c.ar.size());
    ASSERT_EQ(s->ma_coefficients.size(), c.ma.size());
    for (std::size_t i = 0; i < c.ar.size(); ++i) EXPECT_NEAR(s->ar_coefficients[i], c.ar[i], 1e-9);
    // Five passes would give 0.4012 here: the sixth pass is part of the fit.
    for (std::size_t i = 0; i < c.ma.size(); ++i) EXPECT_NEAR(s->ma_coefficients[i], c.ma[i], 1e-9);
    // The start index is the larger of p and q, the first position with every lag the model reads.
    EXPECT_EQ(s->start_index, std::max(c.p, c.q));
    // Six integrated steps, so any differencing is undone on top of the stored tails.
    const V f = arima_forecast_values(*s, 6);
    for (std::size_t h = 0; h < 6; ++h) EXPECT_NEAR(f[h], c.forecast[h], 1e-9) << h;
  }
}

TEST(ArimaSeries, InSamplePassAndPolynomialTests) {
  const V w{1, 2, 3, 4, 5};
  // With two AR lags and one MA lag, positions 0 and 1 predict their own observation with a zero
  // residual. From position 2 on, the MA term reads the supplied residual vector, not the
  // residuals this pass produces.
  const ArmaPass pass = arma_in_sample_pass(w, V{0.5, 0.25}, V{2.0}, 1.0, V{0, 0, 1, 1, 1});
  EXPECT_EQ(pass.predictions[0], 1.0);
  EXPECT_EQ(pass.predictions[1], 2.0);
  EXPECT_EQ(pass.residuals[0], 0.0);
  EXPECT_EQ(pass.residuals[1], 0.0);
  EXPECT_EQ(pass.predictions[2], 1.0 + 0.5 * 2 + 0.25 * 1 + 2.0 * 0);
  // 1 + 1.5 + 0.5 + 2 = 5 uses the supplied residual at position 2 (1), not the 0.75 that this
  // pass computes there (3 - 2.25).
  EXPECT_EQ(pass.predictions[3], 1.0 + 0.5 * 3 + 0.25 * 2 + 2.0 * 1);
  // Each residual is the observation minus the prediction: 4 - 5 = -1.
  EXPECT_EQ(pass.residuals[3], 4.0 - 5.0);
  const ArmaPass mean = arma_in_sample_pass(w, {}, {}, 3.0, V(5, 0.0));
  // With no AR or MA terms, every prediction is the intercept.
  EXPECT_EQ(mean.predictions, V(5, 3.0));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty polynomial counts as stationary. {0.5, 0.3} passes, while {0.5, 0.6}, a unit root of
  // 1.0 and NaN are refused. 1 - 2^-46 shows that a coefficient this close to 1 is refused as
  // well.
  const std::vector<std::pair<V, bool>> ar{{{}, true},       {{0.5, 0.3}, true}, {{0.5, 0.6}, false},
                                           {{1.0}, false},   {{nan}, false},     {{1.0 - std::ldexp(1.0, -46)}, false}};
  for (const auto& [coefficients, stationary] : ar) EXPECT_EQ(ar_polynomial_is_stationary(coefficients), stationary);
  // An MA(1) coefficient of -0.5 is invertible and 1.5 is not, and no MA terms counts as
  // invertible.
  EXPECT_TRUE(is_invertible_ma(V{-0.5}));
  EXPECT_FALSE(is_invertible_ma(V{1.5}));
  EXPECT_TRUE(is_invertible_ma(V{}));
}

// y_t = r y_(t-1) exactly: the AR(1) fit finds phi = r.
V geometric(double ratio, std::size_t n) {
  // Gives y_i = ratio^i from y_0 = 1; with ratio 1.5 and ten rows the last value is 1.5^9, about
  // 38.4.
  V y(n);
  y[0] = 1.0;
  for (std::size_t i = 1; i < n; ++i) y[i] = y[i - 1] * ratio;
  return y;
}

// The screening runs only for an AR coefficient above 1.9 in magnitude and
// when every series has d + 3 rows: an explosive phi = 1.5 fit is kept and
// its forecasts keep growing.
TEST(ArimaForecaster, ScreeningOnlyForLargeCoefficientsAndLongSeries) {
  auto f = new_arima_forecaster(1, 0, 0);
  ASSERT_TRUE(f);
  // There is one series of ten rows, so only the coefficient threshold decides screening, and 1.5
  // is below 1.9, so the fit stands.
  ASSERT_TRUE(f->fit(daily_frame({{"a", geometric(1.5, 10)}})));
  const ArimaSeriesState& a = f->fitted()->series.at("a");
  EXPECT_NEAR(a.ar_coefficients[0], 1.5, 1e-6);
  const V growth = means_of(*f->predict(4), "a");
  // Each forecast exceeds 1.4 times the one before, following the explosive coefficient.
  for (std::size_t h = 1; h < growth.size(); ++h) EXPECT_GT(growth[h], 1.4 * growth[h - 1]);

  // phi = 2 is above 1.9 and series b has 3 = d + 3 rows, so screening runs and the whole fit is
  // refused.
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", geometric(2.0, 10)}, {"b", V{1, 2, 3}}}))),
            "fitted ARIMA(1,0,0) has a non-stationary AR polynomial");
  // The refusal kept the phi = 1.5 fit.
  EXPECT_EQ(means_of(*f->predict(4), "a"), growth);
  // A series of d + 2 rows switches the screening off.
  ASSERT_TRUE(f->fit(daily_frame({{"a", geometric(2.0, 10)}, {"b", V{1, 2}}})));
  // The same data with b cut to two rows is accepted, and phi = 2 is kept.
  EXPECT_NEAR(f->fitted()->series.at("a").ar_coefficients[0], 2.0, 1e-6);
}

TEST(ArimaForecaster, PredictMetadataAndRefusals) {
  auto f = new_arima_forecaster(2, 1, 1);
  ASSERT_TRUE(f);
  // Metadata keys come out in alphabetical order and carry only the configured order.
  EXPECT_EQ(f->metadata_json().to_compact(), R"({"d":1,"model":"arima","p":2,"q":1})");
  // A zero horizon is refused before the fitted state is looked at.
  EXPECT_EQ(refusal_of(f->predict(0)), "forecast horizon must be positive");
  EXPECT_EQ(refusal_of(f->predict(1)), "forecaster must be fitted before predict");
  // Series a has six rows and passes; b's three rows cap the order at (1,1,1), and the refusal
  // names b.
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, 2, 4, 3, 5, 6}}, {"b", V{1, 2, 3}}}))),
            "series b has 3 rows, which cannot support requested ARIMA(2,1,1); maximum supported order is "
            "ARIMA(1,1,1)");
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, testing::kNaN, 2}}}))),
            "arima requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
  V reversed = arma_sample();
  std::reverse(reversed.begin(), reversed.end());
  ASSERT_TRUE(f->fit(daily_frame({{"a", arma_sample()}, {"b", reversed}})));
  auto r = f->predict(3);
  ASSERT_TRUE(r);
  // Two series times three steps. Rows are grouped by series, so row 3 is the first step of the
  // second series, and both series start on day 40.
  ASSERT_EQ(r->predictions.size(), 6u);
  EXPECT_EQ(r->predictions[0].model, "arima");
  EXPECT_EQ(r->predictions[0].timestamp, testing::day(40));
  EXPECT_EQ(r->predictions[3].timestamp, testing::day(40));
  // predict yields the same means as forecasting straight from the stored per-series state.
  EXPECT_EQ(means_of(*r, "a"), arima_forecast_values(f->fitted()->series.at("a"), 3));
}

TEST(AutoArima, HoldoutLengthsAndCandidateSets) {
  // The expected lengths follow n / 5, capped at 8 and raised to at least 1: 12 / 5 = 2, 100 / 5 =
  // 20 becomes 8, and 4 / 5 = 0 becomes 1.
  EXPECT_EQ(auto_arima_holdout_length(2), 1u);
  EXPECT_EQ(auto_arima_holdout_length(4), 1u);
  EXPECT_EQ(auto_arima_holdout_length(12), 2u);
  EXPECT_EQ(auto_arima_holdout_length(100), 8u);
  // With m = 1, only the mean model remains.
  EXPECT_EQ(auto_arima_candidates(3, 1, 2, 1), (std::vector<ArimaOrder>{{0, 0, 0}}));
  // m = 3: d' = 0 allows orders up to 2, d' = 1 up to 1.
  const std::vector<ArimaOrder> short_set = auto_arima_candidates(3, 1, 2, 3);
  // Nine (p, q) pairs in 0..2 at d = 0, plus four pairs in 0..1 at d = 1.
  EXPECT_EQ(short_set.size(), 9u + 4u);
  // Candidates are listed by p, then d, then q, so the last one has the largest p, which only d =
  // 0 allows.
  EXPECT_EQ(short_set.back(), (ArimaOrder{2, 0, 2}));
  // m = 10: B = 8 for d' = 0 and 1, so nothing is cut.
  EXPECT_EQ(auto_arima_candidates(3, 1, 2, 10).size(), 24u);
  // 9 × 3 × 9 orders, with no cut at m = 100.
  EXPECT_EQ(auto_arima_candidates(8, 2, 8, 100).size(), 243u);
  const std::vector<ArimaOrder> sorted = auto_arima_candidates(1, 1, 1, 50);
  // In (p, d, q) order, the list starts {0,0,0}, {0,0,1}, {0,1,0}.
  EXPECT_EQ(sorted[1], (ArimaOrder{0, 0, 1}));
  EXPECT_EQ(sorted[2], (ArimaOrder{0, 1, 0}));

  CoreResult<ArimaHoldout> acc = ArimaHoldout{1.0, 2, true, true};
  // Reducing adds the errors and the counts, and keeps a flag true only if both sides are true: 1
  // + 2 = 3 and 2 + 2 = 4.
  reduce_arima_holdout(acc, ArimaHoldout{2.0, 2, false, true});
  EXPECT_EQ(acc->squared_error, 3.0);
  EXPECT_EQ(acc->count, 4u);
  EXPECT_FALSE(acc->stationary);
  EXPECT_TRUE(acc->invertible);
  // Once an error is held it stays, and the later error does not replace it.
  reduce_arima_holdout(acc, std::unexpected(boosting::CoreError::invalid_input("first")));
  reduce_arima_holdout(acc, std::unexpected(boosting::CoreError::invalid_input("second")));
  EXPECT_EQ(refusal_of(acc), "first");
  // A holdout as long as the whole series is refused.
  EXPECT_EQ(refusal_of(auto_arima_holdout("s", arima_rows({1, 2}), 0, 0, 0, 2)),
            "series s does not have enough rows for auto_arima validation");
}

// Builds `series` series of `length` days each from y = 1 + 0.6 y_prev + e + 0.3 e_prev plus a
// 0.05 t trend. One generator seeded once is shared by all series, so a given seed always yields
// the same panel, with ids "s0", "s1" and so on.
ForecastFrame arma_panel(std::size_t series, std::size_t length, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::map<std::string, V> data;
  for (std::size_t s = 0; s < series; ++s) {
    V y(length);
    double prev = 0.0, e_prev = 0.0;
    for (std::size_t t = 0; t < length; ++t) {
      const double e = noise(rng);
      prev = 1.0 + 0.6 * prev + e + 0.3 * e_prev;
      e_prev = e;
      y[t] = prev + 0.05 * static_cast<double>(t);
    }
    data["s" + std::to_string(s)] = y;
  }
  return daily_frame(data);
}

TEST(AutoArima, ScoresSelectionAndMetadata) {
  auto f = new_auto_arima_forecaster(3, 1, 2);
  ASSERT_TRUE(f);
  // Before any fit, the metadata holds the search bounds, a null selected order and no scores.
  EXPECT_EQ(f->metadata_json().to_compact(),
            R"({"max_d":1,"max_p":3,"max_q":2,"model":"auto_arima","selected_order":null,"validation_scores":[]})");
  // Unlike the ARIMA forecaster, an unfitted auto_arima reports the missing fit before the zero
  // horizon.
  EXPECT_EQ(refusal_of(f->predict(0)), "forecaster must be fitted before predict");
  // Series b has one row, and a holdout needs at least two.
  EXPECT_EQ(refusal_of(f->fit(daily_frame({{"a", V{1, 2, 3}}, {"b", V{4}}}))),
            "auto_arima requires at least two rows per series for a real holdout");

  const ForecastFrame frame = arma_panel(4, 60, 21);
  ASSERT_TRUE(f->fit(frame));
  const std::vector<ArimaValidationScore>& scores = f->validation_scores();
  // One score for each of 4 p × 2 d × 3 q orders.
  ASSERT_EQ(scores.size(), 24u);
  // Ordered by d, then p, then q: all twelve d = 0 records first.
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(scores[i].d, 0u);
  // At d = 0 and p = 0, q runs 0, 1, 2, so index 1 has q = 1 and index 3 begins p = 1.
  EXPECT_EQ(scores[1].q, 1u);
  EXPECT_EQ(scores[3].p, 1u);
  const FittedLocalState state = build_fitted_local_state(frame, {});
  // Shortest 60 rows: a holdout of min(60 / 5, 8) = 8 rows per series.
  for (const ArimaValidationScore& score : scores) {
    double sse = 0.0;
    for (const auto& [id, rows] : state.history_by_series) {
      auto holdout = auto_arima_holdout(id, rows, score.p, score.d, score.q, 8);
      ASSERT_TRUE(holdout);
      sse += holdout->squared_error;
    }
    // The squared error summed over four series of eight holdout rows is divided by 4 × 8 = 32.
    // The comparison is exact, since the terms are added in the same series order.
    EXPECT_EQ(score.mse, sse / 32.0);
    EXPECT_EQ(score.stable, score.ar_stable && score.ma_invertible);
  }
  // The selection is the first stable record by (mse, p, d, q).
  const ArimaValidationScore* best = nullptr;
  for (const ArimaValidationScore& s : scores)
    if (s.stable && (!best || s.mse < best->mse)) best = &s;
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(f->selected_order(), (ArimaOrder{best->p, best->d, best->q}));
  EXPECT_EQ(f->fitted()->p(), best->p);
  auto r = f->predict(2);
  ASSERT_TRUE(r);
  for (const ForecastPrediction& p : r->predictions) EXPECT_EQ(p.model, "auto_arima");
  const std::string meta = f->metadata_json().to_compact();
  // rfind at position 0 is a prefix check; keys are alphabetical, so the selected order object
  // begins with d.
  EXPECT_EQ(meta.rfind(R"({"max_d":1,"max_p":3,"max_q":2,"model":"auto_arima","selected_order":{"d":)", 0), 0u)
      << meta;
  // The first score record is the d = 0 mean model, and its keys are also in alphabetical order.
  EXPECT_NE(meta.find(R"("validation_scores":[{"ar_stable":true,"d":0,"ma_invertible":true,"mse":)"),
            std::string::npos);

  // A failed refit keeps everything.
  EXPECT_EQ(refusal_of(f->predict(0)), "forecast horizon must be positive");
  EXPECT_FALSE(f->fit(daily_frame({{"a", V{1, 2, 3}}, {"b", V{4}}})));
  // The refused fit leaves the metadata byte for byte as it was.
  EXPECT_EQ(f->metadata_json().to_compact(), meta);

  // Shortest series of two rows: the mean model alone.
  auto tiny = new_auto_arima_forecaster(3, 1, 2);
  // A two-row series has a holdout of one row and one row left to fit, so only (0,0,0) is scored.
  ASSERT_TRUE(tiny->fit(daily_frame({{"a", V{1, 3}}, {"b", V{2, 4, 3, 5}}})));
  ASSERT_EQ(tiny->validation_scores().size(), 1u);
  EXPECT_EQ(tiny->selected_order(), (ArimaOrder{0, 0, 0}));
}

// Determinism: per-series holdout terms are added in series order, so the
// scores and the selection are the same for any thread count.
TEST(AutoArima, ScoresDoNotDependOnTheThreadCount) {
  // 300 series of 40 rows each.
  const ForecastFrame frame = arma_panel(300, 40, 5);
  auto run = [&](std::size_t threads) {
    common::ThreadPool pool(threads);
    return pool.run([&] {
      auto f = new_auto_arima_forecaster(2, 1, 1);
      EXPECT_TRUE(f->fit(frame));
      return f->metadata_json().to_compact();
    });
  };
  // The compact metadata holds every score and the selection, so equal strings mean identical
  // results.
  EXPECT_EQ(run(1), run(4));
}

}  // namespace
}  // namespace ostrel::forecast
