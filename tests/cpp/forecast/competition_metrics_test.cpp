/*
 * Checks for the forecast competition metrics: the RMSSE and pooled MASE scales, per-forecast
 * SMAPE, MASE and OWA, weighted RMSSE across series, equal weighting across hierarchy levels, and
 * clamping of raw weights onto an ordered id list. Each test computes one value by hand from small
 * inputs, then lists refusal messages. Several rows have more than one bad field, so they also pin
 * which check runs first. Non-finite results from finite inputs are refused rather than returned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "data_test_util.hpp"
#include "forecast/metrics/competition_metrics.hpp"

namespace ostrel::forecast {
namespace {

using testing::refusal_of;
using Series = std::vector<std::vector<double>>;

TEST(CompetitionMetrics, Scales) {
  // Lag-1 differences 1 and 2 square to 1 and 4, whose mean is 2.5.
  EXPECT_EQ(rmsse_scale(std::vector<double>{1, 2, 4}, 1).value(), 2.5);
  EXPECT_EQ(refusal_of(rmsse_scale(std::vector<double>{3, 3, 3}, 1)), "RMSSE scale is zero");
  // One value cannot be longer than the period of 1.
  EXPECT_EQ(refusal_of(rmsse_scale(std::vector<double>{3}, 1)), "RMSSE training history must be longer than seasonal_period");
  EXPECT_EQ(refusal_of(rmsse_scale(std::vector<double>{3, 4}, 0)), "RMSSE seasonal_period must be positive");
  EXPECT_EQ(refusal_of(rmsse_scale(std::vector<double>{3, NAN}, 1)), "RMSSE training values must be finite");
  // The period is checked before the values.
  EXPECT_EQ(refusal_of(rmsse_scale(std::vector<double>{NAN}, 0)), "RMSSE seasonal_period must be positive");
  // Finite values whose squared differences overflow: refused rather than a
  // scale of +inf, which would give the series an RMSSE of 0.
  EXPECT_EQ(refusal_of(rmsse_scale(std::vector<double>{-1e200, 1e200}, 1)), "RMSSE scale is not finite");
  // Each squared difference is 1e308, finite alone, but their sum passes the double maximum.
  EXPECT_EQ(refusal_of(rmsse_scale(std::vector<double>{0, 1e154, 0, 1e154, 0}, 1)), "RMSSE scale is not finite");

  const Series pooled{{1, 2, 4}, {5}};
  // Absolute differences 1 and 2 from the first series average to 1.5; the one-value series adds
  // no difference and is not refused.
  EXPECT_EQ(competition_mase_scale(pooled, 1).value(), 1.5);
  EXPECT_EQ(refusal_of(competition_mase_scale(Series{{1, 2, 4}, {NAN}}, 1)), "M-competition training values must be finite");
  EXPECT_EQ(refusal_of(competition_mase_scale(Series{{1, 2}}, 2)),
            "M-competition MASE requires more training rows than the seasonality");
  EXPECT_EQ(refusal_of(competition_mase_scale(Series{{2, 2, 2}}, 1)), "M-competition MASE scale is zero");
  EXPECT_EQ(refusal_of(competition_mase_scale(Series{}, 1)), "competition MASE requires training series");
}

TEST(CompetitionMetrics, SmapeMaseOwa) {
  // Actual vs forecast errors are 2, 0 and 2.
  const Series train{{1, 2, 4}};  // scale 1.5
  const std::vector<double> actual{10, 0, 4}, forecast{12, 0, 2};
  auto m = competition_forecast_metrics(train, actual, forecast, 1, std::pair{0.1, 1.0});
  ASSERT_TRUE(m) << m.error().message;
  const double smape = (2.0 * 2 / 22 + 2.0 * 2 / 6) / 2;  // the 0/0 pair is left out
  EXPECT_DOUBLE_EQ(m->smape, smape);
  // The mean absolute error 4/3 is divided by the training scale 1.5.
  EXPECT_DOUBLE_EQ(m->mase, (4.0 / 3) / 1.5);
  EXPECT_DOUBLE_EQ(*m->smape_ratio_to_baseline, smape / 0.1);
  // The baseline pair holds SMAPE 0.1 and MASE 1.0, so OWA averages smape/0.1 with mase/1.0.
  EXPECT_DOUBLE_EQ(*m->owa, (smape / 0.1 + m->mase) * 0.5);
  // Without a baseline, no OWA is produced.
  EXPECT_FALSE(competition_forecast_metrics(train, actual, forecast, 1, std::nullopt)->owa);

  // All-zero errors with zero baselines give OWA 0 rather than a division by zero.
  auto zeros = competition_forecast_metrics(train, std::vector<double>{0, 0}, std::vector<double>{0, 0}, 1, std::pair{0.0, -0.0});
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->smape, 0.0);
  EXPECT_EQ(zeros->mase, 0.0);
  EXPECT_EQ(*zeros->owa, 0.0);

  const struct {
    std::vector<double> a, f;
    std::uint64_t m;
    std::optional<std::pair<double, double>> base;
    const char* message;
  } refusals[] = {
      {{1}, {1}, 0, std::nullopt, "competition seasonality must be positive"},
      {{}, {}, 1, std::nullopt, "competition metrics require at least one actual value"},
      {{1}, {1, 2}, 1, std::nullopt, "competition actual and forecast lengths must match"},
      {{1}, {INFINITY}, 1, std::nullopt, "competition actual and forecast values must be finite"},
      {{1}, {1}, 1, std::pair{-1e-300, 0.0}, "competition baseline metrics must be finite and non-negative"},
      {{1}, {1}, 5, std::nullopt, "M-competition MASE requires more training rows than the seasonality"},
  };
  // Rows show the order of checks: seasonality, then emptiness, lengths, finiteness and baseline,
  // and finally the training rows, where 3 rows do not exceed seasonality 5.
  for (const auto& c : refusals)
    EXPECT_EQ(refusal_of(competition_forecast_metrics(train, c.a, c.f, c.m, c.base)), c.message);
}

TEST(CompetitionMetrics, Wrmsse) {
  // Fields are id, training, actual, forecast and weight; errors 1 and 2 give a mean squared error
  // of 2.5 over a scale of 2.5, so RMSSE is 1.
  const std::vector<WrmsseSeries> one{{"a", {1, 2, 4}, {5, 6}, {4, 8}, 2.0}};
  auto r = weighted_rmsse(one, 1);
  ASSERT_TRUE(r) << r.error().message;
  const double rmsse = std::sqrt((1.0 + 4.0) / 2 / 2.5);
  EXPECT_DOUBLE_EQ(r->wrmsse, rmsse);
  // A lone series gets normalized weight 1 while its raw weight 2 is kept alongside it.
  EXPECT_EQ(r->series[0].normalized_weight, 1.0);
  EXPECT_EQ(r->series[0].weight, 2.0);
  EXPECT_EQ(r->series[0].scale, 2.5);
  EXPECT_DOUBLE_EQ(r->series[0].contribution, rmsse);

  const std::vector<WrmsseSeries> two{{"a", {1, 2, 4}, {5}, {4}, 1.0}, {"b", {0, 1}, {1}, {3}, 3.0}};
  auto w = weighted_rmsse(two, 1);
  ASSERT_TRUE(w);
  // Weights 1 and 3 normalize to 0.25 and 0.75; b's scale is 1 and its error 2 gives RMSSE 2.
  EXPECT_DOUBLE_EQ(w->wrmsse, 0.25 * std::sqrt(1.0 / 2.5) + 0.75 * 2.0);

  const struct {
    std::vector<WrmsseSeries> series;
    std::uint64_t m;
    const char* message;
  } refusals[] = {
      {{}, 1, "WRMSSE requires at least one series"},
      {{{"a", {1, 2}, {1}, {1}, 1}}, 0, "WRMSSE seasonal_period must be positive"},
      {{{" \u00a0", {1, 2}, {1}, {1}, 1}}, 1, "WRMSSE series ids must be non-empty"},
      {{{"a", {1, 2}, {}, {}, 1}}, 1, "WRMSSE actual values must contain at least one horizon"},
      {{{"a", {1, 2}, {1}, {1, 2}, 1}}, 1, "WRMSSE actual and forecast lengths differ for series 'a'"},
      {{{"a", {1, 2}, {1}, {NAN}, 1}}, 1, "WRMSSE actual and forecast values must be finite"},
      {{{"a", {1, 2}, {1}, {1}, -1}}, 1, "WRMSSE weights must be finite and non-negative"},
      {{{"a", {1, 1}, {1}, {1}, 1}}, 1, "RMSSE scale is zero"},
      {{{"a", {0, 1e200}, {1}, {1}, 1}}, 1, "RMSSE scale is not finite"},
      // the id is checked before the other fields of its series
      {{{"  ", {1, 1}, {}, {1}, -1}}, 1, "WRMSSE series ids must be non-empty"},
      {{{"a", {1, 2}, {1}, {1}, 0}, {"b", {1, 2}, {1}, {1}, 0}}, 1, "WRMSSE weights must sum to a positive value"},
  };
  for (const auto& c : refusals) EXPECT_EQ(refusal_of(weighted_rmsse(c.series, c.m)), c.message);
}

// Each of three levels weighs 1/3, so the total is (0.3 + 0.6 + 0.9)/3 = 0.6 and the store
// contributes 0.9/3 = 0.3.
TEST(CompetitionMetrics, LevelsAndOrderedWeights) {
  const std::vector<std::pair<std::string, double>> levels{{"total", 0.3}, {"state", 0.6}, {"store", 0.9}};
  auto agg = aggregate_equal_level_wrmsse(levels);
  ASSERT_TRUE(agg);
  EXPECT_DOUBLE_EQ(agg->wrmsse, 0.6);
  EXPECT_DOUBLE_EQ(agg->levels[1].level_weight, 1.0 / 3);
  EXPECT_DOUBLE_EQ(agg->levels[2].contribution, 0.3);
  EXPECT_EQ(refusal_of(aggregate_equal_level_wrmsse({})), "aggregate WRMSSE requires at least one hierarchy level");
  const std::vector<std::pair<std::string, double>> unnamed{{"", 1.0}}, negative{{"a", -1.0}};
  EXPECT_EQ(refusal_of(aggregate_equal_level_wrmsse(unnamed)), "hierarchy level names must be non-empty");
  EXPECT_EQ(refusal_of(aggregate_equal_level_wrmsse(negative)), "hierarchy level WRMSSE values must be finite and non-negative");

  // The result is keyed by id: negative raw weights clamp to 0 when some weight is positive, and
  // every id gets 1 when none is. An empty id in the list is accepted, but a blank raw id is
  // refused.
  const std::vector<std::string> ids{"c", "a", "b"};
  using Raw = std::vector<std::pair<std::string, double>>;
  using Out = std::map<std::string, double>;
  const struct {
    std::vector<std::string> ids;
    Raw raw;
    Out expected;
  } weight_cases[] = {
      {ids, {{"a", 2}, {"b", -1}, {"a", 3}}, {{"a", 3}, {"b", 0}, {"c", 0}}},  // last raw weight wins
      {ids, {{"a", -1}, {"b", -0.0}}, {{"a", 1}, {"b", 1}, {"c", 1}}},         // nothing positive
      {ids, {}, {{"a", 1}, {"b", 1}, {"c", 1}}},                               // no raw weights
      {{"b", "b", ""}, {{"b", 2}, {"z", 9}}, {{"", 0}, {"b", 2}}},              // repeats once, foreign ids ignored
  };
  for (const auto& c : weight_cases) EXPECT_EQ(ordered_nonnegative_weights(c.ids, c.raw).value(), c.expected);
  EXPECT_EQ(refusal_of(ordered_nonnegative_weights(ids, Raw{{"  ", 1}})), "ordered weight ids must be non-empty");
  EXPECT_EQ(refusal_of(ordered_nonnegative_weights(ids, Raw{{"a", NAN}})), "ordered weights must be finite");
  EXPECT_EQ(refusal_of(ordered_nonnegative_weights({}, Raw{})), "ordered weights require at least one id");
}

}  // namespace
}  // namespace ostrel::forecast
