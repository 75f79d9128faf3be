// tanh for the DCRNN cell, which spends most of its time here with the
// library's scalar tanh: tanh|x| = -expm1(-2|x|) / (2 + expm1(-2|x|)), with
// expm1 from the shared exponential core (graph_st/exp_lanes.hpp) as
// 2^k expm1(r) + (2^k - 1); |x| is capped at 22 (tanh
// is 1 in doubles from about 19.1). Within 4 ulps of the library's tanh;
// signed zeros, NaN and infinities behave as tanh does. The same operations
// run on four lanes at once (GCC vector extensions) and on single values, so
// both give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "graph_st/exp_lanes.hpp"

namespace ostrel::graph_st::dcrnn_detail {

template <class D, class I>
__attribute__((always_inline)) inline void tanh_lanes(D& value) {  // in place
  const D x = value;
  constexpr std::int64_t kSign = static_cast<std::int64_t>(0x8000000000000000ULL);
  I xb;
  std::memcpy(&xb, &x, sizeof(x));
  const I sign = xb & kSign;
  I ab = xb & ~kSign;
  D a;
  std::memcpy(&a, &ab, sizeof(a));
  a = (22.0 < a) ? D{} + 22.0 : a;  // NaN stays NaN
  const D y = -2.0 * a;
  const auto [em_r, pow2k] = exp_detail::exp_parts<D, I>(y);
  const D em = pow2k * em_r + (pow2k - 1.0);  // expm1(y), never positive
  I emb;
  std::memcpy(&emb, &em, sizeof(emb));
  emb = emb & ~kSign;
  D neg_em;
  std::memcpy(&neg_em, &emb, sizeof(neg_em));
  const D t = neg_em / (2.0 + em);
  I tb;
  std::memcpy(&tb, &t, sizeof(tb));
  tb = tb | sign;
  std::memcpy(&value, &tb, sizeof(value));
}

typedef double TanhVec __attribute__((vector_size(32)));
typedef std::int64_t TanhIVec __attribute__((vector_size(32)));

inline double cell_tanh(double x) {
  tanh_lanes<double, std::int64_t>(x);
  return x;
}

// out[i] = cell_tanh(in[i]); in and out may be the same array.
__attribute__((always_inline)) inline void cell_tanh_array(const double* in, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {  // two independent quads per round
    TanhVec v, w;
    std::memcpy(&v, in + i, sizeof(v));
    std::memcpy(&w, in + i + 4, sizeof(w));
    tanh_lanes<TanhVec, TanhIVec>(v);
    tanh_lanes<TanhVec, TanhIVec>(w);
    std::memcpy(out + i, &v, sizeof(v));
    std::memcpy(out + i + 4, &w, sizeof(w));
  }
  for (; i < n; ++i) out[i] = cell_tanh(in[i]);
}

}  // namespace ostrel::graph_st::dcrnn_detail
