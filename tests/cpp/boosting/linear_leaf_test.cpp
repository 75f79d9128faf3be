/*
 * Tests the ridge-regularised linear fit for a tree leaf and its evaluation on a row. The fits run
 * on three rows, each with a zero column and a column of 1, 2, 3. The coefficients follow the
 * order of the feature list that is passed in. The input tests show which check fires first when
 * several inputs are bad. The evaluation tests show how missing features and short coefficient
 * lists are handled.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "boosting/linear/linear_leaf.hpp"

namespace ostrel::boosting {
namespace {

// The spans point into the inner vectors of data, so data must not be resized or reassigned after
// construction.
struct RowSpans {
  std::vector<std::vector<double>> data;
  std::vector<std::span<const double>> spans;
  explicit RowSpans(std::vector<std::vector<double>> d) : data(std::move(d)) {
    for (const auto& r : data) spans.emplace_back(r);
  }
};

TEST(LinearLeaf, SolvesRidgeSystems) {
  RowSpans rows({{0, 1}, {0, 2}, {0, 3}});
  const std::vector<double> y = {1, 2, 2.5};
  const std::vector<double> w = {1, 1, 1};

  // Zero column last: the jitter makes its pivot 1e-9 and its coefficient 0.
  auto a = fit_linear_leaf(rows.spans, y, w, 0.0, {1, 0});
  ASSERT_TRUE(a);
  EXPECT_NEAR(a->intercept, 1.0 / 3.0, 1e-9);
  EXPECT_NEAR(a->coefficients[0], 0.75, 1e-9);
  EXPECT_NEAR(a->coefficients[1], 0.0, 1e-9);

  // With lambda 1 the slope becomes 1.5/(2+1) = 0.5 and the intercept 11/6 − 0.5·2 = 5/6. These
  // values match a fit that leaves the intercept unpenalised.
  auto b = fit_linear_leaf(rows.spans, y, w, 1.0, {0, 1});
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->intercept, 5.0 / 6.0, 1e-9);
  EXPECT_NEAR(b->coefficients[0], 0.0, 1e-12);
  EXPECT_NEAR(b->coefficients[1], 0.5, 1e-9);

  // Zero column first with no ridge: singular.
  auto c = fit_linear_leaf(rows.spans, y, w, 0.0, {0, 1});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "linear system is singular");

  // No features: the weighted mean; all-zero weights give 0.
  auto d = fit_linear_leaf(rows.spans, y, std::vector<double>{1, 1, 2}, 0.0, {});
  ASSERT_TRUE(d);
  // Weights 1, 1, 2 give (1 + 2 + 2·2.5)/4 = 2.
  EXPECT_NEAR(d->intercept, (1 + 2 + 5.0) / 4.0, 1e-12);
  EXPECT_TRUE(d->coefficients.empty());
  auto e = fit_linear_leaf(rows.spans, y, std::vector<double>{0, 0, 0}, 0.0, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->intercept, 0.0);
}

TEST(LinearLeaf, InputChecksInOrder) {
  RowSpans rows({{0, 1}, {0, 2}, {0, 3}});
  const std::vector<double> y = {1, 2, 3};
  auto msg = [&](std::vector<double> w, double lambda, std::vector<std::uint64_t> f, std::vector<double> yy) {
    auto r = fit_linear_leaf(rows.spans, yy, w, lambda, std::move(f));
    return r ? std::string() : r.error().message;
  };
  // Both the row count and lambda are wrong here, and only the row-count message appears. This
  // shows the row-count check runs first.
  EXPECT_EQ(msg({1, 1}, -1.0, {}, y), "X, y, and weights must have the same row count");
  EXPECT_EQ(msg({1, 1, 1}, -1.0, {}, y), "lambda_l2 must be finite and non-negative");
  // Negative zero counts as non-negative for both lambda and the weights, while even -1e-300 is
  // refused.
  EXPECT_EQ(msg({1, 1, 1}, -0.0, {}, y), "");
  EXPECT_EQ(msg({1, -0.0, 1}, 1.0, {}, y), "");
  EXPECT_EQ(msg({1, -1e-300, 1}, 1.0, {}, y), "targets and weights must be finite, with non-negative weights");
  EXPECT_EQ(msg({1, 1, 1}, 1.0, {}, {1, NAN, 3}), "targets and weights must be finite, with non-negative weights");
  // Index 2 is out of bounds because each row has only two columns.
  EXPECT_EQ(msg({1, 1, 1}, 1.0, {2}, y), "feature index 2 is out of bounds");
  RowSpans none({});
  auto r = fit_linear_leaf(none.spans, {}, {}, 1.0, {});
  EXPECT_EQ(r.error().message, "linear leaf fit requires at least one row");
}

TEST(LinearLeaf, Evaluation) {
  const LinearLeafModel m{1.0, {2.0, 3.0}, {0, 5}};
  const std::vector<double> row = {1.0, 1.0, 1.0};
  // Feature 5 lies beyond the three-value row, and the result is the intercept alone, not 1 + 2·1.
  EXPECT_EQ(evaluate_linear_leaf(m, row), 1.0);  // feature 5 is beyond the row
  const LinearLeafModel longer{1.0, {2.0}, {0, 5}};
  // With a single coefficient only feature 0 is read, giving 1 + 2·1 = 3, so index 5 is never
  // reached.
  EXPECT_EQ(evaluate_linear_leaf(longer, row), 3.0);
}

}  // namespace
}  // namespace ostrel::boosting
