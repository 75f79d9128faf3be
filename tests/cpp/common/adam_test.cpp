/*
 * Checks the Adam helpers in common/adam.hpp against values worked out by hand or bit for bit.
 * power_by_squaring and the two correction builders are pinned to a fixed order of
 * multiplications, so each rounding can be predicted. adam_step is run with zero gradients and
 * zero moments, so only the decay form chosen in each rule moves the parameter. A clip test shows
 * the clamp and NaN passing through. Where SSE2 exists, a two-lane F64x2 step must give the same
 * bits as two scalar steps.
 */
#include "common/adam.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/f64x2.hpp"
#include "common/rng.hpp"

namespace ostrel::common {
namespace {

using Decay = AdamDecay;

constexpr AdamRule<double> kAdamNone{0.9, 0.1, 0.999, 0.001, 1e-8, Decay::None};
constexpr AdamRule<double> kAdamGradient{0.9, 0.1, 0.999, 0.001, 1e-8, Decay::Gradient};
// The test below shows that gradients of -250 and -10 give identical results under this rule, so
// gradient magnitudes above 10.0 are clamped.
constexpr AdamRule<double> kAdamScaled{0.9, 1.0 - 0.9, 0.999, 1.0 - 0.999, 1e-8, Decay::ScaledParameter,
                                       AdamSquare::ScaleFirst, 10.0};
constexpr AdamRule<float> kAdamBeside{0.9f, 0.1f, 0.999f, 0.001f, 1e-8f, Decay::BesideStep, AdamSquare::SquareFirst};

TEST(PowerBySquaring, OneRoundingPerProductLowestBitFirst) {
  const double b = 0.9, b2 = b * b, b4 = b2 * b2;
  struct Case {
    std::uint64_t exponent;
    double expected;
  };
  // Exponent 7 is binary 111, so the lowest bit's factor is multiplied in first: (b * b2) * b4.
  // 0.9 raised to 2^40 underflows to exactly 0.0.
  for (const Case c : {Case{0, 1.0}, Case{1, b}, Case{2, b2}, Case{3, b * b2}, Case{6, b2 * b4}, Case{7, (b * b2) * b4},
                       Case{std::uint64_t{1} << 40, 0.0}})
    EXPECT_EQ(power_by_squaring(b, c.exponent), c.expected) << c.exponent;
  EXPECT_EQ(power_by_squaring(0.999f, 3), 0.999f * (0.999f * 0.999f));
  // At step 2 each correction is 1 - beta^2, computed from a single product.
  const auto c = adam_corrections_by_squaring(0.9f, 0.999f, 2);
  EXPECT_EQ(c.first, 1.0f - 0.9f * 0.9f);
  EXPECT_EQ(c.second, 1.0f - 0.999f * 0.999f);
}

TEST(AdamStep, DecayFormsUnderAZeroGradient) {
  // With no gradient and zero moments the Adam part of the step is 0, so
  // only the decay moves the parameter, each form in its own way.
  const double lr = 0.1, wd = 0.5;
  const auto c = adam_corrections_by_pow(0.9, 0.999, 1.0);
  double p = 2.0, m = 0.0, v = 0.0;
  adam_step<kAdamNone>(p, m, v, 0.0, lr, wd, c);
  EXPECT_EQ(p, 2.0);
  adam_step<kAdamScaled>(p, m, v, 0.0, lr, wd, c);
  // Under the scaled form with a zero gradient, the parameter is multiplied by 1 - 0.1 * 0.5 =
  // 0.95, which gives 1.9.
  EXPECT_EQ(p, 2.0 * (1.0 - lr * wd));
  EXPECT_EQ(m, 0.0);
  float q = 2.0f, mf = 0.0f, vf = 0.0f;
  adam_step<kAdamBeside>(q, mf, vf, 0.0f, 0.1f, 0.5f, adam_corrections_by_squaring(0.9f, 0.999f, 1));
  // The beside-step form subtracts lr * (wd * p) = 0.1 * 1.0, which moves 2 to 1.9.
  EXPECT_EQ(q, 2.0f - (0.5f * 2.0f) * 0.1f);
  // In the gradient, the decay reaches the moments.
  p = 2.0;
  // m and v are still zero here, so the decayed gradient wd * p = 1.0 alone fills them: m = 0.1
  // and v = 0.001.
  adam_step<kAdamGradient>(p, m, v, 0.0, lr, wd, c);
  EXPECT_EQ(m, 0.1 * (wd * 2.0));
  EXPECT_EQ(v, (0.001 * (wd * 2.0)) * (wd * 2.0));
  EXPECT_LT(p, 2.0);
}

TEST(AdamStep, ClipClampsAndLetsNaNThrough) {
  const auto c = adam_corrections_by_squaring(0.9, 0.999, 1);
  double p1 = 1.0, m1 = 0.0, v1 = 0.0, p2 = 1.0, m2 = 0.0, v2 = 0.0;
  adam_step<kAdamScaled>(p1, m1, v1, -250.0, 0.01, 0.0, c);
  adam_step<kAdamScaled>(p2, m2, v2, -10.0, 0.01, 0.0, c);
  // The clamp turns -250 into -10, so both runs must agree in every bit.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(p1), std::bit_cast<std::uint64_t>(p2));
  EXPECT_EQ(m1, m2);
  // The clamp does not turn a NaN gradient into a finite one, so the parameter becomes NaN.
  adam_step<kAdamScaled>(p1, m1, v1, std::numeric_limits<double>::quiet_NaN(), 0.01, 0.0, c);
  EXPECT_TRUE(std::isnan(p1));
}

#if defined(__SSE2__)
TEST(AdamStep, LanePairsGiveTheScalarBits) {
  Lcg64 rng(7);
  // The top 53 bits give a uniform value in [0, 1). Shifting it and scaling by 8 gives a value in
  // [-4, 4).
  auto draw = [&] { return (static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53 - 0.5) * 8.0; };
  for (int t = 1; t <= 50; ++t) {
    const auto c = adam_corrections_by_pow(0.9, 0.999, t);
    double p[2], m[2], v[2], g[2];
    for (int k = 0; k < 2; ++k) {
      p[k] = draw();
      m[k] = draw();
      // v is the second moment, so it is kept non-negative.
      v[k] = std::abs(draw());
      g[k] = draw();
    }
    double sp[2], sm[2], sv[2];
    for (int k = 0; k < 2; ++k) {
      sp[k] = p[k];
      sm[k] = m[k];
      sv[k] = v[k];
      adam_step<kAdamGradient>(sp[k], sm[k], sv[k], g[k], 0.03, 0.2, c);
    }
    F64x2 lp = F64x2::load(p), lm = F64x2::load(m), lv = F64x2::load(v);
    adam_step<kAdamGradient>(lp, lm, lv, F64x2::load(g), 0.03, 0.2, c);
    double out[2];
    // Each lane result is compared bit for bit with the scalar run of the same lane.
    for (const auto& [lane, scalar] : {std::pair{lp, sp}, std::pair{lm, sm}, std::pair{lv, sv}}) {
      lane.store(out);
      for (int k = 0; k < 2; ++k)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out[k]), std::bit_cast<std::uint64_t>(scalar[k])) << t;
    }
  }
}
#endif

}  // namespace
}  // namespace ostrel::common
