/*
 * Exercises the nearest-neighbour Gaussian process regressor through its free functions:
 * construction from a GpConfig and a backend name, fitting from coordinates or from a precomputed
 * distance matrix, and prediction in the matching mode. Most tests pin the exact refusal message
 * and which check wins when several inputs are bad. Others require the kd-tree and full-scan
 * searches, and the single-precision and exact paths, to give identical neighbours and, where
 * compared, identical means.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "spatial/geostats/regressor.hpp"
#include "geostats_test_util.hpp"

namespace ostrel::spatial::geostats {
namespace {

using testing::scattered_points;

NearestNeighborGp gp_model(GpConfig c = {}) {
  auto m = new_nearest_neighbor_gp(c, "cpu");
  EXPECT_TRUE(m);
  return std::move(*m);
}

// A smooth deterministic field of the coordinates, so predictions have structure to reproduce.
std::vector<double> field_values(const std::vector<Point>& pts) {
  std::vector<double> y;
  for (const Point& p : pts) y.push_back(std::sin(p[0] * 0.7) + std::cos(p[1] * 0.4) + 0.1 * p[0]);
  return y;
}

TEST(GeostatsRegressor, ConstructionReportsTheBackendBeforeTheConfiguration) {
  GpConfig bad;
  bad.range = 0.0;
  // Range 0 is invalid, yet the unknown backend is reported first; only with a valid backend does
  // the range rule surface.
  EXPECT_TRUE(new_nearest_neighbor_gp(bad, "nonsense").error().message.starts_with("unknown compute backend"));
  EXPECT_EQ(new_nearest_neighbor_gp(bad, "cpu").error().message, "range must be finite and positive");
  const auto m = gp_model();
  EXPECT_EQ(m.backend.selected, "cpu");
  EXPECT_FALSE(m.fitted);
  // An unfitted model refuses both prediction modes, even for an empty query.
  EXPECT_EQ(predict_gp_from_coordinates(m, {}).error().display(), "model is not fitted");
  EXPECT_EQ(predict_gp_from_distance_matrix(m, {}).error().display(), "model is not fitted");
}

TEST(GeostatsRegressor, CoordinateFitRefusalsInOrder) {
  auto m = gp_model();
  std::vector<Point> pts(9);
  for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = {double(i), double(i * i)};
  std::vector<double> y(9, 1.0);
  const auto message = [&](std::span<const Point> p, std::span<const double> t) {
    auto r = fit_gp_from_coordinates(m, p, t);
    return r ? std::string("ok") : r.error().message;
  };
  std::vector<double> nan_y = y;
  nan_y[2] = NAN;
  // Nine points against eight targets: the row-count check runs before any value is inspected.
  EXPECT_EQ(message(pts, std::span(y).first(8)), "coords and y must have the same row count");
  EXPECT_EQ(message({}, {}), "at least one observation is required");
  EXPECT_EQ(message(pts, nan_y), "non-finite coordinate or target at row 2");
  auto dup = pts;
  // Rows 3 and 7 both become (1, 2), which no other row equals since the base points are (i, i *
  // i).
  dup[3] = dup[7] = {1.0, 2.0};
  EXPECT_EQ(message(dup, y), "duplicate coordinates at rows 3 and 7; jitter or aggregate duplicates before fitting");
  dup = pts;
  dup[1] = {0.0, 1.0};
  dup[5] = {-0.0, 1.0};
  // 0.0 and -0.0 compare equal, so (0, 1) and (-0, 1) count as the same place.
  EXPECT_EQ(message(dup, y), "duplicate coordinates at rows 1 and 5; jitter or aggregate duplicates before fitting");
  // The first repeat in index order decides, named with its first row.
  dup = pts;
  dup[6] = dup[2];
  dup[4] = dup[8] = dup[0];
  // Three repeated pairs now exist, (2, 6), (0, 4) and (0, 8); the report names (0, 4).
  EXPECT_EQ(message(dup, y), "duplicate coordinates at rows 0 and 4; jitter or aggregate duplicates before fitting");
  EXPECT_FALSE(m.fitted);  // every refusal left the model as it was
}

TEST(GeostatsRegressor, ToleranceScanIsInclusiveAndOrdered) {
  GpConfig c;
  c.duplicate_tolerance = 0.5;
  auto m = gp_model(c);
  std::vector<double> y(3, 0.0);
  // Rows 0 and 2 are exactly 0.5 apart, equal to the tolerance, and are refused; the next case
  // moves them just past it.
  std::vector<Point> at_tol = {{0, 0}, {10, 0}, {0.5, 0}};
  EXPECT_EQ(fit_gp_from_coordinates(m, at_tol, y).error().message,
            "duplicate coordinates at rows 0 and 2; jitter or aggregate duplicates before fitting");
  std::vector<Point> beyond = {{0, 0}, {10, 0}, {0.5000001, 0}};
  EXPECT_TRUE(fit_gp_from_coordinates(m, beyond, y));
}

// The single-precision duplicate scan at UTM scale: points 1 m apart near
// 5e6 m. Uncentred f32 squared norms (2.5e13) would blur them together.
TEST(GeostatsRegressor, SinglePrecisionDuplicateScanCentresFirst) {
  GpConfig c;
  c.duplicate_tolerance = 0.5;
  auto m = gp_model(c);
  std::vector<Point> pts;
  // Equal x needs i and j 13 steps apart, giving a 13 m gap in y, and different x differ by at
  // least 37 m, so no pair starts within the 0.5 tolerance.
  for (int i = 0; i < 150; ++i) pts.push_back({5.0e6 + 37.0 * (i % 13), 5.0e6 + 1.0 * i});
  EXPECT_TRUE(check_duplicate_points(m, pts, true));
  // Row 120 moves to 0.3 m from row 40, the only pair now within tolerance.
  pts[120] = {pts[40][0] + 0.3, pts[40][1]};
  EXPECT_EQ(check_duplicate_points(m, pts, true).error().message,
            "duplicate coordinates at rows 40 and 120; jitter or aggregate duplicates before fitting");
  EXPECT_EQ(check_duplicate_points(m, pts, false).error(), check_duplicate_points(m, pts, true).error());
}

TEST(GeostatsRegressor, TreeAndFullScanPredictAlike) {
  const auto pts = scattered_points(300, 0, 0, 20, 3);
  const auto y = field_values(pts);
  const auto queries = scattered_points(80, -1, -1, 22, 4);
  GpConfig c;
  c.kernel = GpKernel::Matern32;
  c.range = 3.0;
  c.n_neighbors = 9;
  c.anisotropy_angle_degrees = 30.0;
  c.anisotropy_scaling = 2.0;
  auto scan = gp_model(c);
  // Threshold 0 makes the fit build a kd tree, as checked below, while the default leaves these
  // 300 points to the full scan.
  c.brute_force_threshold = 0;
  auto tree = gp_model(c);
  ASSERT_TRUE(fit_gp_from_coordinates(scan, pts, y));
  ASSERT_TRUE(fit_gp_from_coordinates(tree, pts, y));
  EXPECT_FALSE(scan.kd_tree);
  EXPECT_TRUE(tree.kd_tree);
  auto a = predict_gp_from_coordinates(scan, queries);
  auto b = predict_gp_from_coordinates(tree, queries);
  ASSERT_TRUE(a && b);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // Exact equality: the same neighbour set must yield bit-identical solves.
    EXPECT_EQ((*a)[i].neighbors, (*b)[i].neighbors);
    EXPECT_EQ((*a)[i].mean, (*b)[i].mean);
    EXPECT_EQ((*a)[i].variance, (*b)[i].variance);
    EXPECT_EQ((*a)[i].neighbors.size(), 9u);
  }
  // The single-precision path (CPU selection) picks the same neighbours on
  // these tie-free points, shifted to UTM scale, and solves in f64.
  std::vector<Point> far_pts = pts, far_q = queries;
  for (auto& p : far_pts) p = {p[0] + 5.0e6, p[1] + 4.0e6};
  for (auto& p : far_q) p = {p[0] + 5.0e6, p[1] + 4.0e6};
  auto far = gp_model(c);
  ASSERT_TRUE(fit_gp_from_coordinates(far, far_pts, y));
  auto exact = predict_coordinates_on_path(far, far_q, false);
  auto narrow = predict_coordinates_on_path(far, far_q, true);
  ASSERT_TRUE(exact && narrow);
  // Variances are not compared on this path; neighbours and means must match exactly.
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ((*exact)[i].neighbors, (*narrow)[i].neighbors);
    EXPECT_EQ((*exact)[i].mean, (*narrow)[i].mean);
  }
}

TEST(GeostatsRegressor, ModesRefuseEachOther) {
  auto m = gp_model();
  // The off-diagonal entries differ by about 1e-11 and are accepted as symmetric, unlike the 0.001
  // gap refused in the next test.
  const std::vector<std::vector<double>> d = {{0, 1.0}, {1.00000000001, 0}};
  const std::vector<double> y = {1, 2};
  ASSERT_TRUE(fit_gp_from_distance_matrix(m, d, y));
  EXPECT_TRUE(m.uses_precomputed_distances());
  EXPECT_EQ(predict_gp_from_coordinates(m, {}).error().message,
            "model was fit with a distance matrix; use predict_from_distance_matrix");
  auto p = predict_gp_from_distance_matrix(m, std::vector<std::vector<double>>{{0.5, 0.5}, {0, 1}});
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->size(), 2u);
  // The second query row, 0 to point 0 and 1 to point 1, gets both points as neighbours in that
  // order.
  EXPECT_EQ((*p)[1].neighbors, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(predict_gp_from_distance_matrix(m, std::vector<std::vector<double>>{{0.5}}).error().message,
            "prediction distance matrix must be finite query-by-training distances");

  const std::vector<Point> pts = {{0, 0}, {1, 1}};
  // Refitting the same model with coordinates switches it out of distance mode.
  ASSERT_TRUE(fit_gp_from_coordinates(m, pts, y));
  EXPECT_FALSE(m.uses_precomputed_distances());
  EXPECT_EQ(predict_gp_from_distance_matrix(m, {}).error().message,
            "model was fit with coordinates; use predict for coordinate queries");
  EXPECT_TRUE(predict_gp_from_coordinates(m, {})->empty());
  const std::vector<Point> inf_q = {{INFINITY, 0}};
  EXPECT_EQ(predict_gp_from_coordinates(m, inf_q).error().message, "prediction coordinates must be finite");
}

TEST(GeostatsRegressor, DistanceMatrixRefusalsInOrder) {
  auto m = gp_model();
  const auto message = [&](std::vector<std::vector<double>> d, std::vector<double> y) {
    auto r = fit_gp_from_distance_matrix(m, d, y);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(message({{0, 1}, {1}}, {1, 2}), "training distance matrix must be square with one row per target");
  EXPECT_EQ(message({{0, -1}, {NAN, 0}}, {1, 2}), "training distance matrix must contain finite non-negative distances");
  EXPECT_EQ(message({{0, 1}, {1.001, 0}}, {1, 2}), "training distance matrix must be symmetric");
  // A diagonal of 1e-11 passes while 1e-9 is refused, so the zero-diagonal check tolerates a
  // residue between those two.
  EXPECT_EQ(message({{1e-11, 1}, {1, 0}}, {1, 2}), "ok");
  EXPECT_EQ(message({{1e-9, 1}, {1, 0}}, {1, 2}), "training distance matrix diagonal must be zero");
  EXPECT_EQ(message({}, {}), "at least one observation is required");
  // With a valid matrix, the infinite target is the only remaining fault.
  EXPECT_EQ(message({{0, 1}, {1, 0}}, {1, INFINITY}), "training targets must be finite");
}

}  // namespace
}  // namespace ostrel::spatial::geostats
