// The design row of the piecewise-linear seasonal model and what it reads:
// the covariates of a point (a training row, or a future horizon step), the
// cap and floor, and the trend value behind the multiplier of multiplicative
// blocks.
//
// Layout of the row: intercept, slope, one column per changepoint, two per
// Fourier harmonic (yearly, weekly, daily, custom in list order), one per
// distinct (event name, day offset) pair in ascending name then offset
// order, one per extra regressor. The feature count and the row share one
// merge of the event windows (event_runs), so they cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/pwlinear/config.hpp"
#include "forecast/pwlinear/fitted.hpp"

namespace ostrel::forecast {

using PiecewiseRegressorStatsMap = std::map<std::string, PiecewiseLinearRegressorStats>;

// The number of distinct (event name, day offset) pairs over all event
// windows, counted by merging each name's windows (a window may span
// billions of days). Events whose window is reversed add nothing.
std::uint64_t piecewise_seasonal_event_column_count(std::span<const PiecewiseLinearEvent> events);

// p = 2 + K + 2 * (all Fourier orders) + event columns + extra regressors,
// saturating at the largest 64-bit value (no design that large can exist,
// so a saturated count never matches a stored one).
std::uint64_t piecewise_seasonal_feature_count(const PiecewiseLinearSeasonalConfig& config,
                                               std::uint64_t changepoint_count);

// Where a point reads covariates: a training row's map, or a future point
// (an optional series id and the horizon step k >= 1; no step at all is
// refused at the first lookup).
struct PiecewiseCovariateSource {
  const Covariates* training = nullptr;
  const std::string* series_id = nullptr;
  std::optional<std::uint64_t> step;

  static PiecewiseCovariateSource training_row(const Covariates& covariates) { return {&covariates, nullptr, {}}; }
  static PiecewiseCovariateSource future(const std::string* series_id, std::optional<std::uint64_t> step) {
    return {nullptr, series_id, step};
  }
};

// The kinds named in lookup messages.
inline constexpr std::string_view kExtraRegressorKind = "extra regressor";
inline constexpr std::string_view kSeasonalityConditionKind = "seasonality condition";
inline constexpr std::string_view kFloorRegressorKind = "floor_regressor";
inline constexpr std::string_view kCapRegressorKind = "cap_regressor";

// The finite value of covariate `name` at the point, or "piecewise seasonal
// {kind} {name} training values must be finite" / "... missing from training
// covariates", and for future points "piecewise seasonal future {kind}
// {name} is missing" / "... values must be finite" / "... has fewer than {k}
// values" (the per-series list is used before the shared one), or "piecewise
// seasonal prediction requires a future regressor horizon step".
boosting::CoreResult<double> lookup_piecewise_seasonal_covariate(std::string_view name, std::string_view kind,
                                                                 const PiecewiseCovariateSource& source,
                                                                 const PiecewiseLinearSeasonalConfig& config);

struct PiecewiseBounds {
  std::optional<double> cap;  // absent without cap and cap regressor
  double floor = 0.0;
};

// Floor from floor_regressor or `floor`, cap from cap_regressor or `cap`;
// a floor that is not finite, or a cap that is not finite and above it,
// fails. Runs for every point under every growth.
boosting::CoreResult<PiecewiseBounds> resolve_piecewise_seasonal_bounds(const PiecewiseCovariateSource& source,
                                                                        const PiecewiseLinearSeasonalConfig& config);

// 1 / (1 + e^-x), written so that neither branch overflows.
double piecewise_logistic(double x);

// The trend at t from trend coefficients a (entries past the end count as
// 0): a0 under flat growth, else a0 + a1 t + sum a_{1+j} max(t - c_j, 0),
// mapped to floor + (cap - floor) sigma(.) under logistic growth.
double piecewise_seasonal_trend_value(std::span<const double> trend_coefficients, double t,
                                      std::span<const double> changepoints, const PiecewiseBounds& bounds,
                                      const PiecewiseLinearSeasonalConfig& config);

// max(|T|, 1e-9) under a multiplicative component_mode, else 1.
double piecewise_seasonal_multiplier(double trend_value, const PiecewiseLinearSeasonalConfig& config);

// The configuration's design layout for K changepoints, built once per fit
// or prediction and shared by every row.
struct PiecewiseDesignLayout {
  // A maximal run of consecutive offsets lo..hi of one event name and the
  // column of offset lo.
  struct EventRun {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    std::size_t column = 0;
  };
  std::size_t changepoint_count = 0;
  std::size_t event_begin = 0;
  std::size_t regressor_begin = 0;
  std::size_t feature_count = 0;
  std::vector<std::vector<EventRun>> event_runs;  // per distinct name, ascending by name
  std::vector<std::string> event_run_names;       // the names of event_runs
  std::vector<std::size_t> event_name;            // per event (list order): index into event_runs
  std::vector<std::int64_t> event_day;            // per event: its calendar date in days since 1970-01-01
  std::vector<bool> custom_multiplicative;        // per custom seasonality
  std::vector<bool> regressor_multiplicative;     // per extra regressor
  bool fourier_multiplicative = false;
  bool event_multiplicative = false;
};

// Fails with "piecewise linear seasonal design of {} features for series {}
// does not fit in memory" when a p x p system could not be held.
boosting::CoreResult<PiecewiseDesignLayout> piecewise_seasonal_design_layout(
    const PiecewiseLinearSeasonalConfig& config, std::size_t changepoint_count, std::string_view series_id);

// The calendar date of a timestamp as days since 1970-01-01.
std::int64_t piecewise_calendar_day(const common::DateTime& t);

// What one design row needs besides t.
struct PiecewiseDesignContext {
  PiecewiseCovariateSource source;
  std::int64_t calendar_day = 0;  // piecewise_calendar_day of the point
  double multiplier = 1.0;
  std::span<const double> changepoints;
  const PiecewiseLinearSeasonalConfig* config = nullptr;
  const PiecewiseRegressorStatsMap* regressor_stats = nullptr;  // none: regressors unstandardised
  const PiecewiseDesignLayout* layout = nullptr;                // for context.changepoints.size()
};

// Fills `row` (layout->feature_count values) for the point at elapsed days
// t; a failed covariate lookup ends the row with its message.
boosting::CoreResult<void> piecewise_seasonal_design_row(double t, const PiecewiseDesignContext& context,
                                                         std::span<double> row);

// x . b over the shorter of the two.
double piecewise_linear_predictor(std::span<const double> row, std::span<const double> coefficients);

}  // namespace ostrel::forecast
