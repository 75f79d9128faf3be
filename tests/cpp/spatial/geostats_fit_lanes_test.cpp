/*
 * Tests weighted least squares variogram fitting and directional lane distances. fit_variogram_wls
 * scores each kernel, range, sill and nugget combination of a VariogramGrid against binned
 * semivariances and keeps the lowest weighted SSE. score_variogram_grid is run with and without
 * its service path on one grid, and the two results must agree. Refusals are checked in the order
 * the fitter validates its inputs. The lane tests cover the three distance modes, name parsing,
 * and invalid coordinates or weights.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "spatial/geostats/lanes.hpp"
#include "spatial/geostats/variogram_fit.hpp"
#include "geostats_test_util.hpp"

namespace ostrel::spatial::geostats {
namespace {

// Eight bins of width 0.5 follow an exponential model with range 1.3, sill 2.0 and nugget 0.1,
// plus a bias of 0, 0.01 or 0.02 cycling by bin. Pair counts run from 10 to 17.
std::vector<VariogramBin> exponential_bins() {
  std::vector<VariogramBin> bins;
  for (int b = 0; b < 8; ++b) {
    const double start = b * 0.5, end = start + 0.5, center = (start + end) * 0.5;
    bins.push_back({start, end, center, model_semivariance(GpKernel::Exponential, 1.3, 2.0, 0.1, center) + 0.01 * (b % 3),
                    std::uint64_t(10 + b)});
  }
  return bins;
}

TEST(GeostatsVariogramFit, OneCandidateAndTies) {
  const std::vector<VariogramBin> one = {{0.0, 1.0, 0.5, 0.7, 4}};
  const std::vector<double> r = {2.0}, s = {1.0}, n = {0.1};
  // An empty kernel list still yields a fit, and the result below shows the exponential kernel is
  // used.
  auto fit = fit_variogram_wls({one, {}, r, s, n}, std::nullopt);
  ASSERT_TRUE(fit);
  const double e = 0.7 - model_semivariance(GpKernel::Exponential, 2.0, 1.0, 0.1, 0.5);
  EXPECT_EQ(fit->kernel, GpKernel::Exponential);
  // The SSE is pair count times squared residual, written as (4 e) e because the comparison is
  // exact.
  EXPECT_EQ(fit->weighted_sse, (4.0 * e) * e);
  EXPECT_EQ(variogram_fit_json(*fit).substr(0, 51), R"({"kernel":"exponential","nugget":0.1,"range":2.0,"s)");

  // Equal scores: the first listed candidate wins (duplicate sills).
  const auto bins = exponential_bins();
  const std::vector<double> ranges = {0.5, 1.3, 4.0}, sills = {1.0, 2.0, 2.0, 3.0}, nuggets = {0.0, 0.1, 0.3};
  const std::vector<GpKernel> kernels = {GpKernel::Matern52, GpKernel::Exponential, GpKernel::SquaredExponential};
  // The true parameters of exponential_bins are in this grid, and they must still win despite the
  // added bias.
  auto best = fit_variogram_wls({bins, kernels, ranges, sills, nuggets}, "cpu");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->kernel, GpKernel::Exponential);
  EXPECT_EQ(best->range, 1.3);
  EXPECT_EQ(best->sill, 2.0);
  EXPECT_EQ(best->nugget, 0.1);
}

TEST(GeostatsVariogramFit, ServicePathScoresTheSameGrid) {
  const auto bins = exponential_bins();
  std::vector<double> ranges, sills, nuggets;
  for (int i = 1; i <= 20; ++i) ranges.push_back(0.2 * i);
  for (int i = 1; i <= 12; ++i) sills.push_back(0.25 * i);
  for (int i = 0; i < 6; ++i) nuggets.push_back(0.04 * i);
  const std::vector<GpKernel> kernels = {GpKernel::Exponential, GpKernel::Matern32, GpKernel::Matern52,
                                         GpKernel::SquaredExponential};
  const VariogramGrid grid{bins, kernels, ranges, sills, nuggets};
  // The last argument selects the service path. The chosen parameters must match exactly, while
  // the SSE may differ by up to 1e-4.
  auto cpu = score_variogram_grid(grid, testing::cpu_selection(), false);
  auto service = score_variogram_grid(grid, testing::cpu_selection(), true);
  ASSERT_TRUE(cpu && service);
  EXPECT_EQ(cpu->kernel, service->kernel);
  EXPECT_EQ(cpu->range, service->range);
  EXPECT_EQ(cpu->sill, service->sill);
  EXPECT_EQ(cpu->nugget, service->nugget);
  EXPECT_NEAR(cpu->weighted_sse, service->weighted_sse, 1e-4);
}

TEST(GeostatsVariogramFit, RefusalsInOrder) {
  const std::vector<VariogramBin> good = {{0.0, 1.0, 0.5, 0.7, 4}};
  const std::vector<double> ok = {1.0}, zero = {0.0}, none;
  const auto message = [](VariogramGrid g, std::optional<std::string_view> backend = "cpu") {
    auto r = fit_variogram_wls(g, backend);
    return r ? std::string("ok") : r.error().message;
  };
  const std::vector<VariogramBin> bad_center = {{0.0, 1.0, 0.5, 0.7, 4}, {1.0, 2.0, 2.5, 0.7, 4}};
  const std::vector<VariogramBin> no_pairs = {{0.0, 1.0, 0.5, 0.7, 0}};
  // A bad bin and an empty nugget list are both present, but the empty-grid check wins. An empty
  // kernel list does not trigger it.
  EXPECT_EQ(message({bad_center, {}, ok, ok, none}), "variogram fitting requires bins and nonempty candidate grids");
  // Bin 1's centre of 2.5 lies outside its bounds [1, 2], and this is reported before the zero
  // range candidate.
  EXPECT_EQ(message({bad_center, {}, zero, ok, ok}), "variogram bin 1 lag_center must be finite and within its lag bounds");
  EXPECT_EQ(message({no_pairs, {}, ok, ok, ok}), "variogram bin 0 pair_count must be positive");
  EXPECT_EQ(message({good, {}, zero, ok, ok}), "range candidates must contain only finite positive values");
  EXPECT_EQ(message({good, {}, ok, zero, ok}), "sill candidates must contain only finite positive values");
  // A zero nugget is allowed; only negative nuggets are refused.
  EXPECT_EQ(message({good, {}, ok, ok, zero}), "ok");
  const std::vector<double> negative = {-0.1};
  EXPECT_EQ(message({good, {}, ok, ok, negative}), "nugget candidates must contain only finite nonnegative values");
  // The backend name is checked only after all grid values pass.
  EXPECT_TRUE(message({good, {}, ok, ok, ok}, "nonsense").starts_with("unknown compute backend"));
  const std::vector<VariogramBin> far = {{999.0, 1001.0, 1000.0, 0.7, 4}};
  const std::vector<double> huge = {1e308};
  // At lag 1000 with range 1, the model value approaches sill + nugget = 2e308, which overflows to
  // infinity and is refused.
  EXPECT_EQ(message({far, {}, ok, huge, huge}), "variogram candidate produced an invalid semivariance");
}

TEST(GeostatsLanes, ModesOfAReversedLane) {
  // The second lane runs the first backwards between (0, 0) and (0, 1), with each endpoint given
  // as x then y.
  const std::vector<Lane> lanes = {{0, 0, 0, 1}, {0, 1, 0, 0}};
  using M = std::vector<std::vector<double>>;
  EXPECT_EQ(*directional_lane_distance_matrix(lanes, LaneDistanceMode::Forward, 1, 1), (M{{0, 2}, {2, 0}}));
  EXPECT_EQ(*directional_lane_distance_matrix(lanes, LaneDistanceMode::Crossed, 1, 1), (M{{2, 0}, {0, 2}}));
  // Minimum takes the smaller of the forward and crossed entries cell by cell: min(0, 2) and
  // min(2, 0) give all zeros.
  EXPECT_EQ(*directional_lane_distance_matrix(lanes, LaneDistanceMode::Minimum, 1, 1), (M{{0, 0}, {0, 0}}));
  // Crossed diagonal: (origin weight + destination weight) x the lane's length.
  const std::vector<Lane> one = {{1, 1, 4, 5}};
  // From (1, 1) to (4, 5) the length is 5, so (2 + 0.5) x 5 = 12.5.
  EXPECT_EQ((*directional_lane_distance_matrix(one, LaneDistanceMode::Crossed, 2, 0.5))[0][0], 12.5);
  // With both weights zero, even a lane's own forward distance stays 0.
  EXPECT_EQ((*directional_lane_distance_matrix(one, LaneDistanceMode::Forward, 0, 0))[0][0], 0.0);
}

TEST(GeostatsLanes, NamesAndRefusals) {
  // Matching ignores case and accepts endpoint, reverse and min as aliases.
  for (const char* name : {"FORWARD", "Endpoint", "crossed", "REVERSE", "Minimum", "MIN"}) EXPECT_TRUE(parse_lane_distance_mode(name)) << name;
  // Surrounding spaces are not trimmed, and the empty name is refused.
  for (const char* name : {"", " min", "forward ", "nearest"})
    EXPECT_EQ(parse_lane_distance_mode(name).error().display(),
              "invalid input: directional lane distance mode must be forward, crossed, or minimum");
  const std::vector<Lane> lanes = {{0, 0, 1, 1}, {0, INFINITY, 1, 1}};
  const std::string msg = "lane coordinates and endpoint weights must be finite, with non-negative weights";
  EXPECT_EQ(directional_lane_distance_matrix(lanes, LaneDistanceMode::Forward, 1, 1).error().message, msg);
  // A negative destination weight gets the same message as an infinite coordinate.
  EXPECT_EQ(directional_lane_distance_matrix(std::span(lanes).first(1), LaneDistanceMode::Forward, 1, -1).error().message, msg);
  // With no lanes, the result is an empty matrix even though both weights are invalid, so the
  // weights go unchecked when there is nothing to measure.
  EXPECT_TRUE(directional_lane_distance_matrix({}, LaneDistanceMode::Forward, -1, NAN)->empty());
}

}  // namespace
}  // namespace ostrel::spatial::geostats
