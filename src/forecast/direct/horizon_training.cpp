/*
 * Builds per-horizon training matrices for direct and residual targets, and checks that series are
 * long enough. Both builders share one walk over grouped series. Each origin row j with a row h
 * steps on becomes a feature row from the prefix up to j, timed h frequency steps later. It is
 * paired with the target h rows on, minus a baseline when baselines are given. Origins lacking
 * history for the lag configuration are dropped, other feature errors stop the build, and the rows
 * are packed into a dense matrix carrying the builder's numeric schema.
 */
#include "forecast/direct/horizon_training.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "boosting/data/feature_schema.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// Shared walk of both builders. `baselines` null: direct targets.
//
// Origin j reads the prefix r0 .. rj. The series' targets and the first rows
// that would fail the next-row checks (another id, timestamps not strictly
// increasing) are found once per series: prefixes before them are written in
// place with the same arithmetic as build_next_lag_feature_row, and a prefix
// that reaches them goes through that call for its exact error.
CoreResult<HorizonTrainingSet> build_horizon_rows(const ForecastFrame& frame, const GroupedSeriesRows& series,
                                                  const LagFeatureBuilder& builder, std::uint64_t h,
                                                  const std::span<const std::optional<double>>* baselines) {
  const std::size_t cols = builder.feature_names().size();
  std::size_t expected = 0;
  // Upper bound for the reserve: a series of n rows has at most n - h origins with a target h rows
  // on (n = 5, h = 2 gives 3); skipped short-history origins only lower the real count.
  for (const auto& [id, rows] : series) expected += rows.size() > h ? rows.size() - h : 0;
  std::vector<double> values;
  std::vector<double> targets;
  values.reserve(expected * cols);
  targets.reserve(expected);
  std::vector<double> y;
  std::size_t i = 0;  // global index of the current origin, in visiting order
  for (const auto& [id, rows] : series) {
    const std::size_t n = rows.size();
    y.resize(n);
    std::size_t checked = n;  // prefixes ending before this row pass the checks
    for (std::size_t k = 0; k < n; ++k) {
      y[k] = rows[k].target;
      // Keeps only the first failing row: checked stays n when every row has this id and
      // timestamps strictly increase; with t0 < t1 = t2 it becomes 2.
      if (checked == n && (rows[k].series_id != id || (k >= 1 && !(rows[k - 1].timestamp < rows[k].timestamp))))
        checked = k;
    }
    for (std::size_t j = 0; j < n; ++j, ++i) {
      // This continue still advances i through the loop increment, so baselines stay aligned at
      // one entry per row, used or not.
      if (h >= n - j) continue;  // j + h >= n, written without overflow
      double base = 0.0;
      if (baselines != nullptr) {
        // A missing or out-of-range baseline drops this origin, not the build.
        if (i >= baselines->size() || !(*baselines)[i]) continue;
        base = *(*baselines)[i];
      }
      OSTREL_TRY(auto at, advance_timestamp(frame.frequency, rows[j].timestamp, h));
      const std::span<const ForecastRow> history(rows.data(), j + 1);
      if (j < checked) {
        const std::size_t start = values.size();
        values.resize(start + cols);
        // Writes cols values in place; false means no row for this origin, and values is rolled
        // back to start so the next row begins at the right offset.
        OSTREL_TRY(bool written, write_next_lag_feature_row(builder, id, history, y, at, values.data() + start));
        if (!written) {
          values.resize(start);
          continue;
        }
      } else {
        // Prefixes reaching the first failing row go through the checked builder, so its own error
        // is what the caller sees.
        auto features = build_next_lag_feature_row(builder, id, history, at, nullptr);
        if (!features) {
          // Only invalid-input insufficient-history errors, recognized by message text, skip the
          // origin; any other error aborts the whole set.
          if (features.error().kind == boosting::CoreError::Kind::InvalidInput &&
              is_insufficient_history_error(features.error().message))
            continue;
          return std::unexpected(std::move(features.error()));
        }
        values.insert(values.end(), features->begin(), features->end());
      }
      // Direct targets subtract 0.0; residual targets subtract the origin's baseline.
      targets.push_back(rows[j + h].target - base);
    }
  }
  return finish_horizon_training_set(std::move(values), std::move(targets), builder.feature_names());
}

}  // namespace

bool is_insufficient_history_error(std::string_view message) {
  return message.find("does not have enough prior history") != std::string_view::npos;
}

CoreResult<void> check_direct_history(const GroupedSeriesRows& series, const LagFeatureConfig& config,
                                      std::uint64_t horizon, std::string_view model_name) {
  std::uint64_t shortest = 0;
  bool first = true;
  for (const auto& [id, rows] : series) {
    // The first series seeds the minimum; with no series shortest stays 0, so available is 0.
    shortest = first ? rows.size() : std::min<std::uint64_t>(shortest, rows.size());
    first = false;
  }
  // Clamped so a horizon beyond the shortest series gives 0 instead of wrapping: shortest 10 and H
  // 3 give 7, so a configuration needing 8 is refused.
  const std::uint64_t available = shortest < horizon ? 0 : shortest - horizon;
  const std::uint64_t required = required_prior_observations(config);
  if (available < required)
    return invalid_input(
        fmt::format("{} lag configuration requires at least {} prior observations per training row, "
                    "but the shortest series can provide at most {}",
                    model_name, required, available));
  return {};
}

CoreResult<void> check_direct_history(std::span<const ForecastRow> rows, const LagFeatureConfig& config,
                                      std::uint64_t horizon, std::string_view model_name) {
  return check_direct_history(group_rows_by_series(rows), config, horizon, model_name);
}

CoreResult<HorizonTrainingSet> build_horizon_training_set(const ForecastFrame& frame, const GroupedSeriesRows& series,
                                                          const LagFeatureBuilder& builder, std::uint64_t horizon) {
  return build_horizon_rows(frame, series, builder, horizon, nullptr);
}

CoreResult<HorizonTrainingSet> build_horizon_training_set(const ForecastFrame& frame, const LagFeatureBuilder& builder,
                                                          std::uint64_t horizon) {
  return build_horizon_rows(frame, group_rows_by_series(frame.rows), builder, horizon, nullptr);
}

CoreResult<HorizonTrainingSet> build_residual_training_set(const ForecastFrame& frame, const GroupedSeriesRows& series,
                                                           const LagFeatureBuilder& builder, std::uint64_t horizon,
                                                           std::span<const std::optional<double>> baselines) {
  return build_horizon_rows(frame, series, builder, horizon, &baselines);
}

CoreResult<HorizonTrainingSet> build_residual_training_set(const ForecastFrame& frame, const LagFeatureBuilder& builder,
                                                           std::uint64_t horizon,
                                                           std::span<const std::optional<double>> baselines) {
  return build_horizon_rows(frame, group_rows_by_series(frame.rows), builder, horizon, &baselines);
}

CoreResult<HorizonTrainingSet> finish_horizon_training_set(std::vector<double> values, std::vector<double> targets,
                                                           const std::vector<std::string>& feature_names) {
  // No series, or every origin skipped, leaves no targets; refusing here also keeps the division
  // below from dividing by zero.
  if (targets.empty()) return invalid_input("not enough history to build direct forecast training rows");
  const std::size_t rows = targets.size();
  // Width comes from the flat buffer: 12 values over 3 targets gives 4 columns.
  const std::size_t cols = values.size() / rows;
  OSTREL_TRY(auto matrix, boosting::dense_matrix_from_parts(rows, cols, std::move(values)));
  // The schema is attached once the matrix exists, marking every column numeric under the
  // builder's feature names.
  OSTREL_TRY(matrix,
             boosting::attach_feature_schema(std::move(matrix), boosting::numeric_feature_schema(feature_names)));
  return HorizonTrainingSet{std::move(matrix), std::move(targets)};
}

}  // namespace ostrel::forecast
