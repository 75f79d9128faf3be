// The uncertainty arithmetic of the piecewise-linear seasonal forecaster:
// stateless trend-noise draws, the empirical quantile of a draw list, and
// the interval and quantile bounds that combine draws with normal spreads.
//
// Every draw is a pure function of (series hash, step, draw index, seed), so
// draws may be computed in any order, on any thread, with equal bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "forecast/pwlinear/config.hpp"

namespace ostrel::forecast {

// 64-bit FNV-1a of the bytes of `text` (offset basis 0xcbf29ce484222325,
// prime 0x100000001b3).
std::uint64_t piecewise_series_hash(std::string_view text);

// The SplitMix64 output of x + 0x9e3779b97f4a7c15 mapped to
// ((z >> 11) + 0.5) * 2^-53, so strictly inside (0, 1).
double piecewise_uniform(std::uint64_t x);

// z_i of the trend-noise stream: the state (i * 0xbf58476d1ce4e5b9) ^ hash ^
// seed ^ (step * 0x9e3779b97f4a7c15) made uniform, then the standard normal
// quantile or the standard Laplace quantile.
double piecewise_trend_noise(std::uint64_t series_hash, std::uint64_t step, std::uint64_t seed,
                             PiecewiseLinearNoise policy, std::uint64_t index);

// The two normal draws of posterior sample `index`: (residual, coefficient).
std::pair<double, double> piecewise_sample_normals(std::uint64_t series_hash, std::uint64_t step,
                                                   std::uint64_t seed, std::uint64_t index);

// The trend draws of one (series, step): the link-scale draws z_i * g and
// the prediction-scale draws (z_i * g) * w. Both empty unless the trend can
// move (samples asked for, positive scales, not flat growth, the step past
// the history, g finite and non-zero); the prediction-scale list is also
// empty when the slope factor w is zero or not finite. Under non-logistic
// growth w = 1 and the two lists are equal.
struct PiecewiseTrendDraws {
  std::vector<double> link;
  std::vector<double> response;
};

struct PiecewiseTrendDrawInputs {
  std::uint64_t series_hash = 0;
  std::uint64_t step = 0;
  double elapsed_days = 0.0;       // t of the step
  double last_elapsed_days = 0.0;  // of the series
  double trend_delta_scale = 0.0;  // of the series
  double slope = 1.0;              // w: |logistic_mean_slope(eta)|, 1 unless logistic
};

// The spread g = sqrt(h) * (trend_uncertainty_scale * trend_delta_scale *
// delta), or none when the draws are empty.
std::optional<double> piecewise_trend_spread(const PiecewiseTrendDrawInputs& in,
                                             const PiecewiseLinearSeasonalConfig& config);

// Fills `out` (cleared first; its capacity is reused from step to step).
void piecewise_trend_draws(const PiecewiseTrendDrawInputs& in, const PiecewiseLinearSeasonalConfig& config,
                           PiecewiseTrendDraws& out);

// Ascending by the IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ...
// < +inf < +NaN), so NaN draws have a fixed place.
void sort_total_order(std::span<double> values);

// Linear interpolation between order statistics of the sorted values
// (n >= 1) at position clamp(q, 0, 1) * (n - 1).
double sample_quantile(std::span<const double> sorted, double q);

// sample_quantile of a draw list sorted in the total order above, for a few
// levels known up front, without sorting the list: only the order statistics
// those levels read are selected. The draws are bucketed by value (a
// non-decreasing map, so a bucket holds a run of the sorted list) and only
// the buckets holding a wanted position are gathered and sorted. Lists with
// a non-finite draw, or too short to pay, are sorted whole. The values are
// those of the sorted list, bit for bit.
class DrawQuantiles {
 public:
  DrawQuantiles() = default;
  // From order statistics already known: `values[j]` at `positions[j]`
  // (ascending, distinct, every position a later at(q) reads) of `count`.
  DrawQuantiles(std::size_t count, std::vector<std::size_t> positions, std::vector<double> values)
      : count_(count), positions_(std::move(positions)), values_(std::move(values)) {}
  // `levels`: every q a later at(q) asks for.
  DrawQuantiles(std::span<const double> values, std::span<const double> levels);

  bool empty() const { return count_ == 0; }
  // sample_quantile(sorted values, q); q must be one of the levels.
  double at(double q) const;

 private:
  double order_statistic(std::size_t position) const;

  std::size_t count_ = 0;
  std::vector<std::size_t> positions_;  // ascending, distinct
  std::vector<double> values_;          // the order statistic at each position
};

// DrawQuantiles(list, levels) of the list piecewise_trend_draws fills for
// `in` (the link-scale list, or the prediction-scale one when
// `prediction_scale`), with equal bits, mostly without computing every
// noise value: the exact noise quantile increases with the 53-bit integer
// its uniform comes from, so ranking those integers ranks the draws, save
// between draws that nearly tie. Only the draws at the wanted ranks and
// their neighbours go through the log (or the normal quantile); when a
// neighbour lies too close to confirm the order, the step's list is drawn
// whole.
DrawQuantiles piecewise_trend_draw_quantiles(const PiecewiseTrendDrawInputs& in,
                                             const PiecewiseLinearSeasonalConfig& config, bool prediction_scale,
                                             std::span<const double> levels);

// 1 unless logistic growth; else (1 - s) * ((cap - floor) * s), s = sigma(x).
double logistic_mean_slope(double cap, double floor, PiecewiseLinearGrowth growth, double x);

// Bounds of level p on the prediction scale from non-empty draws:
// (Q(a) + mean) - z sigma and (Q(b) + mean) + z sigma, with
// a = (1 - p) / 2, b = (1 + p) / 2 (not 1 - a, which can differ in the last
// bit) and z the normal quantile of (p + 1) / 2.
std::pair<double, double> response_interval_bounds(const DrawQuantiles& draws, double mean, double sigma,
                                                   double level);

// The levels those bounds read: (1 - p) / 2 and (1 + p) / 2 of every level p.
std::vector<double> interval_quantile_levels(std::span<const double> levels);

// The same construction on the linear-predictor scale around eta (without
// draws eta -/+ z sigma), mapped through floor + (cap - floor) sigma(.)
// under logistic growth (`cap` present) and returned unmapped otherwise.
std::pair<double, double> link_interval_bounds(const DrawQuantiles& draws, std::optional<double> cap,
                                               double floor, PiecewiseLinearGrowth growth, double eta, double sigma,
                                               double level);

}  // namespace ostrel::forecast
