#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "neural/forecasting/lane/key_vectors.hpp"

namespace ostrel::neural {
namespace {

TEST(LaneKeyVectors, HashedPatternOfKeyAndSeed) {
  // Key "a" (byte 97), seed 0, origin: h = 97, e = 98.
  const auto a = key_hashed_vector("a", 0, KeyVectorVariant::Origin, 3);
  ASSERT_EQ(a.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], (std::sin(((i + 1) * 98.0) * 0.037) * 0.01) * 100.0) << i;
  // An empty key: e = (seed XOR t) + 1.
  EXPECT_EQ(key_hashed_vector("", 5, KeyVectorVariant::Destination, 1)[0],
            (std::sin((1.0 * (static_cast<double>(5 ^ 0xd057) + 1.0)) * 0.037) * 0.01) * 100.0);
  // Two bytes, wrapping: h = ((s * p) ^ 'o') * p ^ 'k' mod 2^64.
  const std::uint64_t s = 0xffffffffffffffffull;
  const std::uint64_t h = (((s ^ 0x1a9e) * 16777619u) ^ 'o') * 16777619u ^ 'k';
  EXPECT_EQ(key_hashed_vector("ok", s, KeyVectorVariant::Lane, 2)[1],
            (std::sin((2.0 * (static_cast<double>(h) + 1.0)) * 0.037) * 0.01) * 100.0);
  // Values of a Python reference (math.sin, integers reduced mod 2^64), bit for bit.
  EXPECT_EQ(key_hashed_vector("a", 0, KeyVectorVariant::Origin, 2), (std::vector<double>{-0x1.dcdc4254f36c6p-2, 0x1.a5ff84deb76efp-1}));
  EXPECT_EQ(key_hashed_vector("ok", s, KeyVectorVariant::Lane, 2), (std::vector<double>{0x1.fc458af3d7d2cp-1, 0x1.e9d0a35b5a1a7p-3}));
  // The three seedings differ for one text; length 0 is empty.
  EXPECT_NE(key_hashed_vector("x", 1, KeyVectorVariant::Origin, 1), key_hashed_vector("x", 1, KeyVectorVariant::Destination, 1));
  EXPECT_NE(key_hashed_vector("x", 1, KeyVectorVariant::Origin, 1), key_hashed_vector("x", 1, KeyVectorVariant::Lane, 1));
  EXPECT_TRUE(key_hashed_vector("x", 1, KeyVectorVariant::Lane, 0).empty());
}

TEST(LaneKeyVectors, EntriesAreInsertedOnceAndKept) {
  KeyVectors map;
  auto& v = hashed_vector_entry(map, "a", 0, 4, KeyVectorVariant::Origin);
  EXPECT_EQ(v, key_hashed_vector("a", 0, KeyVectorVariant::Origin, 4));
  v[0] = 42.0;
  EXPECT_EQ(hashed_vector_entry(map, "a", 9, 2, KeyVectorVariant::Lane)[0], 42.0);  // not recomputed
  EXPECT_EQ(zero_vector_entry(map, "b", 3), (std::vector<double>{0.0, 0.0, 0.0}));
  zero_vector_entry(map, "b", 3)[1] = 1.0;
  EXPECT_EQ(zero_vector_entry(map, "b", 5).size(), 3u);
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
}  // namespace ostrel::neural
