// The nearest order as integer keys: a float's bits mapped so that signed
// integer comparison is the IEEE total order (-0.0 before +0.0), paired with
// the index that breaks ties.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel::spatial::geostats {

inline std::int64_t total_order_key(double v) {
  const auto b = std::bit_cast<std::int64_t>(v);
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}
inline std::int64_t total_order_key(float v) {
  const auto b = std::bit_cast<std::int32_t>(v);
  return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

struct RankedIndex {
  std::int64_t key;
  std::size_t index;
  friend bool operator<(const RankedIndex& a, const RankedIndex& b) {
    return a.key < b.key || (a.key == b.key && a.index < b.index);
  }
};

// The indices of the first min(k, n) entries in order. No two entries are
// equal, so selecting before sorting gives the full sort's prefix.
inline std::vector<std::size_t> first_in_order(std::vector<RankedIndex> ranked, std::size_t k) {
  const std::size_t keep = std::min(k, ranked.size());
  if (keep < ranked.size()) {
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end());
  }
  std::sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep));
  std::vector<std::size_t> out(keep);
  for (std::size_t i = 0; i < keep; ++i) out[i] = ranked[i].index;
  return out;
}

}  // namespace ostrel::spatial::geostats
