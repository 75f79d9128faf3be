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

namespace {

// The top 53 bits of the SplitMix64 output of x, which the uniform maps.
std::uint64_t uniform_bits(std::uint64_t x) { return common::SplitMix64(x).next_u64() >> 11; }

double uniform_of_bits(std::uint64_t bits) { return (static_cast<double>(bits) + 0.5) * 0x1.0p-53; }

// The trend-noise state of draw `index` is (index * kIndexMix) ^ base.
std::uint64_t trend_noise_base(std::uint64_t series_hash, std::uint64_t step, std::uint64_t seed) {
  return series_hash ^ seed ^ (step * kStepMix);
}

double trend_noise_of_uniform(double u, PiecewiseLinearNoise policy) {
  if (policy == PiecewiseLinearNoise::Normal) return inverse_normal_cdf(u);
  return u < 0.5 ? std::log(2.0 * u) : -std::log(2.0 * (1.0 - u));
}

}  // namespace

double piecewise_uniform(std::uint64_t x) { return uniform_of_bits(uniform_bits(x)); }

double piecewise_trend_noise(std::uint64_t series_hash, std::uint64_t step, std::uint64_t seed,
                             PiecewiseLinearNoise policy, std::uint64_t index) {
  const std::uint64_t state = (index * kIndexMix) ^ trend_noise_base(series_hash, step, seed);
  return trend_noise_of_uniform(piecewise_uniform(state), policy);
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

namespace {

// The two positions sample_quantile reads for q in a list of n >= 1 and the
// weight of the upper one.
struct DrawQuantilePositions {
  std::size_t lo = 0;
  std::size_t hi = 0;
  double frac = 0.0;
};

DrawQuantilePositions draw_quantile_positions(std::size_t n, double q) {
  const double m = std::clamp(q, 0.0, 1.0) * static_cast<double>(n - 1);
  const double lo_f = std::floor(m);
  const double hi_f = std::ceil(m);
  return {static_cast<std::size_t>(lo_f), static_cast<std::size_t>(hi_f), m - lo_f};
}

template <class At>
double interpolate_draw_quantile(std::size_t n, double q, At&& at) {
  const DrawQuantilePositions p = draw_quantile_positions(n, q);
  if (p.lo == p.hi) return at(p.lo);
  return p.frac * at(p.hi) + (1.0 - p.frac) * at(p.lo);
}

// The ascending, distinct positions of n sorted draws that the quantiles at
// `levels` read.
std::vector<std::size_t> wanted_draw_positions(std::size_t n, std::span<const double> levels) {
  std::vector<std::size_t> positions;
  positions.reserve(2 * levels.size());
  for (const double q : levels) {
    const DrawQuantilePositions p = draw_quantile_positions(n, q);
    positions.push_back(p.lo);
    positions.push_back(p.hi);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

// Below this many draws the whole list is sorted.
constexpr std::size_t kDrawSelectMinimum = 64;
constexpr std::size_t kDrawBuckets = 1024;

}  // namespace

double sample_quantile(std::span<const double> v, double q) {
  return interpolate_draw_quantile(v.size(), q, [&](std::size_t i) { return v[i]; });
}

DrawQuantiles::DrawQuantiles(std::span<const double> values, std::span<const double> levels) : count_(values.size()) {
  const std::size_t n = values.size();
  if (n == 0) return;
  positions_ = wanted_draw_positions(n, levels);
  values_.resize(positions_.size());

  double lo = values[0];
  double hi = values[0];
  bool finite = true;
  for (const double x : values) {
    finite = finite && std::isfinite(x);
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (n < kDrawSelectMinimum || !finite || !std::isfinite(hi - lo)) {
    thread_local std::vector<double> sorted;
    sorted.assign(values.begin(), values.end());
    sort_total_order(sorted);
    for (std::size_t j = 0; j < positions_.size(); ++j) values_[j] = sorted[positions_[j]];
    return;
  }
  // bucket(x) = floor((x - lo) * scale) never decreases as x grows (each
  // rounded step is monotone), so bucket b holds ranks [start[b], start[b + 1])
  // of the sorted list; -0 and +0 share a bucket and the key sort orders them.
  const double scale = hi > lo ? static_cast<double>(kDrawBuckets - 1) / (hi - lo) : 0.0;
  thread_local std::vector<std::uint16_t> bucket;
  thread_local std::vector<std::uint32_t> start;
  thread_local std::vector<std::uint32_t> offset;  // of a wanted bucket in `gathered`, plus 1; 0 if unwanted
  thread_local std::vector<std::uint32_t> filled;
  thread_local std::vector<std::uint64_t> gathered;
  bucket.resize(n);
  start.assign(kDrawBuckets + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::uint16_t>(
        std::min<double>((values[i] - lo) * scale, static_cast<double>(kDrawBuckets - 1)));
    bucket[i] = b;
    ++start[b + 1];
  }
  for (std::size_t b = 1; b <= kDrawBuckets; ++b) start[b] += start[b - 1];
  offset.assign(kDrawBuckets, 0);
  filled.assign(kDrawBuckets, 0);
  std::uint32_t total = 0;
  std::vector<std::uint16_t> holder(positions_.size());
  for (std::size_t j = 0; j < positions_.size(); ++j) {
    const auto b = static_cast<std::size_t>(
        std::upper_bound(start.begin(), start.end(), static_cast<std::uint32_t>(positions_[j])) - start.begin() - 1);
    holder[j] = static_cast<std::uint16_t>(b);
    if (offset[b] == 0) {
      offset[b] = total + 1;
      total += start[b + 1] - start[b];
    }
  }
  gathered.resize(total);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t b = bucket[i];
    if (offset[b] != 0) gathered[offset[b] - 1 + filled[b]++] = total_order_key(values[i]);
  }
  for (std::size_t j = 0; j < positions_.size(); ++j) {
    const std::uint16_t b = holder[j];
    std::uint64_t* first = gathered.data() + (offset[b] - 1);
    if (j == 0 || holder[j - 1] != b) std::sort(first, first + (start[b + 1] - start[b]));
    values_[j] = from_total_order_key(first[positions_[j] - start[b]]);
  }
}

namespace {

// bits[i] = the uniform bits of trend-noise draw i, for i < n: integer
// arithmetic only, so every instruction set gives the same bits.
[[gnu::optimize("O3"), gnu::target_clones("avx512f", "avx2", "default")]] void trend_noise_bits(
    std::uint64_t base, std::size_t n, std::uint64_t* __restrict bits) {
  for (std::size_t i = 0; i < n; ++i) bits[i] = uniform_bits((static_cast<std::uint64_t>(i) * kIndexMix) ^ base);
}

// A bound on how far the computed noise quantile may stray from the exact
// one, relative to its size: the log is within an ulp or so (2^-52) and the
// rational normal quantile within 1.2e-9 (2^-29.6), both far inside it.
constexpr double kNoiseRelativeError = 0x1.0p-24;

// a and b: the computed noise of the draws at two neighbouring ranks of the
// bits. The exact noise never decreases with the bits, so a draw ranked at
// or below a's has exact noise at most a's, and computed noise at most
// a + 2 e |a| (e the bound above, to first order); likewise every draw
// ranked at or above b's computes to at least b - 2 e |b|. A gap wider than
// both leaves every draw of the lower ranks strictly below every draw of the
// upper ones.
bool confirmed_order(double a, double b) {
  return b - a > 4.0 * kNoiseRelativeError * std::max(std::fabs(a), std::fabs(b));
}

}  // namespace

DrawQuantiles piecewise_trend_draw_quantiles(const PiecewiseTrendDrawInputs& in,
                                             const PiecewiseLinearSeasonalConfig& config, bool prediction_scale,
                                             std::span<const double> levels) {
  const std::optional<double> g = piecewise_trend_spread(in, config);
  if (!g) return {};
  const double w = in.slope;
  if (prediction_scale && (!std::isfinite(w) || w == 0.0)) return {};
  const auto n = static_cast<std::size_t>(config.uncertainty_samples);
  auto whole_list = [&] {
    thread_local PiecewiseTrendDraws draws;
    piecewise_trend_draws(in, config, draws);
    return DrawQuantiles(prediction_scale ? draws.response : draws.link, levels);
  };
  // Scaling by a positive g (and w) keeps the order of the noise values;
  // other factors keep to the whole list.
  if (!(*g > 0.0) || (prediction_scale && !(w > 0.0))) return whole_list();

  std::vector<std::size_t> positions = wanted_draw_positions(n, levels);
  // Each wanted rank and its neighbours, whose values confirm its place.
  thread_local std::vector<std::size_t> ranks;
  ranks.clear();
  for (const std::size_t p : positions) {
    if (p > 0) ranks.push_back(p - 1);
    ranks.push_back(p);
    if (p + 1 < n) ranks.push_back(p + 1);
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());

  // The bits of every draw, bucketed by their top bits (about four draws a
  // bucket); only the buckets holding a wanted rank are gathered and sorted.
  const auto bucket_bits = static_cast<unsigned>(std::clamp<int>(std::bit_width(n / 4), 8, 16));
  const unsigned shift = 53 - bucket_bits;
  const std::size_t buckets = std::size_t{1} << bucket_bits;
  thread_local std::vector<std::uint64_t> bits;
  thread_local std::vector<std::size_t> start;
  thread_local std::vector<std::size_t> cursor;    // where a bucket's next draw goes in `gathered`
  thread_local std::vector<std::uint8_t> advance;  // 1 for a wanted bucket; the others share one spare slot
  thread_local std::vector<std::uint64_t> gathered;
  bits.resize(n);
  start.assign(buckets + 1, 0);
  const std::uint64_t base = trend_noise_base(in.series_hash, in.step, config.uncertainty_seed);
  trend_noise_bits(base, n, bits.data());
  for (std::size_t i = 0; i < n; ++i) ++start[(bits[i] >> shift) + 1];
  for (std::size_t b = 1; b <= buckets; ++b) start[b] += start[b - 1];
  thread_local std::vector<std::size_t> holder;  // the bucket of each rank
  holder.resize(ranks.size());
  advance.assign(buckets, 0);
  std::size_t total = 0;
  for (std::size_t j = 0; j < ranks.size(); ++j) {
    const auto b = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), ranks[j]) - start.begin() - 1);
    holder[j] = b;
    if (advance[b] == 0) {
      advance[b] = 1;
      total += start[b + 1] - start[b];
    }
  }
  cursor.resize(buckets);
  for (std::size_t b = 0, at = 0; b < buckets; ++b) {
    cursor[b] = advance[b] != 0 ? at : total;
    if (advance[b] != 0) at += start[b + 1] - start[b];
  }
  // Without a branch per draw: a draw of an unwanted bucket is written to
  // the spare slot and overwritten by the next.
  gathered.resize(total + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = bits[i] >> shift;
    gathered[cursor[b]] = bits[i];
    cursor[b] += advance[b];
  }
  thread_local std::vector<double> noise;  // of each rank
  noise.resize(ranks.size());
  for (std::size_t j = 0; j < ranks.size(); ++j) {
    const std::size_t b = holder[j];
    const std::size_t count = start[b + 1] - start[b];
    std::uint64_t* first = gathered.data() + (cursor[b] - count);  // the cursor ends past the bucket
    if (j == 0 || holder[j - 1] != b) std::sort(first, first + count);
    noise[j] = trend_noise_of_uniform(uniform_of_bits(first[ranks[j] - start[b]]), config.trend_uncertainty_policy);
  }
  // A wanted rank's value is the order statistic when every draw ranked
  // below it is surely smaller and every draw ranked above surely larger:
  // true when its neighbours are confirmed on both sides.
  std::vector<double> values(positions.size());
  for (std::size_t j = 0, r = 0; j < positions.size(); ++j) {
    while (ranks[r] != positions[j]) ++r;
    if (r > 0 && ranks[r - 1] + 1 == ranks[r] && !confirmed_order(noise[r - 1], noise[r])) return whole_list();
    if (r + 1 < ranks.size() && ranks[r + 1] == ranks[r] + 1 && !confirmed_order(noise[r], noise[r + 1]))
      return whole_list();
    const double link = noise[r] * *g;
    values[j] = prediction_scale ? link * w : link;
  }
  return DrawQuantiles(n, std::move(positions), std::move(values));
}

double DrawQuantiles::order_statistic(std::size_t position) const {
  return values_[static_cast<std::size_t>(std::lower_bound(positions_.begin(), positions_.end(), position) -
                                          positions_.begin())];
}

double DrawQuantiles::at(double q) const {
  return interpolate_draw_quantile(count_, q, [&](std::size_t i) { return order_statistic(i); });
}

std::vector<double> interval_quantile_levels(std::span<const double> levels) {
  std::vector<double> out;
  out.reserve(2 * levels.size());
  for (const double level : levels) {
    out.push_back((1.0 - level) / 2.0);
    out.push_back((1.0 + level) / 2.0);
  }
  return out;
}

double logistic_mean_slope(double cap, double floor, PiecewiseLinearGrowth growth, double x) {
  if (growth != PiecewiseLinearGrowth::Logistic) return 1.0;
  const double s = piecewise_logistic(x);
  return (1.0 - s) * ((cap - floor) * s);
}

std::pair<double, double> response_interval_bounds(const DrawQuantiles& draws, double mean, double sigma,
                                                   double level) {
  const double z = inverse_normal_cdf((level + 1.0) / 2.0);
  const double a = (1.0 - level) / 2.0;
  const double b = (1.0 + level) / 2.0;
  return {(draws.at(a) + mean) - z * sigma, (draws.at(b) + mean) + z * sigma};
}

std::pair<double, double> link_interval_bounds(const DrawQuantiles& draws, std::optional<double> cap,
                                               double floor, PiecewiseLinearGrowth growth, double eta, double sigma,
                                               double level) {
  const double z = inverse_normal_cdf((level + 1.0) / 2.0);
  const double a = (1.0 - level) / 2.0;
  double lo = eta;
  double hi = eta;
  if (!draws.empty()) {
    lo = draws.at(a) + eta;
    hi = draws.at((1.0 + level) / 2.0) + eta;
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
