// Small per-series steps around the piecewise-linear seasonal fit and its
// outputs: the per-series output-job runner (posterior samples, quantiles),
// the residual scale those jobs use, the future timestamps of `predict`, the
// points that feed the kriging of one named quantity, and the metadata lists
// of the configured events, custom seasonalities and changepoints.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boosting/error.hpp"
#include "common/function_ref.hpp"
#include "common/json/value.hpp"
#include "common/time/date_time.hpp"
#include "forecast/pwlinear/config.hpp"
#include "forecast/pwlinear/fitted.hpp"
#include "forecast/time/frequency.hpp"
#include "spatial/kriging/anisotropy.hpp"

namespace ostrel::forecast {

// sqrt(sum r^2 / n) over the stored residuals in stored order; 0 without any.
double piecewise_series_residual_scale(std::span<const double> residuals);

// Appends the records of one (series, step) to `out`.
using PiecewiseStepRecords =
    common::FunctionRef<boosting::CoreResult<void>(const std::string& series_id,
                                                   const FittedPiecewiseLinearSeasonalSeries& series,
                                                   double residual_scale, std::uint64_t step,
                                                   std::vector<common::json::Value>& out)>;

// One pool task per fitted series: steps 1..horizon in order through
// `build`, the records gathered in series order, then step order. The first
// failure recorded ends the call; other series stop before their next step.
boosting::CoreResult<std::vector<common::json::Value>> run_piecewise_series_output_jobs(
    const std::map<std::string, FittedPiecewiseLinearSeasonalSeries>& series, std::uint64_t horizon,
    PiecewiseStepRecords build);

// advance_timestamp(frequency, base, k) for k = first..last, in order; the
// first failure is the result.
boosting::CoreResult<std::vector<common::DateTime>> future_step_timestamps(Frequency frequency,
                                                                           const common::DateTime& base,
                                                                           std::uint64_t first, std::uint64_t last);

// Per fitted series (ascending id) the timestamps of steps 1..horizon from
// its anchor (its entry of anchor_timestamp_by_series, else its
// last_timestamp), at the fitted frame's frequency.
boosting::CoreResult<std::map<std::string, std::vector<common::DateTime>>> future_timestamps_for_series(
    std::uint64_t horizon, const FittedPiecewiseLinearSeasonalState& state);

// (x, y, value) of each listed series, in list order, that has a value for
// `name`; a series with a value but no coordinate fails with "missing
// spatial piecewise kriging coordinate for series {}".
boosting::CoreResult<std::vector<spatial::kriging::KrigingObservation>> kriging_points_for_name(
    std::span<const std::string> series_ids, const std::map<std::string, std::map<std::string, double>>& values,
    const std::map<std::string, std::pair<double, double>>& coordinates, std::string_view name);

// The metadata lists of the configuration, in configured order.
common::json::Value piecewise_changepoint_timestamps_metadata(const PiecewiseLinearSeasonalConfig& config);
common::json::Value piecewise_events_metadata(const PiecewiseLinearSeasonalConfig& config);
common::json::Value piecewise_custom_seasonalities_metadata(const PiecewiseLinearSeasonalConfig& config);

}  // namespace ostrel::forecast
