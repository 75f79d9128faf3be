// Two doubles in one SSE2 register, for element-wise loops the compiler does
// not vectorise itself (a library sqrt keeps errno, so it never does). Each
// operation is one packed IEEE operation, rounded exactly like its scalar
// form, so a loop written over F64x2 gives the bits of the scalar loop.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

namespace ostrel::common {

struct F64x2 {
  __m128d x;

  explicit F64x2(double value) : x(_mm_set1_pd(value)) {}
  explicit F64x2(__m128d value) : x(value) {}
  static F64x2 load(const double* from) { return F64x2(_mm_loadu_pd(from)); }
  void store(double* to) const { _mm_storeu_pd(to, x); }

  friend F64x2 operator+(F64x2 a, F64x2 b) { return F64x2(_mm_add_pd(a.x, b.x)); }
  friend F64x2 operator-(F64x2 a, F64x2 b) { return F64x2(_mm_sub_pd(a.x, b.x)); }
  friend F64x2 operator*(F64x2 a, F64x2 b) { return F64x2(_mm_mul_pd(a.x, b.x)); }
  friend F64x2 operator/(F64x2 a, F64x2 b) { return F64x2(_mm_div_pd(a.x, b.x)); }
  friend F64x2 sqrt(F64x2 a) { return F64x2(_mm_sqrt_pd(a.x)); }
};

}  // namespace ostrel::common
#endif
