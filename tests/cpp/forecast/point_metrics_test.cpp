/*
 * Checks the point metrics that evaluate_forecast_metrics computes after pairing each prediction
 * with the actual of the same series, timestamp and horizon. Hand-worked numbers pin each metric.
 * Other cases cover zero denominators, a NaN forecast, the refusal text for each kind of bad
 * input, and MASE scaled by differences pooled over training series. The last test fixes the JSON
 * text of both metric sets, where NaN and absent values become null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data_test_util.hpp"
#include "forecast/io/records.hpp"
#include "forecast/metrics/point_metrics.hpp"

namespace ostrel::forecast {
namespace {

using testing::day;
using testing::refusal_of;
using testing::pred;


// Unvalidated on purpose: the metrics take whatever predictions they get.
ForecastResult forecast_of(std::vector<ForecastPrediction> p) { return ForecastResult{std::move(p), {}, {}}; }

// Builds an actual for series s, day offset d (through the day helper), horizon h and value v.
ForecastActual actual(std::string s, int d, std::uint64_t h, double v) { return ForecastActual{std::move(s), day(d), h, v}; }

TEST(PointMetrics, WorkedExample) {
  const auto f = forecast_of({pred("a", day(0), 1, "m", 10), pred("a", day(1), 2, "m", 4)});
  // Actuals are listed in reverse order. Matching by key gives the pairs (10, 8) and (4, 5), with
  // errors +2 and -1 taken as forecast minus actual.
  const std::vector<ForecastActual> a{actual("a", 1, 2, 5), actual("a", 0, 1, 8)};
  auto m = evaluate_forecast_metrics(f, a, {}, std::nullopt);
  ASSERT_TRUE(m) << m.error().message;
  // mae = (2+1)/2 and rmse = sqrt((4+1)/2). bias keeps the sign: (2-1)/2 = 0.5.
  EXPECT_DOUBLE_EQ(m->mae, 1.5);
  EXPECT_DOUBLE_EQ(m->rmse, std::sqrt(2.5));
  EXPECT_DOUBLE_EQ(m->bias, 0.5);
  // wape is the total absolute error 3 over the total absolute actual 8+5. smape averages
  // 2|f-a|/(|f|+|a|), which here gives 4/18 and 2/9.
  EXPECT_DOUBLE_EQ(m->wape, 3.0 / 13.0);
  EXPECT_DOUBLE_EQ(m->smape, (4.0 / 18.0 + 2.0 / 9.0) / 2.0);
  // The rmse is divided by 6.5, the mean of the actuals 8 and 5. mase stays empty because no
  // seasonality is given.
  EXPECT_DOUBLE_EQ(m->normalized_rmse, std::sqrt(2.5) / 6.5);
  EXPECT_FALSE(m->mase);
}

TEST(PointMetrics, ZeroDenominators) {
  // 0/0 pairs count everywhere except the smape terms.
  auto zeros = evaluate_forecast_metrics(forecast_of({pred("a", day(0), 1, "m", 0)}), std::vector{actual("a", 0, 1, 0)},
                                         {}, std::nullopt);
  ASSERT_TRUE(zeros);
  // A single 0/0 pair yields zero for every metric and no mase, the same as the
  // default-constructed set.
  EXPECT_EQ(*zeros, ForecastMetricSet{});
  auto mixed = evaluate_forecast_metrics(forecast_of({pred("a", day(0), 1, "m", 0), pred("a", day(1), 1, "m", 2)}),
                                         std::vector{actual("a", 0, 1, 0), actual("a", 1, 1, 0)}, {}, std::nullopt);
  ASSERT_TRUE(mixed);
  // 2·|2-0|/(2+0) = 2, averaged over one term. The 0/0 pair is left out of the count rather than
  // added as a zero.
  EXPECT_EQ(mixed->smape, 2.0);  // only the second pair is a smape term
  // The total absolute actual is 0, so wape is reported as 0.0 even though the absolute error is
  // 2.
  EXPECT_EQ(mixed->wape, 0.0);
  // Every actual 0 with an error: rmse over a tiny scale (kept as designed).
  EXPECT_EQ(mixed->normalized_rmse, std::sqrt(2.0) / 1e-12);
}

TEST(PointMetrics, NaNForecastPropagates) {
  auto m = evaluate_forecast_metrics(forecast_of({pred("a", day(0), 1, "m", testing::kNaN), pred("a", day(1), 1, "m", 1)}),
                                     std::vector{actual("a", 0, 1, 1), actual("a", 1, 1, 2)}, {}, std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::isnan(m->mae) && std::isnan(m->rmse) && std::isnan(m->normalized_rmse) && std::isnan(m->wape) &&
              std::isnan(m->bias));
  // The (NaN, 1) pair forms no smape term. That leaves 2·|1-2|/(1+2) = 2/3 from the second pair
  // alone.
  EXPECT_DOUBLE_EQ(m->smape, 2.0 / 3.0);
  // NaN metrics and the absent mase are both written as null, while finite values keep full double
  // precision.
  EXPECT_EQ(serialize_forecast_metric_set(*m), R"({"mae":null,"rmse":null,"normalized_rmse":null,"wape":null,)"
                                               R"("smape":0.6666666666666666,"bias":null,"mase":null})");
}

TEST(PointMetrics, Refusals) {
  const auto one = forecast_of({pred("a", day(0), 1, "m", 1)});
  const std::vector<ForecastActual> good{actual("a", 0, 1, 1)};
  const std::vector<ForecastActual> training{actual("a", 0, 1, 1), actual("a", 1, 1, 3)};
  // m is the MASE seasonality, and message is the exact text refusal_of must return.
  struct Case {
    const char* name;
    ForecastResult forecast;
    std::vector<ForecastActual> actuals;
    std::vector<ForecastActual> training;
    std::optional<std::uint64_t> m;
    std::string message;
  };
  // The model name ('m' against 'n') is not part of the key. Unmatched predictions are reported in
  // their given order, so c comes before b. A seasonality of 0 is refused even with usable
  // training rows. The call is refused when no training series has more rows than m; PooledMase
  // shows that a short series among longer ones is simply skipped.
  const std::vector<Case> cases{
      {"no actuals", one, {}, {}, std::nullopt, "forecast metrics require at least one actual value"},
      {"duplicate forecast across models",
       forecast_of({pred("a", day(0), 1, "m", 1), pred("a", day(0), 1, "n", 1)}), good, {}, std::nullopt,
       "duplicate forecast for series a, timestamp 2024-01-01 00:00:00, horizon 1"},
      {"non-finite actual", one, {actual("a", 0, 1, testing::kNaN)}, {}, std::nullopt, "actual forecast values must be finite"},
      {"duplicate actual", one, {actual("a", 0, 1, 1), actual("a", 0, 1, 2)}, {}, std::nullopt,
       "duplicate actual for series a, timestamp 2024-01-01 00:00:00, horizon 1"},
      {"missing forecast (horizon is part of the key)", one, {actual("a", 0, 2, 1)}, {}, std::nullopt,
       "missing forecast for series a, timestamp 2024-01-01 00:00:00, horizon 2"},
      {"first unmatched prediction in prediction order",
       forecast_of({pred("a", day(0), 1, "m", 1), pred("c", day(0), 1, "m", 1), pred("b", day(0), 1, "m", 1)}), good,
       {}, std::nullopt, "forecast has no matching actual for series c, timestamp 2024-01-01 00:00:00, horizon 1"},
      {"seasonality 0", one, good, training, 0, "MASE seasonality must be positive"},
      {"no training", one, good, {}, 1, "MASE requires training actuals"},
      {"training NaN", one, good, {actual("a", 0, 1, testing::kNaN)}, 1, "training actual values must be finite"},
      {"short series", one, good, {actual("a", 0, 1, 1), actual("b", 0, 1, 1)}, 1,
       "MASE requires more training rows than the seasonality"},
      {"flat series", one, good, {actual("a", 0, 1, 4), actual("a", 1, 1, 4)}, 1, "MASE scale must be non-zero"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of(evaluate_forecast_metrics(c.forecast, c.actuals, c.training, c.m)), c.message) << c.name;
}

TEST(PointMetrics, PooledMase) {
  const auto f = forecast_of({pred("a", day(9), 1, "m", 7)});
  // The only error is 7 - 2 = 5, so mae is 5.
  const std::vector<ForecastActual> a{actual("a", 9, 1, 2)};
  // Series a (given out of time order) is 1, 3, 6; series b (no prediction)
  // adds |10 - 0|; c is too short for m = 1 to add anything.
  const std::vector<ForecastActual> training{actual("a", 2, 1, 6), actual("a", 0, 1, 1), actual("a", 1, 1, 3),
                                             actual("c", 0, 1, 100)};
  // Series a, sorted by timestamp, gives lag-1 differences 2 and 3. That is a scale of 2.5, so
  // mase = 5/2.5 = 2.
  auto m = evaluate_forecast_metrics(f, a, training, 1);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(*m->mase, 5.0 / 2.5);
  auto pooled = training;
  pooled.push_back(actual("b", 0, 1, 0));
  pooled.push_back(actual("b", 1, 1, 10));
  // Differences are pooled rather than averaged per series: (2+3+10)/3 = 5, giving mase 1. A mean
  // of the per-series means would scale by 6.25 instead.
  m = evaluate_forecast_metrics(f, a, pooled, 1);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(*m->mase, 5.0 / (15.0 / 3.0));
  // Training actuals without a seasonality leave mase absent.
  EXPECT_FALSE(evaluate_forecast_metrics(f, a, training, std::nullopt)->mase);
}

// Default zeros are written as 0.0 and the absent mase as null, in a fixed member order.
TEST(PointMetrics, JsonForms) {
  EXPECT_EQ(serialize_forecast_metric_set(ForecastMetricSet{}),
            R"({"mae":0.0,"rmse":0.0,"normalized_rmse":0.0,"wape":0.0,"smape":0.0,"bias":0.0,"mase":null})");
  CompetitionMetricSet c;
  c.smape = 0.5;
  c.mase = 1.25;
  // Baseline ratios and owa that were never set are written as null.
  EXPECT_EQ(serialize_competition_metrics(c),
            R"({"smape":0.5,"mase":1.25,"smape_ratio_to_baseline":null,"mase_ratio_to_baseline":null,"owa":null})");
}

}  // namespace
}  // namespace ostrel::forecast
