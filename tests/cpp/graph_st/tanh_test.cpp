/*
 * Checks cell_tanh and cell_tanh_array against std::tanh on 200000 pseudo-random inputs and a set
 * of edge values. Results stay within 4 ulps, the array form matches the scalar form bit for bit,
 * and the output's sign follows the input, negative zero included.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "graph_st/dcrnn/tanh.hpp"

namespace ostrel::graph_st::dcrnn_detail {
namespace {

// Error measured in units of the spacing just above |want|; equal values count 0, which also
// covers infinities.
double ulps(double got, double want) {
  if (got == want) return 0;
  const double a = std::fabs(want);
  return std::fabs(got - want) / (std::nextafter(a, INFINITY) - a);
}

TEST(CellTanh, CloseToTheLibraryAndAlikeInLanesAndAlone) {
  std::vector<double> xs;
  std::uint64_t state = 99;
  for (int i = 0; i < 200000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(state >> 11) * 0x1.0p-53 * 2 - 1;
    // Every third input spans ±25 and the next spans ±1; the last is scaled down by up to 2^-1069,
    // well into the subnormal range.
    xs.push_back(i % 3 == 0 ? 25 * u : (i % 3 == 1 ? u : std::ldexp(u, -static_cast<int>(state % 1070))));
  }
  for (double x : {0.0, -0.0, 1e-310, -1e-310, 0.5, 19.0, 19.5, 22.0, 23.0, 1e300})
    xs.insert(xs.end(), {x, -x});
  std::vector<double> out(xs.size());
  cell_tanh_array(xs.data(), out.data(), xs.size());
  double worst = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(cell_tanh(xs[i]))) << xs[i];
    worst = std::max(worst, ulps(out[i], std::tanh(xs[i])));
    ASSERT_EQ(std::signbit(out[i]), std::signbit(xs[i])) << xs[i];
  }
  EXPECT_LE(worst, 4.0);
  EXPECT_EQ(cell_tanh(INFINITY), 1.0);
  EXPECT_EQ(cell_tanh(-INFINITY), -1.0);
  EXPECT_TRUE(std::isnan(cell_tanh(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace ostrel::graph_st::dcrnn_detail
