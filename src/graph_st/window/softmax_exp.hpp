// exp for the attention softmax, whose arguments (a tanh score minus the
// largest one) lie in [-2, 0]: exp(x) = 2^k exp(r) with x = k ln2 + r,
// |r| <= ln2 / 2 (Cody-Waite), exp(r) - 1 by a degree-13 Taylor polynomial
// and 2^k built from its bits. Within 2 ulps of the library's exp for
// |x| < 700; NaN stays NaN. The same operations run on four lanes at once
// and on single values, so both give the same bits, like the tanh beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrel::graph_st::window_detail {

template <class D, class I>
__attribute__((always_inline)) inline void exp_lanes(D& value) {  // in place
  constexpr double kInvLn2 = 1.4426950408889634;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;  // trailing zeros: k * hi is exact
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer kept in the low bits
  constexpr std::int64_t kShiftBits = 0x4338000000000000LL;
  const D x = value;
  const D shifted = x * kInvLn2 + kShift;
  const D k = shifted - kShift;
  I ki;
  std::memcpy(&ki, &shifted, sizeof(ki));
  ki = ki - kShiftBits;
  const D r = (x - k * kLn2Hi) - k * kLn2Lo;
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
  const D em_r = r * p;  // expm1(r)
  const I pow2k_bits = (ki + 1023) << 52;
  D pow2k;
  std::memcpy(&pow2k, &pow2k_bits, sizeof(pow2k));
  value = pow2k * em_r + pow2k;
}

typedef double ExpVec __attribute__((vector_size(32)));
typedef std::int64_t ExpIVec __attribute__((vector_size(32)));

inline double softmax_exp(double x) {
  exp_lanes<double, std::int64_t>(x);
  return x;
}

// out[i] = softmax_exp(in[i]); in and out may be the same array.
__attribute__((always_inline)) inline void softmax_exp_array(const double* in, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    ExpVec v, w;
    std::memcpy(&v, in + i, sizeof(v));
    std::memcpy(&w, in + i + 4, sizeof(w));
    exp_lanes<ExpVec, ExpIVec>(v);
    exp_lanes<ExpVec, ExpIVec>(w);
    std::memcpy(out + i, &v, sizeof(v));
    std::memcpy(out + i + 4, &w, sizeof(w));
  }
  for (; i < n; ++i) out[i] = softmax_exp(in[i]);
}

}  // namespace ostrel::graph_st::window_detail
