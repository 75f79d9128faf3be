/*
 * Checks the Kalman filter, smoother and forecasts for the local level and local linear trend
 * models against fixed reference numbers for one six-point series. It also checks the input
 * checks, the 2x2 covariance cleaning and the forecast variance formulas. Each call returns a
 * result that is tested for success before its fields are read. Each failing call is compared with
 * an exact invalid_input error. The filters take their start state from the first observation, so
 * the estimates begin at step 1 and hold one entry fewer than the series, while the smoothed
 * states cover every step.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "forecast/kalman/kalman.hpp"

namespace ostrel::forecast::kalman {
namespace {

// Every reference array below was computed for this series.
const std::vector<double> kSeries{1.0, 2.5, 1.8, 3.2, 4.0, 3.1};

// Reference values of a standard state-space library for kSeries: the local
// level model with an exactly diffuse start (its first filtered state is
// our start), and the local linear trend model started after y0 with the
// known prior [y0, 0], T r I T' + diag(q_l, q_t).
TEST(KalmanFilter, LocalLevelMatchesReferenceFilterAndSmoother) {
  // The arguments are the level process variance q = 0.3 and the observation variance r = 0.7, in
  // the order used by the error cases below.
  auto res = local_level_kalman_filter_smooth(kSeries, 0.3, 0.7);
  ASSERT_TRUE(res) << res.error().message;
  // filtered[0] is the start state, level y0 = 1.0 with variance r = 0.7, and the loop skips it.
  // At step 1 the prior variance is 0.7 + 0.3 = 1.0 and the innovation variance is 1.7. That gives
  // a level of 1 + 1.5 / 1.7 = 1.88235 and a variance of 1.0 * 0.7 / 1.7 = 0.41176.
  const double filtered[] = {1.0, 1.8823529411764706, 1.8408333333333333, 2.496766245765322, 3.213448744216027,
                             3.1595427713338857};
  const double filtered_var[] = {0.7, 0.4117647058823529, 0.35291666666666666, 0.33781952571604557,
                                 0.3337323603213702, 0.3326099489091411};
  const double smoothed[] = {1.8242072286661142, 2.177438898094449, 2.3924300952775477, 2.8613199047224525,
                             3.185061101905551, 3.1595427713338857};
  // The smoothed variances are symmetric in time, and the last one equals the last filtered
  // variance.
  const double smoothed_var[] = {0.3326099489091411, 0.2502243855288594, 0.22908882214857773,
                                 0.22908882214857781, 0.25022438552885945, 0.3326099489091411};
  ASSERT_EQ(res->estimates.size(), 5u);
  ASSERT_EQ(res->smoothed_states.size(), 6u);
  // estimates[t - 1] holds step t, and its step field must say so.
  for (std::size_t t = 1; t < 6; ++t) {
    EXPECT_NEAR(res->estimates[t - 1].level, filtered[t], 1e-12);
    EXPECT_NEAR(res->estimates[t - 1].variance, filtered_var[t], 1e-12);
    EXPECT_EQ(res->estimates[t - 1].step, t);
  }
  for (std::size_t t = 0; t < 6; ++t) {
    EXPECT_EQ(res->smoothed_states[t].step, t);
    EXPECT_NEAR(res->smoothed_states[t].level, smoothed[t], 1e-12);
    EXPECT_NEAR(res->smoothed_states[t].variance, smoothed_var[t], 1e-12);
  }
  EXPECT_NEAR(res->log_likelihood, -7.669334353701613, 1e-12);
  EXPECT_EQ(res->diagnostics.log_likelihood, res->log_likelihood);
  EXPECT_EQ(res->diagnostics.observation_count, 6u);
  EXPECT_EQ(res->diagnostics.fitted_count, 5u);
  // AIC uses two parameters (2 * 2 = 4). BIC counts the five fitted steps rather than all six
  // observations.
  EXPECT_DOUBLE_EQ(res->diagnostics.aic, 4.0 - 2.0 * res->log_likelihood);
  EXPECT_DOUBLE_EQ(res->diagnostics.bic, 2.0 * std::log(5.0) - 2.0 * res->log_likelihood);
  // The last smoothed state is the final filtered one.
  EXPECT_EQ(res->smoothed_states.back().level, res->final_state.level);
  EXPECT_EQ(res->smoothed_states.back().variance, res->final_state.variance);

  // First step: prior variance q + r, innovation variance q + 2r.
  EXPECT_DOUBLE_EQ(res->estimates[0].prior_variance, 0.3 + 0.7);
  EXPECT_DOUBLE_EQ(res->estimates[0].innovation_variance, 0.3 + 0.7 + 0.7);

  // 1.959963984540054 is the standard normal 97.5% quantile. Each step ahead adds q to the
  // variance: 0.33261 + 0.3 + 0.7 = 1.33261, then 1.63261 and 1.93261. The mean stays at the final
  // level.
  auto fc = local_level_kalman_forecast(3, res->final_state.level, res->final_state.variance, 0.3, 0.7, 1.959963984540054);
  ASSERT_TRUE(fc) << fc.error().message;
  const double var_pred[] = {1.332609948909141, 1.632609948909141, 1.932609948909141};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ((*fc)[k].step, k + 1);
    EXPECT_NEAR((*fc)[k].variance, var_pred[k], 1e-12);
    EXPECT_EQ((*fc)[k].mean, res->final_state.level);
    // The upper bound sits z standard deviations above the mean.
    EXPECT_DOUBLE_EQ((*fc)[k].upper - (*fc)[k].mean, 1.959963984540054 * std::sqrt((*fc)[k].variance));
  }
}

TEST(KalmanFilter, LocalLinearTrendMatchesReference) {
  // The fields are level process, trend process and observation variance, so q_l = 0.2, q_t = 0.05
  // and r = 0.7.
  const KalmanVariances v{0.2, 0.05, 0.7};
  auto res = kalman_filter_smooth(kSeries, v);
  ASSERT_TRUE(res) << res.error().message;
  // The arrays start at step 1, so estimates are read at t - 1 and smoothed states at t. At step 1
  // the prior mean is [1, 0] and the innovation is 1.5 with variance 1.6 + 0.7 = 2.3. The level is
  // then 1 + 1.5 * 1.6 / 2.3 = 2.04348 and the trend is 1.5 * 0.7 / 2.3 = 0.45652.
  const double level[] = {2.0434782608695654, 2.008510638297872, 2.8930954950379824, 3.780697127053083,
                          3.5884105789101};
  const double trend[] = {0.45652173913043476, 0.23311748381128583, 0.48346346727607453, 0.6185830013541456,
                          0.36971975513047406};
  const double s_level[] = {1.9654795004662584, 2.354551543555127, 2.9098154162379797, 3.3582367034682257,
                            3.5884105789101};
  const double s_trend[] = {0.4207903979949921, 0.4285389294303686, 0.404606225052624, 0.36971975513047395,
                            0.36971975513047406};
  const double s_level_var[] = {0.25842244311554674, 0.21941219071128193, 0.2181363057577435,
                                0.25689536831178056, 0.4368639773963253};
  for (std::size_t t = 1; t < 6; ++t) {
    EXPECT_NEAR(res->estimates[t - 1].level, level[t - 1], 1e-12);
    EXPECT_NEAR(res->estimates[t - 1].trend, trend[t - 1], 1e-12);
    EXPECT_NEAR(res->smoothed_states[t].level, s_level[t - 1], 1e-12);
    EXPECT_NEAR(res->smoothed_states[t].trend, s_trend[t - 1], 1e-12);
    EXPECT_NEAR(res->smoothed_states[t].covariance[0], s_level_var[t - 1], 1e-12);
  }
  // Covariance2 is read row-major: p[0] is the level variance, p[1] the level-trend covariance and
  // p[3] the trend variance.
  const auto& p = res->final_state.covariance;
  EXPECT_NEAR(p[0], 0.4368639773963253, 1e-12);
  EXPECT_NEAR(p[1], 0.1340775315097945, 1e-12);
  EXPECT_NEAR(p[3], 0.1866461193552858, 1e-12);
  EXPECT_NEAR(res->log_likelihood, -7.8387064171956915, 1e-12);
  // First prior covariance [[2r + q_l, r], [r, r + q_t]].
  const auto& m = res->estimates[0].prior_covariance;
  EXPECT_DOUBLE_EQ(m[0], 2 * 0.7 + 0.2);
  EXPECT_DOUBLE_EQ(m[1], 0.7);
  EXPECT_DOUBLE_EQ(m[2], 0.7);
  EXPECT_DOUBLE_EQ(m[3], 0.7 + 0.05);
  // With three variances the AIC penalty is 2 * 3 = 6.
  EXPECT_DOUBLE_EQ(res->diagnostics.aic, 6.0 - 2.0 * res->log_likelihood);

  // The one-step mean is level + trend = 3.58841 + 0.36972 = 3.95813, and each further step adds
  // the trend once more.
  auto fc = kalman_forecast(p, v, 3, res->final_state.level, res->final_state.trend, 1.959963984540054);
  ASSERT_TRUE(fc) << fc.error().message;
  const double var_pred[] = {1.7916651597712, 2.8697585808566464, 4.471144240652665};
  const double mean_pred[] = {3.958130334040574, 4.327850089171048, 4.697569844301523};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR((*fc)[k].variance, var_pred[k], 1e-12);
    EXPECT_NEAR((*fc)[k].mean, mean_pred[k], 1e-12);
  }
}

TEST(KalmanFilter, OneValueLocalLevelSeries) {
  // A single value gives no filtering step. The smoother holds only the start state (2.5, r =
  // 1.0), the log likelihood is 0 and AIC is the bare penalty 4. BIC and every error measure are
  // NaN.
  auto res = local_level_kalman_filter_smooth(std::vector<double>{2.5}, 0.05, 1.0);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->estimates.empty());
  ASSERT_EQ(res->smoothed_states.size(), 1u);
  EXPECT_EQ(res->smoothed_states[0].level, 2.5);
  EXPECT_EQ(res->smoothed_states[0].variance, 1.0);
  EXPECT_EQ(res->final_state.level, 2.5);
  EXPECT_EQ(res->final_state.variance, 1.0);
  const auto& d = res->diagnostics;
  EXPECT_EQ(d.log_likelihood, 0.0);
  EXPECT_EQ(d.aic, 4.0);
  for (double x : {d.bic, d.mse, d.rmse, d.mae, d.mean_standardized_innovation, d.max_abs_standardized_innovation})
    EXPECT_TRUE(std::isnan(x));
}

// The cases with default-constructed variances reach the series checks, so the default variances
// pass validation. The local level path passes only the level and observation variances.
TEST(KalmanFilter, InputErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> values;
    KalmanVariances v;
    bool local_level;
    const char* message;
  };
  const Case cases[] = {
      {{1.0}, {}, false, "local linear kalman filter requires at least two observations"},
      {{}, {}, true, "local level kalman filter requires at least one observation"},
      {{1, 2, 3, nan, 5}, {}, false, "kalman observation at index 3 must be finite"},
      {{1, 2, 3, inf}, {}, true, "kalman observation at index 3 must be finite"},
      {{1, 2}, {0.05, 0.005, 0.0}, false, "observation_variance must be positive and finite"},
      {{1, 2}, {0.05, 0.005, 0.0}, true, "observation_variance must be positive and finite"},
      {{1, 2}, {-1.0, 0.005, 0.0}, true, "level_process_variance must be positive and finite"},
      {{1, 2}, {nan, nan, nan}, false, "level_process_variance must be positive and finite"},
      {{1, 2}, {0.05, inf, 1.0}, false, "trend_process_variance must be positive and finite"},
      // Variances are checked before the series.
      {{}, {0.05, 0.005, -1.0}, true, "observation_variance must be positive and finite"},
  };
  for (const auto& c : cases) {
    boosting::CoreError got;
    if (c.local_level) {
      auto r = local_level_kalman_filter_smooth(c.values, c.v.level_process_variance, c.v.observation_variance);
      ASSERT_FALSE(r) << c.message;
      got = r.error();
    } else {
      auto r = kalman_filter_smooth(c.values, c.v);
      ASSERT_FALSE(r) << c.message;
      got = r.error();
    }
    EXPECT_EQ(got, boosting::CoreError::invalid_input(c.message));
  }
  // Positive subnormals pass.
  EXPECT_TRUE(validate_kalman_variances(4.9e-324, 4.9e-324, 4.9e-324));
  // The forecaster constructor refuses a zero trend variance, just as the filters do.
  EXPECT_FALSE(new_kalman_forecaster(0.05, 0.0, 1.0));
  auto f = new_kalman_forecaster(0.05, 0.005, 1.0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->variances, (KalmanVariances{0.05, 0.005, 1.0}));
}

// check_covariance_2x2 returns a cleaned copy or an error whose message starts with the given
// name.
TEST(KalmanCovariance, CheckCleansAndRefuses) {
  // A tiny negative diagonal (within 2^-45 of the scale) becomes exactly 0.
  auto ok = check_covariance_2x2({-1e-16, 0.0, 0.0, 1.0}, "p");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], 0.0);
  // The cleaned entry must be +0.0, not -0.0.
  EXPECT_FALSE(std::signbit((*ok)[0]));
  // Off-diagonals are averaged; a slightly negative determinant is repaired.
  auto sym = check_covariance_2x2({1.0, 1.0 + 1e-15, 1.0, 1.0}, "p");
  ASSERT_TRUE(sym);
  EXPECT_EQ((*sym)[1], (*sym)[2]);
  EXPECT_LE((*sym)[1] * (*sym)[1], (*sym)[0] * (*sym)[3]);

  struct Case {
    Covariance2 p;
    const char* message;
  };
  // 1.001 against 1 is too far apart to average. -0.5 and -0.25 are far beyond the tolerance and
  // are shown in the message. {1, 2, 2, 1} has determinant 1 - 4 = -3.
  const Case cases[] = {
      {{1, std::numeric_limits<double>::infinity(), 0, 1}, "p must be finite"},
      {{1, 1, 1.001, 2}, "p must be symmetric"},
      {{-0.5, 0, 0, 1}, "p is negative (-0.5); covariance inputs are invalid or numerically unstable"},
      {{1, 0, 0, -0.25}, "p is negative (-0.25); covariance inputs are invalid or numerically unstable"},
      {{1, 2, 2, 1}, "p must be positive semidefinite"},
  };
  for (const auto& c : cases) {
    auto r = check_covariance_2x2(c.p, "p");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), boosting::CoreError::invalid_input(c.message));
  }
}

TEST(KalmanForecast, VarianceTermsAndChecks) {
  const KalmanVariances v{0.1, 0.01, 0.5};
  const Covariance2 p{0.4, 0.1, 0.1, 0.2};
  auto fc = kalman_forecast(p, v, 3, 10.0, 2.0, 0.0);
  ASSERT_TRUE(fc) << fc.error().message;
  // k = 1: P00 + P01 + P10 + P11 + q_l + r, no trend-noise term.
  EXPECT_DOUBLE_EQ((*fc)[0].variance, 0.4 + 0.1 + 0.1 + 0.2 + 0.1 + 0.5);
  // k = 3: the trend noise enters five times.
  EXPECT_DOUBLE_EQ((*fc)[2].variance, (0.4 + 3 * 0.2 + 9 * 0.2 + 3 * 0.1 + 0.01 * 5.0) + 0.5);
  // The mean is level + k * trend = 10 + 3 * 2 = 16.
  EXPECT_EQ((*fc)[2].mean, 16.0);
  EXPECT_EQ((*fc)[2].lower, (*fc)[2].mean);  // interval_z 0
  EXPECT_EQ((*fc)[2].upper, (*fc)[2].mean);

  // Negative zero counts as non-negative.
  EXPECT_TRUE(kalman_forecast(p, v, 1, 0.0, 0.0, -0.0));
  struct Case {
    boosting::CoreResult<std::vector<KalmanForecastStep>> got;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The third case has both a zero horizon and a zero level variance, and reports the variance, so
  // variances are checked before the horizon. A variance of -1e-300 is refused, so the local level
  // check is strict.
  const Case cases[] = {
      {kalman_forecast(p, v, 2, 0.0, 0.0, -1.0), "kalman forecast interval_z must be finite and non-negative"},
      {kalman_forecast(p, v, 0, 0.0, 0.0, 1.0), "kalman forecast horizon must be positive"},
      {kalman_forecast(p, {0, 1, 1}, 0, 0.0, 0.0, 1.0), "level_process_variance must be positive and finite"},
      {kalman_forecast(p, v, 2, nan, 0.0, 1.0), "kalman final state must be finite"},
      {kalman_forecast({1, 1, 1.001, 2}, v, 2, 0.0, 0.0, 1.0), "kalman final covariance must be symmetric"},
      {local_level_kalman_forecast(2, 1.0, -1e-300, 0.1, 0.5, 1.0),
       "local level kalman final state must be finite with non-negative variance"},
      {local_level_kalman_forecast(0, 1.0, 0.0, 0.1, 0.5, 1.0), "kalman forecast horizon must be positive"},
      {local_level_kalman_forecast(2, 1.0, 0.0, 0.1, 0.5, nan), "kalman forecast interval_z must be finite and non-negative"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.message;
    EXPECT_EQ(c.got.error(), boosting::CoreError::invalid_input(c.message));
  }
  EXPECT_TRUE(local_level_kalman_forecast(2, 1.0, 0.0, 0.1, 0.5, 1.0));

  // The means-only helpers have their own messages. The local level helper repeats the level, and
  // the linear one adds the trend per step: 1.5, 2.0, 2.5.
  EXPECT_EQ(local_level_forecast_means(0, 1.0).error().message, "local level kalman forecast horizon must be positive");
  EXPECT_EQ(local_level_forecast_means(2, nan).error().message, "local level kalman final level must be finite");
  EXPECT_EQ(*local_level_forecast_means(2, 1.5), (std::vector<double>{1.5, 1.5}));
  EXPECT_EQ(kalman_forecast_means(0, 1.0, 0.0).error().message, "kalman forecast horizon must be positive");
  EXPECT_EQ(kalman_forecast_means(2, 1.0, nan).error().message, "kalman forecast state must be finite");
  EXPECT_EQ(*kalman_forecast_means(3, 1.0, 0.5), (std::vector<double>{1.5, 2.0, 2.5}));
}

}  // namespace
}  // namespace ostrel::forecast::kalman
