/*
 * Checks that repeated_regressor_values orders regressors by name, repeats each value once per
 * horizon step, gives empty lists at horizon 0 and nothing for no regressors.
 */
#include <gtest/gtest.h>

#include "forecast/local/regressor_values.hpp"

namespace {

using Repeated = std::vector<std::pair<std::string, std::vector<double>>>;

TEST(RepeatedRegressorValues, HoldsEachValueOverTheHorizonInNameOrder) {
  using ostrel::forecast::repeated_regressor_values;
  EXPECT_EQ(repeated_regressor_values({{"b", 0.0}, {"a", 1.5}}, 3),
            (Repeated{{"a", {1.5, 1.5, 1.5}}, {"b", {0.0, 0.0, 0.0}}}));
  EXPECT_EQ(repeated_regressor_values({{"a", 1.5}}, 0), (Repeated{{"a", {}}}));
  EXPECT_TRUE(repeated_regressor_values({}, 4).empty());
}

}  // namespace
