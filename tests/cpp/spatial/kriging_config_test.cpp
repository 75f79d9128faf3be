/*
 * Tests the kriging configuration and distance helpers: validate_kriging_config and the with_*
 * setters on a table of bad and borderline configs, the partial sill each variogram model gives at
 * chosen distances, and the anisotropic distance, neighbour candidates and 32-bit coordinate
 * pairs. Several cases combine two faults to pin which rule is reported first.
 */
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "spatial/kriging/anisotropy.hpp"
#include "spatial/kriging/config.hpp"
#include "kriging_test_util.hpp"

namespace ostrel::spatial::kriging {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(KrigingConfig, ValidationRulesInOrder) {
  struct Case {
    KrigingConfig config;
    const char* message;  // nullptr: valid
  };
  // Starts from a default KrigingConfig and applies one edit, so each case differs from the
  // defaults only where shown.
  auto with = [](auto f) {
    KrigingConfig c;
    f(c);
    return c;
  };
  // Order matters: a NaN range with a negative nugget reports the range; max 4 and min 5 with
  // Linear drift report the min/max rule before the at-least-3 rule; -0.0 nugget passes while
  // -1e-300 fails; a single neighbour is allowed without Linear drift.
  const Case cases[] = {
      {with([](KrigingConfig& c) { c.range = 0.0; }), "range must be positive and finite"},
      {with([](KrigingConfig& c) { c.range = -1.0; }), "range must be positive and finite"},
      {with([](KrigingConfig& c) { c.range = kNaN; c.nugget = -1.0; }), "range must be positive and finite"},
      {with([](KrigingConfig& c) { c.nugget = -0.0; }), nullptr},
      {with([](KrigingConfig& c) { c.nugget = -1e-300; }), "nugget must be finite and non-negative"},
      {with([](KrigingConfig& c) { c.sill = 0.0; }), "sill must be positive and finite"},
      {with([](KrigingConfig& c) { c.anisotropy_angle_degrees = kNaN; }), "anisotropy_angle_degrees must be finite"},
      {with([](KrigingConfig& c) { c.anisotropy_scaling = 0.0; }), "anisotropy_scaling must be positive and finite"},
      {with([](KrigingConfig& c) { c.min_neighbors = 0; }), "min_neighbors must be positive"},
      {with([](KrigingConfig& c) { c.max_neighbors = 0; }), "max_neighbors must be positive when provided"},
      {with([](KrigingConfig& c) { c.max_neighbors = 4; c.min_neighbors = 5; c.drift = KrigingDrift::Linear; }),
       "min_neighbors must be <= max_neighbors"},
      {with([](KrigingConfig& c) { c.max_neighbors = 2; c.drift = KrigingDrift::Linear; }),
       "max_neighbors must be at least 3 for Linear kriging drift"},
      {with([](KrigingConfig& c) { c.max_neighbors = 1; }), nullptr},
      {with([](KrigingConfig& c) { c.max_distance = 0.0; }), "max_distance must be positive and finite"},
      {with([](KrigingConfig& c) { c.max_distance = INFINITY; }), "max_distance must be positive and finite"},
  };
  for (const auto& c : cases) {
    const auto r = validate_kriging_config(c.config);
    if (c.message) {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message, c.message);
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
  }
  // The setters validate again; the anisotropy setter names its own fields first.
  auto base = kriging_config_with_defaults(2.0, 0.5);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->range, 2.0);
  EXPECT_EQ(base->nugget, 0.5);
  EXPECT_EQ(with_sill(*base, -1.0).error().message, "sill must be positive and finite");
  // A NaN angle with a negative scaling reports the angle.
  EXPECT_EQ(with_anisotropy(*base, kNaN, -1.0).error().message, "anisotropy_angle_degrees must be finite");
  EXPECT_EQ(with_anisotropy(*base, 10.0, -1.0).error().message, "anisotropy_scaling must be positive and finite");
  EXPECT_EQ(with_neighborhood(*base, 2, 3, std::nullopt).error().message, "min_neighbors must be <= max_neighbors");
  EXPECT_EQ(kriging_config_with_defaults(1.0, kNaN).error().message, "nugget must be finite and non-negative");
}

TEST(KrigingConfig, VariogramModels) {
  KrigingConfig c;
  c.range = 2.0;
  c.sill = 3.0;
  c.nugget = 0.25;
  struct Case {
    VariogramModel model;
    double distance;
    double partial;
  };
  // Distances are divided by range 2: Exponential at g = 1, Gaussian at g = 2 squared into
  // exp(-4), Spherical at g = 1 reaching the sill and at g = 0.5 giving 1.5 * 0.5 - 0.5 * 0.125,
  // Linear at g = 3.
  const Case cases[] = {
      {VariogramModel::Exponential, 2.0, 3.0 * (1.0 - std::exp(-1.0))},  // no factor 3 on g
      {VariogramModel::Gaussian, 4.0, 3.0 * (1.0 - std::exp(-4.0))},
      {VariogramModel::Spherical, 2.0, 3.0},  // exactly the sill at g = 1
      {VariogramModel::Spherical, 1.0, 3.0 * (0.75 - 0.0625)},
      {VariogramModel::Linear, 6.0, 9.0},  // unbounded: 3 * sill at g = 3
  };
  for (const auto& k : cases) {
    c.variogram_model = k.model;
    EXPECT_DOUBLE_EQ(variogram_partial(c, k.distance), k.partial) << variogram_model_name(k.model);
    const auto s = variogram_semivariance(c, {0, 0}, {k.distance, 0});
    // The total adds the 0.25 nugget to the partial sill.
    EXPECT_DOUBLE_EQ(s.total, 0.25 + k.partial);
  }
  // Distance 0 gives the nugget.
  EXPECT_EQ(variogram_semivariance(c, {1, 1}, {1, 1}).total, 0.25);
}

TEST(KrigingAnisotropy, DistancesCandidatesAndPairs) {
  // Angle 90, scaling 2: x offsets are across the major axis.
  EXPECT_NEAR(anisotropic_distance(1, 0, 0, 0, 90.0, 2.0), 0.5, 1e-15);
  EXPECT_NEAR(anisotropic_distance(0, 1, 0, 0, 90.0, 2.0), 1.0, 1e-15);
  // With scaling 0.5 the x offset is doubled instead while y is kept.
  EXPECT_NEAR(anisotropic_distance(0, 1, 0, 0, 90.0, 0.5), 1.0, 1e-15);
  EXPECT_NEAR(anisotropic_distance(1, 0, 0, 0, 90.0, 0.5), 2.0, 1e-15);
  // Within 2^-52 of (0, 1): the plain Euclidean distance, bit for bit.
  EXPECT_EQ(anisotropic_distance(3, 4, 0, 1, 1e-17, 1.0), std::sqrt(9.0 + 9.0));
  KrigingConfig c;
  c.anisotropy_angle_degrees = 90.0;
  c.anisotropy_scaling = 2.0;
  EXPECT_NEAR(anisotropic_distance(c, {1, 0}, {0, 0}), 0.5, 1e-15);

  // The three observations lie at distances 1, 3 and 2 from the target (0, 0).
  const std::vector<KrigingObservation> obs{{1, 0, 0}, {3, 0, 0}, {2.0, 0, 0}};
  // With max_distance 2, index 1 is left out and the rest keep index order, each carrying its
  // index, a pointer into obs and its distance.
  const auto within = kriging_neighbor_candidates(obs, {0, 0}, 0.0, 1.0, 2.0);
  ASSERT_EQ(within.size(), 2u);
  EXPECT_EQ(within[0].index, 0u);
  EXPECT_EQ(within[1].index, 2u);  // exactly at max_distance qualifies
  EXPECT_EQ(within[1].observation, &obs[2]);
  EXPECT_EQ(within[1].distance, 2.0);
  const auto all = kriging_neighbor_candidates(obs, {0, 0}, 0.0, 1.0, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].index, 1u);
  // A max_distance just below 1 excludes even the nearest observation.
  EXPECT_TRUE(kriging_neighbor_candidates(obs, {0, 0}, 0.0, 1.0, std::nextafter(1.0, 0.0)).empty());

  // Angle 0, scaling 1: the pair is (x, y) rounded to 32 bits.
  const std::vector<KrigingPoint> pts{{0.1, 1e6 + 0.3}};
  // Neither value is exact in float, so the check is against the same float rounding.
  const auto p0 = anisotropic_coordinate_pairs(std::span<const KrigingPoint>(pts), 0.0, 1.0);
  EXPECT_EQ(p0[0][0], 0.1f);
  EXPECT_EQ(p0[0][1], static_cast<float>(1e6 + 0.3));
  // The transformed Euclidean distance is the anisotropic one.
  const auto field = testing::random_field(20, 7);
  const auto pairs = anisotropic_coordinate_pairs(std::span<const KrigingObservation>(field), 37.0, 0.4);
  for (std::size_t i = 1; i < field.size(); ++i) {
    const double dx = pairs[i][0] - pairs[0][0], dy = pairs[i][1] - pairs[0][1];
    const double d = anisotropic_distance(field[i].x, field[i].y, field[0].x, field[0].y, 37.0, 0.4);
    // The pairs hold floats, so the tolerance grows with distance as 1e-5 * (1 + d).
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy), d, 1e-5 * (1.0 + d));
  }
}

}  // namespace
}  // namespace ostrel::spatial::kriging
