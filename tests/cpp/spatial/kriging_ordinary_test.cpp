/*
 * Tests the LU factorisation and solves behind the kriging systems, then the ordinary and
 * linear-drift predictions, neighbour selection, failure messages, thread independence, and the
 * distance kernel path with its size gate. textbook_lu is a direct elimination with scaled partial
 * pivoting that lu_factorize must reproduce bit for bit, and lu_solve_block must match lu_solve
 * column by column. Predictions are checked against stored reference values and against the
 * neighbourhood path with every observation included. The kernel tests compare squared distances
 * with anisotropic_distance to show what centring coordinates does for 32-bit arithmetic.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "common/pool.hpp"
#include "common/vector_reductions.hpp"
#include "kriging_test_util.hpp"
#include "spatial/kriging/kriging_detail.hpp"
#include "spatial/kriging/lu.hpp"
#include "spatial/kriging/ordinary.hpp"

namespace ostrel::spatial::kriging {
namespace {

// The column-by-column elimination, written out plainly.
std::optional<LuFactors> textbook_lu(KrigingMatrix a) {
  const std::size_t n = a.n;
  // s[i] is the largest absolute entry of row i, taken once before elimination and swapped along
  // with its row. Pivots are ranked by |a(i, j)| / s[i].
  std::vector<double> s(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) s[i] = std::max(s[i], std::fabs(a.at(i, j)));
  LuFactors f;
  for (std::size_t i = 0; i < n; ++i) f.permutation.push_back(i);
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t r = j;
    // Starting at -1 lets a column of zeros still pick a row, which the threshold check then
    // rejects.
    double best = -1;
    for (std::size_t i = j; i < n; ++i)
      if (std::fabs(a.at(i, j)) / s[i] >= best) best = std::fabs(a.at(i, j)) / s[i], r = i;
    // The negated > rejects a NaN ratio as well as a pivot at or below 2^-45 times its row scale.
    if (!(std::fabs(a.at(r, j)) > s[r] * 2.842170943040401e-14)) return std::nullopt;
    // The whole row is swapped, including multipliers already stored left of column j, so the rows
    // of L follow the permutation.
    for (std::size_t k = 0; k < n; ++k) std::swap(a.at(j, k), a.at(r, k));
    std::swap(f.permutation[j], f.permutation[r]);
    std::swap(s[j], s[r]);
    for (std::size_t i = j + 1; i < n; ++i) {
      // The multiplier is stored in place below the diagonal. L has an implied unit diagonal and
      // shares one matrix with U.
      const double l = a.at(i, j) / a.at(j, j);
      a.at(i, j) = l;
      for (std::size_t k = j + 1; k < n; ++k) a.at(i, k) -= l * a.at(j, k);
    }
  }
  f.lu = std::move(a);
  return f;
}

// Entries are standard normal draws from a fixed seed, stored row-major as n * n values.
KrigingMatrix random_matrix(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  KrigingMatrix a{n, std::vector<double>(n * n)};
  for (auto& v : a.values) v = g(rng);
  return a;
}

TEST(KrigingLu, PanelsGiveTheTextbookFactorsAndBlockSolvesTheSingleSolve) {
  for (const std::size_t n : {5u, 70u, 300u}) {  // inside one panel, across panels, parallel trailing updates
    const auto a = random_matrix(n, 11 + n);
    const auto want = textbook_lu(a);
    const auto got = lu_factorize(a);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->permutation, want->permutation);
    EXPECT_EQ(got->lu.values, want->lu.values) << n;  // bit for bit

    // Widths below, at and across the register tiles of targets.
    for (const std::size_t count : {1u, 5u, 32u, 64u, 70u}) {
    // The right-hand sides are row-major n x count, with entry (i, c) at i * count + c.
    // lu_solve_block writes its results in the same layout.
    std::vector<double> rhs(n * count);
    std::mt19937_64 rng(n + count);
    std::normal_distribution<double> g;
    for (auto& v : rhs) v = g(rng);
    std::vector<double> block(n * count);
    // There is one success flag per column.
    std::vector<char> ok(count);
    lu_solve_block(*got, rhs, count, block, ok);
    for (std::size_t c = 0; c < count; ++c) {
      std::vector<double> b(n), x;
      // Column c is gathered into its own vector for the single solve.
      for (std::size_t i = 0; i < n; ++i) b[i] = rhs[i * count + c];
      ASSERT_TRUE(lu_solve(*got, b, x));
      ASSERT_TRUE(ok[c]);
      // The block solve and the single solve must agree exactly, not just within tolerance.
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(block[i * count + c], x[i]);
      // And it solves the system.
      for (std::size_t i = 0; i < n; ++i) {
        double r = 0.0;
        for (std::size_t j = 0; j < n; ++j) r += a.at(i, j) * x[j];
        // The residual A x - b is recomputed from the original matrix, not from the factors.
        EXPECT_NEAR(r, b[i], 1e-8);
      }
    }
    }
  }
}

TEST(KrigingLu, SingularAndRefusedInputs) {
  EXPECT_FALSE(lu_factorize({2, {1, 2, 0, 0}}));                          // zero row
  EXPECT_FALSE(lu_factorize({2, {1, 2, 2, 4}}));                          // dependent rows
  EXPECT_FALSE(lu_factorize({2, {1, NAN, 0, 1}}));                        // non-finite entry
  EXPECT_FALSE(lu_factorize({2, {1e300, 1, 1e300, 1 + 1e-15}}));         // pivot below 2^-45 of its scale
  // Equal ratios: the later row is the pivot.
  const auto f = lu_factorize({2, {1, 0, 1, 1}});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->permutation, (std::vector<std::size_t>{1, 0}));
  std::vector<double> x;
  // A right-hand side of the wrong length is refused.
  EXPECT_FALSE(lu_solve(*f, std::vector<double>{1.0}, x));
  // A non-finite right-hand side is refused.
  EXPECT_FALSE(lu_solve(*f, std::vector<double>{1.0, INFINITY}, x));
  // A is [[1, 0], [1, 1]] and b is (1, 3), so x0 = 1 and x1 = 3 - 1 = 2. Both are exact in double.
  ASSERT_TRUE(lu_solve(*f, std::vector<double>{1.0, 3.0}, x));
  EXPECT_EQ(x, (std::vector<double>{1.0, 2.0}));
}

// Every variogram and anisotropy parameter is set away from its default, so the reference values
// exercise all of them.
KrigingConfig fixture_config(KrigingDrift drift) {
  KrigingConfig c;
  c.range = 0.8;
  c.nugget = 0.1;
  c.sill = 1.5;
  c.anisotropy_angle_degrees = 30.0;
  c.anisotropy_scaling = 2.0;
  c.drift = drift;
  return c;
}

// Means and variances of a plain dense solve (NumPy) of the same systems.
TEST(OrdinaryKriging, MatchesADenseReferenceSolve) {
  const auto obs = testing::small_field();
  const std::vector<KrigingPoint> targets{{0.5, 0.5}, {1.7, 1.9}, {2.5, 0.1}};
  struct Expect {
    KrigingDrift drift;
    double mean[3];
    double variance[3];
  };
  const Expect cases[] = {
      {KrigingDrift::Ordinary,
       {1.1679692977840253, 1.3617657878389562, 2.0739503995291084},
       {0.7626857464201169, 0.9176795113606903, 0.8393191363106351}},
      {KrigingDrift::Linear,
       {1.1827417057279295, 1.287076646171394, 2.783664376532918},
       {0.765358364645309, 0.9304567102916735, 1.1061700917475477}},
  };
  for (const auto& e : cases) {
    const auto cfg = fixture_config(e.drift);
    auto preds = ordinary_kriging_predict_many(obs, targets, cfg, "cpu");
    ASSERT_TRUE(preds) << preds.error().message;
    ASSERT_EQ(preds->size(), 3u);
    for (std::size_t t = 0; t < 3; ++t) {
      const auto& p = (*preds)[t];
      EXPECT_NEAR(p.mean, e.mean[t], 1e-12);
      EXPECT_NEAR(p.variance, e.variance[t], 1e-12);
      EXPECT_EQ(p.x, targets[t].x);
      // Without a neighbour limit, every observation gets a weight and the neighbours are 0..n-1
      // in order.
      EXPECT_EQ(p.weights.size(), obs.size());
      EXPECT_EQ(p.neighbor_indices, common::index_range(0, obs.size()));
      // The neighbourhood path with every observation a neighbour agrees.
      auto local_cfg = cfg;
      // A limit of 100 exceeds the 8 observations, so the neighbourhood path uses all of them and
      // must reproduce the global solve.
      local_cfg.max_neighbors = 100;
      auto local = predict_with_neighborhood(obs, local_cfg, targets[t]);
      ASSERT_TRUE(local) << local.error().message;
      EXPECT_NEAR(local->mean, p.mean, 1e-12);
      EXPECT_NEAR(local->variance, p.variance, 1e-12);
    }
  }
}

TEST(OrdinaryKriging, SingleObservationAndTargetOnIt) {
  KrigingConfig c;
  c.nugget = 0.3;
  const std::vector<KrigingObservation> obs{{1.0, 1.0, 4.5}};
  const std::vector<KrigingPoint> targets{{2.0, 1.0}, {1.0, 1.0}};
  auto preds = ordinary_kriging_predict_many(obs, targets, c, "cpu");
  ASSERT_TRUE(preds) << preds.error().message;
  EXPECT_EQ((*preds)[0].weights, std::vector<double>{1.0});
  EXPECT_EQ((*preds)[0].mean, 4.5);
  // At distance 1 the expected variance is twice 0.3 + (1 - e^-1) = 0.932, which is about 1.864.
  EXPECT_DOUBLE_EQ((*preds)[0].variance, 2.0 * (0.3 + (1.0 - std::exp(-1.0))));
  // On the observation: 2 x nugget, not 0 (the matrix diagonal is 0, the
  // right-hand side carries the nugget at distance 0).
  EXPECT_DOUBLE_EQ((*preds)[1].variance, 0.6);
}

TEST(OrdinaryKriging, FailureMessages) {
  const auto field = testing::small_field();
  KrigingConfig zero_nugget;
  zero_nugget.nugget = 0.0;
  KrigingConfig linear;
  linear.drift = KrigingDrift::Linear;
  KrigingConfig tiny_radius;
  tiny_radius.max_distance = 1e-3;
  // Two identical locations with zero nugget give two identical rows in the system, so the
  // factorisation refuses it.
  const std::vector<KrigingObservation> twins{{1, 1, 1}, {1, 1, 2}, {0, 0, 1}};
  const std::vector<KrigingObservation> two{{0, 0, 1}, {1, 0, 2}};
  const std::vector<KrigingPoint> target{{0.5, 0.5}};
  struct Case {
    SpatialResult<std::vector<KrigingPrediction>> got;
    const char* message;
  };
  const Case cases[] = {
      {ordinary_kriging_predict_many(twins, target, zero_nugget, "cpu"),
       "kriging system is singular or numerically ill-conditioned; adjust coordinates, variogram scale, or nugget"},
      {ordinary_kriging_predict_many(two, target, linear, "cpu"),
       "kriging drift Linear requires at least 3 observations; got 2"},
      {ordinary_kriging_predict_many(field, target, tiny_radius, "cpu"), "kriging found 0 neighbors, but min_neighbors is 1"},
      {ordinary_kriging_predict_many({}, target, {}, "cpu"), "kriging observations must not be empty"},
      {ordinary_kriging_predict_many(std::vector<KrigingObservation>{{0, NAN, 1}}, target, {}, "cpu"),
       "kriging observation 0 coordinates must be finite"},
      {ordinary_kriging_predict_many(std::vector<KrigingObservation>{{0, 0, 1}, {1, 1, INFINITY}}, target, {}, "cpu"),
       "kriging observation 1 value must be finite"},
      {ordinary_kriging_predict_many(field, {}, {}, "cpu"), "kriging targets must not be empty"},
      {ordinary_kriging_predict_many(field, std::vector<KrigingPoint>{{0, 0}, {NAN, 0}}, {}, "cpu"),
       "kriging target coordinates must be finite"},
      {ordinary_kriging_predict_many(field, std::vector<KrigingPoint>{{0, 0}, {NAN, 0}}, tiny_radius, "cpu"),
       "kriging target coordinates must be finite"},
      {ordinary_kriging_predict_many(field, target, {}, "tpu"),
       "unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"},
      {ordinary_kriging_predict_many(field, target, KrigingConfig{.range = 0.0, .max_neighbors = {}, .max_distance = {}}, "cpu"),
       "range must be positive and finite"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.message;
    EXPECT_EQ(c.got.error().message, c.message);
  }
  KrigingConfig local;
  local.max_neighbors = 3;
  local.drift = KrigingDrift::Linear;
  // Two observations and a limit of 3 still leave fewer than the 3 neighbours linear drift needs.
  // This failure is reported with its own kind.
  const auto too_few = predict_with_neighborhood(two, local, {0, 0});
  EXPECT_EQ(too_few.error().message, "kriging drift Linear requires at least 3 neighbors; got 2");
  EXPECT_EQ(too_few.error().kind, SpatialError::Kind::TooFewNeighbors);
  // The system builder accepts only the all-neighbour setting, so a max_distance is refused as an
  // invalid argument.
  EXPECT_EQ(OrdinaryKrigingSystem::build(field, tiny_radius, "cpu").error().message,
            "OrdinaryKrigingSystem requires all-neighbor config; use ordinary_kriging_predict_many for max_neighbors "
            "or max_distance");
  KrigingConfig many;
  many.min_neighbors = 9;
  // small_field has 8 observations, so min_neighbors 9 fails even with all of them as neighbours.
  EXPECT_EQ(OrdinaryKrigingSystem::build(field, many, "cpu").error().message, "kriging found 8 neighbors, but min_neighbors is 9");
  EXPECT_EQ(OrdinaryKrigingSystem::build(field, many, "cpu").error().kind, SpatialError::Kind::TooFewNeighbors);
  // Refusals of the input are of their own kind, and no text makes an interrupt.
  EXPECT_EQ(OrdinaryKrigingSystem::build(field, tiny_radius, "cpu").error().kind, SpatialError::Kind::InvalidArgument);
  // The interrupt status comes from the error's kind, not from matching its text.
  EXPECT_FALSE(is_interrupted(SpatialError("interrupted")));
  EXPECT_TRUE(is_interrupted(SpatialError::interrupted()));
}

TEST(OrdinaryKriging, NeighboursNearestFirstTiesByIndex) {
  // Observations 1 and 3 are equally far from the target, 2 is nearest.
  const std::vector<KrigingObservation> obs{{5, 0, 1}, {1, 0, 2}, {0.5, 0, 3}, {-1, 0, 4}, {0, 1, 5}};
  KrigingConfig c;
  c.max_neighbors = 3;
  // The distances from the origin are 5, 1, 0.5, 1 and 1. The three ties at 1 are ordered by
  // index, so with three slots observation 4 is cut.
  auto p = predict_with_neighborhood(obs, c, {0, 0});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->neighbor_indices, (std::vector<std::size_t>{2, 1, 3}));
  EXPECT_EQ(p->weights.size(), 3u);
}

TEST(OrdinaryKriging, ResultsDoNotDependOnTheThreadCount) {
  // The targets come from a second field with a different seed, so they do not coincide with
  // observations.
  const auto obs = testing::random_field(300, 3);
  const auto more = testing::random_field(200, 4);
  std::vector<KrigingPoint> targets;
  for (const auto& o : more) targets.push_back({o.x, o.y});
  KrigingConfig all = fixture_config(KrigingDrift::Linear);
  all.range = 3.0;
  KrigingConfig local = all;
  local.max_neighbors = 25;
  // Each run gets its own pool, so only the thread count differs. Both the all-neighbour config
  // and the 25-neighbour config are compared exactly.
  auto run = [&](std::size_t threads, const KrigingConfig& cfg) {
    common::ThreadPool pool(threads);
    return pool.run([&] { return ordinary_kriging_predict_many(obs, targets, cfg, "cpu"); });
  };
  for (const auto& cfg : {all, local}) {
    const auto one = run(1, cfg), four = run(4, cfg);
    ASSERT_TRUE(one && four);
    for (std::size_t t = 0; t < targets.size(); ++t) {
      ASSERT_EQ((*one)[t].mean, (*four)[t].mean);
      ASSERT_EQ((*one)[t].variance, (*four)[t].variance);
      ASSERT_EQ((*one)[t].weights, (*four)[t].weights);
    }
  }
}

// Projected coordinates (UTM scale, metre spacing) through the 32-bit
// pairwise kernel: centred rows keep 32-bit relative accuracy, uncentred
// ones cancel into errors of metres.
TEST(KrigingKernelPath, CentredRowsKeepSinglePrecisionAtUtmScale) {
  std::vector<KrigingObservation> obs;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 200.0);
  // The coordinates are near 512345 and 5123456 with offsets up to 200 m. The values are constant
  // because only distances are checked.
  for (int i = 0; i < 60; ++i) obs.push_back({512345.0 + u(rng), 5123456.0 + u(rng), 1.0});
  const std::vector<KrigingPoint> targets{{512400.5, 5123500.25}, {512300.0, 5123601.0}};
  KrigingConfig cfg;
  cfg.anisotropy_angle_degrees = 25.0;
  cfg.anisotropy_scaling = 0.7;
  const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};

  // Given targets, the kernel returns one row per target of squared distances to every
  // observation.
  auto sq = kernel_squared_distances(cpu, obs, std::span<const KrigingPoint>(targets), cfg);
  ASSERT_TRUE(sq) << sq.error().message;
  double worst = 0.0;
  for (std::size_t t = 0; t < targets.size(); ++t)
    for (std::size_t j = 0; j < obs.size(); ++j) {
      const double exact = anisotropic_distance(obs[j].x, obs[j].y, targets[t].x, targets[t].y, 25.0, 0.7);
      // The worst relative error of the distance is compared with the exact double-precision
      // anisotropic distance.
      worst = std::max(worst, std::fabs(std::sqrt((*sq)[t][j]) - exact) / exact);
    }
  EXPECT_LT(worst, 1e-5);  // a few f32 ulps

  // Among the observations themselves, through the system matrix.
  auto among = kernel_squared_distances(cpu, obs, std::nullopt, cfg);
  ASSERT_TRUE(among);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < obs.size(); ++j) {
      // On the diagonal the exact distance is 0, so the relative tolerance would be 0.
      if (i == j) continue;
      const double exact = anisotropic_distance(obs[i].x, obs[i].y, obs[j].x, obs[j].y, 25.0, 0.7);
      EXPECT_NEAR(std::sqrt((*among)[i][j]), exact, 1e-5 * exact);
    }

  // The same kernel on rows that were not centred misses by metres.
  const auto raw_obs = anisotropic_coordinate_pairs(std::span<const KrigingObservation>(obs), 25.0, 0.7);
  const auto raw_targets = anisotropic_coordinate_pairs(std::span<const KrigingPoint>(targets), 25.0, 0.7);
  std::vector<std::vector<float>> left, right;
  for (const auto& p : raw_targets) left.push_back({p[0], p[1]});
  for (const auto& p : raw_obs) right.push_back({p[0], p[1]});
  auto raw = accelerator::pairwise_squared_distances(cpu, ostrel::accelerator::row_block(left).view(),
                                                     ostrel::accelerator::row_block(right).view());
  ASSERT_TRUE(raw);
  double raw_worst = 0.0;
  for (std::size_t t = 0; t < targets.size(); ++t)
    for (std::size_t j = 0; j < obs.size(); ++j) {
      const double exact = anisotropic_distance(obs[j].x, obs[j].y, targets[t].x, targets[t].y, 25.0, 0.7);
      raw_worst = std::max(raw_worst, std::fabs(std::sqrt((*raw)[t][j]) - exact));
    }
  // Rounding coordinates in the millions to 32 bits loses the small differences between them, so
  // the worst distance error exceeds a metre.
  EXPECT_GT(raw_worst, 1.0);
}

// Distances go to the service from 16384 pairs on; an overflowing product
// counts as large, and "cpu" never leaves the host.
TEST(KrigingKernelGate, FromSixteenThousandPairs) {
  const accelerator::BackendSelection gpu{"webgpu", "webgpu", {"cpu", "webgpu"}};
  const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
  // 128 x 127 = 16256 stays below the 16384 threshold, while 128 x 128 = 16384 reaches it.
  EXPECT_FALSE(use_kernel(gpu, 128, 127));
  EXPECT_TRUE(use_kernel(gpu, 128, 128));
  // SIZE_MAX x 2 overflows and is counted as large instead of wrapping to a small product.
  EXPECT_TRUE(use_kernel(gpu, SIZE_MAX, 2));
  // The cpu selection never uses the kernel, whatever the size.
  EXPECT_FALSE(use_kernel(cpu, SIZE_MAX, 2));
}

}  // namespace
}  // namespace ostrel::spatial::kriging
