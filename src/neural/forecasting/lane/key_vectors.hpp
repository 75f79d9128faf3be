// Per-key start vectors of the lane forecaster's maps (origin, destination,
// lane): a deterministic pattern of the key text and the seed, so a key
// always starts from the same vector whatever order keys are met in, with no
// random generator. Each map kind has its own seeding, so an origin named
// like a destination does not share its start vector.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::neural {

enum class KeyVectorVariant : std::uint8_t { Origin, Destination, Lane };

// h = seed XOR t (t = 0, 0xd057, 0x1a9e by variant); per UTF-8 byte b:
// h = h * 16777619 (wrapping), h ^= b; e = double(h) + 1;
// value[i] = (sin(((i + 1) * e) * 0.037) * 0.01) * 100.
std::vector<double> key_hashed_vector(std::string_view key, std::uint64_t seed, KeyVectorVariant variant,
                                      std::size_t length);

using KeyVectors = std::map<std::string, std::vector<double>, std::less<>>;

// The key's vector, inserted first (zeros, or the hashed pattern) when the
// key is absent; an existing entry is returned unchanged.
std::vector<double>& zero_vector_entry(KeyVectors& map, std::string_view key, std::size_t length);
std::vector<double>& hashed_vector_entry(KeyVectors& map, std::string_view key, std::uint64_t seed,
                                         std::size_t length, KeyVectorVariant variant);

}  // namespace ostrel::neural
