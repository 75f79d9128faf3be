/*
 * Checks a lag feature configuration, derives its ordered column names, wraps both in a
 * LagFeatureBuilder and writes the configuration as JSON. build_lag_feature_names runs the checks
 * first, then the naming, then a duplicate-name scan. Only after all three pass does it move the
 * configuration and names into the builder, through its friend access. Names follow a fixed group
 * order. Indicator names are gathered apart so the calendar interaction columns can reuse them,
 * and the JSON writer turns each configuration field into one member.
 */
#include "forecast/lag/lag_features.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace ostrel::forecast {

namespace json = common::json;

namespace {

// Empty input gives false, so an empty group always passes its check.
bool any_below(const std::vector<std::uint64_t>& values, std::uint64_t least) {
  return std::any_of(values.begin(), values.end(), [&](std::uint64_t v) { return v < least; });
}

// True only when all twelve containers are empty; covariate_calendar_interactions is not looked
// at, so a configuration holding just that flag is refused.
bool has_no_feature(const LagFeatureConfig& c) {
  return c.lags.empty() && c.rolling_mean_windows.empty() && c.partial_rolling_mean_windows.empty() &&
         c.rolling_std_windows.empty() && c.rolling_min_windows.empty() && c.rolling_max_windows.empty() &&
         c.ewm_alpha_percents.empty() && c.difference_lags.empty() && c.rolling_trend_windows.empty() &&
         c.calendar_features.empty() && c.covariate_features.empty() && c.covariate_indicator_values.empty();
}

// The fourteen checks; the first failure is the message.
CoreResult<void> check_lag_feature_config(const LagFeatureConfig& c) {
  if (has_no_feature(c)) return boosting::invalid_input("lag feature config must contain at least one feature");
  if (any_below(c.lags, 1)) return boosting::invalid_input("target lags must be positive");
  if (any_below(c.rolling_mean_windows, 1)) return boosting::invalid_input("rolling mean windows must be positive");
  if (any_below(c.partial_rolling_mean_windows, 1))
    return boosting::invalid_input("partial rolling mean windows must be positive");
  if (any_below(c.rolling_std_windows, 1))
    return boosting::invalid_input("rolling standard deviation windows must be positive");
  if (any_below(c.rolling_min_windows, 1)) return boosting::invalid_input("rolling minimum windows must be positive");
  if (any_below(c.rolling_max_windows, 1)) return boosting::invalid_input("rolling maximum windows must be positive");
  // The percents are uint8_t, so 0 and 101..255 are the values refused here.
  if (std::any_of(c.ewm_alpha_percents.begin(), c.ewm_alpha_percents.end(),
                  [](std::uint8_t p) { return p < 1 || p > 100; }))
    return boosting::invalid_input("EWM alpha percents must be in 1..=100");
  if (any_below(c.difference_lags, 1)) return boosting::invalid_input("difference lags must be positive");
  // Trend windows have a floor of 2, where every other window and lag group has a floor of 1.
  if (any_below(c.rolling_trend_windows, 2)) return boosting::invalid_input("rolling trend windows must be at least 2");
  // Each phase's period is checked before counting, so a lone phase of period 1 fails on the
  // period message, while two valid phases fail on the count.
  std::size_t phases = 0;
  for (const auto& f : c.calendar_features) {
    if (f.kind != CalendarFeature::Kind::ElapsedPhase) continue;
    if (f.period < 2) return boosting::invalid_input("elapsed calendar phase periods must be at least 2");
    ++phases;
  }
  if (phases > 1) return boosting::invalid_input("at most one elapsed calendar phase period is supported");
  for (std::size_t i = 0; i < c.covariate_features.size(); ++i) {
    const auto& name = c.covariate_features[i];
    if (name.empty()) return boosting::invalid_input("covariate feature names must not be empty");
    // Only entries before i are searched, so the second occurrence is the one refused: ["a", "b",
    // "a"] fails at i = 2.
    if (std::find(c.covariate_features.begin(), c.covariate_features.begin() + static_cast<std::ptrdiff_t>(i),
                  name) != c.covariate_features.begin() + static_cast<std::ptrdiff_t>(i))
      return boosting::invalid_input("covariate feature names must be unique");
  }
  // An empty map key is refused here; the map yields names in ascending order.
  for (const auto& [name, values] : c.covariate_indicator_values) {
    if (name.empty()) return boosting::invalid_input("covariate indicator names must not be empty");
    if (values.empty())
      return boosting::invalid_input(fmt::format("covariate indicator {} must include at least one value", name));
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Finiteness is checked before values[i] is compared with earlier values, so a NaN never
      // reaches the uniqueness test.
      if (!std::isfinite(values[i]))
        return boosting::invalid_input(fmt::format("covariate indicator {} values must be finite", name));
      for (std::size_t j = 0; j < i; ++j) {
        // Values within 1e-12 count as equal: 1.0 and 1.0 + 1e-13 are refused as a duplicate.
        if (std::fabs(values[i] - values[j]) <= 1e-12)
          return boosting::invalid_input(fmt::format("covariate indicator {} values must be unique", name));
      }
    }
  }
  return {};
}

// Groups come in fixed order: target lags, windows, EWM, differences, trends, calendar,
// covariates, indicators, then interactions. With covariate "price", indicator promo {1}, calendar
// [Month] and interactions on, the tail is covariate_price, covariate_promo_is_1,
// covariate_price_x_calendar_month, covariate_promo_is_1_x_calendar_month.
std::vector<std::string> lag_feature_names(const LagFeatureConfig& c) {
  std::vector<std::string> names;
  for (auto k : c.lags) names.push_back(fmt::format("target_lag_{}", k));
  for (auto w : c.rolling_mean_windows) names.push_back(fmt::format("target_roll_mean_{}", w));
  for (auto w : c.partial_rolling_mean_windows) names.push_back(fmt::format("target_partial_roll_mean_{}", w));
  for (auto w : c.rolling_std_windows) names.push_back(fmt::format("target_roll_std_{}", w));
  for (auto w : c.rolling_min_windows) names.push_back(fmt::format("target_roll_min_{}", w));
  for (auto w : c.rolling_max_windows) names.push_back(fmt::format("target_roll_max_{}", w));
  // The percent is zero-padded to three digits: 5 gives target_ewm_alpha_005, 100 gives
  // target_ewm_alpha_100.
  for (auto p : c.ewm_alpha_percents) names.push_back(fmt::format("target_ewm_alpha_{:03}", unsigned{p}));
  for (auto k : c.difference_lags) names.push_back(fmt::format("target_delta_lag_{}", k));
  for (auto w : c.rolling_trend_windows) names.push_back(fmt::format("target_roll_trend_{}", w));
  // The same unit kind listed twice yields the same name here, and the duplicate scan in
  // build_lag_feature_names refuses it.
  for (const auto& f : c.calendar_features) names.emplace_back(calendar_feature_name(f));
  for (const auto& name : c.covariate_features) names.push_back(fmt::format("covariate_{}", name));
  std::vector<std::string> indicators;
  for (const auto& [name, values] : c.covariate_indicator_values)
    for (double v : values) indicators.push_back(fmt::format("covariate_{}_is_{}", name, indicator_value_token(v)));
  names.insert(names.end(), indicators.begin(), indicators.end());
  // Interaction columns exist only with the flag set and at least one calendar feature; every
  // covariate and every indicator is paired with each calendar feature.
  if (c.covariate_calendar_interactions) {
    for (const auto& name : c.covariate_features)
      for (const auto& f : c.calendar_features)
        names.push_back(fmt::format("covariate_{}_x_{}", name, calendar_feature_name(f)));
    for (const auto& indicator : indicators)
      for (const auto& f : c.calendar_features) names.push_back(fmt::format("{}_x_{}", indicator, calendar_feature_name(f)));
  }
  return names;
}

}  // namespace

// Each Kind has its own name; the fallback is reached only for a value outside the enumerators.
std::string_view calendar_feature_name(const CalendarFeature& feature) {
  using K = CalendarFeature::Kind;
  switch (feature.kind) {
    case K::DayOfWeek: return "calendar_day_of_week";
    case K::DayOfWeekSin: return "calendar_day_of_week_sin";
    case K::DayOfWeekCos: return "calendar_day_of_week_cos";
    case K::Month: return "calendar_month";
    case K::MonthSin: return "calendar_month_sin";
    case K::MonthCos: return "calendar_month_cos";
    case K::Day: return "calendar_day";
    case K::DaySin: return "calendar_day_sin";
    case K::DayCos: return "calendar_day_cos";
    case K::MonthStart: return "calendar_month_start";
    case K::MonthMiddle: return "calendar_month_middle";
    case K::MonthEnd: return "calendar_month_end";
    case K::DayOfYear: return "calendar_day_of_year";
    case K::ElapsedIndex: return "calendar_elapsed_index";
    case K::ElapsedPhase: return "calendar_elapsed_phase";
  }
  return "calendar_unknown";
}

std::string indicator_value_token(double value) {
  // A value within 1e-12 of its truncation prints as an integer, so 3.0000000000001 becomes "3".
  const bool whole = std::fabs(value - std::trunc(value)) <= 1e-12;
  // Non-integers print with fixed six digits: -2.25 gives "-2.250000", which the loop below turns
  // into neg2p250000.
  const std::string text = whole ? fmt::format("{:.0f}", value) : fmt::format("{:.6f}", value);
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '-') {
      out += "neg";
    } else if (c == '.') {
      out += 'p';
    } else {
      out += c;
    }
  }
  return out;
}

CoreResult<LagFeatureBuilder> build_lag_feature_names(LagFeatureConfig config) {
  OSTREL_TRY_VOID(check_lag_feature_config(config));
  auto names = lag_feature_names(config);
  // The views borrow from the strings in names, which the loop does not change; seen is never used
  // after names is moved into the builder.
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (const auto& name : names) {
    if (!seen.insert(name).second)
      return boosting::invalid_input(fmt::format("lag feature config produces duplicate feature name '{}'", name));
  }
  // Reached only when every check passed, so a failure never yields a builder.
  LagFeatureBuilder builder;
  builder.config_ = std::move(config);
  builder.feature_names_ = std::move(names);
  return builder;
}

namespace {

// kTags is indexed by Kind's underlying value, so its order must match the enum's declaration
// order. Unit kinds become a bare tag string, and ElapsedPhase becomes an object of its tag and
// period.
json::Value calendar_feature_json(const CalendarFeature& f) {
  static constexpr std::string_view kTags[] = {
      "DayOfWeek", "DayOfWeekSin", "DayOfWeekCos", "Month",      "MonthSin",  "MonthCos",     "Day",         "DaySin",
      "DayCos",    "MonthStart",   "MonthMiddle",  "MonthEnd",   "DayOfYear", "ElapsedIndex", "ElapsedPhase"};
  const std::string tag(kTags[static_cast<std::size_t>(f.kind)]);
  if (f.kind != CalendarFeature::Kind::ElapsedPhase) return json::Value::string(tag);
  return json::Value::object({{tag, json::Value::pos_int(f.period)}});
}

// Every uint64_t list field is written as an array of positive integers.
json::Value unsigned_list(const std::vector<std::uint64_t>& values) {
  return json::Value::array_of(values, [](std::uint64_t v) { return json::Value::pos_int(v); });
}

}  // namespace

// The indicator map becomes a nested object of name to number array in ascending name order; the
// EWM percents are written as integers, not as alphas.
json::Value lag_feature_config_json(const LagFeatureConfig& c) {
  std::vector<json::Value::Member> indicators;
  for (const auto& [name, values] : c.covariate_indicator_values)
    indicators.emplace_back(name, json::Value::array_of(values, [](double v) { return json::Value::number(v); }));
  return json::Value::object({
      {"lags", unsigned_list(c.lags)},
      {"rolling_mean_windows", unsigned_list(c.rolling_mean_windows)},
      {"partial_rolling_mean_windows", unsigned_list(c.partial_rolling_mean_windows)},
      {"rolling_std_windows", unsigned_list(c.rolling_std_windows)},
      {"rolling_min_windows", unsigned_list(c.rolling_min_windows)},
      {"rolling_max_windows", unsigned_list(c.rolling_max_windows)},
      {"ewm_alpha_percents",
       json::Value::array_of(c.ewm_alpha_percents, [](std::uint8_t p) { return json::Value::pos_int(p); })},
      {"calendar_features", json::Value::array_of(c.calendar_features, calendar_feature_json)},
      {"difference_lags", unsigned_list(c.difference_lags)},
      {"rolling_trend_windows", unsigned_list(c.rolling_trend_windows)},
      {"covariate_features",
       json::Value::array_of(c.covariate_features, [](const std::string& s) { return json::Value::string(s); })},
      {"covariate_indicator_values", json::Value::object(std::move(indicators))},
      {"covariate_calendar_interactions", json::Value::boolean(c.covariate_calendar_interactions)},
  });
}

}  // namespace ostrel::forecast
