/*
 * Exercises the geo feature functions: route midpoint, length and direction rows, bearing unit
 * vectors, haversine distance, anchor distances with RBF weights, and local-frame coordinates.
 * Each group checks worked values, which rows come back absent, the exact error text for bad
 * input, the order in which checks fire, and what an unknown backend name does. The service-path
 * tests run the dense or pairwise-distance kernel of the CPU backend on coordinates far from zero.
 * They compare those results with the 64-bit CPU path within fixed tolerances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "geo/features/anchor.hpp"
#include "geo/features/route.hpp"

namespace geo = ostrel::geo;
using geo::Point;

namespace {

// The non-finite coordinate used to trigger the finiteness checks.
const double kFeatureNaN = std::numeric_limits<double>::quiet_NaN();
// Exact message expected whenever the name "nope" actually reaches backend selection; it lists the
// names the selector accepts.
const char* const kUnknownBackend =
    "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu";

// Dereferences the selection unchecked, so these tests rely on "cpu" being selectable for each
// operation they ask for.
ostrel::accelerator::BackendSelection cpu_kernels(ostrel::accelerator::AcceleratorOperation op) {
  return *ostrel::accelerator::select_backend_for_operation("cpu", op);
}

TEST(GeoRoute, FeaturesAndDegeneratePairs) {
  // Three pairs: a 3-4-5 segment from the origin, two identical points, and a vertical segment of
  // length 2.
  std::vector<Point> o{{0, 0}, {1, 1}, {2, 3}}, t{{3, 4}, {1, 1}, {2, 5}};
  auto rows = geo::route_feature_rows(o, t, std::nullopt);
  ASSERT_TRUE(rows);
  // Midpoint (1.5, 2), length 5, direction (3/5, 4/5).
  EXPECT_EQ((*rows)[0], (geo::RouteFeature{1.5, 2.0, 5.0, 0.6, 0.8}));
  // A zero-length pair has no direction, so the whole row is absent rather than an error.
  EXPECT_FALSE((*rows)[1].has_value());
  // (2,3) to (2,5): midpoint (2,4), length 2, direction straight along +y.
  EXPECT_EQ((*rows)[2], (geo::RouteFeature{2.0, 4.0, 2.0, 0.0, 1.0}));
  auto bearings = geo::clockwise_bearing_unit_vector_rows(o, t, "cpu");
  // For the (3,4) offset the bearing vector has the same components as the route direction.
  EXPECT_EQ((*bearings)[0], (geo::UnitVector{0.6, 0.8}));
  EXPECT_FALSE((*bearings)[1].has_value());
  // A length that overflows is absent too.
  auto huge = geo::route_feature_rows(std::vector<Point>{{-1e200, 0}}, std::vector<Point>{{1e200, 0}}, "cpu");
  // The x offset is 2e200, whose square exceeds the largest double (about 1.8e308); the call still
  // succeeds and only the row is absent.
  EXPECT_FALSE((*huge)[0].has_value());
}

TEST(GeoRoute, ChecksInOrder) {
  std::vector<Point> one{{kFeatureNaN, 0}}, two{{0, 0}, {1, 1}};
  // Lengths 1 and 2 differ and `one` also holds a NaN; the count message wins, so sizes are
  // checked before finiteness.
  EXPECT_EQ(geo::route_feature_rows(one, two, "cpu").error().display(), "origins and destinations must have the same number of rows");
  // With equal sizes the NaN now reaches the finiteness check.
  EXPECT_EQ(geo::route_feature_rows(one, std::vector<Point>{{0, 0}}, "cpu").error().display(),
            "origins and destinations must be finite");
  // The great-circle bearing function applies the same rule, here with the NaN in the
  // destinations.
  EXPECT_EQ(geo::initial_bearing_unit_vector_rows_latlng(std::vector<Point>{{0, 0}}, one, "cpu").error().display(),
            "origins and destinations must be finite");
  // Even with empty inputs the backend name is resolved, so an unknown name fails.
  EXPECT_EQ(geo::route_feature_rows({}, {}, "nope").error().display(), kUnknownBackend);
  EXPECT_EQ(geo::initial_bearing_unit_vector_rows_latlng({}, {}, "nope").error().display(), kUnknownBackend);
  // Empty inputs on a known backend give an empty result, not an error.
  EXPECT_TRUE(geo::route_feature_rows({}, {}, "cpu")->empty());
}

// The dense-layer path on the service's CPU kernel: projected coordinates
// far from zero, short segments. Centred first, it agrees with the 64-bit
// path to 32-bit rounding of the small offsets.
TEST(GeoRoute, ServicePathCentresBeforeNarrowing) {
  // A fixed seed makes the 1024 pairs the same on every run.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-500.0, 500.0);
  std::vector<Point> o, t;
  for (int i = 0; i < 1024; ++i) {
    // Near x = 600000 adjacent 32-bit floats are 0.0625 apart and near y = 5000000 they are 0.5
    // apart, so narrowing raw coordinates could move a point by up to half of that.
    const double x = 600000.0 + u(rng), y = 5000000.0 + u(rng);
    o.push_back({x, y});
    // Destinations lie within 5 units of their origin on each axis, so segments are tiny next to
    // their coordinates.
    t.push_back({x + u(rng) * 0.01, y + u(rng) * 0.01});
  }
  auto service = geo::route_feature_rows_on_service(cpu_kernels(ostrel::accelerator::AcceleratorOperation::Dense), o, t);
  auto cpu = geo::route_feature_rows(o, t, "cpu");
  ASSERT_TRUE(service && cpu);
  for (std::size_t i = 0; i < o.size(); ++i) {
    ASSERT_TRUE((*service)[i] && (*cpu)[i]);
    const auto& s = *(*service)[i];
    const auto& c = *(*cpu)[i];
    EXPECT_NEAR(s.midpoint_x, c.midpoint_x, 1e-3);
    EXPECT_NEAR(s.midpoint_y, c.midpoint_y, 1e-3);
    // Relative bound 1e-3 of the length plus 1e-4 absolute, so the shortest segments are not held
    // to a purely relative bound.
    EXPECT_NEAR(s.length, c.length, 1e-3 * c.length + 1e-4);
    // Looser than the midpoint bound, since dividing small offsets by a short length magnifies
    // their rounding.
    EXPECT_NEAR(s.direction_x, c.direction_x, 1e-2);
    EXPECT_NEAR(s.direction_y, c.direction_y, 1e-2);
  }
}

TEST(GeoBearing, InitialGreatCircleBearing) {
  // Points read as (lat, lng): due east along the equator, due north along a meridian, and one
  // identical pair.
  std::vector<Point> o{{0, 0}, {0, 0}, {10, 20}}, t{{0, 90}, {10, 0}, {10, 20}};
  auto b = geo::initial_bearing_unit_vector_rows_latlng(o, t, std::nullopt);
  ASSERT_TRUE(b);
  // Due east gives (1, 0): the first component is the east part and the second the north part of a
  // bearing measured clockwise from north.
  EXPECT_NEAR((*b)[0]->first, 1.0, 1e-15);
  EXPECT_NEAR((*b)[0]->second, 0.0, 1e-15);
  EXPECT_NEAR((*b)[1]->first, 0.0, 1e-15);
  EXPECT_NEAR((*b)[1]->second, 1.0, 1e-15);
  // Identical points have no bearing.
  EXPECT_FALSE((*b)[2].has_value());
}

TEST(GeoHaversine, DistancesAndAntipodes) {
  // 12742 km is the diameter used, so one degree of longitude on the equator is pi * 12742000 /
  // 360, about 111.2 km.
  EXPECT_DOUBLE_EQ(geo::haversine_distance_meters(0, 0, 0, 1), 12742.0 * 1000.0 * std::numbers::pi / 360.0);
  EXPECT_EQ(geo::haversine_distance_meters(12.5, 45, 12.5, 45), 0.0);
  // A NaN coordinate propagates to a NaN distance instead of an error.
  EXPECT_TRUE(std::isnan(geo::haversine_distance_meters(kFeatureNaN, 0, 0, 0)));
  // Antipodal pairs: h may round past 1; clamped, the result is pi R exactly.
  const double pi_r = std::asin(1.0) * 12742.0 * 1000.0;
  for (auto [lat, lon] : {std::pair{0.0, 0.0}, {45.0, 10.0}, {-33.3, 151.2}, {89.9, -179.0}, {12.3456789, 98.7654321}}) {
    // The antipode negates the latitude and moves the longitude 180 degrees in whichever direction
    // stays inside [-180, 180].
    const double d = geo::haversine_distance_meters(lat, lon, -lat, lon > 0 ? lon - 180.0 : lon + 180.0);
    EXPECT_FALSE(std::isnan(d)) << lat << " " << lon;
    EXPECT_NEAR(d, pi_r, 1e-6 * pi_r) << lat << " " << lon;
  }
  // A case where h rounds above 1 without the clamp.
  bool found_clamped = false;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-89.0, 89.0);
  // Stops at the first draw whose distance equals pi_r bit for bit, the value a clamped h of
  // exactly 1 yields.
  for (int i = 0; i < 20000 && !found_clamped; ++i) {
    // Here lon + 180 runs from 91 to 269; the function is not asked to wrap it.
    const double lat = u(rng), lon = u(rng);
    found_clamped = geo::haversine_distance_meters(lat, lon, -lat, lon + 180.0) == pi_r;
  }
  EXPECT_TRUE(found_clamped);
}

TEST(GeoAnchors, DistancesAndRbf) {
  std::vector<Point> anchors{{3, 4}, {0, 0}};
  // From the origin the anchors are 5 and 0 away.
  EXPECT_EQ(*geo::radial_anchor_distances({0, 0}, anchors, "cpu"), (std::vector<double>{5, 0}));
  auto rbf = geo::rbf_anchor_features({0, 0}, anchors, 5.0, "cpu");
  // The weight is exp(-d^2 / (2 l^2)); d = 5 and l = 5 give exp(-0.5).
  EXPECT_DOUBLE_EQ((*rbf)[0], std::exp(-0.5));
  // Zero distance gives a weight of exactly 1.
  EXPECT_EQ((*rbf)[1], 1.0);
  for (double bad : {0.0, -1.0, kFeatureNaN, std::numeric_limits<double>::infinity()}) {
    // No anchors are given, yet the bad scale is reported, so length_scale is checked before
    // anything else.
    EXPECT_EQ(geo::rbf_anchor_features({0, 0}, {}, bad, "cpu").error().display(), "length_scale must be finite and positive");
    EXPECT_EQ(geo::rbf_anchor_feature_rows({}, {}, bad, "cpu").error().display(), "length_scale must be finite and positive");
  }
  // No anchors with an unknown backend yields an empty list: with nothing to compute the backend
  // is not looked up.
  EXPECT_TRUE(geo::rbf_anchor_features({0, 0}, {}, 1.0, "nope")->empty());
  // The single-point function passes NaN through on the CPU path.
  auto nan_anchor = geo::radial_anchor_distances({0, 0}, std::vector<Point>{{kFeatureNaN, 0}}, "cpu");
  EXPECT_TRUE(std::isnan((*nan_anchor)[0]));
  // With anchors present the unknown backend name surfaces.
  EXPECT_EQ(geo::radial_anchor_distances({0, 0}, anchors, "nope").error().display(), kUnknownBackend);

  std::vector<Point> points{{0, 0}, {3, 0}};
  // No anchors: one empty list per point, the backend never resolved.
  auto empty = geo::radial_anchor_distance_rows(points, {}, "nope");
  ASSERT_TRUE(empty);
  // One empty distance list for each of the two points.
  EXPECT_EQ(empty->size(), 2u);
  // A single anchor is enough for the backend name to be resolved.
  EXPECT_EQ(geo::radial_anchor_distance_rows(points, std::vector<Point>{{0, 0}}, "nope").error().display(), kUnknownBackend);
  // Unlike the single-point function, the rows function refuses a non-finite anchor.
  EXPECT_EQ(geo::radial_anchor_distance_rows(points, std::vector<Point>{{kFeatureNaN, 0}}, "cpu").error().display(),
            "points and anchors must be finite");
  auto rows = geo::rbf_anchor_feature_rows(points, anchors, 5.0, "cpu");
  ASSERT_TRUE(rows);
  // Point (3,0) is 4 from (3,4) and 3 from (0,0), giving exponents 16/25 and 9/25 with l = 5.
  EXPECT_DOUBLE_EQ((*rows)[1][0], std::exp(-0.5 * 16.0 / 25.0));
  EXPECT_DOUBLE_EQ((*rows)[1][1], std::exp(-0.5 * 9.0 / 25.0));
}

TEST(GeoAnchors, ServicePathOnCentredRows) {
  // UTM-scale points a few metres from their anchors.
  std::vector<Point> points, anchors;
  // Points step 0.5 in x from 500000 and take y offsets 0 to 6 in a cycle of seven.
  for (int i = 0; i < 130; ++i) points.push_back({500000.0 + i * 0.5, 5000000.0 + (i % 7)});
  // Anchors sit 10 to 20 units east and a few units north, so distances are metres while
  // coordinates are near 5e6.
  for (int j = 0; j < 130; ++j) anchors.push_back({500010.0 + (j % 11), 5000003.0 + j * 0.25});
  auto service = geo::anchor_distance_rows_on_service(
      cpu_kernels(ostrel::accelerator::AcceleratorOperation::PairwiseDistance), points, anchors);
  auto cpu = geo::radial_anchor_distance_rows(points, anchors, "cpu");
  ASSERT_TRUE(service && cpu);
  for (std::size_t i = 0; i < points.size(); ++i)
    for (std::size_t j = 0; j < anchors.size(); ++j) EXPECT_NEAR((*service)[i][j], (*cpu)[i][j], 1e-3);
}

TEST(GeoLocalFrame, AlongAndAcross) {
  // Offset from origin is (1,2); the axis (0,2) normalises to (0,1).
  auto f = geo::local_frame_feature_rows(std::vector<Point>{{2, 3}}, {1, 1}, {0, 2}, std::nullopt);
  ASSERT_TRUE(f);
  // Along is offset dot unit axis = 2; across is u_x*d_y - u_y*d_x = 0*2 - 1*1 = -1.
  EXPECT_EQ((*f)[0], (std::pair<double, double>{2.0, -1.0}));
  // A zero axis is refused even with no points.
  EXPECT_EQ(geo::local_frame_feature_rows({}, {0, 0}, {0, 0}, "cpu").error().display(), "axis must have finite nonzero length");
  // Each component is finite, but the squared length, 2e400, overflows.
  EXPECT_EQ(geo::local_frame_feature_rows({}, {0, 0}, {1e200, 1e200}, "cpu").error().display(),
            "axis must have finite nonzero length");
  EXPECT_EQ(geo::local_frame_feature_rows(std::vector<Point>{{kFeatureNaN, 0}}, {0, 0}, {1, 0}, "cpu").error().display(),
            "points, origin, and axis must be finite");
  // After the inputs pass, the backend is resolved even for an empty point list.
  EXPECT_EQ(geo::local_frame_feature_rows({}, {0, 0}, {1, 0}, "nope").error().display(), kUnknownBackend);

  // The dense-layer path, frame origin far from zero.
  std::vector<Point> pts;
  // 100 points stepping from (700000, 4000000), with the frame origin within about 40 units of
  // them.
  for (int i = 0; i < 100; ++i) pts.push_back({700000.0 + i * 0.37, 4000000.0 - i * 0.91});
  const Point origin{700010.0, 3999990.0};
  // The service call takes an axis already of unit length; the CPU call below gets (3,4), which it
  // normalises to the same (0.6, 0.8).
  const Point unit{0.6, 0.8};
  auto service = geo::local_frame_rows_on_service(cpu_kernels(ostrel::accelerator::AcceleratorOperation::Dense), pts,
                                                  origin, unit);
  auto cpu = geo::local_frame_feature_rows(pts, origin, {3, 4}, "cpu");
  ASSERT_TRUE(service && cpu);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    EXPECT_NEAR((*service)[i].first, (*cpu)[i].first, 1e-4);
    EXPECT_NEAR((*service)[i].second, (*cpu)[i].second, 1e-4);
  }
}

}  // namespace
