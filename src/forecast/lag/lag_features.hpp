// The feature layout of every boosted lag forecaster: which lag, window,
// calendar and covariate columns a row holds, the checks a configuration
// passes before any forecaster accepts it, and the column names it implies.
// A checked configuration travels with its names as a LagFeatureBuilder, so
// the training matrix and the rows built for forecasting share one layout
// (lag_rows.hpp computes the values column for column in this order).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "boosting/error.hpp"
#include "common/json/value.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// Calendar values of a row's date. Every variant but ElapsedPhase is a unit;
// the tag order is the declaration order of the JSON form.
struct CalendarFeature {
  enum class Kind : std::uint8_t {
    DayOfWeek,
    DayOfWeekSin,
    DayOfWeekCos,
    Month,
    MonthSin,
    MonthCos,
    Day,
    DaySin,
    DayCos,
    MonthStart,
    MonthMiddle,
    MonthEnd,
    DayOfYear,
    ElapsedIndex,
    ElapsedPhase,
  };
  Kind kind = Kind::DayOfWeek;
  std::uint64_t period = 0;  // ElapsedPhase only

  static constexpr CalendarFeature of(Kind k) { return {k, 0}; }
  static constexpr CalendarFeature elapsed_phase(std::uint64_t period) { return {Kind::ElapsedPhase, period}; }
  bool operator==(const CalendarFeature&) const = default;
};

struct LagFeatureConfig {
  std::vector<std::uint64_t> lags;
  std::vector<std::uint64_t> rolling_mean_windows;
  std::vector<std::uint64_t> partial_rolling_mean_windows;
  std::vector<std::uint64_t> rolling_std_windows;
  std::vector<std::uint64_t> rolling_min_windows;
  std::vector<std::uint64_t> rolling_max_windows;
  std::vector<std::uint8_t> ewm_alpha_percents;  // alpha = percent / 100
  std::vector<CalendarFeature> calendar_features;
  std::vector<std::uint64_t> difference_lags;
  std::vector<std::uint64_t> rolling_trend_windows;
  std::vector<std::string> covariate_features;
  // Per covariate name (ascending), the values that get a 0/1 column, in the given order.
  std::map<std::string, std::vector<double>> covariate_indicator_values;
  bool covariate_calendar_interactions = false;

  bool operator==(const LagFeatureConfig&) const = default;
};

// A configuration that passed the checks, with one name per row value.
// Immutable once built.
class LagFeatureBuilder {
 public:
  const LagFeatureConfig& config() const { return config_; }
  const std::vector<std::string>& feature_names() const { return feature_names_; }

 private:
  friend CoreResult<LagFeatureBuilder> build_lag_feature_names(LagFeatureConfig config);
  LagFeatureConfig config_;
  std::vector<std::string> feature_names_;
};

// The checks in their fixed order (the first failure is the error), then the
// column names. A configuration whose names repeat (lags [1, 1], a covariate
// "promo_is_1" beside the indicator promo = 1, two indicator values with one
// token) is refused here, since every fit would refuse its matrix schema.
CoreResult<LagFeatureBuilder> build_lag_feature_names(LagFeatureConfig config);

// "calendar_day_of_week" ... "calendar_elapsed_phase" (the period is not part of the name).
std::string_view calendar_feature_name(const CalendarFeature& feature);

// An indicator value inside a column name: an integer (within 1e-12 of its
// truncation) without fraction, anything else with six fractional digits,
// then "-" -> "neg" and "." -> "p" (0.5 -> 0p500000, -1 -> neg1).
std::string indicator_value_token(double value);

// The configuration as a JSON value tree (thirteen members, keys ascending).
common::json::Value lag_feature_config_json(const LagFeatureConfig& config);

}  // namespace ostrel::forecast
