/*
 * Builds the feature rows of the piecewise-linear seasonal model and the values they need. The
 * feature count and the layout fix the column order: intercept, slope, changepoint hinges, yearly,
 * weekly and daily Fourier pairs, custom Fourier pairs, event columns for each merged window run,
 * then extra regressors. A layout must be built from the same configuration and changepoint count
 * before design rows are filled. Covariates come either from a training row's map or from the
 * configuration's future values at a horizon step. Bounds, the trend value and the seasonal
 * multiplier feed the row, and the linear predictor is its dot product with the coefficients.
 */
#include "forecast/pwlinear/design.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>
#include <utility>

#include "common/memory.hpp"
#include "common/size_math.hpp"

namespace ostrel::forecast {

namespace {

using boosting::CoreResult;
using boosting::invalid_input;

constexpr std::int64_t kSecondsPerDay = 86400;

// Each distinct event name (ascending) with its windows merged into maximal
// runs of consecutive offsets, ascending. The one place the event columns
// are enumerated: the count and the row both walk this.
std::map<std::string_view, std::vector<std::pair<std::int64_t, std::int64_t>>> merged_event_windows(
    std::span<const PiecewiseLinearEvent> events) {
  // Reversed windows (lower > upper) are dropped, so every name that reaches the map holds at
  // least one window and front() below has an element.
  std::map<std::string_view, std::vector<std::pair<std::int64_t, std::int64_t>>> windows;
  for (const PiecewiseLinearEvent& e : events)
    if (e.lower_window <= e.upper_window) windows[e.name].emplace_back(e.lower_window, e.upper_window);
  for (auto& [name, list] : windows) {
    std::sort(list.begin(), list.end());
    std::vector<std::pair<std::int64_t, std::int64_t>> runs{list.front()};
    for (std::size_t i = 1; i < list.size(); ++i) {
      // A window joins the current run when it overlaps the run or starts right after it. Example:
      // [0,1], [2,3], [5,5] give runs [0,3] and [5,5].
      if (list[i].first <= runs.back().second + 1)
        runs.back().second = std::max(runs.back().second, list[i].second);
      else
        runs.push_back(list[i]);
    }
    list = std::move(runs);
  }
  return windows;
}

// Rounds toward negative infinity, not toward zero. Example: -1 / 86400 gives q = 0 with a nonzero
// remainder and differing signs, so -1: one second before the epoch is day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Sine then cosine of (j 2 pi) t / period for j = 1..order, from `at`.
void fill_fourier(double* at, std::uint64_t order, double t, double period) {
  // Writes exactly 2*order values from `at`; t and period are both in days, and order 0 writes
  // nothing.
  for (std::uint64_t j = 1; j <= order; ++j) {
    const double theta = (static_cast<double>(j) * (2.0 * std::numbers::pi)) * t / period;
    *at++ = std::sin(theta);
    *at++ = std::cos(theta);
  }
}

bool is_multiplicative(std::optional<ComponentMode> own, ComponentMode fallback) {
  return own.value_or(fallback) == ComponentMode::Multiplicative;
}

}  // namespace

// Sums the widths hi - lo + 1 of the merged runs, so overlapping windows of one name share
// columns. Example: runs [0,3] and [5,5] give 4 + 1 = 5.
std::uint64_t piecewise_seasonal_event_column_count(std::span<const PiecewiseLinearEvent> events) {
  std::uint64_t count = 0;
  for (const auto& [name, runs] : merged_event_windows(events))
    for (const auto& [lo, hi] : runs) count = common::saturating_add(count, static_cast<std::uint64_t>(hi - lo + 1));
  return count;
}

// Every addition saturates, so huge orders yield UINT64_MAX instead of wrapping to a small count;
// the layout then refuses that size. Example: the default weekly order 3 with 25 changepoints and
// no events or regressors gives 2 + 25 + 6 = 33.
std::uint64_t piecewise_seasonal_feature_count(const PiecewiseLinearSeasonalConfig& config,
                                               std::uint64_t changepoint_count) {
  std::uint64_t fourier = common::saturating_add(
      config.yearly_fourier_order, common::saturating_add(config.weekly_fourier_order, config.daily_fourier_order));
  for (const PiecewiseLinearSeasonality& s : config.custom_seasonalities)
    fourier = common::saturating_add(fourier, s.fourier_order);
  std::uint64_t p = common::saturating_add(2, changepoint_count);
  p = common::saturating_add(p, common::saturating_add(fourier, fourier));
  p = common::saturating_add(p, piecewise_seasonal_event_column_count(config.events));
  return common::saturating_add(p, config.extra_regressors.size());
}

// A training source needs the name in the row's covariates with a finite value. Otherwise a
// horizon step is required, per-series future values take precedence over the shared ones, and
// step k reads element k-1; step 0 or a short vector fails. Example: step 3 needs at least 3
// values and reads index 2.
CoreResult<double> lookup_piecewise_seasonal_covariate(std::string_view name, std::string_view kind,
                                                       const PiecewiseCovariateSource& source,
                                                       const PiecewiseLinearSeasonalConfig& config) {
  if (source.training != nullptr) {
    const auto it = source.training->find(std::string(name));
    if (it == source.training->end())
      return invalid_input(fmt::format("piecewise seasonal {} {} missing from training covariates", kind, name));
    if (!std::isfinite(it->second))
      return invalid_input(fmt::format("piecewise seasonal {} {} training values must be finite", kind, name));
    return it->second;
  }
  if (!source.step) return invalid_input("piecewise seasonal prediction requires a future regressor horizon step");
  const std::vector<double>* values = nullptr;
  if (source.series_id != nullptr) {
    const auto s = config.future_regressors_by_series.find(*source.series_id);
    if (s != config.future_regressors_by_series.end()) {
      const auto v = s->second.find(std::string(name));
      if (v != s->second.end()) values = &v->second;
    }
  }
  if (values == nullptr) {
    const auto v = config.future_regressors.find(std::string(name));
    if (v != config.future_regressors.end()) values = &v->second;
  }
  if (values == nullptr) return invalid_input(fmt::format("piecewise seasonal future {} {} is missing", kind, name));
  const std::uint64_t k = *source.step;
  if (k >= 1 && k - 1 < values->size()) {
    const double v = (*values)[k - 1];
    if (!std::isfinite(v))
      return invalid_input(fmt::format("piecewise seasonal future {} {} values must be finite", kind, name));
    return v;
  }
  return invalid_input(fmt::format("piecewise seasonal future {} {} has fewer than {} values", kind, name, k));
}

// The floor comes from floor_regressor if set, else from config.floor. Without a cap the bounds
// carry only the floor. With a cap, from cap_regressor or config.cap, it must be finite and
// strictly above the floor. A cap lookup failure is reported before a non-finite floor.
CoreResult<PiecewiseBounds> resolve_piecewise_seasonal_bounds(const PiecewiseCovariateSource& source,
                                                              const PiecewiseLinearSeasonalConfig& config) {
  double floor = config.floor;
  if (config.floor_regressor) {
    OSTREL_TRY(floor, lookup_piecewise_seasonal_covariate(*config.floor_regressor, kFloorRegressorKind, source, config));
  }
  double cap = 0.0;
  if (!config.cap_regressor) {
    if (!std::isfinite(floor)) return invalid_input("piecewise seasonal floor must be finite");
    if (!config.cap) return PiecewiseBounds{std::nullopt, floor};
    cap = *config.cap;
  } else {
    OSTREL_TRY(cap, lookup_piecewise_seasonal_covariate(*config.cap_regressor, kCapRegressorKind, source, config));
    if (!std::isfinite(floor)) return invalid_input("piecewise seasonal floor must be finite");
  }
  if (!(std::isfinite(cap) && cap > floor))
    return invalid_input("piecewise seasonal cap must be finite and greater than floor");
  return PiecewiseBounds{cap, floor};
}

// Both branches keep the argument of exp at or below zero, so exp never overflows.
double piecewise_logistic(double x) {
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

// Coefficients past the end of a count as 0. Flat growth returns the intercept alone; otherwise
// level = a0 + a1*t + the sum of a[2+j]*max(t - c_j, 0). Example: a = (1, 2, -1), one changepoint
// at 5 and t = 7 give 1 + 14 - 2 = 13. With logistic growth and a cap, the level is mapped into
// (floor, cap).
double piecewise_seasonal_trend_value(std::span<const double> a, double t, std::span<const double> changepoints,
                                      const PiecewiseBounds& bounds, const PiecewiseLinearSeasonalConfig& config) {
  auto coef = [&](std::size_t i) { return i < a.size() ? a[i] : 0.0; };
  if (config.growth == PiecewiseLinearGrowth::Flat) return coef(0);
  double level = coef(0) + coef(1) * t;
  for (std::size_t j = 0; j < changepoints.size(); ++j) level += coef(2 + j) * std::max(t - changepoints[j], 0.0);
  if (config.growth == PiecewiseLinearGrowth::Logistic && bounds.cap)
    return bounds.floor + (*bounds.cap - bounds.floor) * piecewise_logistic(level);
  return level;
}

double piecewise_seasonal_multiplier(double trend_value, const PiecewiseLinearSeasonalConfig& config) {
  return config.component_mode == ComponentMode::Multiplicative ? std::max(std::fabs(trend_value), 1e-9) : 1.0;
}

CoreResult<PiecewiseDesignLayout> piecewise_seasonal_design_layout(const PiecewiseLinearSeasonalConfig& config,
                                                                   std::size_t changepoint_count,
                                                                   std::string_view series_id) {
  // Each p x p matrix entry costs 32 bytes here: four doubles. Testing p > 2^31 first keeps p * p
  // within 64 bits. Example: with 16 GiB, p * p may be at most 2^29, so p up to about 23170.
  const std::uint64_t p = piecewise_seasonal_feature_count(config, changepoint_count);
  // A solve holds a few p x p matrices (the system, its elimination copy,
  // the covariance); refuse what cannot be held instead of failing inside
  // an allocation.
  constexpr std::uint64_t kMatrices = 4 * sizeof(double);
  const std::uint64_t memory = common::physical_memory_bytes();
  if (p > (1ull << 31) || p * p > memory / kMatrices)
    return invalid_input(fmt::format(
        "piecewise linear seasonal design of {} features for series {} does not fit in memory", p, series_id));
  PiecewiseDesignLayout layout;
  layout.changepoint_count = changepoint_count;
  layout.feature_count = static_cast<std::size_t>(p);
  std::uint64_t fourier = config.yearly_fourier_order + config.weekly_fourier_order + config.daily_fourier_order;
  for (const PiecewiseLinearSeasonality& s : config.custom_seasonalities) fourier += s.fourier_order;
  // The Fourier block width is recomputed so that event_begin lands where design_row's Fourier
  // walk ends.
  layout.event_begin = 2 + changepoint_count + static_cast<std::size_t>(2 * fourier);
  std::size_t column = layout.event_begin;
  std::map<std::string_view, std::size_t> name_index;
  // Each run gets the consecutive columns from column to column + hi - lo, names in ascending
  // order.
  for (const auto& [name, runs] : merged_event_windows(config.events)) {
    name_index.emplace(name, layout.event_runs.size());
    layout.event_run_names.emplace_back(name);
    auto& out = layout.event_runs.emplace_back();
    for (const auto& [lo, hi] : runs) {
      out.push_back({lo, hi, column});
      column += static_cast<std::size_t>(hi - lo + 1);
    }
  }
  layout.regressor_begin = column;
  // event_name and event_day follow config.events in order. A reversed window has no runs, so it
  // gets the out-of-range index event_runs.size(); design_row skips such events before using that
  // index.
  for (const PiecewiseLinearEvent& e : config.events) {
    const auto it = name_index.find(e.name);
    layout.event_name.push_back(it == name_index.end() ? layout.event_runs.size() : it->second);
    layout.event_day.push_back(piecewise_calendar_day(e.timestamp));
  }
  for (const PiecewiseLinearSeasonality& s : config.custom_seasonalities)
    layout.custom_multiplicative.push_back(is_multiplicative(s.mode, config.component_mode));
  for (const std::string& name : config.extra_regressors) {
    const auto it = config.regressor_modes.find(name);
    layout.regressor_multiplicative.push_back(
        is_multiplicative(it == config.regressor_modes.end() ? std::nullopt : std::optional(it->second),
                          config.component_mode));
  }
  layout.fourier_multiplicative = config.component_mode == ComponentMode::Multiplicative;
  layout.event_multiplicative = is_multiplicative(config.event_mode, config.component_mode);
  return layout;
}

// Calendar days are whole UTC days since the epoch, so event offsets count day boundaries, not
// 24-hour spans.
std::int64_t piecewise_calendar_day(const common::DateTime& t) { return floor_div(t.unix_seconds(), kSecondsPerDay); }

// row must hold layout.feature_count values. The zero fill is what leaves slope and hinges at 0
// under flat growth, and leaves every event column that does not fire at 0.
CoreResult<void> piecewise_seasonal_design_row(double t, const PiecewiseDesignContext& context,
                                               std::span<double> row) {
  const PiecewiseLinearSeasonalConfig& config = *context.config;
  const PiecewiseDesignLayout& layout = *context.layout;
  const double m = context.multiplier;
  std::fill(row.begin(), row.end(), 0.0);
  double* x = row.data();
  x[0] = 1.0;
  const std::size_t k_count = context.changepoints.size();
  if (config.growth != PiecewiseLinearGrowth::Flat) {
    x[1] = t;
    for (std::size_t j = 0; j < k_count; ++j) x[2 + j] = std::max(t - context.changepoints[j], 0.0);
  }
  double* at = x + 2 + k_count;
  double* const fixed_begin = at;
  fill_fourier(at, config.yearly_fourier_order, t, 365.25);
  at += 2 * config.yearly_fourier_order;
  fill_fourier(at, config.weekly_fourier_order, t, 7.0);
  at += 2 * config.weekly_fourier_order;
  fill_fourier(at, config.daily_fourier_order, t, 1.0);
  at += 2 * config.daily_fourier_order;
  // The multiplier applies to the yearly, weekly and daily blocks only under a multiplicative
  // component_mode; custom blocks use their own flags below.
  if (layout.fourier_multiplicative)
    for (double* v = fixed_begin; v < at; ++v) *v *= m;
  for (std::size_t s = 0; s < config.custom_seasonalities.size(); ++s) {
    const PiecewiseLinearSeasonality& season = config.custom_seasonalities[s];
    const std::size_t width = 2 * static_cast<std::size_t>(season.fourier_order);
    fill_fourier(at, season.fourier_order, t, season.period_days);
    if (layout.custom_multiplicative[s])
      for (std::size_t i = 0; i < width; ++i) at[i] *= m;
    if (season.condition_name) {
      OSTREL_TRY(const double on, lookup_piecewise_seasonal_covariate(*season.condition_name,
                                                                      kSeasonalityConditionKind, context.source,
                                                                      config));
      // The block stays only when the condition covariate is positive; zero or negative zeroes all
      // of its 2*order columns.
      if (!(on > 0.0)) std::fill(at, at + width, 0.0);
    }
    at += width;
  }
  const double event_value = layout.event_multiplicative ? m : 1.0;
  for (std::size_t e = 0; e < config.events.size(); ++e) {
    const PiecewiseLinearEvent& event = config.events[e];
    // Example: event day 100, row day 98 and window [-2, 1] give offset -2, inside the window.
    const std::int64_t offset = context.calendar_day - layout.event_day[e];
    if (offset < event.lower_window || offset > event.upper_window) continue;  // also every reversed window
    // Events sharing a name share their runs, so overlapping windows set the same cell rather than
    // two. The column is run.column + offset - run.lo.
    for (const auto& run : layout.event_runs[layout.event_name[e]])
      if (offset >= run.lo && offset <= run.hi) {
        x[run.column + static_cast<std::size_t>(offset - run.lo)] = event_value;
        break;
      }
  }
  double* reg = x + layout.regressor_begin;
  for (std::size_t j = 0; j < config.extra_regressors.size(); ++j) {
    const std::string& name = config.extra_regressors[j];
    OSTREL_TRY(double v, lookup_piecewise_seasonal_covariate(name, kExtraRegressorKind, context.source, config));
    if (context.regressor_stats != nullptr) {
      const auto it = context.regressor_stats->find(name);
      // Standardizes with the statistics kept from the fit, and only for regressors marked
      // standardized.
      if (it != context.regressor_stats->end() && it->second.standardized) v = (v - it->second.mean) / it->second.scale;
    }
    reg[j] = layout.regressor_multiplicative[j] ? v * m : v;
  }
  return {};
}

// Uses the shorter of the two lengths, so extra entries on either side are ignored.
double piecewise_linear_predictor(std::span<const double> row, std::span<const double> coefficients) {
  const std::size_t n = std::min(row.size(), coefficients.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += row[i] * coefficients[i];
  return sum;
}

}  // namespace ostrel::forecast
