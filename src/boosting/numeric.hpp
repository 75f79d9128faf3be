// Small numeric helpers shared across the boosting area: the IEEE 754 total
// order of doubles as an integer key, the overflow-safe split midpoint, and
// the check for finite non-negative weights and parameters.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace ostrel::boosting {

// A key whose signed integer order is the IEEE 754 total order of doubles
// (-0 before +0): negative doubles order backwards as integers, so everything
// but their sign bit is flipped.
inline std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The split threshold between two finite values: (a + b) / 2, bit for bit,
// unless the sum overflows (values beyond half the largest double), where
// halving first keeps the threshold finite and between the two.
inline double midpoint(double a, double b) {
  const double sum = a + b;
  if (std::isfinite(sum)) return sum * 0.5;
  return a * 0.5 + b * 0.5;
}

// Finite and not below zero; -0.0 passes.
inline bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace ostrel::boosting
