#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "prob/conformal.hpp"
#include "prob/scores.hpp"

namespace {

using namespace ostrel;
using V = std::vector<double>;

V uniform(std::size_t n, std::uint64_t seed, double lo, double hi) {
  common::SplitMix64 rng(seed);
  V out(n);
  for (auto& v : out) v = lo + (hi - lo) * rng.next_f64();
  return out;
}

// Bitwise equality of every weighted sum on one and on four threads.
TEST(ProbScores, WeightedSumsDoNotDependOnThreadCount) {
  const std::size_t n = 100003;
  const V actual = uniform(n, 1, -5, 5), prediction = uniform(n, 2, -5, 5), weight = uniform(n, 3, 0, 2);
  V lower(n), upper(n), probability = uniform(n, 4, 0, 1), target(n);
  for (std::size_t i = 0; i < n; ++i) {
    lower[i] = prediction[i] - 1.0;
    upper[i] = prediction[i] + 1.5;
    target[i] = probability[i] > 0.5 ? 1.0 : 0.0;
  }
  auto all_scores = [&] {
    return std::vector<double>{
        *prob::pinball_loss(actual, prediction, 0.3, std::nullopt, std::span<const double>(weight)),
        *prob::interval_coverage(actual, lower, upper, std::nullopt, std::span<const double>(weight)),
        *prob::interval_coverage(actual, lower, upper, std::nullopt, std::nullopt),
        *prob::mean_interval_width(lower, upper, "cpu", std::span<const double>(weight)),
        *prob::brier_score(target, probability, std::nullopt, std::span<const double>(weight)),
    };
  };
  common::ThreadPool one(1), four(4);
  const auto a = one.run(all_scores);
  const auto b = four.run(all_scores);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << i;
}

TEST(ProbConformal, IndexRule) {
  V actual(10), prediction(10, 0.0);
  for (int i = 0; i < 10; ++i) actual[i] = i + 1;
  const prob::ConformalSplit split{1, 1, 2, 2};
  EXPECT_EQ(*prob::split_conformal_residual_quantile(actual, prediction, split, 0.2), 9.0);
  EXPECT_EQ(*prob::split_conformal_residual_quantile(actual, prediction, split, 0.05), 10.0);
  EXPECT_EQ(*prob::split_conformal_residual_quantile(actual, prediction, split, 0.99), 1.0);
  EXPECT_EQ(*prob::conformal_residual_quantile(V{3, 1, 2}, 0.5), 2.0);
  EXPECT_EQ(prob::conformal_residual_quantile(V{1, INFINITY}, 0.5).error().message,
            "residuals must contain only finite values");
  // A residual that overflows is returned by the split variant, unchecked.
  EXPECT_EQ(*prob::split_conformal_residual_quantile(V{1e308, 0}, V{-1e308, 0}, split, 0.1), INFINITY);
}

// The distance-service path on UTM-scale coordinates, run on the CPU
// backend: centred on one origin before the 32-bit narrowing, it picks the
// same neighbours as the 64-bit path. Without the centring, |x|^2 near 1e13
// in f32 would swamp distances of a few metres.
TEST(ProbConformal, NearestServicePathKeepsPrecisionAtUtmScale) {
  const std::size_t m = 400, q = 60;
  V cx = uniform(m, 5, 0, 2000), cy = uniform(m, 6, 0, 2000), qx = uniform(q, 7, 0, 2000), qy = uniform(q, 8, 0, 2000);
  for (auto& v : cx) v += 500000.0;
  for (auto& v : qx) v += 500000.0;
  for (auto& v : cy) v += 5800000.0;
  for (auto& v : qy) v += 5800000.0;
  V residuals(m);
  for (std::size_t i = 0; i < m; ++i) residuals[i] = static_cast<double>(i);  // distinct: shows which neighbours
  const auto cpu = *accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::PairwiseDistance);
  for (std::size_t k : {1, 5, 20}) {
    const auto a = prob::detail::nearest_radii_on_cpu(residuals, cx, cy, qx, qy, k, 0.1);
    const auto b = prob::detail::nearest_radii_on_service(cpu, residuals, cx, cy, qx, qy, k, 0.1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << k;
  }
}

TEST(ProbConformal, NearestTiesKeepCalibrationOrderOnBothPaths) {
  // Two points at distance 1 from the query; the first in calibration order wins.
  const V cx{1, -1, 5}, cy{0, 0, 0}, residuals{7, 3, 9};
  const auto cpu = *accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::PairwiseDistance);
  EXPECT_EQ(*prob::detail::nearest_radii_on_cpu(residuals, cx, cy, V{0}, V{0}, 1, 0.5), V{7});
  EXPECT_EQ(*prob::detail::nearest_radii_on_service(cpu, residuals, cx, cy, V{0}, V{0}, 1, 0.5), V{7});
}

}  // namespace
