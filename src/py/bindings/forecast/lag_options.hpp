// The keywords the lag-based forecaster classes share: the lag-feature table
// (lags, windows, calendar, covariates) and the booster behind every lag
// model, read from a constructor's arguments and turned into the native
// LagFeatureConfig, TrainingConfig and LagTargetMode. The classes differ in
// their list defaults and in the keywords they place between the runs, so
// the lag run, `recursive` and the booster run are read separately, each by
// keyword name in signature order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "forecast/lag/lag_features.hpp"
#include "forecast/lag/lag_forecaster.hpp"
#include "py/runtime/runtime.hpp"

namespace ostrel::py::forecast_bindings {

using U64List = std::vector<std::uint64_t>;

// lags ... elapsed_calendar_periods, as given (None is nullopt).
struct LagKeywords {
  std::optional<U64List> lags;
  std::optional<U64List> rolling_windows;
  std::optional<U64List> partial_rolling_mean_windows;
  std::optional<U64List> rolling_std_windows;
  std::optional<U64List> rolling_min_windows;
  std::optional<U64List> rolling_max_windows;
  std::optional<std::vector<std::uint8_t>> ewm_alpha_percents;
  std::optional<U64List> difference_lags;
  std::optional<U64List> rolling_trend_windows;
  std::optional<std::vector<std::string>> covariate_features;
  std::optional<std::map<std::string, std::vector<double>>> covariate_indicator_values;
  bool covariate_calendar_interactions = false;
  bool calendar_features = true;
  bool rich_calendar_features = false;
  bool elapsed_calendar_features = false;
  std::optional<U64List> elapsed_calendar_periods;
};

// n_estimators ... backend (recursive is read on its own).
struct BoosterKeywords {
  std::optional<std::uint64_t> n_estimators;
  std::optional<double> learning_rate;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> min_samples_leaf;
  std::optional<double> min_gain;
  std::optional<std::vector<std::string>> splitters;
  bool trend_features = true;
  std::string target_mode = "level";
  std::string backend = "cpu";
};

// The list defaults of a class: the lags and the one window list that the
// mean, standard deviation, minimum and maximum windows all default to.
struct LagListDefaults {
  U64List lags;
  U64List windows;
};
inline const LagListDefaults kAutoForecastListDefaults{{1, 2, 3, 7, 14, 28}, {7, 14, 28}};
inline const LagListDefaults kLagForecasterListDefaults{{1, 7, 14}, {7, 28}};

PyResult<LagKeywords> read_lag_keywords(const Args& a);
PyResult<bool> read_recursive(const Args& a);
PyResult<BoosterKeywords> read_booster_keywords(const Args& a);

// The calendar list of the four calendar keywords; cannot fail.
std::vector<forecast::CalendarFeature> build_calendar_features(const LagKeywords& k);
// The lag configuration with the class's defaults; `trend_features` decides
// the defaults of the difference lags and trend windows. Cannot fail: the
// lists are checked where a model is built from them.
forecast::LagFeatureConfig assemble_lag_feature_config(const LagKeywords& k, bool trend_features,
                                                       const LagListDefaults& defaults);
// Splitters first, then the booster values (max_depth is not checked).
PyResult<boosting::TrainingConfig> build_forecaster_training_config(const BoosterKeywords& k);
PyResult<forecast::LagTargetMode> parse_lag_target_mode(std::string_view text);

}  // namespace ostrel::py::forecast_bindings
