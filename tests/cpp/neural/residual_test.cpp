/*
 * Tests the service-time residual model: a fit on rows of baseline, optional actual value and
 * features that learns the residual actual minus baseline and stores its spread, and a predict
 * that adds the learned residual to the weighted baseline with a band from that spread. Covers the
 * artifact's fixed fields, the input checks, a fit that overflows, the band's coverage on random
 * data, and the JSON text entry points with object and positional rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/rng.hpp"
#include "neural/deep/residual.hpp"
#include "neural/deep/tanh_network.hpp"

namespace {

using namespace ostrel::neural;
namespace json = ostrel::common::json;
using V = std::vector<double>;

DeepServiceResidualRow service_row(double baseline, std::optional<double> actual, V features) {
  return DeepServiceResidualRow{baseline, actual, std::move(features)};
}

// Standard normal draws (Box-Muller over SplitMix64).
double normal(ostrel::common::SplitMix64& rng) {
  const double u = 1.0 - rng.next_f64(), v = rng.next_f64();
  // Box-Muller with 6.283185307179586 = 2 pi; u is 1 minus a draw so that a draw of 0 gives
  // log(1), not log(0).
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

TEST(ServiceResidual, FitsOnLabelledRowsOnly) {
  std::vector<DeepServiceResidualRow> rows{service_row(10, 12, {1, 0}), service_row(5, 4, {0, 1}),
                                           service_row(7, 9.5, {1, 1})};
  const auto a = deep_service_residual_fit(rows, "cpu");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->model_class, "ServiceTimeResidualModel");
  // The fit stores a baseline weight of exactly 1.
  EXPECT_EQ(a->baseline_weight, 1.0);
  EXPECT_EQ(a->schema_hash, deep_schema_hash("service_residual", 2));
  // Residuals are 12 - 10 = 2, 4 - 5 = -1 and 9.5 - 7 = 2.5, so their mean is 3.5 / 3.
  const double mean = (2.0 - 1.0 + 2.5) / 3.0;
  // residual_scale is the spread that divides by the row count, 3, not by 2.
  EXPECT_EQ(a->residual_scale,
            std::sqrt(((2 - mean) * (2 - mean) + (-1 - mean) * (-1 - mean) + (2.5 - mean) * (2.5 - mean)) / 3.0));
  // Rows without an actual value change nothing.
  auto more = rows;
  // Unlabelled rows, inserted anywhere, leave the artifact identical.
  more.insert(more.begin() + 1, service_row(100, std::nullopt, {9, 9}));
  more.push_back(service_row(-3, std::nullopt, {-9, 4}));
  EXPECT_EQ(*deep_service_residual_fit(more, "cpu"), *a);

  struct Case {
    std::vector<DeepServiceResidualRow> rows;
    const char* message;
  };
  const Case cases[] = {
      {{}, "service residual rows cannot be empty"},
      {{service_row(1, 2, {1}), service_row(1, 2, {1, 2})}, "all service residual feature rows must have the same width"},
      {{service_row(NAN, 2, {1})}, "baseline values must be finite"},
      {{service_row(1, INFINITY, {1})}, "actual values must be finite"},
      {{service_row(1, std::nullopt, {1})}, "service residual fit needs at least one row with an actual value"},
      {{service_row(1, 2, {}), service_row(1, 3, {})}, "feature matrix must be non-empty"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deep_service_residual_fit(c.rows, "cpu").error().display(), std::string("invalid argument: ") + c.message);
}

TEST(ServiceResidual, AFitThatOverflowsReturnsNoArtifact) {
  // Residuals of +/-1e300 overflow the squared-error steps: the artifact
  // would hold non-finite numbers that no reader accepts.
  const std::vector<DeepServiceResidualRow> rows{service_row(0, 1e300, {1}), service_row(0, -1e300, {-1})};
  const auto a = deep_service_residual_fit(rows, "cpu");
  ASSERT_FALSE(a);
  // Only the prefix is checked because the message goes on to name the value that overflowed.
  EXPECT_EQ(a.error().display().rfind("invalid argument: fit produced a non-finite value in ", 0), 0u)
      << a.error().display();
}

TEST(ServiceResidual, PredictsBaselinePlusResidualWithABand) {
  std::vector<DeepServiceResidualRow> rows{service_row(10, 11, {1}), service_row(5, 6, {2}), service_row(7, 8, {3})};
  auto a = *deep_service_residual_fit(rows, "cpu");
  // Every residual is exactly 1, so the spread is 0.
  EXPECT_EQ(a.residual_scale, 0.0);
  auto out = deep_service_residual_predict(a, rows);
  ASSERT_TRUE(out);
  for (const auto& o : *out) {
    // With spread 0 the band collapses onto the prediction.
    EXPECT_EQ(o.lower_quantile, o.prediction);
    EXPECT_EQ(o.upper_quantile, o.prediction);
  }
  EXPECT_NEAR((*out)[0].prediction, 11.0, 0.05);
  // With baseline weight 1 the prediction is the baseline plus the learned residual.
  EXPECT_EQ((*out)[0].prediction, 10.0 + (*out)[0].residual_mean);
  a.baseline_weight = 2.0;
  a.residual_scale = 0.5;
  const auto scaled = deep_service_residual_predict(a, rows);
  // With baseline weight 2, row 1's baseline 5 contributes 2 x 5 = 10.
  EXPECT_EQ((*scaled)[1].prediction, 10.0 + (*scaled)[1].residual_mean);
  // 1.2815515655446004 is the standard normal 0.9 quantile, so the band is prediction +/- 0.64,
  // spanning the 10 % to 90 % range.
  EXPECT_EQ((*scaled)[1].upper_quantile, (*scaled)[1].prediction + 1.2815515655446004 * 0.5);
  // Empty rows predict to an empty list.
  EXPECT_EQ(*deep_service_residual_predict_value(json::to_text(a), "[]"), "[]");
}

TEST(ServiceResidual, BandCoversEightyPercentOfFeatureFreeResiduals) {
  // Features that carry no information and Gaussian residuals: the band
  // from the raw residual spread holds about 80 % of fresh residuals.
  ostrel::common::SplitMix64 rng(2024);
  auto draw = [&](std::size_t n) {
    std::vector<DeepServiceResidualRow> rows;
    for (std::size_t i = 0; i < n; ++i) {
      const double baseline = 20.0 + 5.0 * rng.next_f64();
      // Baselines lie in [20, 25); actual values are the baseline plus 2 plus 1.5 times a normal
      // draw, while the two features are unrelated noise.
      rows.push_back(service_row(baseline, baseline + 2.0 + 1.5 * normal(rng), {rng.next_f64(), rng.next_f64()}));
    }
    return rows;
  };
  const auto train = draw(4000), fresh = draw(4000);
  const auto a = deep_service_residual_fit(train, "cpu");
  ASSERT_TRUE(a);
  const auto out = *deep_service_residual_predict(*a, fresh);
  std::size_t inside = 0;
  for (std::size_t i = 0; i < fresh.size(); ++i)
    inside += *fresh[i].actual_value >= out[i].lower_quantile && *fresh[i].actual_value <= out[i].upper_quantile;
  const double coverage = static_cast<double>(inside) / static_cast<double>(fresh.size());
  EXPECT_GE(coverage, 0.78);
  // The bounds allow about two points either side of 80 % for 4000 fresh rows.
  EXPECT_LE(coverage, 0.82);
  std::printf("band coverage %.4f\n", coverage);
}

TEST(ServiceResidual, TextsRoundTrip) {
  // Rows come as objects, with actual_value optional, or as positional arrays of baseline, actual
  // value and features.
  const std::string rows = "[{\"baseline_value\":3,\"actual_value\":4.5,\"features\":[1,2]},"
                           "{\"baseline_value\":2,\"features\":[0,1]},[1.0,2.0,[2.0,2.0]]]";
  const auto text = deep_service_residual_fit_value(rows, "cpu");
  ASSERT_TRUE(text) << text.error().display();
  // The artifact text reads back and writes out unchanged.
  EXPECT_EQ(json::to_text(*json::from_text<DeepServiceResidualArtifact>(*text)), *text);
  const auto out = deep_service_residual_predict_value(*text, rows);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rfind("[{\"prediction\":", 0), 0u);
  // A positional row with two values is refused, since a row has three.
  EXPECT_NE(json::from_text<std::vector<DeepServiceResidualRow>>("[[1.0,2.0]]").error().message.find(
                "struct DeepServiceResidualRow with 3 elements"),
            std::string::npos);
}

}  // namespace
