// The exponential core shared by the DCRNN tanh and the attention softmax:
// y = k ln2 + r by Cody-Waite reduction (|r| <= ln2 / 2), expm1(r) by a
// degree-13 Taylor polynomial and 2^k built from its bits. Each caller
// finishes in its own way (expm1 for tanh, exp for the softmax). Written once
// for four lanes (GCC vector extensions) and single values alike, and always
// inlined, so the lanes and the scalar tails give the same bits.
#pragma once

#include <cstdint>
#include <cstring>

namespace ostrel::graph_st::exp_detail {

template <class D>
struct ExpParts {
  D em_r;   // expm1(r)
  D pow2k;  // 2^k
};

template <class D, class I>
__attribute__((always_inline)) inline ExpParts<D> exp_parts(const D& y) {
  constexpr double kInvLn2 = 1.4426950408889634;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;  // trailing zeros: k * hi is exact
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer kept in the low bits
  constexpr std::int64_t kShiftBits = 0x4338000000000000LL;
  const D shifted = y * kInvLn2 + kShift;
  const D k = shifted - kShift;
  I ki;
  std::memcpy(&ki, &shifted, sizeof(ki));
  ki = ki - kShiftBits;
  const D r = (y - k * kLn2Hi) - k * kLn2Lo;
  D p = D{} + 1.0 / 6227020800.0;  // 1/13!
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  ExpParts<D> out;
  out.em_r = r * p;
  const I pow2k_bits = (ki + 1023) << 52;
  std::memcpy(&out.pow2k, &pow2k_bits, sizeof(out.pow2k));
  return out;
}

}  // namespace ostrel::graph_st::exp_detail
