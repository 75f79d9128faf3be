// Products of subnormal numbers by a constant, without the hardware's
// subnormal assist.
#pragma once

#include <bit>
#include <cstdint>

namespace ostrel::neural {

// c * x for a constant 0 < c < 1 and a subnormal or zero x, rounded to
// nearest even in integers: the same bits as the hardware product, without
// the microcode assist (about a hundred cycles) a subnormal operand costs.
class SubnormalScale {
 public:
  explicit SubnormalScale(double c) {
    const auto bits = std::bit_cast<std::uint64_t>(c);
    significand_ = (bits & kFraction) | (std::uint64_t{1} << 52);
    shift_ = 1075u - static_cast<unsigned>(bits >> 52);  // c = significand * 2^-shift
  }
  double operator()(double x) const {
    using Wide = unsigned __int128;
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const Wide product = static_cast<Wide>(bits & kFraction) * significand_;
    std::uint64_t q = static_cast<std::uint64_t>(product >> shift_);
    const Wide rest = product & ((Wide{1} << shift_) - 1);
    const Wide half = Wide{1} << (shift_ - 1);
    if (rest > half || (rest == half && (q & 1u) != 0)) ++q;
    return std::bit_cast<double>((bits & kSign) | q);
  }

 private:
  static constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
  static constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  std::uint64_t significand_ = 0;
  unsigned shift_ = 0;
};

}  // namespace ostrel::neural
