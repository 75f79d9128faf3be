// Deterministic random generators: equal seeds give equal draws on every
// machine and thread count.
#pragma once

#include <cstdint>

namespace ostrel::common {

inline constexpr std::uint64_t kSeedMix = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t kLcgMultiplier = 6364136223846793005ULL;
inline constexpr std::uint64_t kLcgIncrement = 1442695040888963407ULL;

class SplitMix64 {
 public:
  explicit constexpr SplitMix64(std::uint64_t seed) : state(seed) {}

  constexpr std::uint64_t next_u64() {
    state += kSeedMix;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1) from the top 53 bits.
  constexpr double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

  std::uint64_t state;
};

class Lcg64 {
 public:
  explicit constexpr Lcg64(std::uint64_t seed) : state(seed) {}

  // Advances the state and returns it.
  constexpr std::uint64_t next_u64() {
    state = state * kLcgMultiplier + kLcgIncrement;
    return state;
  }

  std::uint64_t state;
};

// One xorshift64 round with the shifts 13, 7, 17 (bits shifted out are
// lost). Also the hash of the graph transformer's seeded dropout.
constexpr std::uint64_t xorshift64_round(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

class XorShift64 {
 public:
  explicit constexpr XorShift64(std::uint64_t seed) : state(seed) {}

  // Advances the state by one round and returns it.
  constexpr std::uint64_t next_u64() {
    state = xorshift64_round(state);
    return state;
  }

  std::uint64_t state;
};

}  // namespace ostrel::common
