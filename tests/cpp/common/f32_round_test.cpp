// Built with the release optimisation level (see tests/cpp/CMakeLists.txt):
// the round trip through float used to vanish only there.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "common/f32.hpp"

namespace ostrel::common {
namespace {

// The shape that GCC 12 at -O2 miscompiled: two narrowings inside one
// aggregate initialiser, with arguments the compiler cannot see.
[[gnu::noipa]] std::array<double, 2> narrowed_pair(double a, double b) {
  return {round_to_f32(a), round_to_f32(b)};
}

[[gnu::noipa]] std::array<double, 4> narrowed_four(const std::array<double, 4>& v) {
  std::array<double, 4> out{};
  for (std::size_t k = 0; k < 4; ++k) out[k] = round_to_f32(v[k]);
  return out;
}

TEST(RoundToF32, ValuesNotRepresentableInFloatAreRounded) {
  struct Case {
    double in;
    double expected;
  };
  const Case cases[] = {
      {0.1, static_cast<double>(0.1f)},
      {1.0 / 3.0, 0.3333333432674408},
      {16777217.0, 16777216.0},          // 2^24 + 1: ties to even
      {1.0 + 1e-9, 1.0},                 // below float resolution
      {-2.5e-46, -0.0},                  // underflows to a signed zero
      {1e39, std::numeric_limits<double>::infinity()},
      {0.5, 0.5},                        // representable: unchanged
  };
  for (std::size_t i = 0; i + 1 < std::size(cases); i += 2) {
    const auto pair = narrowed_pair(cases[i].in, cases[i + 1].in);
    EXPECT_EQ(pair[0], cases[i].expected) << cases[i].in;
    EXPECT_EQ(pair[1], cases[i + 1].expected) << cases[i + 1].in;
  }
  const Case& last = cases[std::size(cases) - 1];
  EXPECT_EQ(narrowed_pair(last.in, last.in)[0], last.expected);
  EXPECT_TRUE(std::signbit(narrowed_pair(-2.5e-46, 0.0)[0]));
  EXPECT_TRUE(std::isnan(narrowed_pair(std::nan(""), 0.0)[0]));

  const auto four = narrowed_four({0.1, 0.2, 0.3, 1.0 / 3.0});
  EXPECT_EQ(four[0], static_cast<double>(0.1f));
  EXPECT_EQ(four[1], static_cast<double>(0.2f));
  EXPECT_EQ(four[2], static_cast<double>(0.3f));
  EXPECT_EQ(four[3], 0.3333333432674408);
}

}  // namespace
}  // namespace ostrel::common
