// Construction and fit of the lag forecaster. The fit builds the training
// rows of all series in one row-major block, turns their targets into the
// configured booster targets (binary searches in the sorted histories),
// drops rows without one, and fits the booster; the new state replaces the
// old only when everything succeeded.
#include "forecast/lag/lag_forecaster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "boosting/booster/regressor.hpp"
#include "common/time/text.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// Used only as the model name inside error messages.
constexpr std::string_view kLagModel = "ostrel_lag";

// Rows of `history` strictly earlier than `t`.
std::size_t rows_before(std::span<const ForecastRow> history, const common::DateTime& t) {
  // Counts rows strictly earlier than t and needs the history sorted by timestamp: timestamps [1,
  // 2, 3] with t = 3 give 2.
  return static_cast<std::size_t>(
      std::lower_bound(history.begin(), history.end(), t,
                       [](const ForecastRow& r, const common::DateTime& ts) { return r.timestamp < ts; }) -
      history.begin());
}

// The pointer refers into the map and stays valid only while the map is not modified.
const std::vector<ForecastRow>* history_of(const GroupedSeriesRows& histories, std::string_view series_id) {
  auto it = histories.find(series_id);
  return it == histories.end() ? nullptr : &it->second;
}

}  // namespace

// The season length is part of the text: season 7 gives seasonal_delta_7. The final return covers
// values outside the enumerators.
std::string lag_target_mode_text(const LagTargetMode& mode) {
  switch (mode.kind) {
    case LagTargetMode::Kind::Level: return "level";
    case LagTargetMode::Kind::DeltaFromLast: return "delta_from_last";
    case LagTargetMode::Kind::SeasonalDelta: return fmt::format("seasonal_delta_{}", mode.season_length);
  }
  return "level";
}

CoreResult<OstrelLagForecaster> new_lag_forecaster(LagFeatureConfig lag_config, boosting::TrainingConfig training,
                                                   LagTargetMode target_mode, std::optional<RecencyWeighting> recency,
                                                   std::optional<std::string_view> backend) {
  if (target_mode.kind == LagTargetMode::Kind::SeasonalDelta && target_mode.season_length == 0)
    return invalid_input("seasonal_delta target mode requires a positive season length");
  if (recency && recency->half_life == 0) return invalid_input("exponential recency half_life must be positive");
  if (backend && backend->empty()) backend.reset();
  auto selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
  if (!selection) return invalid_input(selection.error().display());
  OSTREL_TRY(auto builder, build_lag_feature_names(std::move(lag_config)));
  // The new forecaster is unfitted: no fitted state and zero training rows until fit succeeds.
  return OstrelLagForecaster(std::move(builder), std::move(training), target_mode, recency, std::move(*selection));
}

CoreResult<std::vector<std::optional<double>>> lag_training_targets(const LagTrainingSet& set,
                                                                    const GroupedSeriesRows& histories,
                                                                    const LagTargetMode& mode) {
  // Every slot starts empty; rows left untouched below stay without a target and are dropped by
  // the fit.
  std::vector<std::optional<double>> out(set.rows());
  // series_begin has one entry more than series_ids; the rows of series k are [begin, end).
  for (std::size_t k = 0; k < set.series_ids.size(); ++k) {
    const std::size_t begin = set.series_begin[k];
    const std::size_t end = set.series_begin[k + 1];
    // A series without rows skips the history lookup, so a missing history is an error only when
    // it has rows.
    if (begin == end) continue;
    const auto* history = history_of(histories, set.series_ids[k]);
    if (history == nullptr) return invalid_input(fmt::format("missing history for series {}", set.series_ids[k]));
    for (std::size_t r = begin; r < end; ++r) {
      const double y = set.targets[r];
      switch (mode.kind) {
        case LagTargetMode::Kind::Level: out[r] = y; break;
        case LagTargetMode::Kind::DeltaFromLast: {
          const std::size_t n = rows_before(*history, set.timestamps[r]);
          // The row's value minus the last observation strictly before it: targets 10, 12, 15 give
          // 15 - 12 = 3 for the third row. The first history row gets none.
          if (n >= 1) out[r] = y - (*history)[n - 1].target;
          break;
        }
        case LagTargetMode::Kind::SeasonalDelta: {
          const std::size_t n = rows_before(*history, set.timestamps[r]);
          // With season 7, at least 7 earlier rows are needed; at n = 7 the value at history index
          // 0 is subtracted.
          if (mode.season_length <= n) out[r] = y - (*history)[n - mode.season_length].target;
          break;
        }
      }
    }
  }
  return out;
}

CoreResult<std::vector<double>> recency_sample_weights(std::uint64_t half_life, const LagTrainingSet& set,
                                                       std::span<const std::size_t> accepted,
                                                       const GroupedSeriesRows& histories) {
  std::vector<double> weights;
  weights.reserve(accepted.size());
  // The series index only moves forward, so accepted must be ascending, as the fit builds it; the
  // history pointer is looked up once per series.
  std::size_t series = 0;
  const std::vector<ForecastRow>* history = nullptr;
  // Starting at an index no series has forces a lookup on the first accepted row.
  std::size_t history_series = set.series_ids.size();
  for (std::size_t r : accepted) {
    while (series + 1 < set.series_ids.size() && set.series_begin[series + 1] <= r) ++series;
    if (history_series != series) {
      history = history_of(histories, set.series_ids[series]);
      if (history == nullptr) return invalid_input(fmt::format("missing history for series {}", set.series_ids[series]));
      history_series = series;
    }
    const auto& ts = set.timestamps[r];
    const std::size_t at = rows_before(*history, ts);
    // The row's timestamp must be present exactly in its history, not only fall between entries.
    if (at >= history->size() || (*history)[at].timestamp != ts)
      return invalid_input(fmt::format("missing history timestamp {} for series {}", common::display_text(ts),
                                       set.series_ids[series]));
    // Age counts the rows after this one: the newest row has age 0 and weight 1, and with
    // half-life 4 a row of age 4 gets 0.5.
    const double age = static_cast<double>(history->size() - (at + 1));
    weights.push_back(std::exp2(-age / static_cast<double>(half_life)));
  }
  double sum = 0.0;
  for (double w : weights) sum += w;
  // An empty accepted list gives 0 / 0, a NaN, which the next check refuses.
  const double mean = sum / static_cast<double>(weights.size());
  if (!std::isfinite(mean) || !(mean > 0.0)) return invalid_input("sample weights must have positive finite mean");
  // Weights 1 and 0.5 have mean 0.75 and become about 1.333 and 0.667.
  for (double& w : weights) w /= mean;
  return weights;
}

CoreResult<void> fit_lag_forecaster(OstrelLagForecaster& forecaster, const ForecastFrame& frame) {
  // Only NaN is caught here; infinite targets pass this check.
  for (const auto& row : frame.rows) {
    if (std::isnan(row.target))
      return invalid_input(fmt::format("{} requires observed finite targets; drop missing target rows or use a model "
                                       "that supports allow_missing_targets",
                                       kLagModel));
  }
  if (frame.metadata.allow_irregular)
    return invalid_input(fmt::format("{} requires a regular ForecastFrame; use a regularized frame or a model that "
                                     "supports irregular history",
                                     kLagModel));
  auto histories = group_rows_by_series(frame.rows);
  // The shortest series length over all series, or 0 when there are none.
  std::size_t shortest = 0;
  bool first = true;
  for (const auto& [id, rows] : histories) {
    shortest = first ? rows.size() : std::min(shortest, rows.size());
    first = false;
  }
  // A series of n rows can give its last row at most n - 1 prior observations: with the shortest
  // at 5, a requirement of 4 passes and 5 fails.
  const std::uint64_t available = shortest == 0 ? 0 : shortest - 1;
  const std::uint64_t required = required_prior_observations(forecaster.builder_.config());
  if (required > available)
    return invalid_input(fmt::format("{} lag configuration requires at least {} prior observations per training row, "
                                     "but the shortest series can provide at most {}",
                                     kLagModel, required, available));
  OSTREL_TRY(auto set, build_lag_training_set(forecaster.builder_, histories));
  if (set.rows() == 0) return invalid_input("not enough history to build lag training rows");
  OSTREL_TRY(auto targets, lag_training_targets(set, histories, forecaster.target_mode_));

  std::vector<std::size_t> accepted;
  accepted.reserve(targets.size());
  // Indices are pushed in ascending order, which both the weight pass and the compaction below
  // need.
  for (std::size_t r = 0; r < targets.size(); ++r)
    if (targets[r]) accepted.push_back(r);
  if (accepted.empty())
    return invalid_input("not enough target history to build lag training rows for the configured target mode");

  std::vector<double> y(accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) y[i] = *targets[accepted[i]];
  std::optional<std::vector<double>> weights;
  if (forecaster.recency_) {
    OSTREL_TRY(auto w, recency_sample_weights(forecaster.recency_->half_life, set, accepted, histories));
    weights = std::move(w);
  }
  // Dropped rows are squeezed out in place; the common Level case keeps the block as built.
  const std::size_t cols = set.cols;
  // Since accepted is ascending, accepted[i] >= i, so copying a row forward never overwrites one
  // still to be read: accepted [2, 3] moves row 2 to slot 0 and row 3 to slot 1.
  if (accepted.size() != set.rows()) {
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (accepted[i] == i) continue;
      std::copy_n(set.values.begin() + static_cast<std::ptrdiff_t>(accepted[i] * cols), cols,
                  set.values.begin() + static_cast<std::ptrdiff_t>(i * cols));
    }
    set.values.resize(accepted.size() * cols);
  }
  // The block is moved into the matrix, so set.values is not used after this.
  OSTREL_TRY(auto matrix, boosting::dense_matrix_from_parts(accepted.size(), cols, std::move(set.values)));
  OSTREL_TRY(matrix, boosting::attach_feature_schema(std::move(matrix),
                                                    boosting::numeric_feature_schema(forecaster.builder_.feature_names())));
  std::optional<std::span<const double>> weight_view;
  if (weights) weight_view = std::span<const double>(*weights);
  // The span views weights, which lives until the end of this function.
  OSTREL_TRY(auto model, boosting::fit_regressor(forecaster.training_, forecaster.backend_.selected, matrix, y,
                                                 weight_view));
  auto flat = boosting::flatten_tree_ensemble(model);
  // The fitted state and row count are replaced only here, after every step succeeded, so any
  // earlier failure leaves the previous fit in place.
  forecaster.fitted_ = FittedLagState{std::move(model), frame, std::move(histories), std::move(flat)};
  forecaster.training_rows_ = accepted.size();
  return {};
}

CoreResult<void> OstrelLagForecaster::fit(const ForecastFrame& frame) { return fit_lag_forecaster(*this, frame); }

}  // namespace ostrel::forecast
