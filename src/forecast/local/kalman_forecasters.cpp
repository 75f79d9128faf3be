/*
 * Fits two Kalman state-space forecasters per series: a local-linear one that keeps a level and a
 * trend, and a local-level one that keeps only a level. Each also has an automatic variant that
 * picks its variances by a grid search scored on held-out tail rows. The fixed fits require a
 * complete, regular frame, group the rows by series, filter each series and keep its final state
 * and last timestamp; predict extends that state h steps. The automatic fits score every (series,
 * candidate) cell through run_kalman_search, choose one candidate, then refit the fixed forecaster
 * on the whole frame with the winning variances and delegate predict to it.
 */
#include "forecast/local/kalman_forecasters.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>

#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/local/search_cells.hpp"

namespace ostrel::forecast {

namespace json = common::json;
using local_detail::targets_of;

namespace {

// A filter or forecast failure of one series, as the fits report it: the
// numerics' own text, prefixed with the series.
boosting::CoreError kalman_series_failure(std::string_view series_id, const boosting::CoreError& error) {
  // Whatever kind the numerics' error had, it is reported as invalid input, with text like "A:
  // <display text>".
  return boosting::CoreError::invalid_input(fmt::format("{}: {}", series_id, error.display()));
}

using local_detail::SeriesEntry;
using local_detail::series_entries;
using local_detail::targets_by_series;

// One series' contribution to a candidate's scores.
struct KalmanTerms {
  // Sums over the held-out steps. A series with no holdout instead contributes its in-sample
  // diagnostics with count 1, so it weighs as one step.
  double squared_error = 0.0;
  double negative_log_likelihood = 0.0;
  std::uint64_t count = 0;
};

// Adds the held-out step terms of one series; false when a residual or a
// forecast variance is unusable.
template <class Steps>
bool add_held_out_terms(const Steps& steps, std::span<const double> held_out, KalmanTerms& terms) {
  // ln(2π), the constant of the Gaussian negative log-likelihood 0.5 * (e²/s + ln s + ln 2π) added
  // per step.
  constexpr double kLn2Pi = 1.8378770664093453;
  // steps[k] is the forecast for held_out[k]; the callers forecast exactly as many steps as they
  // hold out.
  for (std::size_t k = 0; k < held_out.size(); ++k) {
    const double e = held_out[k] - steps[k].mean;
    const double s = steps[k].variance;
    // The negated test also rejects a NaN variance, and zero or negative variances, which would
    // break the division and the log. Example: e = 2, s = 4 adds 4 to the squared error and 0.5 *
    // (1 + 1.386 + 1.838) ≈ 2.112 to the likelihood term.
    if (!std::isfinite(e) || !(std::isfinite(s) && s > 0.0)) return false;
    terms.squared_error += e * e;
    terms.negative_log_likelihood += 0.5 * (e * e / s + std::log(s) + kLn2Pi);
  }
  // Assigned rather than added, because one call covers one series; on a false return the caller
  // discards the partial sums.
  terms.count = held_out.size();
  return true;
}

// Shared by both automatic fits, which return it without a series prefix.
constexpr const char* kUnusableHoldout =
    "kalman validation residual and forecast variance must be finite with positive variance";

// The search shared by both automatic forecasters: one cell per (series,
// candidate) computing that series' terms, then per candidate, in grid
// order, the terms added in series order into (mse, nll), or the first
// failure in series order.
struct KalmanCandidateScore {
  // Per-step averages over all series, not per-series means.
  double mse = 0.0;
  double negative_log_likelihood = 0.0;
};

// Each cell writes only its own slot of the flat arrays, indexed s * candidates + c. A null
// failure pointer marks a cell that succeeded.
template <class Cell>
CoreResult<std::vector<KalmanCandidateScore>> run_kalman_search(std::size_t series, std::size_t candidates,
                                                                std::string_view name, Cell&& cell) {
  std::vector<KalmanTerms> terms(series * candidates);
  std::vector<std::unique_ptr<boosting::CoreError>> failures(series * candidates);
  // An error from the cell loop itself ends the search before any cell result is read.
  OSTREL_TRY_VOID(local_detail::for_each_cell(series, candidates, [&](std::size_t s, std::size_t c) {
    CoreResult<KalmanTerms> r = cell(s, c);
    if (r)
      terms[s * candidates + c] = *r;
    else
      failures[s * candidates + c] = std::make_unique<boosting::CoreError>(std::move(r).error());
  }));
  std::vector<KalmanCandidateScore> out;
  out.reserve(candidates);
  // Totals are read in a fixed order, grid order and then series order, so the error reported is
  // that of the lowest candidate and, within it, the lowest series. Any single failed cell fails
  // the whole search, even after earlier candidates have scored.
  for (std::size_t c = 0; c < candidates; ++c) {
    KalmanTerms total;
    for (std::size_t s = 0; s < series; ++s) {
      const std::size_t i = s * candidates + c;
      if (failures[i]) return std::unexpected(*failures[i]);
      total.squared_error += terms[i].squared_error;
      total.negative_log_likelihood += terms[i].negative_log_likelihood;
      total.count += terms[i].count;
    }
    // The average is pooled over all steps, so a series with a longer holdout weighs more.
    // Example: A gives 3 steps with squared error 6, and B gives one in-sample term of 2, so mse =
    // 8 / 4 = 2. With no series the count is 0, and 0/0 is NaN, which fails the check below.
    const double count = static_cast<double>(total.count);
    const KalmanCandidateScore score{total.squared_error / count, total.negative_log_likelihood / count};
    if (!std::isfinite(score.mse) || !std::isfinite(score.negative_log_likelihood))
      return boosting::invalid_input(fmt::format("{} validation score must be finite", name));
    out.push_back(score);
  }
  return out;
}

}  // namespace

// ---- per-series fits -------------------------------------------------------

CoreResult<KalmanSeriesState> fit_kalman_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                                const kalman::KalmanVariances& variances) {
  // The local-linear filter is never run on fewer than two rows; the error names the series.
  if (rows.size() < 2)
    return boosting::invalid_input(
        fmt::format("series {} requires at least two rows for local-linear kalman forecasting", series_id));
  const std::vector<double> y = targets_of(rows);
  auto filtered = kalman::kalman_filter_smooth(y, variances);
  if (!filtered) return std::unexpected(kalman_series_failure(series_id, filtered.error()));
  // Only the final level and trend are kept, so predict yields means from them and no variances.
  return KalmanSeriesState{filtered->final_state.level, filtered->final_state.trend, rows.back().timestamp};
}

CoreResult<LocalLevelSeriesState> fit_local_level_kalman_series(std::string_view series_id,
                                                                std::span<const ForecastRow> rows,
                                                                double level_process_variance,
                                                                double observation_variance) {
  const std::vector<double> y = targets_of(rows);
  auto filtered = kalman::local_level_kalman_filter_smooth(y, level_process_variance, observation_variance);
  if (!filtered) return std::unexpected(kalman_series_failure(series_id, filtered.error()));
  return LocalLevelSeriesState{filtered->final_state.level, rows.back().timestamp};
}

// ---- KalmanForecaster -------------------------------------------------------

CoreResult<void> KalmanForecaster::fit(const ForecastFrame& frame) {
  // The frame is checked before anything is copied, so a rejected frame builds no state.
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, "kalman"));
  // An empty anchor span leaves the anchor map empty; only the grouped history and the frame copy
  // are used.
  FittedLocalState state = build_fitted_local_state(frame, {});
  const std::vector<const SeriesEntry*> series = series_entries(state);
  // Fits come back in series index order; the first failing series ends the fit and leaves fitted_
  // unchanged.
  OSTREL_TRY(std::vector<KalmanSeriesState> fits,
             local_detail::map_series<KalmanSeriesState>(series.size(), [&](std::size_t i) {
               return fit_kalman_series(series[i]->first, series[i]->second, variances_);
             }));
  KalmanFittedState fitted{std::move(state.frame), {}};
  // Hinting at the end inserts in constant time when the ids arrive ascending.
  for (std::size_t i = 0; i < series.size(); ++i)
    fitted.series.emplace_hint(fitted.series.end(), series[i]->first, fits[i]);
  fitted_ = std::move(fitted);
  return {};
}

CoreResult<ForecastResult> KalmanForecaster::predict_as(std::uint64_t horizon, std::string_view model) const {
  // The horizon is checked before fittedness, so an unfitted forecaster asked for horizon 0
  // reports the horizon.
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(fitted_.has_value()));
  return predict_fitted_series(fitted_->series, fitted_->frame.frequency, horizon, model,
                               [&](const KalmanSeriesState& state, std::span<double> means) {
                                 // Undamped linear path: level 10 and trend 2 give 12, 14, 16 for
                                 // horizon 3.
                                 for (std::size_t h = 0; h < means.size(); ++h)
                                   means[h] = state.level + static_cast<double>(h + 1) * state.trend;
                               });
}

// Predictions carry this forecaster's own name; the automatic forecaster calls predict_as to use
// its name instead.
CoreResult<ForecastResult> KalmanForecaster::predict(std::uint64_t horizon) const { return predict_as(horizon, name()); }

json::Value KalmanForecaster::metadata_json() const {
  return json::Value::object({{"level_process_variance", json::Value::number(variances_.level_process_variance)},
                              {"model", json::Value::string("kalman")},
                              {"observation_variance", json::Value::number(variances_.observation_variance)},
                              {"trend_process_variance", json::Value::number(variances_.trend_process_variance)}});
}

// ---- LocalLevelKalmanForecaster ---------------------------------------------

CoreResult<void> LocalLevelKalmanForecaster::fit(const ForecastFrame& frame) {
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, "local_level_kalman"));
  FittedLocalState state = build_fitted_local_state(frame, {});
  const std::vector<const SeriesEntry*> series = series_entries(state);
  OSTREL_TRY(std::vector<LocalLevelSeriesState> fits,
             local_detail::map_series<LocalLevelSeriesState>(series.size(), [&](std::size_t i) {
               return fit_local_level_kalman_series(series[i]->first, series[i]->second, level_process_variance_,
                                                    observation_variance_);
             }));
  LocalLevelKalmanFittedState fitted{std::move(state.frame), {}};
  for (std::size_t i = 0; i < series.size(); ++i)
    fitted.series.emplace_hint(fitted.series.end(), series[i]->first, fits[i]);
  fitted_ = std::move(fitted);
  return {};
}

CoreResult<ForecastResult> LocalLevelKalmanForecaster::predict_as(std::uint64_t horizon,
                                                                  std::string_view model) const {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(fitted_.has_value()));
  return predict_fitted_series(fitted_->series, fitted_->frame.frequency, horizon, model,
                               [](const LocalLevelSeriesState& state, std::span<double> means) {
                                 // A flat forecast: every step equals the final filtered level.
                                 std::fill(means.begin(), means.end(), state.level);
                               });
}

CoreResult<ForecastResult> LocalLevelKalmanForecaster::predict(std::uint64_t horizon) const {
  return predict_as(horizon, name());
}

json::Value LocalLevelKalmanForecaster::metadata_json() const {
  return json::Value::object({{"level_process_variance", json::Value::number(level_process_variance_)},
                              {"model", json::Value::string("local_level_kalman")},
                              {"observation_variance", json::Value::number(observation_variance_)}});
}

// ---- validation windows -----------------------------------------------------

CoreResult<std::uint64_t> resolve_validation_window(std::string_view series_id, std::uint64_t n,
                                                    std::uint64_t min_training,
                                                    std::optional<std::uint64_t> validation_window,
                                                    std::string_view name) {
  // Example with min_training 2 and no window given: n = 20 gives min(4, 12) = 4; n = 100 gives
  // 12; n = 3 gives 1, which still leaves two training rows.
  if (n > min_training) {
    const std::uint64_t available = n - min_training;
    if (!validation_window) {
      // Series under five rows hold out one row; otherwise a fifth of the rows, capped at 12.
      const std::uint64_t w0 = n < 5 ? 1 : std::min<std::uint64_t>(n / 5, 12);
      return std::min(available, w0);
    }
    // An explicit window is used as given, with the same value for every series, so the shortest
    // series bounds it.
    if (*validation_window <= available) return *validation_window;
    return boosting::invalid_input(fmt::format("series {} has {} rows, so {} validation_window must be <= {}; got {}",
                                               series_id, n, name, available, *validation_window));
  }
  // Zero means no holdout: the cell scores the in-sample diagnostics instead. An explicit window
  // cannot fall back like this and fails.
  if (!validation_window) return std::uint64_t{0};
  return boosting::invalid_input(
      fmt::format("series {} has {} rows; {} requires at least {} rows for {} training observations and a real holdout",
                  series_id, n, name, min_training + 1, min_training));
}

// ---- AutoKalmanForecaster ---------------------------------------------------

CoreResult<void> AutoKalmanForecaster::fit(const ForecastFrame& frame) {
  constexpr std::string_view kName = "auto_kalman";
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, kName));
  const FittedLocalState state = build_fitted_local_state(frame, {});
  const std::vector<const SeriesEntry*> series = series_entries(state);
  const std::vector<std::vector<double>> targets = targets_by_series(series);

  // Candidates are level-major with the observation variance innermost: grids of 2, 3 and 2 values
  // give 12 candidates, c = 1 being (level 0, trend 0, observation 1). Score index c maps back to
  // the same position.
  std::vector<kalman::KalmanVariances> candidates;
  candidates.reserve(level_process_variance_grid_.size() * trend_process_variance_grid_.size() *
                     observation_variance_grid_.size());
  for (double level : level_process_variance_grid_)
    for (double trend : trend_process_variance_grid_)
      for (double observation : observation_variance_grid_) candidates.push_back({level, trend, observation});

  auto cell = [&](std::size_t s, std::size_t c) -> CoreResult<KalmanTerms> {
    const std::string& id = series[s]->first;
    const std::vector<double>& y = targets[s];
    // Every cell resolves the window again, with two training rows required to match the
    // local-linear fit. A series whose window fails fails every candidate.
    OSTREL_TRY(const std::uint64_t w, resolve_validation_window(id, y.size(), 2, validation_window_, kName));
    // The last w rows are held out of the filter.
    const std::span<const double> train = std::span(y).first(y.size() - w);
    const kalman::KalmanVariances& v = candidates[c];
    auto filtered = kalman::kalman_filter_smooth(train, v);
    if (!filtered) return std::unexpected(kalman_series_failure(id, filtered.error()));
    KalmanTerms terms;
    if (w == 0) {
      terms.squared_error = filtered->diagnostics.mse;
      // A positive log-likelihood would give a negative term; it is clamped to 0.
      terms.negative_log_likelihood = std::max(-filtered->diagnostics.log_likelihood, 0.0);
      terms.count = 1;
      return terms;
    }
    const kalman::KalmanFinalState& f = filtered->final_state;
    auto steps = kalman::kalman_forecast(f.covariance, v, w, f.level, f.trend, 0.0);
    if (!steps) return std::unexpected(kalman_series_failure(id, steps.error()));
    // The last w targets line up with the w forecast steps.
    if (!add_held_out_terms(*steps, std::span(y).last(w), terms)) return boosting::invalid_input(kUnusableHoldout);
    return terms;
  };
  OSTREL_TRY(const std::vector<KalmanCandidateScore> totals,
             run_kalman_search(series.size(), candidates.size(), kName, cell));

  std::vector<KalmanValidationScore> scores;
  scores.reserve(candidates.size());
  for (std::size_t c = 0; c < candidates.size(); ++c)
    scores.push_back({candidates[c].level_process_variance, candidates[c].trend_process_variance,
                      candidates[c].observation_variance, totals[c].mse, totals[c].negative_log_likelihood});
  // The index chosen refers to both scores and candidates, which share grid order.
  OSTREL_TRY(const std::size_t best, select_kalman_score(scores));
  KalmanForecaster inner(candidates[best]);
  // The refit uses every row, held-out ones included. The members are assigned only after it
  // succeeds, so a failed fit leaves the earlier selection, scores and fit in place.
  OSTREL_TRY_VOID(inner.fit(frame));

  selected_ = candidates[best];
  validation_scores_ = std::move(scores);
  fitted_ = std::move(inner);
  return {};
}

CoreResult<ForecastResult> AutoKalmanForecaster::predict(std::uint64_t horizon) const {
  // Only fittedness is checked here; the inner predict_as checks the horizon.
  OSTREL_TRY_VOID(require_fitted(fitted_.has_value()));
  return fitted_->predict_as(horizon, name());
}

json::Value AutoKalmanForecaster::metadata_json() const {
  // Null until a fit succeeds.
  json::Value selected = json::Value::null();
  if (selected_)
    selected = json::Value::object({{"level_process_variance", json::Value::number(selected_->level_process_variance)},
                                     {"observation_variance", json::Value::number(selected_->observation_variance)},
                                     {"trend_process_variance", json::Value::number(selected_->trend_process_variance)}});
  return json::Value::object(
      {{"model", json::Value::string("auto_kalman")},
       {"selected_params", std::move(selected)},
       {"validation_scores", validation_scores_json(validation_scores_)},
       {"validation_window", validation_window_ ? json::Value::pos_int(*validation_window_) : json::Value::null()}});
}

// ---- AutoLocalLevelKalmanForecaster -----------------------------------------

CoreResult<void> AutoLocalLevelKalmanForecaster::fit(const ForecastFrame& frame) {
  constexpr std::string_view kName = "auto_local_level_kalman";
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, kName));
  const FittedLocalState state = build_fitted_local_state(frame, {});
  const std::vector<const SeriesEntry*> series = series_entries(state);
  const std::vector<std::vector<double>> targets = targets_by_series(series);

  // Level-major order, so candidate c pairs level c / |observation grid| with observation c %
  // |observation grid|.
  std::vector<LocalLevelKalmanParameters> candidates;
  candidates.reserve(level_process_variance_grid_.size() * observation_variance_grid_.size());
  for (double level : level_process_variance_grid_)
    for (double observation : observation_variance_grid_) candidates.push_back({level, observation});

  auto cell = [&](std::size_t s, std::size_t c) -> CoreResult<KalmanTerms> {
    const std::string& id = series[s]->first;
    const std::vector<double>& y = targets[s];
    // One training row is enough here: a two-row series holds out one row by default, and a
    // one-row series falls back to its in-sample score.
    OSTREL_TRY(const std::uint64_t w, resolve_validation_window(id, y.size(), 1, validation_window_, kName));
    const std::span<const double> train = std::span(y).first(y.size() - w);
    const LocalLevelKalmanParameters& v = candidates[c];
    auto filtered = kalman::local_level_kalman_filter_smooth(train, v.level_process_variance, v.observation_variance);
    if (!filtered) return std::unexpected(kalman_series_failure(id, filtered.error()));
    KalmanTerms terms;
    if (w == 0) {
      terms.squared_error = filtered->diagnostics.mse;
      terms.negative_log_likelihood = std::max(-filtered->diagnostics.log_likelihood, 0.0);
      terms.count = 1;
      return terms;
    }
    const kalman::LocalLevelFinalState& f = filtered->final_state;
    // This forecast takes the step count first and carries the final state variance rather than a
    // covariance.
    auto steps = kalman::local_level_kalman_forecast(w, f.level, f.variance, v.level_process_variance,
                                                     v.observation_variance, 0.0);
    if (!steps) return std::unexpected(kalman_series_failure(id, steps.error()));
    if (!add_held_out_terms(*steps, std::span(y).last(w), terms)) return boosting::invalid_input(kUnusableHoldout);
    return terms;
  };
  OSTREL_TRY(const std::vector<KalmanCandidateScore> totals,
             run_kalman_search(series.size(), candidates.size(), kName, cell));

  std::vector<LocalLevelKalmanValidationScore> scores;
  scores.reserve(candidates.size());
  for (std::size_t c = 0; c < candidates.size(); ++c)
    scores.push_back({candidates[c].level_process_variance, candidates[c].observation_variance, totals[c].mse,
                      totals[c].negative_log_likelihood});
  OSTREL_TRY(const std::size_t best, select_local_level_kalman_score(scores));
  // Refit on the full frame with the chosen pair; the members below change only when it succeeds.
  LocalLevelKalmanForecaster inner(candidates[best].level_process_variance, candidates[best].observation_variance);
  OSTREL_TRY_VOID(inner.fit(frame));

  selected_ = candidates[best];
  validation_scores_ = std::move(scores);
  fitted_ = std::move(inner);
  return {};
}

CoreResult<ForecastResult> AutoLocalLevelKalmanForecaster::predict(std::uint64_t horizon) const {
  OSTREL_TRY_VOID(require_fitted(fitted_.has_value()));
  return fitted_->predict_as(horizon, name());
}

json::Value AutoLocalLevelKalmanForecaster::metadata_json() const {
  json::Value selected = json::Value::null();
  if (selected_)
    selected = json::Value::object({{"level_process_variance", json::Value::number(selected_->level_process_variance)},
                                    {"observation_variance", json::Value::number(selected_->observation_variance)}});
  return json::Value::object(
      {{"model", json::Value::string("auto_local_level_kalman")},
       {"selected_params", std::move(selected)},
       {"validation_scores", validation_scores_json(validation_scores_)},
       {"validation_window", validation_window_ ? json::Value::pos_int(*validation_window_) : json::Value::null()}});
}

}  // namespace ostrel::forecast
