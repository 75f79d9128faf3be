/*
 * Tests the representation and ridge code behind the causal reports: ridge_fit and its
 * Gauss-Jordan solve, the normal equations built for the accelerated path, representation_report
 * with its losses, metadata and compact JSON, and the order of its refusals. ridge_fit returns an
 * intercept followed by one coefficient per feature column. dense_normal_equations returns the
 * flattened Gram matrix and right-hand side over the training rows, with a leading constant
 * column. The accelerated domain shift and the column means are checked against direct sums, so
 * that narrowing and summation order stay accurate at large scale.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "accelerator/device_guard.hpp"
#include "causal/records.hpp"
#include "causal/representation.hpp"
#include "causal/ridge.hpp"
#include "causal_test_util.hpp"

namespace ostrel::causal {
namespace {

TEST(Ridge, FitsALineAndSharesTheSlopeOfTwinColumns) {
  const auto cpu = testing::cpu_selection();
  const std::vector<double> y = {1, 3, 5, 7};
  const std::vector<std::size_t> all = {0, 1, 2, 3};
  const FeatureRows one = {{0}, {1}, {2}, {3}};
  // y = 1 + 2x exactly, so the result should be intercept 1 and slope 2; a tolerance is used
  // because the fit is not exact.
  auto beta = ridge_fit(one, y, all, cpu);
  ASSERT_TRUE(beta.has_value());
  EXPECT_NEAR((*beta)[0], 1.0, 1e-5);
  EXPECT_NEAR((*beta)[1], 2.0, 1e-5);
  // With the exact coefficients every prediction hits y, so the MSE is exactly 0.
  EXPECT_EQ(*prediction_mse(one, y, all, std::vector<double>{1.0, 2.0}, cpu), 0.0);

  const FeatureRows twins = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  // Identical columns leave least squares without a unique answer; the fit splits the slope of 2
  // evenly between them.
  auto shared = ridge_fit(twins, y, all, cpu);
  EXPECT_NEAR((*shared)[0], 1.0, 1e-4);
  EXPECT_NEAR((*shared)[1], 1.0, 1e-4);
  EXPECT_NEAR((*shared)[2], 1.0, 1e-4);

  // Every pivot below 1e-12 is skipped.
  EXPECT_EQ(causal_gauss_jordan_solve({0, 0, 0, 0}, {0, 0}), (std::vector<double>{0, 0}));
  // The first of equal pivot candidates wins; the solve is exact here.
  EXPECT_EQ(causal_gauss_jordan_solve({2, 1, 2, 3}, {4, 8}), (std::vector<double>{1, 2}));
}

TEST(Ridge, DenseNormalEquationsMatchTheCpuSums) {
  // The accelerated path's products, run on the CPU dense kernel.
  FeatureRows rows;
  std::vector<double> y;
  std::vector<std::size_t> training;
  for (int i = 0; i < 40; ++i) {
    // The three features are a ramp, a sine and a period-7 step; y depends on the first two.
    rows.push_back({0.1 * i, std::sin(i * 0.3), (i % 7) * 0.5});
    y.push_back(1.0 + 0.5 * i - rows.back()[1]);
    // Every fourth row is left out, so the sums must cover only the training indices.
    if (i % 4 != 0) training.push_back(i);
  }
  auto normal = dense_normal_equations(rows, y, training, testing::cpu_selection());
  ASSERT_TRUE(normal.has_value());
  for (std::size_t j = 0; j < 4; ++j) {
    double bj = 0.0;
    for (std::size_t l = 0; l < 4; ++l) {
      double ajl = 0.0;
      for (std::size_t i : training) {
        // Index 0 stands for the constant column, giving a 4×4 system for three features, stored
        // row-major at j*4 + l.
        const double uj = j == 0 ? 1.0 : rows[i][j - 1];
        const double ul = l == 0 ? 1.0 : rows[i][l - 1];
        ajl += uj * ul;
      }
      // The relative tolerance allows for rounding in the dense kernel's products.
      EXPECT_NEAR(normal->first[j * 4 + l], ajl, 1e-5 * std::max(1.0, std::abs(ajl)));
    }
    for (std::size_t i : training) bj += (j == 0 ? 1.0 : rows[i][j - 1]) * y[i];
    EXPECT_NEAR(normal->second[j], bj, 1e-5 * std::max(1.0, std::abs(bj)));
  }
}

TEST(Representation, TwoRegionExample) {
  const FeatureRows x = {{0}, {1}, {10}, {11}};
  const std::vector<double> y = {0, 1, 10, 11};
  const std::vector<std::string> regions = {"a", "a", "b", "b"};
  auto r = representation_report(x, y, regions, "b", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Each row is centred on its region's mean and shifted to the overall mean 5.5. For region a
  // (mean 0.5) this gives 0 → 5 and 1 → 6; for b (mean 10.5) it gives 10 → 5 and 11 → 6.
  EXPECT_EQ(r->transformed_features, (FeatureRows{{5}, {6}, {5}, {6}}));
  // The raw fit on region a is y = x, which predicts b's 10 and 11 exactly. The invariant fit is y
  // = x − 5, which predicts 0 and 1 for b, so each error is 10.
  EXPECT_NEAR(r->raw_rmse, 0.0, 1e-4);
  EXPECT_NEAR(r->invariant_rmse, 10.0, 1e-4);
  EXPECT_NEAR(r->improvement, -10.0, 1e-4);
  EXPECT_EQ(r->losses.at("domain_adversarial_loss"), 0.0);
  EXPECT_EQ(r->losses.at("treatment_balance_penalty"), 0.0);
  // The steps between consecutive transformed rows 5, 6, 5, 6 are all 1, so their mean is 1.0.
  EXPECT_EQ(r->losses.at("representation_smoothness_penalty"), 1.0);
  EXPECT_EQ(r->losses.at("invariant_risk_penalty"), std::abs(r->improvement));
  EXPECT_EQ(r->losses.size(), 5u);
  EXPECT_EQ(r->metadata.size(), 8u);
  // With no backend given, the report records "auto" as requested.
  EXPECT_EQ(r->metadata.at("backend_requested"), "auto");
  EXPECT_EQ(r->metadata.at("backend_selected"), "cpu");
  const std::string text = representation_report_text(*r);
  // The text is compact JSON on one line, and the losses object lists its keys in sorted order.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.rfind("{\"transformed_features\":[[5.0],[6.0],[5.0],[6.0]],\"heldout_region\":\"b\",", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"losses\":{\"domain_adversarial_loss\":0.0,\"invariant_risk_penalty\":"), std::string::npos);

  // Smoothness of rows (0), (1), (3) is (1 + 2) / 2.
  auto s = representation_report({{0}, {1}, {3}}, std::vector<double>{0, 1, 3},
                                 std::vector<std::string>{"a", "b", "b"}, "a", "cpu");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->losses.at("representation_smoothness_penalty"), 1.5);
}

TEST(Representation, RefusalsInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    FeatureRows x;
    std::vector<double> y;
    std::vector<std::string> regions;
    std::string heldout;
    std::optional<std::string_view> backend;
    std::string message;
  };
  // Checks run in this order: an empty matrix (also a single empty row), row counts, width and
  // finiteness, finite outcomes, and a held-out region that has both sides (all rows or none both
  // fail). Backend availability comes last, so it is refused only for otherwise valid input.
  const std::vector<Case> cases = {
      {{}, {}, {}, "a", std::nullopt, "features must be a non-empty matrix"},
      {{{}}, {1}, {"a"}, "a", std::nullopt, "features must be a non-empty matrix"},
      {{{1}, {2}}, {1}, {"a", "b"}, "a", std::nullopt, "features, outcomes, and regions must have matching row counts"},
      {{{1, 2, 3}, {1, 2}}, {1, 2}, {"a", "b"}, "a", std::nullopt, "feature rows must be finite with fixed width"},
      {{{1}, {inf}}, {1, 2}, {"a", "b"}, "a", std::nullopt, "feature rows must be finite with fixed width"},
      {{{1}, {2}}, {1, inf}, {"a", "b"}, "a", std::nullopt, "outcomes must be finite"},
      {{{1}, {2}}, {1, 2}, {"a", "a"}, "a", std::nullopt, "heldout_region must have both held-out and training rows"},
      {{{1}, {2}}, {1, 2}, {"a", "a"}, "z", std::nullopt, "heldout_region must have both held-out and training rows"},
      {{{1}, {2}}, {1, 2}, {"a", "b"}, "a", "metal",
       "requested compute backend metal is not available in this build; available backends: " +
           ostrel::test::available_backends_text()},
  };
  for (const Case& c : cases) {
    auto r = representation_report(c.x, c.y, c.regions, c.heldout, c.backend);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(Representation, AcceleratedDomainShiftCentresBeforeNarrowing) {
  // Feature levels near 1e4 with region offsets of a few hundredths: the
  // uncentred f32 norm expansion would lose the offsets entirely.
  std::map<std::string, std::vector<double>> regions;
  std::vector<double> column(40, 0.0);
  for (int r = 0; r < 5; ++r) {
    std::vector<double> mean(40);
    // Region means sit at 1e4 + j, plus offsets of 0.01 × ((3r + j) mod 7).
    for (int j = 0; j < 40; ++j) mean[j] = 1e4 + j + 0.01 * ((r * 3 + j) % 7);
    regions.emplace("r" + std::to_string(r), mean);
  }
  for (const auto& [label, mean] : regions) {
    // The column is the plain average of the five region means.
    for (int j = 0; j < 40; ++j) column[j] += mean[j] / 5.0;
  }
  const double exact = domain_shift_cpu(regions, column);
  auto fast = domain_shift_accelerated(regions, column, testing::cpu_selection());
  ASSERT_TRUE(fast.has_value());
  // Requiring a shift above 0.01 confirms that the offsets survive in the double reference.
  EXPECT_GT(exact, 0.01);
  EXPECT_NEAR(*fast / exact, 1.0, 1e-4);
}

TEST(Representation, ColumnMeansDivideEachTermFirst) {
  FeatureRows rows;
  // 300 rows of 130 equal columns, with row i holding 0.1·i.
  for (int i = 0; i < 300; ++i) rows.push_back(std::vector<double>(130, 0.1 * i));
  const auto means = feature_column_means(rows);
  double s = -0.0;
  // Each term is divided by 300 before it is added, matching the summation order that exact
  // equality demands.
  for (int i = 0; i < 300; ++i) s += (0.1 * i) / 300.0;
  for (double m : means) EXPECT_EQ(m, s);
}

}  // namespace
}  // namespace ostrel::causal
