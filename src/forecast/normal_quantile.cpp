/*
 * Maps a probability to a standard normal deviate. It handles NaN and the ends of the range first,
 * then uses one of three rational functions. The central region is an odd function of p - 0.5. The
 * two tails share lower_tail, and the upper tail is the negated lower tail of 1 - p.
 */
#include "forecast/normal_quantile.hpp"

#include <cmath>
#include <limits>

namespace ostrel::forecast {

namespace {

constexpr double kA[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                         1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
constexpr double kB[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                         6.680131188771972e+01,  -1.328068155288572e+01};
constexpr double kC[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                         -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
constexpr double kD[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                         3.754408661907416e+00};
constexpr double kLow = 0.02425;
constexpr double kHigh = 1.0 - kLow;

// The argument is sqrt(-2 ln p) for the lower tail; for p below kLow the result is negative.
double lower_tail(double q) {
  return (((((kC[0] * q + kC[1]) * q + kC[2]) * q + kC[3]) * q + kC[4]) * q + kC[5]) /
         ((((kD[0] * q + kD[1]) * q + kD[2]) * q + kD[3]) * q + 1.0);
}

}  // namespace

double inverse_normal_cdf(double p) {
  // NaN is handled first because every comparison below is false for NaN.
  if (std::isnan(p)) return p;
  if (p <= 0.0) return -std::numeric_limits<double>::infinity();
  if (p >= 1.0) return std::numeric_limits<double>::infinity();
  if (p < kLow) return lower_tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= kHigh) {
    const double q = p - 0.5;
    const double r = q * q;
    return (((((kA[0] * r + kA[1]) * r + kA[2]) * r + kA[3]) * r + kA[4]) * r + kA[5]) * q /
           (((((kB[0] * r + kB[1]) * r + kB[2]) * r + kB[3]) * r + kB[4]) * r + 1.0);
  }
  // Symmetric to the lower tail: p and 1 - p give deviates of opposite sign.
  return -lower_tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

}  // namespace ostrel::forecast
