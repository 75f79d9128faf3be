// Fixed inputs and bit helpers of the tests that pin the neural models'
// Adam steps to the bit: each model has its own order of floating-point
// operations, kept since its first release, and a change to that order, to
// a constant or to the bias correction shows there as a changed bit.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel::neural::testing {

// Four parameters, three steps; gradients include one past the clip bound,
// zeros and tiny values.
constexpr double kAdamStart[4] = {0.5, -1.25, 3.0, 0.001};
constexpr double kAdamGradients[3][4] = {{0.3, -25.0, 0.0, 1e-4}, {-0.7, 4.0, 2.5, 1e-4}, {0.05, -0.5, -3.0, 0.0}};

inline std::vector<std::uint64_t> adam_bits(std::span<const double> values) {
  std::vector<std::uint64_t> out;
  for (const double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

inline std::string adam_hex(const std::vector<std::uint64_t>& bits) {
  return fmt::format("{{{:#018x}}}", fmt::join(bits, ", "));
}

// FNV-1a over the bit patterns of every value, in order.
struct AdamDigest {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  void add(double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    for (int k = 0; k < 8; ++k) {
      h ^= (b >> (8 * k)) & 0xff;
      h *= 0x100000001b3ULL;
    }
  }
  void add(std::span<const double> vs) {
    for (const double v : vs) add(v);
  }
  void add(const std::vector<std::vector<double>>& rows) {
    for (const auto& r : rows) add(r);
  }
};

}  // namespace ostrel::neural::testing
