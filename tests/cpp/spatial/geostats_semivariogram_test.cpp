/*
 * Tests the empirical semivariogram: a plain reference that stores every pair and bins them in one
 * pass is compared bit for bit with the streamed estimator at several block sizes, the
 * single-precision path is compared with the exact one at UTM scale, and hand-worked small cases,
 * the refusal messages and the accelerated-path size switch are checked. Each pair adds half its
 * squared value difference to the bin of its anisotropic lag.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "spatial/geostats/semivariogram.hpp"
#include "spatial/geostats/single_precision.hpp"
#include "geostats_test_util.hpp"

namespace ostrel::spatial::geostats {
namespace {

using testing::cpu_selection;
using testing::scattered_points;

// The estimator written the plain way: every pair stored in row order, then
// binned in one sequential pass.
std::vector<VariogramBin> stored_pair_reference(const SemivariogramRequest& rq) {
  struct Pair {
    double d, s;
  };
  std::vector<Point> t;
  // Lags are measured after the same anisotropic transform, so rotated and stretched coordinates
  // decide the bins.
  for (const Point& p : rq.coords) t.push_back(anisotropic_transform(p, rq.anisotropy_angle_degrees, rq.anisotropy_scaling));
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < t.size(); ++i)
    for (std::size_t j = i + 1; j < t.size(); ++j) {
      const double du = t[i][0] - t[j][0], dv = t[i][1] - t[j][1];
      const double d = std::sqrt(du * du + dv * dv);
      if (rq.max_distance && d > *rq.max_distance) continue;
      const double diff = rq.values[i] - rq.values[j];
      // Half the squared difference, grouped as (diff * 0.5) * diff; the comparison is bitwise, so
      // another grouping could round differently.
      pairs.push_back({d, (diff * 0.5) * diff});
    }
  double m = 0.0;
  if (rq.max_distance) m = *rq.max_distance;
  else
    for (const Pair& p : pairs) m = std::max(m, p.d);
  const double w = m / static_cast<double>(rq.bin_count);
  std::vector<double> sum(rq.bin_count, 0.0);
  std::vector<std::uint64_t> count(rq.bin_count, 0);
  for (const Pair& p : pairs) {
    const double q = std::floor(p.d / w);
    // Non-positive quotients go to bin 0, and the clamp puts a lag equal to the full span into the
    // last bin: lag 5, span 5, 4 bins gives width 1.25, quotient 4, bin 3.
    std::size_t b = q > 0 ? static_cast<std::size_t>(q) : 0;
    b = std::min(b, rq.bin_count - 1);
    sum[b] += p.s;
    count[b] += 1;
  }
  std::vector<VariogramBin> out;
  for (std::size_t b = 0; b < rq.bin_count; ++b)
    if (count[b]) {
      // lag_end is compared bitwise, so w + start is the exact expression the streamed bins must
      // reproduce; empty bins produce no entry.
      const double start = static_cast<double>(b) * w, end = w + start;
      out.push_back({start, end, (start + end) * 0.5, sum[b] / static_cast<double>(count[b]), count[b]});
    }
  return out;
}

// Compares bit patterns, so even a last-bit or signed-zero difference fails; lag_center is not
// compared.
void expect_bitwise_equal(const std::vector<VariogramBin>& a, const std::vector<VariogramBin>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i].lag_start), std::bit_cast<std::uint64_t>(b[i].lag_start));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i].lag_end), std::bit_cast<std::uint64_t>(b[i].lag_end));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i].semivariance), std::bit_cast<std::uint64_t>(b[i].semivariance)) << i;
    EXPECT_EQ(a[i].pair_count, b[i].pair_count);
  }
}

std::vector<double> noisy_values(const std::vector<Point>& pts) {
  std::vector<double> v;
  for (std::size_t i = 0; i < pts.size(); ++i)
    v.push_back(std::sin(pts[i][0] * 0.13) * 3.0 + pts[i][1] * 0.01 + 0.37 * std::cos(double(i) * 1.7));
  return v;
}

TEST(GeostatsSemivariogram, StreamedBinsEqualTheStoredPairReferenceBitForBit) {
  const auto pts = scattered_points(301, 0, 0, 100, 21);
  const auto vals = noisy_values(pts);
  for (std::optional<double> max_distance : {std::optional<double>(), std::optional<double>(40.0)}) {
    SemivariogramRequest rq{pts, vals, 17, max_distance, 25.0, 1.5};
    const auto expected = stored_pair_reference(rq);
    // Block sizes 1, 7, 1000 and the default must all reproduce the sequential reference bits.
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, kSemivariogramBlockPairs}) {
      auto got = semivariogram_on_path(rq, cpu_selection(), false, block);
      ASSERT_TRUE(got) << got.error().display();
      expect_bitwise_equal(*got, expected);
    }
  }
}

// The single-precision path on UTM-scale points (1 km cloud at 5e6 m) and
// values near 1e4: centring both before narrowing keeps the f32 lags and
// differences close to the f64 ones.
TEST(GeostatsSemivariogram, SinglePrecisionPathCentresPointsAndValues) {
  const auto pts = scattered_points(200, 5.0e6, 5.0e6, 1000.0, 5);
  auto vals = noisy_values(pts);
  for (double& v : vals) v += 1.0e4;
  SemivariogramRequest rq{pts, vals, 6, 900.0, 0.0, 1.0};
  auto exact = semivariogram_on_path(rq, cpu_selection(), false, 4096);
  auto narrow = semivariogram_on_path(rq, cpu_selection(), true, 4096);
  ASSERT_TRUE(exact && narrow);
  ASSERT_EQ(exact->size(), narrow->size());
  for (std::size_t b = 0; b < exact->size(); ++b) {
    // Counts may differ by up to two, as f32 lags near a bin edge or the 900 m cut-off can fall on
    // the other side; semivariances must agree within 0.1 percent.
    EXPECT_NEAR(double((*narrow)[b].pair_count), double((*exact)[b].pair_count), 2.0);
    EXPECT_NEAR((*narrow)[b].semivariance, (*exact)[b].semivariance, 1e-3 * (*exact)[b].semivariance);
  }
}

TEST(GeostatsSemivariogram, SmallCases) {
  const std::vector<Point> two = {{0, 0}, {3, 4}};
  const std::vector<double> tv = {1.0, 4.0};
  // Lag 5 and value difference 3 give 0.5 * 9 = 4.5; one bin has width 5, and the pair at exactly
  // 5 is clamped into bin 0.
  auto one = empirical_semivariogram({two, tv, 1, std::nullopt, 0, 1}, std::nullopt);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].lag_start, 0.0);
  EXPECT_EQ((*one)[0].lag_end, 5.0);
  EXPECT_EQ((*one)[0].lag_center, 2.5);
  EXPECT_EQ((*one)[0].semivariance, 4.5);
  EXPECT_EQ((*one)[0].pair_count, 1u);
  EXPECT_EQ(semivariogram_json(*one), R"([{"lag_start":0.0,"lag_end":5.0,"lag_center":2.5,"semivariance":4.5,"pair_count":1}])");

  // Unit square, values 0..3, two bins: the near bin is empty and left out.
  const std::vector<Point> sq = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  const std::vector<double> sv = {0, 1, 2, 3};
  // Four lags of 1 and two of sqrt(2) over width sqrt(2)/2 give quotients about 1.41 and 2, both
  // landing in bin 1; half-squares 0.5, 2, 4.5, 0.5, 2, 0.5 sum to 10, and 10 / 6 = 5/3.
  auto bins = empirical_semivariogram({sq, sv, 2, std::nullopt, 0, 1}, "cpu");
  ASSERT_EQ(bins->size(), 1u);
  EXPECT_DOUBLE_EQ((*bins)[0].lag_start, std::sqrt(2.0) / 2);
  EXPECT_DOUBLE_EQ((*bins)[0].semivariance, 5.0 / 3.0);
  EXPECT_EQ((*bins)[0].pair_count, 6u);

  // A pair exactly at max_distance counts in the last bin; beyond, nowhere.
  auto edge = empirical_semivariogram({two, tv, 4, 5.0, 0, 1}, "cpu");
  EXPECT_EQ(edge->back().pair_count, 1u);
  EXPECT_EQ(edge->back().lag_start, 3.75);
  // Same place: no largest lag unless one is given.
  const std::vector<Point> same = {{2, 2}, {2, 2}, {2, 2}};
  const std::vector<double> v3 = {1, 2, 3};
  // All lags are 0, so without max_distance the span is 0; with 1.0 all three pairs fall into bin
  // 0.
  EXPECT_EQ(empirical_semivariogram({same, v3, 3, std::nullopt, 0, 1}, "cpu").error().message,
            "max variogram distance must be positive");
  EXPECT_EQ(empirical_semivariogram({same, v3, 3, 1.0, 0, 1}, "cpu")->at(0).pair_count, 3u);
}

TEST(GeostatsSemivariogram, RefusalsInOrder) {
  const std::vector<Point> pts = scattered_points(9, 0, 0, 10, 2);
  std::vector<double> v(9, 1.0);
  const auto message = [](SemivariogramRequest rq, std::optional<std::string_view> backend = std::nullopt) {
    auto r = empirical_semivariogram(rq, backend);
    return r ? std::string("ok") : r.error().message;
  };
  // Every other field is also invalid here, but the unknown backend is reported first.
  EXPECT_TRUE(message({pts, std::span(v).first(2), 0, -1.0, NAN, 0}, "nonsense").starts_with("unknown compute backend"));
  EXPECT_EQ(message({std::span(pts).first(3), std::span(v).first(2), 0, std::nullopt, 0, 1}),
            "coords and values must have the same row count");
  EXPECT_EQ(message({std::span(pts).first(1), std::span(v).first(1), 5, std::nullopt, 0, 1}),
            "at least two observations and one bin are required");
  EXPECT_EQ(message({pts, v, 0, std::nullopt, 0, 1}), "at least two observations and one bin are required");
  EXPECT_EQ(message({pts, v, 3, INFINITY, 0, 1}), "max variogram distance must be finite and positive");
  auto bad_pts = pts;
  auto bad_v = v;
  bad_v[4] = NAN;
  bad_pts[7][0] = INFINITY;
  // Row 4 has a NaN value and row 7 an infinite coordinate; row 4 is named.
  EXPECT_EQ(message({bad_pts, bad_v, 3, std::nullopt, 0, 1}), "variogram value must be finite at row 4");
  EXPECT_EQ(message({bad_pts, v, 3, std::nullopt, 0, 1}), "variogram coordinates must be finite at row 7");
  EXPECT_EQ(message({pts, v, 3, std::nullopt, 0, 0.0}), "anisotropy scaling must be finite and positive");
  EXPECT_EQ(message({pts, v, 3, std::nullopt, INFINITY, 1}), "anisotropy angle must be finite");
  // No pair of the nine points lies within 1e-6, so every bin would be empty.
  EXPECT_EQ(message({pts, v, 3, 1e-6, 0, 1}), "no coordinate pairs are available for variogram bins");
  // Lags and differences that overflow: the first failing pair in row order.
  const std::vector<Point> huge = {{0, 0}, {1e154, 0}, {-1e154, 0}};
  const std::vector<double> hv = {0, 1, 2};
  // Rows 0-1 and 0-2 have squared lags of 1e308, still finite; rows 1 and 2 are 2e154 apart and
  // the square, 4e308, overflows.
  EXPECT_EQ(message({huge, hv, 3, std::nullopt, 0, 1}), "variogram distance is not finite for rows 1 and 2");
  // Rows 0 and 1 differ by 1e308, and (-5e307) * (-1e308) overflows, so that first pair in row
  // order is named.
  const std::vector<double> big_v = {0, 1e308, -1e308};
  EXPECT_EQ(message({pts.size() > 3 ? std::span(pts).first(3) : std::span(pts), big_v, 3, std::nullopt, 0, 1}),
            "variogram semivariance is not finite for rows 0 and 1");
  // Width underflow with a tiny max_distance that still holds a pair.
  const std::vector<Point> close = {{0, 0}, {0, 0}};
  // The smallest subnormal still holds the zero-lag pair, but divided by 4 bins it rounds to zero
  // width.
  EXPECT_EQ(message({close, std::span(v).first(2), 4, 4.9406564584124654e-324, 0, 1}),
            "variogram bin width must be finite and positive");
  // A bin_count whose tables cannot be held is refused, not attempted.
  EXPECT_TRUE(message({pts, v, std::numeric_limits<std::size_t>::max() / 2, std::nullopt, 0, 1}).starts_with("bin_count "));
}

TEST(GeostatsAcceleratedPath, FromSixteenThousandUnits) {
  const accelerator::BackendSelection gpu{"webgpu", "webgpu", {"cpu", "webgpu"}};
  // With a device selection the switch happens at exactly 16384, a maximal size must not break the
  // decision, and the CPU selection never switches.
  EXPECT_FALSE(takes_accelerated_path(gpu, 16383, 1));
  EXPECT_TRUE(takes_accelerated_path(gpu, 16384, 1));
  EXPECT_TRUE(takes_accelerated_path(gpu, std::numeric_limits<std::size_t>::max(), 3));
  EXPECT_FALSE(takes_accelerated_path(cpu_selection(), std::numeric_limits<std::size_t>::max(), 3));
}

}  // namespace
}  // namespace ostrel::spatial::geostats
