/*
 * Builds the holdout baselines for the rectified-recursive forecaster. rectified_validation_window
 * decides how many rows each series holds out, and a one-step lag regressor is fitted on every
 * series without them. From the last prefix row and from each later row, that regressor is
 * replayed recursively for up to H steps, each forecast appended to the history it reads next.
 * Rows before that origin, steps past the series' end, and steps after an insufficient-history
 * error get empty entries, so each of the H lists receives exactly one entry per frame row in
 * series-visiting order.
 */
#include "forecast/direct/rectified_baselines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "boosting/booster/regressor.hpp"
#include "common/time/text.hpp"
#include "forecast/direct/horizon_models.hpp"
#include "forecast/direct/horizon_training.hpp"
#include "forecast/lag/lag_forecaster.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

}  // namespace

// Example: shortest 60, required 7, H 3 gives needed 8, default window min(12, 28) = 12, room 52
// and window 12; H 20 widens it to 20; shortest 10 leaves room 2 < 3 and fails.
CoreResult<std::uint64_t> rectified_validation_window(std::uint64_t shortest, std::uint64_t required,
                                                      std::uint64_t horizon) {
  // One row more than the required prior observations, with the +1 skipped at the maximum so it
  // cannot wrap to 0.
  const std::uint64_t needed = required == std::numeric_limits<std::uint64_t>::max() ? required : required + 1;
  if (shortest < needed)
    return invalid_input(fmt::format(
        "rectified recursive cross-validation requires at least {} training rows per series before its holdout",
        needed));
  const std::uint64_t default_window = shortest < 5 ? 1 : std::min<std::uint64_t>(shortest / 5, 28);
  const std::uint64_t room = shortest - needed;
  if (room < horizon)
    return invalid_input(
        fmt::format("rectified recursive fitting requires a holdout of at least {} rows while "
                    "retaining {} training rows; shortest series has {} rows",
                    horizon, needed, shortest));
  return std::min(room, std::max(default_window, horizon));
}

CoreResult<RectifiedBaselines> build_rectified_baselines(const ForecastFrame& frame, const GroupedSeriesRows& series,
                                                         const LagFeatureBuilder& builder,
                                                         const boosting::TrainingConfig& training,
                                                         std::uint64_t horizon, std::string_view backend) {
  // With no series, shortest stays 0, and since needed is at least 1 the window check rejects it.
  std::uint64_t shortest = 0;
  bool first = true;
  for (const auto& [id, rows] : series) {
    shortest = first ? rows.size() : std::min<std::uint64_t>(shortest, rows.size());
    first = false;
  }
  OSTREL_TRY(const std::uint64_t window,
             rectified_validation_window(shortest, required_prior_observations(builder.config()), horizon));

  // The prefix model: a one-step lag model on every series without its holdout.
  GroupedSeriesRows prefix;
  for (const auto& [id, rows] : series) {
    if (rows.size() < window) return invalid_input("rectified recursive validation window exceeds a series history");
    prefix.emplace_hint(prefix.end(), id,
                        std::vector<ForecastRow>(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(window)));
  }
  OSTREL_TRY(auto set, build_lag_training_set(builder, prefix));
  // The copied prefix is released once its lag-feature rows exist.
  prefix = {};
  if (set.rows() == 0) return invalid_input("rectified recursive training prefix produced no lag-feature rows");
  const std::size_t rows_count = set.rows();
  const std::size_t cols = set.cols;
  OSTREL_TRY(auto matrix, boosting::dense_matrix_from_parts(rows_count, cols, std::move(set.values)));
  OSTREL_TRY(matrix, boosting::attach_feature_schema(std::move(matrix),
                                                     boosting::numeric_feature_schema(builder.feature_names())));
  OSTREL_TRY(auto model, boosting::fit_regressor(training, backend, matrix, set.targets, std::nullopt));

  RectifiedBaselines out;
  out.validation_window = window;
  // H lists, each reserved for one entry per frame row.
  out.baselines.assign(horizon, {});
  for (auto& list : out.baselines) list.reserve(frame.rows.size());
  // The replay of one origin: `next(at)` is the feature row after the
  // working history, `append(at, value)` adds a forecast to it.
  auto replay = [&](const std::string& id, std::span<const ForecastRow> rows, std::size_t a, auto&& next,
                    auto&& append) -> CoreResult<void> {
    const std::size_t n = rows.size();
    bool stopped = false;
    for (std::uint64_t s = 1; s <= horizon; ++s) {
      auto& list = out.baselines[s - 1];
      // Step s needs an actual s rows after origin a; e.g. n = 10 and a = 7 forecast steps 1 and 2
      // and leave step 3 onward empty.
      if (stopped || s >= n - a) {
        list.emplace_back();
        continue;
      }
      OSTREL_TRY(auto at, advance_timestamp(frame.frequency, rows[a].timestamp, s));
      auto x = next(at);
      // Too little history ends this origin's replay with empty entries for the remaining steps;
      // any other error aborts the whole build.
      if (!x) {
        if (x.error().kind == boosting::CoreError::Kind::InvalidInput &&
            is_insufficient_history_error(x.error().message)) {
          list.emplace_back();
          stopped = true;
          continue;
        }
        return std::unexpected(std::move(x.error()));
      }
      const double value = horizon_model_row_value(model, *x);
      if (!std::isfinite(value))
        return invalid_input(
            fmt::format("rectified recursive baseline produced a non-finite forecast for series {} "
                        "at {}",
                        id, common::display_text(at)));
      list.emplace_back(value);
      // The forecast is appended to the working history, so the next step's lags read it as an
      // observation.
      append(at, value);
    }
    return {};
  };

  // Origins whose prefix r0 .. ra passes the history checks (one series,
  // strictly increasing timestamps) replay through a LagRecursion carried
  // from the previous origin by one observation, its EWM values one
  // recurrence step: a step's row then costs its windows, not the series
  // length, with the bits of the row over the whole working history (the
  // forecast timestamps, a positive whole number of steps after ra, always
  // follow it). A prefix that fails the checks replays over a copied
  // history, where build_next_lag_feature_row reports its exact error.
  std::vector<ForecastRow> history;
  for (const auto& [id, rows] : series) {
    OSTREL_TRY_VOID(boosting::check_interrupt());
    const std::size_t n = rows.size();
    // The last prefix row is the first origin; rows before it only receive empty entries.
    const std::size_t first_origin = n - window == 0 ? 0 : n - window - 1;
    std::size_t checked = n;
    // checked is the first row whose series id differs or whose timestamp does not increase, or n
    // when none does.
    for (std::size_t k = 0; k < n && checked == n; ++k)
      if (rows[k].series_id != id || (k >= 1 && !(rows[k - 1].timestamp < rows[k].timestamp))) checked = k;
    std::optional<LagRecursion> origin;  // over r0 .. ra of the current origin
    for (std::size_t a = 0; a < n; ++a) {
      if (a < first_origin) {
        for (auto& list : out.baselines) list.emplace_back();
        continue;
      }
      if (a < checked) {
        if (origin) {
          // Origins are visited in order, so the carried recursion advances by exactly the new
          // observed row.
          origin->append(rows[a].target, &rows[a].covariates);
        } else {
          OSTREL_TRY(auto started, LagRecursion::start(builder, id, std::span(rows.data(), a + 1), horizon));
          origin.emplace(std::move(started));
        }
        // A copy, so the forecasts appended during replay never reach the carried origin.
        LagRecursion work = *origin;
        OSTREL_TRY_VOID(replay(
            id, rows, a, [&](const common::DateTime& at) { return work.next_row(at, nullptr); },
            [&](const common::DateTime&, double value) { work.append(value, nullptr); }));
        continue;
      }
      // Slow path: rows 0 .. a are copied for each origin.
      history.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(a + 1));
      OSTREL_TRY_VOID(replay(
          id, rows, a,
          [&](const common::DateTime& at) { return build_next_lag_feature_row(builder, id, history, at, nullptr); },
          [&](const common::DateTime& at, double value) {
            // Each forecast row carries the covariates of the latest history row.
            history.push_back(new_forecast_row(id, at, value, history.back().covariates));
          }));
    }
  }
  return out;
}

CoreResult<RectifiedBaselines> build_rectified_baselines(const ForecastFrame& frame, const LagFeatureBuilder& builder,
                                                         const boosting::TrainingConfig& training,
                                                         std::uint64_t horizon, std::string_view backend) {
  // Groups the frame's rows by series, then builds as above.
  return build_rectified_baselines(frame, group_rows_by_series(frame.rows), builder, training, horizon, backend);
}

}  // namespace ostrel::forecast
