// Size arithmetic: saturating forms clamp at the maximum, checked forms report
// the overflow, at the exact boundary where the true result leaves the type.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/size_math.hpp"

namespace {

namespace cm = ostrel::common;

// All boundary cases are built around this value, 2^64 - 1.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SizeMath, MultiplyAtTheBoundary) {
  struct Case {
    std::uint64_t a, b;
    std::optional<std::uint64_t> product;  // nullopt: overflows
  };
  // The pairs sit on each side of the edge: 2 * (kMax / 2) is kMax - 1 and fits, while 2 * (kMax /
  // 2 + 1) is 2^64 and overflows by one; (2^32 - 1) * (2^32 + 1) is exactly 2^64 - 1.
  for (const Case& c : {Case{0, kMax, 0}, Case{kMax, 0, 0}, Case{1, kMax, kMax}, Case{kMax, 1, kMax},
                        Case{2, kMax / 2, kMax - 1}, Case{2, kMax / 2 + 1, std::nullopt},
                        Case{kMax / 2 + 1, 2, std::nullopt}, Case{std::uint64_t{1} << 32, std::uint64_t{1} << 31,
                                                                  std::uint64_t{1} << 63},
                        Case{std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::nullopt},
                        Case{0xFFFFFFFF, 0x100000001, kMax}, Case{kMax, kMax, std::nullopt}, Case{3, 7, 21}}) {
    SCOPED_TRACE(testing::Message() << c.a << " * " << c.b);
    EXPECT_EQ(cm::checked_mul(c.a, c.b), c.product);
    // The saturating form must equal the checked result, or kMax where that result is empty.
    EXPECT_EQ(cm::saturating_mul(c.a, c.b), c.product.value_or(kMax));
  }
}

TEST(SizeMath, AddAtTheBoundary) {
  struct Case {
    std::uint64_t a, b;
    std::optional<std::uint64_t> sum;
  };
  // kMax / 2 plus kMax / 2 + 1 is exactly kMax, while two halves rounded up reach 2^64 and
  // overflow.
  for (const Case& c : {Case{0, 0, 0}, Case{kMax, 0, kMax}, Case{0, kMax, kMax}, Case{kMax - 1, 1, kMax},
                        Case{kMax, 1, std::nullopt}, Case{1, kMax, std::nullopt},
                        Case{kMax / 2, kMax / 2 + 1, kMax}, Case{kMax / 2 + 1, kMax / 2 + 1, std::nullopt},
                        Case{kMax, kMax, std::nullopt}}) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(cm::checked_add(c.a, c.b), c.sum);
    EXPECT_EQ(cm::saturating_add(c.a, c.b), c.sum.value_or(kMax));
  }
}

TEST(SizeMath, ProductsOfSeveralFactors) {
  // An empty list gives 1, the identity of multiplication.
  EXPECT_EQ(cm::checked_product({}), std::optional<std::uint64_t>{1});
  EXPECT_EQ(cm::checked_product({2, 3, 7}), std::optional<std::uint64_t>{42});
  EXPECT_EQ(cm::checked_product({std::uint64_t{1} << 32, std::uint64_t{1} << 31}), std::uint64_t{1} << 63);
  // An overflowing partial product is final: a later zero does not undo it.
  EXPECT_EQ(cm::checked_product({std::uint64_t{1} << 32, std::uint64_t{1} << 32, 0}), std::nullopt);
  // The saturated value also stays at kMax after a later zero.
  EXPECT_EQ(cm::saturating_product({std::uint64_t{1} << 32, std::uint64_t{1} << 32, 0}), kMax);
  // Zero comes first, so every partial product is 0 and nothing overflows despite the kMax
  // factors.
  EXPECT_EQ(cm::saturating_product({0, kMax, kMax}), 0u);
}

TEST(SizeMath, NarrowerTypesSaturateAtTheirOwnMaximum) {
  constexpr std::uint32_t m32 = std::numeric_limits<std::uint32_t>::max();
  // m32 / 2 + 1 is 2^31, and doubling it reaches 2^32, one past the 32-bit maximum.
  EXPECT_EQ(cm::saturating_mul<std::uint32_t>(m32 / 2 + 1, 2), m32);
  EXPECT_EQ(cm::saturating_mul<std::uint32_t>(m32 / 2, 2), m32 - 1);
  EXPECT_EQ(cm::saturating_add<std::uint32_t>(m32, 1), m32);
  // 2^16 * 2^16 = 2^32 would fit in 64 bits, but the explicit 32-bit type makes it overflow.
  EXPECT_EQ(cm::checked_mul<std::uint32_t>(1u << 16, 1u << 16), std::nullopt);
  constexpr std::size_t ms = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(cm::saturating_mul<std::size_t>(ms / 2 + 1, 2), ms);
  EXPECT_EQ(cm::saturating_product<std::size_t>({ms, 2}), ms);
}

}  // namespace
