// The intermittent demand kernels, the holdout loss and the
// standalone series function.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/intermittent/methods.hpp"

namespace ostrel::forecast {
namespace {

using testing::refusal_of;

// Tests the intermittent demand kernels, the standalone series forecast, rate checking, method
// name parsing and the holdout loss against hand-worked values. The kernel helper runs a method
// for horizon 3, checks that the forecast is flat and returns its first value, or NaN after a
// failed expectation, so each test reads one number per call; the standalone helper does the same
// for horizon 2. The refusal tests pin which check fires first when several inputs are bad, and
// show where the two entry points differ: the standalone function checks beta for Croston, refuses
// all-zero histories and reports a NaN before an earlier negative value.
IntermittentDemandConfig config(double alpha = 0.1, double beta = 0.1, std::uint64_t k = 7) {
  IntermittentDemandConfig c;
  c.alpha = alpha;
  c.beta = beta;
  c.adida_bucket_size = k;
  return c;
}

double kernel(IntermittentMethod m, std::vector<double> y, const IntermittentDemandConfig& c) {
  auto r = forecast_intermittent_method(m, y, 3, c);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  if (!r) return testing::kNaN;
  EXPECT_EQ(r->size(), 3u);
  // Comparing the first and third of three values checks that the kernel's forecast is flat over
  // the horizon.
  EXPECT_EQ((*r)[0], (*r)[2]);
  return r->front();
}

double standalone(StandaloneIntermittentMethod m, std::vector<double> y, double alpha = 0.1, double beta = 0.1) {
  auto r = intermittent_series_forecast(y, 2, m, alpha, beta);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? r->front() : testing::kNaN;
}

TEST(IntermittentMethods, WorkedValues) {
  const auto c = config();
  // The only demand, 3, comes at index 2, so the first interval is 3 and Croston gives 3 / 3 =
  // 1.0; SBA scales that by 1 - 0.1 / 2 = 0.95.
  EXPECT_DOUBLE_EQ(kernel(IntermittentMethod::Croston, {0, 0, 3}, c), 1.0);
  EXPECT_DOUBLE_EQ(kernel(IntermittentMethod::Sba, {0, 0, 3}, c), 0.95);
  // 0.3 is the size 3 times a demand probability of 0.1 after the one nonzero period.
  EXPECT_DOUBLE_EQ(kernel(IntermittentMethod::Tsb, {0, 0, 3}, c), 0.3);
  // Sizes 2, then 0.9 × 2 + 0.1 × 4 = 2.2; intervals 1, then 0.9 × 1 + 0.1 × 3 = 1.2; 2.2 / 1.2 ≈
  // 1.8333.
  EXPECT_DOUBLE_EQ(kernel(IntermittentMethod::Croston, {2, 0, 0, 4}, c), 2.2 / 1.2);
  EXPECT_NEAR(kernel(IntermittentMethod::Croston, {2, 0, 0, 4}, c), 1.8333333333333333, 1e-15);
  // 0.95 × 1.8333... = 1.74166...
  EXPECT_NEAR(kernel(IntermittentMethod::Sba, {2, 0, 0, 4}, c), 1.7416666666666667, 1e-15);
  // 0.38038 is the size 2.2 times a probability of 0.1729: 0.1, 0.09 and 0.081 over the first
  // three periods, then 0.9 × 0.081 + 0.1 = 0.1729 after the demand of 4.
  EXPECT_NEAR(kernel(IntermittentMethod::Tsb, {2, 0, 0, 4}, c), 0.38038, 1e-15);
  EXPECT_EQ(kernel(IntermittentMethod::Croston, {3}, c), 3.0);
  // With one demand of 3 and rates of 0.2 the forecast is 0.2 × 3.
  EXPECT_NEAR(kernel(IntermittentMethod::Tsb, {3}, config(0.2, 0.2)), 0.6, 1e-15);
  // Eight values with k 3 leave two complete buckets counted back from the end, [0, 2, 0] and [0,
  // 0, 3], dropping the leading 1, 0; Croston on sums 2 and 3 gives 2.1, and 2.1 / 3 = 0.7.
  EXPECT_NEAR(kernel(IntermittentMethod::Adida, {1, 0, 0, 2, 0, 0, 0, 3}, config(0.1, 0.1, 3)), 0.7, 1e-15);
  // Likewise the leading 5 falls outside the one bucket of the last seven zeros, so the forecast
  // is 0.
  EXPECT_EQ(kernel(IntermittentMethod::Adida, {5, 0, 0, 0, 0, 0, 0, 0}, config(0.1, 0.1, 7)), 0.0);
  // Exactly k values: one bucket, its sum over k.
  EXPECT_DOUBLE_EQ(kernel(IntermittentMethod::Adida, {0, 2, 0, 1}, config(0.1, 0.1, 4)), 0.75);
  // The standalone function gives the same values.
  EXPECT_NEAR(standalone(StandaloneIntermittentMethod::Croston, {2, 0, 0, 4}), 1.8333333333333333, 1e-15);
  EXPECT_NEAR(standalone(StandaloneIntermittentMethod::Sba, {2, 0, 0, 4}), 1.7416666666666667, 1e-15);
  EXPECT_NEAR(standalone(StandaloneIntermittentMethod::Tsb, {2, 0, 0, 4}), 0.38038, 1e-15);
  EXPECT_NEAR(standalone(StandaloneIntermittentMethod::Tsb, {3}, 0.2, 0.2), 0.6, 1e-15);
}

TEST(IntermittentMethods, AlphaOneFollowsTheLatestDemand) {
  // Sizes 4, 6, 2 at positions 1, 4, 6: with alpha 1 the size is 2 and the
  // interval the last gap, 2.
  EXPECT_DOUBLE_EQ(kernel(IntermittentMethod::Croston, {0, 4, 0, 0, 6, 0, 2, 0}, config(1.0)), 1.0);
}

TEST(IntermittentMethods, AllZeroHistories) {
  const auto c = config();
  for (auto m : {IntermittentMethod::Zero, IntermittentMethod::Croston, IntermittentMethod::Sba,
                 IntermittentMethod::Tsb, IntermittentMethod::Adida})
    EXPECT_EQ(kernel(m, {0, 0, 0, 0, 0, 0, 0, 0}, c), 0.0) << intermittent_method_name(m);
  const std::vector<double> zeros{0, 0, 0};
  // The standalone function refuses the same history, and its TSB message differs from the Croston
  // and SBA one.
  EXPECT_EQ(refusal_of(intermittent_series_forecast(zeros, 2, StandaloneIntermittentMethod::Croston, 0.1, 0.1)),
            "intermittent demand forecast requires at least one non-zero observation");
  EXPECT_EQ(refusal_of(intermittent_series_forecast(zeros, 2, StandaloneIntermittentMethod::Sba, 0.1, 0.1)),
            "intermittent demand forecast requires at least one non-zero observation");
  EXPECT_EQ(refusal_of(intermittent_series_forecast(zeros, 2, StandaloneIntermittentMethod::Tsb, 0.1, 0.1)),
            "TSB forecast requires at least one non-zero observation");
  // croston_demand_rate words its refusal without "demand".
  EXPECT_EQ(refusal_of(croston_demand_rate(zeros, 0.1)),
            "intermittent forecast requires at least one non-zero observation");
}

TEST(IntermittentMethods, KernelRefusals) {
  const auto c = config();
  const std::vector<double> y{1, 0, 2};
  // Zero with horizon 0 succeeds with an empty forecast, while every other method refuses that
  // horizon.
  auto zero0 = forecast_intermittent_method(IntermittentMethod::Zero, y, 0, c);
  ASSERT_TRUE(zero0);
  EXPECT_TRUE(zero0->empty());
  // Zero checks nothing at all.
  EXPECT_TRUE(forecast_intermittent_method(IntermittentMethod::Zero, std::vector<double>{testing::kNaN}, 2, config(-1, -1)));
  for (auto m : {IntermittentMethod::Croston, IntermittentMethod::Sba, IntermittentMethod::Tsb,
                 IntermittentMethod::Adida})
    EXPECT_EQ(refusal_of(forecast_intermittent_method(m, y, 0, c)), "intermittent forecast horizon must be positive");
  struct Case {
    IntermittentMethod method;
    std::vector<double> values;
    IntermittentDemandConfig config;
    const char* message;
  };
  // Where several values are bad the kernel names the lowest index: in {-1, NaN} index 0 fails on
  // sign, in {1, NaN, -1} index 1 fails on finiteness.
  const std::vector<Case> cases{
      {IntermittentMethod::Croston, {1}, config(0.0), "alpha must be in (0, 1]"},
      {IntermittentMethod::Croston, {1}, config(1.5), "alpha must be in (0, 1]"},
      {IntermittentMethod::Croston, {1}, config(testing::kNaN), "alpha must be in (0, 1]"},
      {IntermittentMethod::Croston, {1}, config(0.1, 0.0), ""},  // the kernel's Croston ignores beta
      {IntermittentMethod::Tsb, {1}, config(0.1, 0.0), "beta must be in (0, 1]"},
      {IntermittentMethod::Tsb, {1}, config(0.1, testing::kInf), "beta must be in (0, 1]"},
      {IntermittentMethod::Sba, {}, config(), "intermittent forecast requires at least one observation"},
      {IntermittentMethod::Croston, {-1, testing::kNaN}, config(), "intermittent observation at index 0 must be non-negative"},
      {IntermittentMethod::Croston, {1, testing::kNaN, -1}, config(), "intermittent observation at index 1 must be finite"},
      {IntermittentMethod::Tsb, {1, 2, testing::kInf}, config(), "intermittent observation at index 2 must be finite"},
      {IntermittentMethod::Adida, {1, 2}, config(0.1, 0.1, 0), "ADIDA bucket_size must be positive"},
      {IntermittentMethod::Adida, {1, 0, 2, 0, 0, 1}, config(0.1, 0.1, 7),
       "ADIDA requires at least one complete bucket of 7 observations; got 6"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(refusal_of(forecast_intermittent_method(k.method, k.values, 1, k.config)), k.message) << k.message;
  // Positive subnormals are valid rates.
  EXPECT_TRUE(check_intermittent_rate(std::numeric_limits<double>::denorm_min(), "alpha"));
  EXPECT_TRUE(check_intermittent_rate(1.0, "alpha"));
  // std::nextafter(1.0, 2.0) is the smallest double above 1, so the upper bound admits exactly 1
  // and nothing above it.
  EXPECT_EQ(refusal_of(check_intermittent_rate(std::nextafter(1.0, 2.0), "beta")), "beta must be in (0, 1]");
}

TEST(IntermittentMethods, StandaloneRefusals) {
  using S = StandaloneIntermittentMethod;
  const std::vector<double> y{1, 0, 2};
  // The standalone function has its own wording, with "demand" in each message.
  EXPECT_EQ(refusal_of(intermittent_series_forecast(y, 0, S::Croston, 0.1, 0.1)),
            "intermittent demand forecast horizon must be positive");
  EXPECT_EQ(refusal_of(intermittent_series_forecast(y, 1, S::Croston, 0.0, 0.0)), "alpha must be in (0, 1]");
  // Unlike the kernel, the standalone function checks beta even for Croston.
  EXPECT_EQ(refusal_of(intermittent_series_forecast(y, 1, S::Croston, 0.1, 0.0)), "beta must be in (0, 1]");
  EXPECT_EQ(refusal_of(intermittent_series_forecast({}, 1, S::Sba, 0.1, 0.1)),
            "intermittent demand forecast requires at least one observation");
  const std::vector<double> mixed{-1, testing::kNaN};
  // The standalone check reports the NaN at index 1 ahead of the negative value at index 0, while
  // the kernel below reports index 0.
  EXPECT_EQ(refusal_of(intermittent_series_forecast(mixed, 1, S::Croston, 0.1, 0.1)),
            "intermittent demand observation at index 1 must be finite");
  EXPECT_EQ(refusal_of(forecast_intermittent_method(IntermittentMethod::Croston, mixed, 1, config())),
            "intermittent observation at index 0 must be non-negative");
  const std::vector<double> negative{1, 0, -2};
  EXPECT_EQ(refusal_of(intermittent_series_forecast(negative, 1, S::Tsb, 0.1, 0.1)),
            "intermittent demand observation at index 2 must be non-negative");
  // Parsing is case-sensitive and takes only lower-case names, and adida is not a standalone
  // method.
  EXPECT_TRUE(parse_standalone_intermittent_method("tsb"));
  for (const char* text : {"Croston", "adida", "TSB"}) {
    auto bad = parse_standalone_intermittent_method(text);
    ASSERT_FALSE(bad);
    // Failures are InvalidArgument errors whose display text appends the given name.
    EXPECT_EQ(bad.error().kind, boosting::CoreError::Kind::InvalidArgument);
    EXPECT_EQ(bad.error().display(), std::string("unsupported intermittent demand method ") + text);
  }
}

TEST(IntermittentMethods, ValidationLoss) {
  const std::vector<double> a{0, 2, 4};
  const std::vector<double> f{1, 1, 1};
  auto rmse = intermittent_validation_loss(a, f, ForecastObjective::Rmse);
  auto wape = intermittent_validation_loss(a, f, ForecastObjective::Wape);
  auto both = intermittent_validation_loss(a, f, ForecastObjective::RmseWape);
  ASSERT_TRUE(rmse && wape && both);
  // Errors -1, 1 and 3 give squares 1, 1 and 9, with mean 11 / 3.
  EXPECT_DOUBLE_EQ(*rmse, std::sqrt(11.0 / 3.0));
  // Absolute errors sum to 5 over actuals summing to 6.
  EXPECT_DOUBLE_EQ(*wape, 5.0 / 6.0);
  // The RMSE is divided by the actual mean 2 before being averaged with the WAPE.
  EXPECT_DOUBLE_EQ(*both, 0.5 * (std::sqrt(11.0 / 3.0) / 2.0 + 5.0 / 6.0));
  const std::vector<double> zeros{0, 0};
  const std::vector<double> small{0.5, 0.25};
  // With all actuals zero the WAPE comes out as the absolute error sum, 0.5 + 0.25 = 0.75.
  EXPECT_EQ(*intermittent_validation_loss(zeros, small, ForecastObjective::Wape), 0.75);
  EXPECT_EQ(*intermittent_validation_loss(zeros, zeros, ForecastObjective::Wape), 0.0);
  EXPECT_EQ(*intermittent_validation_loss(zeros, zeros, ForecastObjective::RmseWape), 0.0);
  // With a zero actual mean the scaled RMSE term pushes the combined loss past 1e11, while a
  // perfect forecast of zeros still scores 0.
  EXPECT_GT(*intermittent_validation_loss(zeros, small, ForecastObjective::RmseWape), 1e11);
  // Actuals and forecasts of different lengths are refused rather than truncated.
  EXPECT_EQ(refusal_of(intermittent_validation_loss(a, small, ForecastObjective::Rmse)),
            "intermittent validation length mismatch");
}

}  // namespace
}  // namespace ostrel::forecast
