// The inverse of the standard normal distribution function, shared by every
// forecaster that turns a probability into a normal deviate.
#pragma once

namespace ostrel::forecast {

// Acklam's rational approximation (break points 0.02425 and 0.97575, no
// refinement step; relative error below 1.15e-9): -inf for p <= 0, +inf for
// p >= 1, NaN for NaN.
double inverse_normal_cdf(double p);

}  // namespace ostrel::forecast
