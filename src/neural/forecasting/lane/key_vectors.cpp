/*
 * Turns each key into a fixed start vector: a seeded hash of the key bytes, tweaked per variant,
 * becomes a sine pattern, and the two entry helpers insert either zeros or that pattern only for
 * keys not yet in the map.
 */
#include "neural/forecasting/lane/key_vectors.hpp"

#include <cmath>

namespace ostrel::neural {

std::vector<double> key_hashed_vector(std::string_view key, std::uint64_t seed, KeyVectorVariant variant,
                                      std::size_t length) {
  constexpr std::uint64_t kTweak[] = {0, 0xd057, 0x1a9e};
  std::uint64_t h = seed ^ kTweak[static_cast<std::size_t>(variant)];
  for (unsigned char b : key) {
    h *= 16777619u;  // the 32-bit FNV prime in wrapping 64-bit arithmetic
    h ^= b;
  }
  const double e = static_cast<double>(h) + 1.0;
  std::vector<double> out(length);
  for (std::size_t i = 0; i < length; ++i) {
    // Each product on its own: 0.01 and 100 are not folded into 1.
    const double angle = (static_cast<double>(i + 1) * e) * 0.037;
    // Since sin stays within [-1, 1], the scale-down and scale-up pair keeps every value in that
    // range, up to rounding.
    out[i] = (std::sin(angle) * 0.01) * 100.0;
  }
  return out;
}

std::vector<double>& zero_vector_entry(KeyVectors& map, std::string_view key, std::size_t length) {
  auto it = map.find(key);
  // An existing entry is never overwritten or resized, even if `length` differs. std::map keeps
  // references valid across later insertions, so the returned reference outlives further inserts.
  if (it == map.end()) it = map.emplace(std::string(key), std::vector<double>(length, 0.0)).first;
  return it->second;
}

std::vector<double>& hashed_vector_entry(KeyVectors& map, std::string_view key, std::uint64_t seed,
                                         std::size_t length, KeyVectorVariant variant) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), key_hashed_vector(key, seed, variant, length)).first;
  return it->second;
}

}  // namespace ostrel::neural
