// The one prediction loop of the local forecasters: every fitted series
// yields the rows of steps 1..h after its origin, one pool task per block of
// series, written straight into one list reserved for (series x h) rows.
// A forecaster supplies only the means of a series' steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "common/function_ref.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/result.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast {

// Room for `series` x `horizon` prediction rows. A horizon above 2147483647
// fails first with "forecast horizon is too large"; a product that overflows,
// a list larger than this machine's memory or an allocation failure fails
// with a message naming the sizes, never an abort.
CoreResult<std::vector<ForecastPrediction>> reserve_prediction_rows(std::size_t series, std::uint64_t horizon);

// Where a series' forecasts start: its id (borrowed from the fitted state)
// and the timestamp that step 1 follows.
struct SeriesOrigin {
  const std::string* series_id = nullptr;
  common::DateTime anchor;
};

// Fills means[i] with the forecast of step i + 1 of series `series` (its
// position in the origin list). Called once per series, from pool workers.
using SeriesStepMeans = common::FunctionRef<CoreResult<void>(std::size_t series, std::span<double> means)>;

// The rows of every origin, in origin order (ascending series id), steps
// 1..horizon with model `model`, handed to forecast_result_from_predictions.
// The caller has already refused horizon 0 and an unfitted forecaster, in its
// own order. Timestamps come from advance_timestamp; when several series
// fail, the first in origin order is reported.
CoreResult<ForecastResult> predict_series_rows(std::span<const SeriesOrigin> origins, Frequency frequency,
                                               std::uint64_t horizon, std::string_view model,
                                               SeriesStepMeans means);

// Pool block of a loop over `count` series or candidates: a function of the
// count alone, so results never depend on the thread count.
std::size_t local_work_block(std::size_t count);

// predict_series_rows over a fitted state's series map (id -> per-series
// state with its `last_timestamp`): fill(state, means) writes the step means
// of one series. The caller's own refusals come first.
template <class State, class Fill>
CoreResult<ForecastResult> predict_fitted_series(const std::map<std::string, State>& series, Frequency frequency,
                                                 std::uint64_t horizon, std::string_view model, Fill&& fill) {
  std::vector<SeriesOrigin> origins;
  std::vector<const State*> states;
  origins.reserve(series.size());
  states.reserve(series.size());
  for (const auto& [id, s] : series) {
    origins.push_back({&id, s.last_timestamp});
    states.push_back(&s);
  }
  return predict_series_rows(origins, frequency, horizon, model,
                             [&](std::size_t i, std::span<double> means) -> CoreResult<void> {
                               fill(*states[i], means);
                               return {};
                             });
}

// "forecast horizon must be positive" and "forecaster must be fitted before
// predict", the two predict refusals every local forecaster shares.
CoreResult<void> require_positive_horizon(std::uint64_t horizon);
CoreResult<void> require_fitted(bool fitted);

}  // namespace ostrel::forecast
