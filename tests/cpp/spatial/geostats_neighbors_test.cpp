/*
 * Checks the nearest-neighbour searches against each other: the kd tree against the brute-force
 * scan on heavily tied data, the smaller-index tie rule on points and on distance rows, the
 * refusals of deterministic_neighbors, and the single-precision path against the exact one at
 * large coordinates. Results are compared as exact index lists, so any change to ordering or tie
 * handling shows up.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "spatial/geostats/neighbors.hpp"
#include "geostats_test_util.hpp"

namespace ostrel::spatial::geostats {
namespace {

using testing::cpu_selection;
using testing::scattered_points;

// Integer grid points with repeats: many equal distances and equal split
// coordinates, where only the index tie rule makes the answer unique.
std::vector<Point> tied_grid_points() {
  std::vector<Point> pts;
  for (int r = 0; r < 3; ++r)
    for (int x = -4; x <= 4; ++x)
      for (int y = -3; y <= 3; y += (x % 2 == 0 ? 1 : 2)) pts.push_back({double(x), double(y)});
  return pts;
}

TEST(GeostatsNeighbors, KdTreeEqualsTheFullScanOnTiedData) {
  const auto pts = tied_grid_points();
  const KdTree tree = build_kd_tree(pts);
  std::vector<Point> queries = {{0, 0}, {0.5, 0.5}, {-4, 3}, {2, -1.5}, {10, 10}, {1, 0}, {-0.5, 2}};
  for (const Point& q : scattered_points(50, -5, -4, 10, 7)) queries.push_back(q);
  // The last two k values equal and exceed the point count; the result must stop at min(k, n)
  // rather than pad.
  for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{16}, pts.size(), pts.size() + 3}) {
    for (const Point& q : queries) {
      const auto expected = brute_force_k_nearest(pts, q, k);
      EXPECT_EQ(sorted_candidate_indices(kd_tree_k_nearest(tree, q, k)), expected) << q[0] << "," << q[1] << " k=" << k;
      ASSERT_EQ(expected.size(), std::min(k, pts.size()));
    }
  }
}

// Points 2 and 5 both lie at distance 1 from the origin and the rest are far off, so the single
// nearest must be index 2 on both searches.
TEST(GeostatsNeighbors, EqualDistancesGoToTheSmallerIndex) {
  std::vector<Point> pts(6, Point{50.0, 50.0});
  pts[5] = {1.0, 0.0};
  pts[2] = {-1.0, 0.0};
  EXPECT_EQ(brute_force_k_nearest(pts, {0, 0}, 1), (std::vector<std::size_t>{2}));
  EXPECT_EQ(sorted_candidate_indices(kd_tree_k_nearest(build_kd_tree(pts), {0, 0}, 1)),
            (std::vector<std::size_t>{2}));
  // -0.0 at index 4 comes before the 0.0 entries at 1 and 5, which keep index order, then 1.0 at
  // index 3; the signed zero is not treated as equal to +0.
  const std::vector<double> row = {3.0, 0.0, 2.0, 1.0, -0.0, 0.0};
  EXPECT_EQ(nearest_from_distance_row(row, 4), (std::vector<std::size_t>{4, 1, 5, 3}));
  const std::vector<float> frow = {1.0f, 1.0f, 0.5f};
  EXPECT_EQ(nearest_from_single_precision_row(frow, 9), (std::vector<std::size_t>{2, 0, 1}));
  EXPECT_EQ(build_kd_tree(std::vector<Point>{{1, 1}}).size(), 1u);
}

TEST(GeostatsNeighbors, DeterministicNeighborsAndTheirRefusals) {
  const std::vector<Point> coords = {{0, 0}, {1, 0}, {-1, 0}};
  const std::vector<Point> one_target = {{0, 0}};
  EXPECT_EQ(*deterministic_neighbors(coords, one_target, 3, std::nullopt),
            (std::vector<std::vector<std::size_t>>{{0, 1, 2}}));
  EXPECT_EQ(deterministic_neighbors(coords, one_target, 0, "cpu")->at(0).size(), 0u);
  EXPECT_EQ(deterministic_neighbors({}, one_target, 2, "cpu")->size(), 1u);
  // No targets: empty, even with a backend that cannot be selected.
  EXPECT_TRUE(deterministic_neighbors(coords, {}, 2, "nonsense")->empty());
  // A non-finite target is refused before the unknown backend name is looked at.
  const std::vector<Point> nan_target = {{NAN, 0}};
  EXPECT_EQ(deterministic_neighbors(coords, nan_target, 2, "nonsense").error().display(),
            "invalid input: neighbor coordinates and targets must be finite");
  EXPECT_TRUE(deterministic_neighbors(coords, one_target, 2, "nonsense")
                  .error()
                  .display()
                  .starts_with("invalid input: unknown compute backend"));
}

// The single-precision path at UTM scale: 1 km clouds 5e6 m from the origin.
// Centred before narrowing, the f32 distances still order tie-free points as
// the exact path does.
TEST(GeostatsNeighbors, SinglePrecisionPathCentresBeforeNarrowing) {
  const auto coords = scattered_points(200, 5.0e6, 5.0e6, 1000.0, 11);
  const auto targets = scattered_points(100, 5.0e6, 5.0e6, 1000.0, 12);
  auto exact = neighbors_on_path(cpu_selection(), coords, targets, 3, false);
  auto narrow = neighbors_on_path(cpu_selection(), coords, targets, 3, true);
  ASSERT_TRUE(exact && narrow);
  EXPECT_EQ(*narrow, *exact);
}

}  // namespace
}  // namespace ostrel::spatial::geostats
