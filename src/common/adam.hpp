// The one Adam step. Every model that trains by Adam calls `adam_step` with
// its own `AdamRule`: the models were released with different orders of
// floating-point operations (the weight decay in the gradient or beside the
// step, a constant written as 0.1 or as 1 - 0.9, the square before or after
// its scale) and their results are kept to the bit, so the rule names each
// of those choices and the step performs exactly the operations it names.
// Every build uses -ffp-contract=off, so no product and sum are fused: each
// line below is a fixed sequence of correctly rounded IEEE operations,
// whatever the element type (double, float, or a pair of doubles in SSE2
// lanes, which round exactly like the scalar operations).
#pragma once

#include <cmath>
#include <cstdint>

namespace ostrel::common {

// Where the weight decay `wd` enters the step.
enum class AdamDecay {
  None,             // no decay at all
  Gradient,         // L2: g + wd p, before the moments
  ScaledParameter,  // decoupled: p (1 - lr wd) - step
  BesideStep,       // decoupled: p - (wd p + m^ / (sqrt(v^) + eps)) lr
};

// How the second moment's new term is formed from the gradient.
enum class AdamSquare {
  ScaleFirst,   // ((1 - beta2) g) g
  SquareFirst,  // (g g) (1 - beta2)
};

// One caller's step. The complements are the values the caller rounds to:
// 1 - 0.9 and 0.1 are different doubles.
template <class S>
struct AdamRule {
  S beta1, beta1_complement;
  S beta2, beta2_complement;
  S epsilon;
  AdamDecay decay;
  AdamSquare square = AdamSquare::ScaleFirst;
  // Above 0, the gradient is first clamped to [-clip, clip] (a NaN passes).
  S clip = 0;
};

// The bias corrections of a step t: 1 - beta1^t and 1 - beta2^t.
template <class S>
struct AdamCorrections {
  S first, second;
};

// base^exponent by repeated squaring: the result takes the square of every
// set bit, lowest first, one rounding per product; base^0 is 1.
template <class S>
S power_by_squaring(S base, std::uint64_t exponent) {
  S result = (exponent & 1) ? base : S(1);
  for (std::uint64_t e = exponent >> 1; e != 0; e >>= 1) {
    base = base * base;
    if (e & 1) result = result * base;
  }
  return result;
}

template <class S>
AdamCorrections<S> adam_corrections_by_squaring(S beta1, S beta2, std::uint64_t step) {
  return {S(1) - power_by_squaring(beta1, step), S(1) - power_by_squaring(beta2, step)};
}

// The corrections through the library's pow, the step as a double.
inline AdamCorrections<double> adam_corrections_by_pow(double beta1, double beta2, double step) {
  return {1.0 - std::pow(beta1, step), 1.0 - std::pow(beta2, step)};
}

// One element's step under rule R: the moments m and v and the parameter p
// are updated in place from the gradient g, the learning rate lr, the decay
// wd and the step's bias corrections c. T is R's scalar type or a lane type
// built from it (constructible from a scalar, with + - * / and sqrt).
template <auto R, class T>
inline void adam_step(T& p, T& m, T& v, T g, decltype(R.epsilon) lr, decltype(R.epsilon) wd,
                      AdamCorrections<decltype(R.epsilon)> c) {
  using std::sqrt;
  if constexpr (R.clip > 0) g = g < -R.clip ? -R.clip : (R.clip < g ? R.clip : g);
  if constexpr (R.decay == AdamDecay::Gradient) g = g + T(wd) * p;
  m = T(R.beta1) * m + T(R.beta1_complement) * g;
  if constexpr (R.square == AdamSquare::ScaleFirst)
    v = T(R.beta2) * v + (T(R.beta2_complement) * g) * g;
  else
    v = T(R.beta2) * v + (g * g) * T(R.beta2_complement);
  if constexpr (R.decay == AdamDecay::BesideStep) {
    p = p - (T(wd) * p + (m / T(c.first)) / (sqrt(v / T(c.second)) + T(R.epsilon))) * T(lr);
  } else {
    const T step = ((m / T(c.first)) * T(lr)) / (sqrt(v / T(c.second)) + T(R.epsilon));
    if constexpr (R.decay == AdamDecay::ScaledParameter)
      p = p * T(1 - lr * wd) - step;
    else
      p = p - step;
  }
}

}  // namespace ostrel::common
