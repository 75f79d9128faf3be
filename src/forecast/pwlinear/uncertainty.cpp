#include "forecast/pwlinear/uncertainty.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "common/rng.hpp"
#include "forecast/normal_quantile.hpp"
#include "forecast/pwlinear/design.hpp"

namespace ostrel::forecast {

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kIndexMix = 0xbf58476d1ce4e5b9ull;
constexpr std::uint64_t kStepMix = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t kResidualStream = 0x8f6b3c2d19e0a457ull;
constexpr std::uint64_t kCoefficientStream = 0x4d312f9ab875c913ull;

// Unsigned keys in the IEEE 754 total order: negatives (sign bit set) have
// every bit flipped, others only the sign bit, so integer order is the
// total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
std::uint64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

double from_total_order_key(std::uint64_t key) {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

}  // namespace

std::uint64_t piecewise_series_hash(std::string_view text) {
  std::uint64_t h = kFnvBasis;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

double piecewise_uniform(std::uint64_t x) {
  common::SplitMix64 mix(x);
  const std::uint64_t z = mix.next_u64();
  return (static_cast<double>(z >> 11) + 0.5) * 0x1.0p-53;
}

double piecewise_trend_noise(std::uint64_t series_hash, std::uint64_t step, std::uint64_t seed,
                             PiecewiseLinearNoise policy, std::uint64_t index) {
  const std::uint64_t state = (index * kIndexMix) ^ series_hash ^ seed ^ (step * kStepMix);
  const double u = piecewise_uniform(state);
  if (policy == PiecewiseLinearNoise::Normal) return inverse_normal_cdf(u);
  return u < 0.5 ? std::log(2.0 * u) : -std::log(2.0 * (1.0 - u));
}

std::pair<double, double> piecewise_sample_normals(std::uint64_t series_hash, std::uint64_t step,
                                                   std::uint64_t seed, std::uint64_t index) {
  const std::uint64_t k = series_hash ^ (step * kStepMix) ^ (index * kIndexMix) ^ seed;
  return {inverse_normal_cdf(piecewise_uniform(k ^ kResidualStream)),
          inverse_normal_cdf(piecewise_uniform(k ^ kCoefficientStream))};
}

std::optional<double> piecewise_trend_spread(const PiecewiseTrendDrawInputs& in,
                                             const PiecewiseLinearSeasonalConfig& config) {
  if (config.uncertainty_samples == 0 || !(config.trend_uncertainty_scale > 0.0) || !(in.trend_delta_scale > 0.0) ||
      config.growth == PiecewiseLinearGrowth::Flat)
    return std::nullopt;
  const double delta = std::max(in.elapsed_days - in.last_elapsed_days, 0.0);
  if (!(delta > 0.0)) return std::nullopt;
  const double g =
      std::sqrt(static_cast<double>(in.step)) * (config.trend_uncertainty_scale * in.trend_delta_scale * delta);
  if (!std::isfinite(g) || g == 0.0) return std::nullopt;
  return g;
}

void piecewise_trend_draws(const PiecewiseTrendDrawInputs& in, const PiecewiseLinearSeasonalConfig& config,
                           PiecewiseTrendDraws& out) {
  out.link.clear();
  out.response.clear();
  const std::optional<double> g = piecewise_trend_spread(in, config);
  if (!g) return;
  const std::size_t n = static_cast<std::size_t>(config.uncertainty_samples);
  out.link.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    out.link[i] = piecewise_trend_noise(in.series_hash, in.step, config.uncertainty_seed,
                                        config.trend_uncertainty_policy, i) *
                  *g;
  const double w = in.slope;
  if (!std::isfinite(w) || w == 0.0) return;
  out.response.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.response[i] = out.link[i] * w;
}

void sort_total_order(std::span<double> values) {
  // A least-significant-byte radix sort of the integer keys: the draw lists
  // are a thousand values or so, where it beats comparison sorting several
  // times, and this sort dominates interval prediction. Byte positions where
  // every key agrees are skipped.
  const std::size_t n = values.size();
  if (n < 64) {
    std::sort(values.begin(), values.end(),
              [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    return;
  }
  thread_local std::vector<std::uint64_t> keys;
  thread_local std::vector<std::uint64_t> scratch;
  keys.resize(n);
  scratch.resize(n);
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = total_order_key(values[i]);
    keys[i] = k;
    for (std::size_t b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
  }
  std::uint64_t* from = keys.data();
  std::uint64_t* to = scratch.data();
  for (std::size_t b = 0; b < 8; ++b) {
    auto& c = counts[b];
    if (c[(from[0] >> (8 * b)) & 0xff] == n) continue;
    std::uint32_t sum = 0;
    for (auto& v : c) {
      const std::uint32_t here = v;
      v = sum;
      sum += here;
    }
    for (std::size_t i = 0; i < n; ++i) to[c[(from[i] >> (8 * b)) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = from_total_order_key(from[i]);
}

double sample_quantile(std::span<const double> v, double q) {
  const double m = std::clamp(q, 0.0, 1.0) * static_cast<double>(v.size() - 1);
  const double lo_f = std::floor(m);
  const double hi_f = std::ceil(m);
  const auto lo = static_cast<std::size_t>(lo_f);
  const auto hi = static_cast<std::size_t>(hi_f);
  if (lo == hi) return v[lo];
  const double frac = m - lo_f;
  return frac * v[hi] + (1.0 - frac) * v[lo];
}

double logistic_mean_slope(double cap, double floor, PiecewiseLinearGrowth growth, double x) {
  if (growth != PiecewiseLinearGrowth::Logistic) return 1.0;
  const double s = piecewise_logistic(x);
  return (1.0 - s) * ((cap - floor) * s);
}

std::pair<double, double> response_interval_bounds(std::span<const double> sorted, double mean, double sigma,
                                                   double level) {
  const double z = inverse_normal_cdf((level + 1.0) / 2.0);
  const double a = (1.0 - level) / 2.0;
  const double b = (1.0 + level) / 2.0;
  return {(sample_quantile(sorted, a) + mean) - z * sigma, (sample_quantile(sorted, b) + mean) + z * sigma};
}

std::pair<double, double> link_interval_bounds(std::span<const double> sorted, std::optional<double> cap,
                                               double floor, PiecewiseLinearGrowth growth, double eta, double sigma,
                                               double level) {
  const double z = inverse_normal_cdf((level + 1.0) / 2.0);
  const double a = (1.0 - level) / 2.0;
  double lo = eta;
  double hi = eta;
  if (!sorted.empty()) {
    lo = sample_quantile(sorted, a) + eta;
    hi = sample_quantile(sorted, (1.0 + level) / 2.0) + eta;
  }
  double lower = lo - z * sigma;
  double upper = hi + z * sigma;
  if (growth == PiecewiseLinearGrowth::Logistic && cap) {
    lower = floor + (*cap - floor) * piecewise_logistic(lower);
    upper = floor + (*cap - floor) * piecewise_logistic(upper);
  }
  return {lower, upper};
}

}  // namespace ostrel::forecast
