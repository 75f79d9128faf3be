/*
 * Checks mean pinball loss, interval coverage and mean interval width against values worked out by
 * hand. It then checks that bad inputs produce the exact invalid-input error for each function. In
 * the refusal table, a quantile outside (0, 1) is reported even when the data are also empty or of
 * unequal length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "forecast/metrics/interval_scores.hpp"

namespace {

using namespace ostrel::forecast;
namespace boosting = ostrel::boosting;
using V = std::vector<double>;

// With quantile 0.9, under-predicting 10 by 2 costs 0.9 * 2 = 1.8, and over-predicting by 2 costs
// (1 - 0.9) * 2 = 0.2. At 0.5 the residuals 1 and 2 cost 0.5 and 1.0, which average to 0.75.
TEST(IntervalScores, PinballLossValues) {
  EXPECT_DOUBLE_EQ(*mean_pinball_loss(V{10}, V{8}, 0.9), 1.8);
  EXPECT_DOUBLE_EQ(*mean_pinball_loss(V{10}, V{12}, 0.9), 0.2);
  EXPECT_DOUBLE_EQ(*mean_pinball_loss(V{1, 2}, V{0, 0}, 0.5), 0.75);
}

// Actual 1 lies in [1, 2] because the bounds are inclusive, while 5 lies outside [0, 4], so
// coverage is 1/2. The widths 2 and 0 average to 1.0, so equal bounds are accepted.
TEST(IntervalScores, CoverageAndWidthValues) {
  EXPECT_EQ(*forecast_interval_coverage(V{1, 5}, V{1, 0}, V{2, 4}), 0.5);
  EXPECT_EQ(*forecast_mean_interval_width(V{0, 1}, V{2, 1}), 1.0);
}

TEST(IntervalScores, RefusalsInCheckOrder) {
  const double nan = std::nan("");
  struct Case {
    boosting::CoreResult<double> result;
    std::string message;
  };
  const Case cases[] = {
      {mean_pinball_loss(V{}, V{1}, 1.0), "quantile must be finite and in (0, 1)"},
      {mean_pinball_loss(V{1}, V{1}, nan), "quantile must be finite and in (0, 1)"},
      {mean_pinball_loss(V{}, V{}, 0.5), "actual and prediction must contain at least one value"},
      {mean_pinball_loss(V{1, 2}, V{1, 2, 3}, 0.5), "actual and prediction must have the same length"},
      {mean_pinball_loss(V{nan}, V{}, 0.5), "actual must contain only finite values"},
      {mean_pinball_loss(V{1}, V{INFINITY}, 0.5), "prediction must contain only finite values"},
      {forecast_interval_coverage(V{1}, V{1, 2}, V{2}), "actual and lower must have the same length"},
      {forecast_interval_coverage(V{1}, V{1}, V{}), "actual and upper must have the same length"},
      {forecast_interval_coverage(V{1, 1}, V{0, 3}, V{2, 2}), "lower bounds must be less than or equal to upper bounds"},
      {forecast_mean_interval_width(V{3}, V{2}), "lower bounds must be less than or equal to upper bounds"},
      {forecast_mean_interval_width(V{}, V{}), "lower and upper must contain at least one value"},
  };
  // Each result must be an error equal to invalid_input with the listed text, so both the error
  // kind and the exact message are fixed.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error(), boosting::CoreError::invalid_input(c.message));
  }
}

}  // namespace
