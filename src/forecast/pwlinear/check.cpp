// The rules are tested in the documented order and the first failure wins,
// so the order of the blocks below is part of the behaviour.
#include "forecast/pwlinear/check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace ostrel::forecast {

namespace {

using boosting::CoreResult;
using boosting::invalid_input;

// -0.0 passes (it compares equal to 0); NaN fails every comparison.
bool finite_nonnegative(double v) { return std::isfinite(v) && v >= 0.0; }
// Rejects zero, -0.0, NaN and both infinities.
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// A linear search of the unsorted list; the regressor mode, monotonic constraint and
// regularization checks all use it.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Levels already checked to be finite: a sorted copy, then neighbours closer
// than 1e-12 count as one level.
CoreResult<bool> levels_unique(std::span<const double> levels, std::string_view internal_message) {
  // Sorts a copy because the span is read-only. NaN is tested first because it breaks the ordering
  // std::sort relies on, and it reports only the caller's internal message. Example: [0.5, 0.1,
  // 0.1 + 1e-13] leaves two neighbours 1e-13 apart, so the result is false.
  std::vector<double> sorted(levels.begin(), levels.end());
  for (double v : sorted)
    if (std::isnan(v)) return invalid_input(std::string(internal_message));
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (std::fabs(sorted[i] - sorted[i - 1]) < 1e-12) return false;
  return true;
}

// An absent value passes; a present one must be finite and nonnegative.
CoreResult<void> check_optional_nonnegative(const std::optional<double>& v, std::string_view key) {
  if (v && !finite_nonnegative(*v)) return invalid_input(fmt::format("{} must be a finite nonnegative value", key));
  return {};
}

}  // namespace

CoreResult<void> check_quantile_levels(std::span<const double> levels) {
  // The range test comes first, so every level reaching levels_unique is finite; [0.5, 0.5] passes
  // the range but fails uniqueness.
  for (double q : levels)
    if (!(std::isfinite(q) && q > 0.0 && q < 1.0)) return invalid_input("quantile levels must be finite and in (0, 1)");
  OSTREL_TRY(const bool unique, levels_unique(levels, "quantile levels are finite after validation"));
  if (!unique) return invalid_input("quantile levels must be unique");
  return {};
}

// Every step key must be at least 1 and every multiplier finite and above zero; name starts each
// message, for example "trend_adjustments_by_series[s1]". An empty map passes.
CoreResult<void> check_trend_adjustment_map(const PiecewiseStepMap& adjustments, std::string_view name) {
  for (const auto& [step, multiplier] : adjustments) {
    if (step < 1) return invalid_input(fmt::format("{} horizon keys must be positive", name));
    if (!finite_positive(multiplier)) return invalid_input(fmt::format("{} multipliers must be positive finite values", name));
  }
  return {};
}

// The list is sorted and deduplicated so the event regularization check can binary_search it;
// events that share a name collapse to one entry.
std::vector<std::string> sorted_event_names(std::span<const PiecewiseLinearEvent> events) {
  std::vector<std::string> names;
  names.reserve(events.size());
  for (const PiecewiseLinearEvent& e : events) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Scalar settings are checked first in fixed order: a config with changepoint_range 0 and
// huber_delta 0 reports only the changepoint_range message.
CoreResult<void> check_piecewise_linear_seasonal_config(const PiecewiseLinearSeasonalConfig& c) {
  if (!(std::isfinite(c.changepoint_range) && c.changepoint_range > 0.0 && c.changepoint_range <= 1.0))
    return invalid_input("changepoint_range must be finite and in (0, 1]");
  if (!finite_nonnegative(c.changepoint_l2_regularization))
    return invalid_input("changepoint_l2_regularization must be a finite nonnegative value");
  if (!finite_nonnegative(c.changepoint_l1_regularization))
    return invalid_input("changepoint_l1_regularization must be a finite nonnegative value");
  if (!finite_positive(c.huber_delta)) return invalid_input("huber_delta must be a finite positive value");
  if (!finite_nonnegative(c.seasonality_l2_regularization))
    return invalid_input("seasonality_l2_regularization must be a finite nonnegative value");
  OSTREL_TRY_VOID(check_optional_nonnegative(c.yearly_l2_regularization, "yearly_l2_regularization"));
  OSTREL_TRY_VOID(check_optional_nonnegative(c.weekly_l2_regularization, "weekly_l2_regularization"));
  OSTREL_TRY_VOID(check_optional_nonnegative(c.daily_l2_regularization, "daily_l2_regularization"));
  if (!finite_nonnegative(c.event_l2_regularization))
    return invalid_input("event_l2_regularization must be a finite nonnegative value");
  if (!finite_nonnegative(c.regressor_l2_regularization))
    return invalid_input("regressor_l2_regularization must be a finite nonnegative value");
  if (!finite_nonnegative(c.trend_uncertainty_scale))
    return invalid_input("trend_uncertainty_scale must be a finite nonnegative value");
  if (!finite_nonnegative(c.coefficient_uncertainty_scale))
    return invalid_input("coefficient_uncertainty_scale must be a finite nonnegative value");

  {
    // Sorting a copy puts equal timestamps side by side, so adjacent_find catches any repeat.
    std::vector<common::DateTime> stamps = c.changepoint_timestamps;
    std::sort(stamps.begin(), stamps.end());
    if (std::adjacent_find(stamps.begin(), stamps.end()) != stamps.end())
      return invalid_input("changepoint_timestamps must be unique");
  }

  {
    // The views point into the config's names, which outlive the loop. For each seasonality the
    // checks run empty, duplicate, reserved, period, Fourier order, condition name, then
    // regularization, so the first faulty seasonality decides the message.
    std::unordered_set<std::string_view> seen;
    for (const PiecewiseLinearSeasonality& s : c.custom_seasonalities) {
      if (s.name.empty()) return invalid_input("custom seasonality names must not be empty");
      if (!seen.insert(s.name).second) return invalid_input("custom seasonality names must be unique");
      // The component decomposition keys every seasonality by its name beside
      // these fixed entries; a shared name would silently drop one of them.
      for (std::string_view key : kPiecewiseFixedComponentKeys)
        if (s.name == key)
          return invalid_input(fmt::format(
              "custom seasonality name {} is reserved for the fixed component key of that name", key));
      // A period of 0 days fails like a negative or infinite one.
      if (!finite_positive(s.period_days))
        return invalid_input(fmt::format("custom seasonality {} period_days must be a positive finite value", s.name));
      if (s.fourier_order < 1)
        return invalid_input(fmt::format("custom seasonality {} fourier_order must be positive", s.name));
      // An absent condition name is allowed; a present one must not be empty.
      if (s.condition_name && s.condition_name->empty())
        return invalid_input(fmt::format("custom seasonality {} condition_name must not be empty", s.name));
      if (s.l2_regularization && !finite_nonnegative(*s.l2_regularization))
        return invalid_input(
            fmt::format("custom seasonality {} l2_regularization must be a finite nonnegative value", s.name));
    }
  }

  // Event names may repeat here; only empty names and reversed windows fail, and equal windows
  // pass.
  for (const PiecewiseLinearEvent& e : c.events) {
    if (e.name.empty()) return invalid_input("piecewise seasonal event names must not be empty");
    if (e.lower_window > e.upper_window)
      return invalid_input(fmt::format("piecewise seasonal event {} lower_window must be <= upper_window", e.name));
  }

  {
    // Empty names are looked for before duplicates, over the whole sorted list.
    std::vector<std::string> sorted = c.extra_regressors;
    // Example: ["x", "", ""] sorts to ["", "", "x"], and the empty name is reported, not the
    // duplicate.
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& name : sorted)
      if (name.empty()) return invalid_input("extra regressor names must not be empty");
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      return invalid_input("extra regressor names must be unique");
  }

  // Every mode key must name a configured extra regressor; a regressor without a mode is accepted.
  for (const auto& [name, mode] : c.regressor_modes) {
    if (name.empty()) return invalid_input("regressor mode names must not be empty");
    if (!contains(c.extra_regressors, name))
      return invalid_input(fmt::format("regressor mode {} does not match an extra regressor", name));
  }

  for (const auto& [name, sign] : c.extra_regressor_monotonic_constraints) {
    if (name.empty()) return invalid_input("extra regressor monotonic constraint names must not be empty");
    if (!contains(c.extra_regressors, name))
      return invalid_input(fmt::format("extra regressor monotonic constraint {} does not match an extra regressor", name));
    // For each entry the name checks run before the sign, which must be -1, 0 or 1.
    if (sign < -1 || sign > 1) return invalid_input("extra regressor monotonic constraints must be -1, 0, or 1");
  }

  // Future regressor names need not appear in extra_regressors here, and an empty value list
  // passes.
  for (const auto& [name, values] : c.future_regressors) {
    if (name.empty()) return invalid_input("future regressor names must not be empty");
    for (double v : values)
      if (!std::isfinite(v)) return invalid_input(fmt::format("future regressor {} values must be finite", name));
  }

  // Both the series id and each regressor name under it must be non-empty, and every value finite.
  for (const auto& [series, by_name] : c.future_regressors_by_series) {
    if (series.empty()) return invalid_input("future regressor series ids must not be empty");
    for (const auto& [name, values] : by_name) {
      if (name.empty()) return invalid_input("per-series future regressor names must not be empty");
      for (double v : values)
        if (!std::isfinite(v))
          return invalid_input(
              fmt::format("per-series future regressor {} for series {} values must be finite", name, series));
    }
  }

  // The shared map is checked before any per-series map.
  OSTREL_TRY_VOID(check_trend_adjustment_map(c.trend_adjustments, "trend_adjustments"));
  for (const auto& [series, adjustments] : c.trend_adjustments_by_series) {
    if (series.empty()) return invalid_input("trend adjustment series ids must not be empty");
    OSTREL_TRY_VOID(check_trend_adjustment_map(adjustments, fmt::format("trend_adjustments_by_series[{}]", series)));
  }

  if (!finite_nonnegative(c.residual_shock_scale))
    return invalid_input("residual_shock_scale must be a finite nonnegative value");
  // Both ends of the range are accepted: a decay of 0 and a decay of 1 both pass.
  if (!(finite_nonnegative(c.residual_shock_decay) && c.residual_shock_decay <= 1.0))
    return invalid_input("residual_shock_decay must be finite and in [0, 1]");

  {
    const std::vector<std::string> event_names = sorted_event_names(c.events);
    // Every named event regularization must match an event name; with two events named "a", a key
    // "a" matches once through the deduplicated list.
    for (const auto& [name, value] : c.event_l2_regularization_by_name) {
      if (name.empty()) return invalid_input("event l2 regularization names must not be empty");
      if (!std::binary_search(event_names.begin(), event_names.end(), name))
        return invalid_input(fmt::format("event l2 regularization {} does not match a configured event", name));
      if (!finite_nonnegative(value))
        return invalid_input(fmt::format("event l2 regularization {} must be a finite nonnegative value", name));
    }
  }

  // The same three checks as for regressor modes, plus a finite nonnegative value.
  for (const auto& [name, value] : c.regressor_l2_regularization_by_name) {
    if (name.empty()) return invalid_input("regressor l2 regularization names must not be empty");
    if (!contains(c.extra_regressors, name))
      return invalid_input(fmt::format("regressor l2 regularization {} does not match an extra regressor", name));
    if (!finite_nonnegative(value))
      return invalid_input(fmt::format("regressor l2 regularization {} must be a finite nonnegative value", name));
  }

  // The same range as quantile levels but with their own messages, so the range and uniqueness
  // checks are repeated here instead of calling check_quantile_levels.
  for (double p : c.interval_levels)
    if (!(std::isfinite(p) && p > 0.0 && p < 1.0))
      return invalid_input("prediction interval levels must be finite and in (0, 1)");
  {
    OSTREL_TRY(const bool unique, levels_unique(c.interval_levels, "interval levels are finite after validation"));
    if (!unique) return invalid_input("prediction interval levels must be unique");
  }

  OSTREL_TRY_VOID(check_quantile_levels(c.quantile_levels));

  // The floor must be finite even when growth is not logistic.
  if (!std::isfinite(c.floor)) return invalid_input("piecewise seasonal floor must be finite");
  // An absent regressor name passes; one that is present but empty fails.
  if (c.cap_regressor && c.cap_regressor->empty()) return invalid_input("cap_regressor must not be empty");
  if (c.floor_regressor && c.floor_regressor->empty()) return invalid_input("floor_regressor must not be empty");

  // Only logistic growth needs an upper bound, from cap or cap_regressor. A set cap must exceed
  // the floor even when a cap_regressor is also set: floor 0 with cap 0 fails, and cap 0.5 passes.
  if (c.growth == PiecewiseLinearGrowth::Logistic) {
    if (!c.cap && !c.cap_regressor) return invalid_input("logistic piecewise seasonal growth requires cap or cap_regressor");
    if (c.cap && !(std::isfinite(*c.cap) && *c.cap > c.floor))
      return invalid_input("logistic piecewise seasonal cap must be finite and greater than floor");
  }
  return {};
}

}  // namespace ostrel::forecast
