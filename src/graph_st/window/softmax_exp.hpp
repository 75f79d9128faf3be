// exp for the attention softmax, whose arguments (a tanh score minus the
// largest one) lie in [-2, 0]: exp(x) = 2^k expm1(r) + 2^k from the shared
// exponential core (graph_st/exp_lanes.hpp). Within 2 ulps of the library's
// exp for |x| < 700; NaN stays NaN. The same operations run on four lanes at once
// and on single values, so both give the same bits, like the tanh beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "graph_st/exp_lanes.hpp"

namespace ostrel::graph_st::window_detail {

template <class D, class I>
__attribute__((always_inline)) inline void exp_lanes(D& value) {  // in place
  const auto [em_r, pow2k] = exp_detail::exp_parts<D, I>(value);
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
