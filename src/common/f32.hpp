#pragma once

// Rounding a double to the nearest float and back, for values that must be
// the 32-bit numbers another stage (a file, a GPU kernel) would see.
//
// Written as a plain double(float(x)) the round trip can vanish: GCC 12 at
// -O2 vectorises it away inside aggregate initialisers and hands back x
// unrounded. The volatile store is a point the optimiser must keep, so the
// float really exists.

namespace ostrel::common {

inline double round_to_f32(double x) {
  volatile float narrowed = static_cast<float>(x);
  return static_cast<double>(narrowed);
}

}  // namespace ostrel::common
