// The shared lag and booster keywords (lag_options.hpp).
#include "py/bindings/forecast/lag_options.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "boosting/params/booster_params.hpp"

namespace ostrel::py::forecast_bindings {

namespace fc = ostrel::forecast;

namespace {

using Kind = fc::CalendarFeature::Kind;

// Keyword by keyword, in signature order: the first failure ends the read.
template <class T>
PyResult<void> read_into(T& out, const Args& a, std::string_view name) {
  // OSTREL_TRY stores the read value in `out` or returns the failure at once, so on an error `out`
  // keeps the value it had before the call.
  OSTREL_TRY(out, a.get<T>(name));
  return {};
}

}  // namespace

// Each field starts from its LagKeywords default and is overwritten in signature order. The first
// keyword that fails to read ends the call, so the later keywords are never read, and the
// half-filled struct is dropped.
PyResult<LagKeywords> read_lag_keywords(const Args& a) {
  LagKeywords k;
  OSTREL_TRY_VOID(read_into(k.lags, a, "lags"));
  OSTREL_TRY_VOID(read_into(k.rolling_windows, a, "rolling_windows"));
  OSTREL_TRY_VOID(read_into(k.partial_rolling_mean_windows, a, "partial_rolling_mean_windows"));
  OSTREL_TRY_VOID(read_into(k.rolling_std_windows, a, "rolling_std_windows"));
  OSTREL_TRY_VOID(read_into(k.rolling_min_windows, a, "rolling_min_windows"));
  OSTREL_TRY_VOID(read_into(k.rolling_max_windows, a, "rolling_max_windows"));
  OSTREL_TRY_VOID(read_into(k.ewm_alpha_percents, a, "ewm_alpha_percents"));
  OSTREL_TRY_VOID(read_into(k.difference_lags, a, "difference_lags"));
  OSTREL_TRY_VOID(read_into(k.rolling_trend_windows, a, "rolling_trend_windows"));
  OSTREL_TRY_VOID(read_into(k.covariate_features, a, "covariate_features"));
  OSTREL_TRY_VOID(read_into(k.covariate_indicator_values, a, "covariate_indicator_values"));
  OSTREL_TRY_VOID(read_into(k.covariate_calendar_interactions, a, "covariate_calendar_interactions"));
  OSTREL_TRY_VOID(read_into(k.calendar_features, a, "calendar_features"));
  OSTREL_TRY_VOID(read_into(k.rich_calendar_features, a, "rich_calendar_features"));
  OSTREL_TRY_VOID(read_into(k.elapsed_calendar_features, a, "elapsed_calendar_features"));
  OSTREL_TRY_VOID(read_into(k.elapsed_calendar_periods, a, "elapsed_calendar_periods"));
  return k;
}

PyResult<bool> read_recursive(const Args& a) { return a.get<bool>("recursive"); }

// Works the same way as the lag run. target_mode and backend are kept here as the raw strings
// given.
PyResult<BoosterKeywords> read_booster_keywords(const Args& a) {
  BoosterKeywords k;
  OSTREL_TRY_VOID(read_into(k.n_estimators, a, "n_estimators"));
  OSTREL_TRY_VOID(read_into(k.learning_rate, a, "learning_rate"));
  OSTREL_TRY_VOID(read_into(k.max_depth, a, "max_depth"));
  OSTREL_TRY_VOID(read_into(k.min_samples_leaf, a, "min_samples_leaf"));
  OSTREL_TRY_VOID(read_into(k.min_gain, a, "min_gain"));
  OSTREL_TRY_VOID(read_into(k.splitters, a, "splitters"));
  OSTREL_TRY_VOID(read_into(k.trend_features, a, "trend_features"));
  OSTREL_TRY_VOID(read_into(k.target_mode, a, "target_mode"));
  OSTREL_TRY_VOID(read_into(k.backend, a, "backend"));
  return k;
}

// There are three outcomes. If calendar_features is false, the list is empty whatever the other
// flags say. If elapsed_calendar_features is set, the list is ElapsedIndex plus the phases, and
// the rich flag is ignored. Otherwise the list is DayOfWeek, Month and Day, with the rich kinds
// and the phases added only when the rich flag is set. For example, with calendar on, rich off and
// periods {7}, the result is [DayOfWeek, Month, Day]: the periods are ignored.
std::vector<fc::CalendarFeature> build_calendar_features(const LagKeywords& k) {
  std::vector<fc::CalendarFeature> out;
  if (!k.calendar_features) return out;
  // Phases keep the order in which they are first seen and are never repeated. For example,
  // periods {7, 7, 1, 12} add the phase of 7 and the phase of 12 once each. The duplicate check is
  // a linear search over the features added so far.
  auto add_phases = [&] {
    if (!k.elapsed_calendar_periods) return;
    for (std::uint64_t period : *k.elapsed_calendar_periods) {
      if (period <= 1) continue;  // a phase of period 0 or 1 is constant
      const auto phase = fc::CalendarFeature::elapsed_phase(period);
      if (std::find(out.begin(), out.end(), phase) == out.end()) out.push_back(phase);
    }
  };
  if (k.elapsed_calendar_features) {
    out.push_back(fc::CalendarFeature::of(Kind::ElapsedIndex));
    add_phases();
    return out;
  }
  for (Kind kind : {Kind::DayOfWeek, Kind::Month, Kind::Day}) out.push_back(fc::CalendarFeature::of(kind));
  if (k.rich_calendar_features) {
    // ElapsedIndex is also in the rich list, so with rich features on it follows DayOfYear, and
    // the phases come after it.
    for (Kind kind : {Kind::DayOfWeekSin, Kind::DayOfWeekCos, Kind::MonthSin, Kind::MonthCos, Kind::DaySin,
                      Kind::DayCos, Kind::MonthStart, Kind::MonthMiddle, Kind::MonthEnd, Kind::DayOfYear,
                      Kind::ElapsedIndex})
      out.push_back(fc::CalendarFeature::of(kind));
    add_phases();
  }
  return out;
}

fc::LagFeatureConfig assemble_lag_feature_config(const LagKeywords& k, bool trend_features,
                                                 const LagListDefaults& defaults) {
  auto or_default = [](const std::optional<U64List>& given, const U64List& fallback) {
    return given ? *given : fallback;
  };
  fc::LagFeatureConfig c;
  // Only a nullopt list takes the default; an explicitly given empty list stays empty. With
  // kLagForecasterListDefaults, lags=None gives {1, 7, 14}, and every unset mean, std, min or max
  // window list gives {7, 28}. Partial rolling means and EWM alphas have no class default and fall
  // back to empty.
  c.lags = or_default(k.lags, defaults.lags);
  c.rolling_mean_windows = or_default(k.rolling_windows, defaults.windows);
  c.partial_rolling_mean_windows = k.partial_rolling_mean_windows.value_or(U64List{});
  c.rolling_std_windows = or_default(k.rolling_std_windows, defaults.windows);
  c.rolling_min_windows = or_default(k.rolling_min_windows, defaults.windows);
  c.rolling_max_windows = or_default(k.rolling_max_windows, defaults.windows);
  c.ewm_alpha_percents = k.ewm_alpha_percents.value_or(std::vector<std::uint8_t>{});
  c.calendar_features = build_calendar_features(k);
  // Trend defaults follow the effective lags and mean windows.
  c.difference_lags = k.difference_lags ? *k.difference_lags : trend_features ? c.lags : U64List{};
  // Both trend defaults read `c`, so they must stay below the assignments of `c.lags` and
  // `c.rolling_mean_windows`. For example, with trend_features on and lags=None under the lag
  // defaults, difference_lags becomes {1, 7, 14}.
  c.rolling_trend_windows =
      k.rolling_trend_windows ? *k.rolling_trend_windows : trend_features ? c.rolling_mean_windows : U64List{};
  c.covariate_features = k.covariate_features.value_or(std::vector<std::string>{});
  c.covariate_indicator_values =
      k.covariate_indicator_values.value_or(std::map<std::string, std::vector<double>>{});
  c.covariate_calendar_interactions = k.covariate_calendar_interactions;
  return c;
}

// The config starts from the booster defaults, and only the keywords that were given replace a
// field. A splitters parse error is returned before any value check runs.
PyResult<boosting::TrainingConfig> build_forecaster_training_config(const BoosterKeywords& k) {
  boosting::TrainingConfig c = boosting::default_training_config();
  if (k.n_estimators) c.n_estimators = *k.n_estimators;
  if (k.learning_rate) c.learning_rate = *k.learning_rate;
  if (k.max_depth) c.max_depth = *k.max_depth;
  if (k.min_samples_leaf) c.min_samples_leaf = *k.min_samples_leaf;
  if (k.min_gain) c.min_gain = *k.min_gain;
  if (k.splitters) {
    // On a parse failure the macro returns that error. Otherwise the parsed list replaces the
    // default splitters.
    OSTREL_TRY(c.splitters, boosting::parse_splitters(*k.splitters));
  }
  // Only the first four can fail: the rest are the fixed values of a lag model's booster.
  OSTREL_TRY_VOID(boosting::validate_booster_params(c.n_estimators, c.min_samples_leaf, c.learning_rate, c.min_gain,
                                                    1.0, 0.0, 0.0, 0.5, 1.0, 1.0));
  return c;
}

// Accepted forms are "level", "delta_from_last" or its alias "delta", and "seasonal_delta_N" or
// "seasonal_delta:N" with N a positive integer. For example, "seasonal_delta:12" gives
// seasonal_delta(12).
PyResult<fc::LagTargetMode> parse_lag_target_mode(std::string_view text) {
  if (text == "level") return fc::LagTargetMode::level();
  if (text == "delta_from_last" || text == "delta") return fc::LagTargetMode::delta_from_last();
  constexpr std::string_view kUnderscore = "seasonal_delta_", kColon = "seasonal_delta:";
  if (!text.starts_with(kUnderscore) && !text.starts_with(kColon))
    return fail(value_error(fmt::format("unknown OstrelLagForecaster target_mode {}; expected 'level' or "
                                        "'delta_from_last' or 'seasonal_delta_<positive season length>'",
                                        text)));
  // Both prefixes are 15 characters long, so one substr strips whichever prefix matched.
  const std::string_view rest = text.substr(kUnderscore.size());
  std::string_view digits = rest;
  // One leading '+' is allowed: "seasonal_delta_+12" gives 12. "seasonal_delta_++1" fails because
  // the second '+' is not a digit.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t season = 0;
  // The digit check rejects an empty suffix, a minus sign, spaces and letters before from_chars
  // runs. from_chars then reports a value too large for uint64 as result_out_of_range, which fails
  // below.
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, ec] = all_digits ? std::from_chars(digits.data(), digits.data() + digits.size(), season)
                                    : std::from_chars_result{digits.data(), std::errc::invalid_argument};
  // The message shows the suffix exactly as given, including any '+'.
  if (!all_digits || ec != std::errc() || end != digits.data() + digits.size())
    return fail(value_error(
        fmt::format("seasonal_delta target_mode requires a positive integer season length, got {}", rest)));
  // "seasonal_delta_0" and "seasonal_delta_000" both parse to 0, and only this check rejects them.
  if (season == 0) return fail(value_error("seasonal_delta target_mode requires a positive season length"));
  return fc::LagTargetMode::seasonal_delta(season);
}

}  // namespace ostrel::py::forecast_bindings
