// Small row steps shared by the fits and predictions: the weighted error sums
// behind "train/rmse", widening backend output and one quantile-set row.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "boosting/booster/regressor.hpp"
#include "boosting/booster/widened_rows.hpp"
#include "boosting/params/quantile_rows.hpp"
#include "common/pool.hpp"

namespace ostrel::boosting {
namespace {

TEST(RowSteps, WeightedSquaredErrorSums) {
  using V = std::vector<double>;
  EXPECT_EQ(weighted_squared_error_sums(V{}, V{}, V{}), std::make_pair(0.0, 0.0));
  // Lengths 5, 4 and 6: four positions count.
  EXPECT_EQ(weighted_squared_error_sums(V{1, 2, 3, 4, 100}, V{0, 0, 0, 0}, V{1, 1, 1, 1, 1, 1}),
            std::make_pair(30.0, 4.0));
  EXPECT_EQ(weighted_squared_error_sums(V{1, 2}, V{0, 0}, V{0, 0}), std::make_pair(0.0, 0.0));
  // The term is (e * w) * e: here w * (e * e) would give 116.46733789999999.
  EXPECT_EQ(weighted_squared_error_sums(V{1.344}, V{8.474}, V{2.291}).first, 116.4673379);
}

TEST(RowSteps, WeightedSumsDoNotDependOnTheThreadCount) {
  const std::size_t n = 100'003;
  std::vector<double> y(n), p(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = std::sin(static_cast<double>(i)) * 1e3;
    p[i] = std::cos(static_cast<double>(i) * 0.7);
    w[i] = 1.0 + static_cast<double>(i % 13) / 7.0;
  }
  common::ThreadPool one(1), four(4);
  const auto a = one.run([&] { return weighted_squared_error_sums(y, p, w); });
  const auto b = four.run([&] { return weighted_squared_error_sums(y, p, w); });
  EXPECT_EQ(a, b);
}

TEST(RowSteps, WidenedRowsDropTheIncompleteRow) {
  const std::vector<float> seven{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
  const auto rows = widened_rows(seven, 3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (std::vector<double>{double{0.4f}, double{0.5f}, double{0.6f}}));
  EXPECT_EQ(widened_rows(seven, 1).size(), 7u);
  EXPECT_TRUE(widened_rows(std::vector<float>{}, 2).empty());
}

TEST(RowSteps, QuantilePredictionRow) {
  const std::vector<double> levels{0.1, 0.5, 0.9};
  // Model j's predictions; row 0 crosses, row 1 is already ordered.
  const std::vector<std::vector<double>> preds{{3.0, 1.0}, {1.0, 2.0}, {2.0, 3.0}};
  auto r0 = quantile_prediction_row(0, preds, levels);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->values, (std::vector<double>{3.0, 3.0, 3.0}));
  EXPECT_EQ(r0->levels, levels);
  EXPECT_EQ(quantile_prediction_row(1, preds, levels)->values, (std::vector<double>{1.0, 2.0, 3.0}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<std::vector<double>> preds;
    std::vector<double> levels;
    const char* message;
  };
  for (const Case& c : {
           Case{{{1.0}, {2.0}}, {0.1, 0.5, 0.9}, "quantiles and values must have the same length"},
           Case{{{1.0}, {nan}, {2.0}}, {0.1, 0.5, 0.9}, "values must contain only finite values"},
           Case{{{1.0}}, {}, "quantiles must contain at least one level"},
           Case{{{1.0}, {2.0}}, {0.5, 1.0}, "quantile must be finite and in (0, 1)"},
           Case{{{1.0}, {2.0}}, {0.5, 0.5}, "quantiles must be strictly increasing"},
           // A non-finite value is found before the levels are looked at.
           Case{{{nan}, {2.0}}, {0.5, 0.5}, "values must contain only finite values"},
       }) {
    auto r = quantile_prediction_row(0, c.preds, c.levels);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The collection stops at the first failing row.
  auto rows = quantile_rows(levels, {{1.0, nan}, {2.0, 0.0}, {3.0, 0.0}}, 2);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "values must contain only finite values");
}

}  // namespace
}  // namespace ostrel::boosting
