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

namespace {

// The grid search of the CPU path picks the same neighbours as a scan of
// every point: ties on a lattice (equal distances, ranked by row), repeated
// points, points on one line, a tight cluster with far outliers, queries
// outside the calibration box, and coordinates whose differences overflow.
TEST(ProbConformal, NearestGridMatchesScan) {
  struct Case {
    const char* name;
    V cx, cy, qx, qy;
  };
  std::vector<Case> cases;
  {
    Case lattice{"lattice", {}, {}, {}, {}};
    for (int i = 0; i < 900; ++i) lattice.cx.push_back(i % 30), lattice.cy.push_back(i / 30);
    for (int i = 0; i < 300; ++i) lattice.qx.push_back((i % 61) * 0.5 - 0.5), lattice.qy.push_back((i / 61) * 7.5);
    cases.push_back(lattice);
  }
  {
    Case repeats{"repeats", {}, {}, {}, {}};
    const V x = uniform(50, 11, 0, 10), y = uniform(50, 12, 0, 10);
    for (int i = 0; i < 600; ++i) repeats.cx.push_back(x[i % 50]), repeats.cy.push_back(y[i % 50]);
    repeats.qx = uniform(200, 13, -2, 12), repeats.qy = uniform(200, 14, -2, 12);
    cases.push_back(repeats);
  }
  {
    Case line{"line", {}, {}, {}, {}};
    line.cx = uniform(700, 15, 0, 100), line.cy = V(700, 3.0);
    line.qx = uniform(150, 16, -10, 110), line.qy = uniform(150, 17, 0, 6);
    cases.push_back(line);
  }
  {
    Case cluster{"cluster", {}, {}, {}, {}};
    cluster.cx = uniform(1000, 18, 0, 1), cluster.cy = uniform(1000, 19, 0, 1);
    cluster.cx[7] = 1e6, cluster.cy[500] = -1e6, cluster.cx[999] = -3e5;
    cluster.qx = uniform(150, 20, -0.5, 1.5), cluster.qy = uniform(150, 21, -0.5, 1.5);
    cluster.qx[0] = 1e6, cluster.qy[1] = -2e6;
    cases.push_back(cluster);
  }
  {
    Case extreme{"extreme", {}, {}, {}, {}};
    extreme.cx = uniform(400, 22, -1e308, 1e308), extreme.cy = uniform(400, 23, -1e308, 1e308);
    extreme.qx = uniform(50, 24, -1e308, 1e308), extreme.qy = uniform(50, 25, -1e308, 1e308);
    cases.push_back(extreme);
  }
  for (const auto& c : cases) {
    V residuals(c.cx.size());
    for (std::size_t i = 0; i < residuals.size(); ++i) residuals[i] = static_cast<double>(i);  // shows which points
    for (std::size_t k : {1, 2, 7, 50, 333}) {
      for (double alpha : {0.1, 0.5, 0.99}) {
        const auto grid = prob::detail::nearest_radii_on_cpu(residuals, c.cx, c.cy, c.qx, c.qy, k, alpha);
        const auto scan = prob::detail::nearest_radii_by_scan(residuals, c.cx, c.cy, c.qx, c.qy, k, alpha);
        ASSERT_TRUE(grid && scan) << c.name;
        EXPECT_EQ(*grid, *scan) << c.name << " k=" << k << " alpha=" << alpha;
      }
    }
  }
}

}  // namespace
