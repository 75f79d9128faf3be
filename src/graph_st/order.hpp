// Sorting doubles by the IEEE total order (-NaN < -inf < ... < -0 < +0 < ...
// < inf < NaN), so a NaN sorts to a fixed end instead of breaking the sort.
#pragma once

#include <bit>
#include <cstdint>

namespace ostrel::graph_st {

// The total order as an ascending integer key.
inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace ostrel::graph_st
