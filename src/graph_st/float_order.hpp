// The IEEE total order of doubles as signed integer keys: -NaN < -inf < ...
// < -0 < +0 < ... < inf < NaN, so a NaN never sorts among the numbers and
// sorting by key is the same on every platform.
#pragma once

#include <bit>
#include <cstdint>

namespace ostrel::graph_st {

inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace ostrel::graph_st
