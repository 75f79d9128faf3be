// Bit-exact values of the graph transformer's Adam element on fixed inputs:
// a change to its order of floating-point operations, a constant or the bias
// correction shows here as a changed bit.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "graph_st/transformer/optimizer.hpp"

namespace ostrel::graph_st {
namespace {

TEST(GraphTransformerAdamBits, ThreeStepsOfFourElements) {
  const double start[4] = {0.5, -1.25, 3.0, 0.001};
  const double gradients[3][4] = {{0.3, -25.0, 0.0, 1e-4}, {-0.7, 4.0, 2.5, 1e-4}, {0.05, -0.5, -3.0, 0.0}};
  double p[4], m[4] = {}, v[4] = {};
  std::copy(std::begin(start), std::end(start), p);
  for (std::uint64_t t = 1; t <= 3; ++t)
    for (int k = 0; k < 4; ++k) graph_transformer_adam_element(p[k], m[k], v[k], gradients[t - 1][k], 0.05, 0.1, t);
  std::vector<std::uint64_t> got;
  for (const double* a : {p, m, v})
    for (int k = 0; k < 4; ++k) got.push_back(std::bit_cast<std::uint64_t>(a[k]));
  const std::vector<std::uint64_t> expected = {
      0x3fde76411dd6da8b, 0xbff268da58ed5555, 0x400745afff919475, 0x3f9673db77bb6512,
      0xbf956e945ebda39e, 0xbffbf66097c8b9b1, 0x3f74407e0fd36200, 0xbf41f486b242ba0c,
      0x3f425b521a2429c6, 0x3fe4a75064d3f501, 0x3f8f327d991a8256, 0x3e5aa15b95b67095};
  EXPECT_EQ(got, expected) << fmt::format("{{{:#018x}}}", fmt::join(got, ", "));
}

}  // namespace
}  // namespace ostrel::graph_st
