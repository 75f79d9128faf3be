/*
 * Implements the four baseline forecasters over one shared path: a fit builds a FittedLocalState
 * through a tolerant or strict builder and installs it only after every check passes, and
 * predict_baseline turns each series into an origin and a history span before predict_series_rows
 * fills the step means through a per-model lambda. The tolerant fits (naive, window average) drop
 * missing targets but keep a stored anchor. The strict fits (both seasonal models) require a
 * complete regular frame and anchor at the last row. fit_predict_rows reads rows in place when no
 * fit could refuse them, and otherwise fits a copy.
 */
#include "forecast/local/baselines.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/size_math.hpp"
#include "forecast/local/predict_rows.hpp"

namespace ostrel::forecast {

namespace json = common::json;

namespace {

// Missing targets are dropped; each series' anchor stays its last row of the
// given frame, missing target or not.
bool has_missing_target(const ForecastFrame& frame) {
  // Any non-finite target sends the fit through observed_target_frame, infinity as well as NaN.
  return std::any_of(frame.rows.begin(), frame.rows.end(), [](const ForecastRow& r) { return !std::isfinite(r.target); });
}

CoreResult<FittedLocalState> fit_tolerant_state(const ForecastFrame& frame, std::string_view model) {
  // With every target present the frame serves as both the fitted rows and the anchor rows, so no
  // subset is built.
  if (!has_missing_target(frame)) return build_fitted_local_state(frame, frame.rows);
  // An error from observed_target_frame is returned before any state is built.
  OSTREL_TRY(ForecastFrame observed, observed_target_frame(frame, model));
  return build_fitted_local_state(observed, frame.rows);
}
// A frame the caller gives up keeps its rows instead of copying them.
CoreResult<FittedLocalState> fit_tolerant_state(ForecastFrame&& frame, std::string_view model) {
  // Only a complete frame can be moved into the state; with a missing target the rows must be
  // filtered anyway.
  if (!has_missing_target(frame)) return build_fitted_local_state(std::move(frame));
  // The cast selects the const-reference overload; without it this call would bind back to the
  // rvalue overload and recurse without end.
  return fit_tolerant_state(static_cast<const ForecastFrame&>(frame), model);
}

CoreResult<FittedLocalState> fit_strict_state(const ForecastFrame& frame, std::string_view model) {
  // The completeness and regularity check comes first, so a refused frame builds nothing.
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, model));
  return build_fitted_local_state(frame, frame.rows);
}
CoreResult<FittedLocalState> fit_strict_state(ForecastFrame&& frame, std::string_view model) {
  return build_complete_regular_local_state(std::move(frame), model);
}

// A stored state with a single series that has no rows is refused as a whole.
CoreResult<void> require_nonempty_histories(const FittedLocalState& state) {
  for (const auto& [id, rows] : state.history_by_series)
    if (rows.empty()) return boosting::invalid_input("empty series history");
  return {};
}

// Stored uses the timestamp the fit recorded for the series and falls back to its last row when
// none is stored; LastRow always uses the last kept row, as the strict fits keep every row.
enum class Anchor { Stored, LastRow };

// Steps 1..horizon of every origin; `mean` fills a series' steps from its
// target history.
template <class MeanFn>
CoreResult<ForecastResult> predict_histories(std::span<const SeriesOrigin> origins,
                                             std::span<const std::span<const ForecastRow>> histories,
                                             Frequency frequency, std::uint64_t horizon, std::string_view model,
                                             MeanFn& mean) {
  // `s` indexes origins and histories alike, so both must be built in the same order and have the
  // same length.
  return predict_series_rows(origins, frequency, horizon, model,
                             [&](std::size_t s, std::span<double> means) -> CoreResult<void> {
                               const std::span<const ForecastRow> rows = histories[s];
                               // Checked per series so that a stored state with an empty history
                               // fails here rather than reading rows.back() inside `mean`.
                               if (rows.empty()) return boosting::invalid_input("empty series history");
                               mean(rows, means);
                               return {};
                             });
}

// The shared predict of the baselines: horizon, then fitted, then one task
// per series; `mean` fills a series' steps from its target history.
template <class MeanFn>
CoreResult<ForecastResult> predict_baseline(const std::optional<FittedLocalState>& fitted, std::uint64_t horizon,
                                            std::string_view model, Anchor anchor, MeanFn mean) {
  // The horizon is checked before the fitted state, so an unfitted forecaster asked for horizon 0
  // reports the horizon error.
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(fitted.has_value()));
  const FittedLocalState& state = *fitted;
  std::vector<SeriesOrigin> origins;
  std::vector<std::span<const ForecastRow>> histories;
  origins.reserve(state.history_by_series.size());
  histories.reserve(state.history_by_series.size());
  for (const auto& [id, rows] : state.history_by_series) {
    // An empty history gets a default timestamp only to fill its origin; predict_histories then
    // refuses it with "empty series history".
    common::DateTime t0 = rows.empty() ? common::DateTime{} : rows.back().timestamp;
    if (anchor == Anchor::Stored) {
      auto it = state.anchor_timestamp_by_series.find(id);
      // A series with no stored anchor keeps its last-row timestamp.
      if (it != state.anchor_timestamp_by_series.end()) t0 = it->second;
    }
    // The origin points at the map key inside the state and the history span into its rows, so
    // nothing is copied; series come out in ascending id order.
    origins.push_back({&id, t0});
    histories.push_back(rows);
  }
  return predict_histories(origins, histories, state.frame.frequency, horizon, model, mean);
}

// A fit on the rows at `positions` of `frame`, then predict, reading the rows
// in place. Only fits that cannot refuse are taken here: no missing target
// (a frame that forbids them has none; otherwise the rows are looked at), a
// regular frame when `regular`, and every series with at least `min_rows`
// rows. Anything else is std::nullopt and the caller fits a copy, whose
// refusals are then the errors. Every series is anchored at its last row,
// as a fit on complete rows leaves it.
template <class MeanFn>
std::optional<CoreResult<ForecastResult>> predict_borrowed(const ForecastFrame& frame,
                                                           std::span<const std::uint64_t> positions,
                                                           std::uint64_t horizon, std::string_view model,
                                                           bool regular, std::uint64_t min_rows, MeanFn mean) {
  // A regular-only fit may refuse a frame that allows irregular spacing, so such a frame goes to
  // the copying path.
  if (regular && frame.metadata.allow_irregular) return std::nullopt;
  std::optional<std::vector<BorrowedSeriesRows>> series = borrow_series_rows(frame, positions);
  // An empty borrow is declined as well, so the copying fit reports what an empty subset means.
  if (!series || series->empty()) return std::nullopt;
  for (const BorrowedSeriesRows& s : *series) {
    // A series shorter than `min_rows` would fail the history-length check; with season 7, a 6-row
    // series goes to the copy.
    if (s.rows.size() < min_rows) return std::nullopt;
    // A missing target would change which rows the fit keeps, so any NaN sends the call to the
    // copying path.
    if (frame.metadata.allow_missing_targets &&
        std::any_of(s.rows.begin(), s.rows.end(), [](const ForecastRow& r) { return std::isnan(r.target); }))
      return std::nullopt;
  }
  // The horizon is checked only once borrowing is decided: a borrowed fit cannot fail, so this
  // error matches fit then predict, while a declined call reports the fit's errors first.
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  std::vector<SeriesOrigin> origins;
  std::vector<std::span<const ForecastRow>> histories;
  origins.reserve(series->size());
  histories.reserve(series->size());
  for (const BorrowedSeriesRows& s : *series) {
    origins.push_back({s.series_id, s.rows.back().timestamp});
    histories.push_back(s.rows);
  }
  return predict_histories(origins, histories, frame.frequency, horizon, model, mean);
}

// The rows predict_borrowed declines: `fresh` fits a copy of them, so its
// refusals are the errors.
template <class Model>
CoreResult<ForecastResult> fit_copy_and_predict(Model fresh, const ForecastFrame& frame,
                                                std::span<const std::uint64_t> positions, std::uint64_t horizon) {
  // Errors from frame_subset are returned before any fit.
  OSTREL_TRY(ForecastFrame own, frame_subset(frame, positions));
  // The subset is moved into the rvalue fit, so its rows are not copied a second time; `fresh` is
  // a separate model, so the caller's forecaster is untouched.
  OSTREL_TRY_VOID(fresh.fit(std::move(own)));
  return fresh.predict(horizon);
}

void last_value_means(std::span<const ForecastRow> rows, std::span<double> means) {
  // `rows` is nonempty here, because predict_histories refuses an empty history before calling
  // this.
  for (double& m : means) m = rows.back().target;
}

// The step means of the seasonal naive with season `m`.
auto seasonal_naive_means(std::uint64_t m) {
  // `m` is captured by value, so the lambda stays valid after this function returns.
  return [m](std::span<const ForecastRow> rows, std::span<double> means) {
    const std::size_t n = rows.size();
    // Step i reads the row i % m positions into the last season: with m = 3 and n = 10, steps 1..5
    // read rows 7, 8, 9, 7, 8. This needs n >= m, which the fits and from_state check.
    for (std::size_t i = 0; i < means.size(); ++i) means[i] = rows[n - m + i % m].target;
  };
}

}  // namespace

// ---- naive ------------------------------------------------------------------

CoreResult<NaiveForecaster> NaiveForecaster::from_state(std::optional<FittedLocalState> fitted) {
  // A nullopt state builds an unfitted forecaster; only a present state is checked.
  if (fitted) OSTREL_TRY_VOID(require_nonempty_histories(*fitted));
  NaiveForecaster out;
  out.fitted_ = std::move(fitted);
  return out;
}

CoreResult<void> NaiveForecaster::fit(const ForecastFrame& frame) {
  // fitted_ is replaced only after the fit succeeds, so an error leaves the previous state intact.
  OSTREL_TRY(FittedLocalState state, fit_tolerant_state(frame, name()));
  fitted_ = std::move(state);
  return {};
}

CoreResult<void> NaiveForecaster::fit(ForecastFrame&& frame) {
  OSTREL_TRY(FittedLocalState state, fit_tolerant_state(std::move(frame), name()));
  fitted_ = std::move(state);
  return {};
}

CoreResult<ForecastResult> NaiveForecaster::predict(std::uint64_t horizon) const {
  // Stored anchors matter here: a tolerant fit may drop trailing rows with missing targets, yet
  // the forecast still starts after the last row of the frame given to fit.
  return predict_baseline(fitted_, horizon, name(), Anchor::Stored, last_value_means);
}

CoreResult<ForecastResult> NaiveForecaster::fit_predict_rows(const ForecastFrame& frame,
                                                             std::span<const std::uint64_t> positions,
                                                             std::uint64_t horizon) const {
  // Without missing targets the fit keeps every row and anchors each series
  // at its last one; it refuses nothing.
  if (auto r = predict_borrowed(frame, positions, horizon, name(), false, 1, last_value_means)) return std::move(*r);
  return fit_copy_and_predict(NaiveForecaster(), frame, positions, horizon);
}

json::Value NaiveForecaster::metadata_json() const {
  return json::Value::object({{"model", json::Value::string("naive")}});
}

// ---- seasonal naive ---------------------------------------------------------

CoreResult<SeasonalNaiveForecaster> new_seasonal_naive_forecaster(std::uint64_t season_length) {
  // A season of 0 would make i % m in the step means divide by zero.
  if (season_length == 0) return boosting::invalid_input("season_length must be positive");
  return SeasonalNaiveForecaster(season_length);
}

CoreResult<SeasonalNaiveForecaster> SeasonalNaiveForecaster::from_state(std::uint64_t season_length,
                                                                        std::optional<FittedLocalState> fitted) {
  OSTREL_TRY(SeasonalNaiveForecaster out, new_seasonal_naive_forecaster(season_length));
  if (fitted) {
    OSTREL_TRY_VOID(require_nonempty_histories(*fitted));
    // Checked here because predict indexes one full season back without checking the length.
    OSTREL_TRY_VOID(require_history_rows(*fitted, season_length, out.name(), "one complete requested season"));
  }
  out.fitted_ = std::move(fitted);
  return out;
}

CoreResult<void> SeasonalNaiveForecaster::fit(const ForecastFrame& frame) {
  OSTREL_TRY(FittedLocalState state, fit_strict_state(frame, name()));
  // Each series needs one full season, since predict reads rows n - m .. n - 1.
  OSTREL_TRY_VOID(require_history_rows(state, season_length_, name(), "one complete requested season"));
  fitted_ = std::move(state);
  return {};
}

CoreResult<void> SeasonalNaiveForecaster::fit(ForecastFrame&& frame) {
  OSTREL_TRY(FittedLocalState state, fit_strict_state(std::move(frame), name()));
  OSTREL_TRY_VOID(require_history_rows(state, season_length_, name(), "one complete requested season"));
  fitted_ = std::move(state);
  return {};
}

CoreResult<ForecastResult> SeasonalNaiveForecaster::predict(std::uint64_t horizon) const {
  // The strict fit keeps every row, so the last row is the origin.
  return predict_baseline(fitted_, horizon, name(), Anchor::LastRow, seasonal_naive_means(season_length_));
}

CoreResult<ForecastResult> SeasonalNaiveForecaster::fit_predict_rows(const ForecastFrame& frame,
                                                                     std::span<const std::uint64_t> positions,
                                                                     std::uint64_t horizon) const {
  // regular is true because the fit is strict; min_rows is the season length because a shorter
  // series fails the season check.
  if (auto r = predict_borrowed(frame, positions, horizon, name(), true, season_length_,
                                seasonal_naive_means(season_length_)))
    return std::move(*r);
  return fit_copy_and_predict(SeasonalNaiveForecaster(season_length_), frame, positions, horizon);
}

json::Value SeasonalNaiveForecaster::metadata_json() const {
  return json::Value::object(
      {{"model", json::Value::string("seasonal_naive")}, {"season_length", json::Value::pos_int(season_length_)}});
}

// ---- window average ---------------------------------------------------------

CoreResult<void> WindowAverageForecaster::fit(const ForecastFrame& frame) {
  OSTREL_TRY(FittedLocalState state, fit_tolerant_state(frame, name()));
  // The window is counted on the state's histories, which hold only the observed rows when targets
  // are missing.
  OSTREL_TRY_VOID(require_history_rows(state, window_size_, name(), "the requested averaging window"));
  fitted_ = std::move(state);
  return {};
}

CoreResult<ForecastResult> WindowAverageForecaster::predict(std::uint64_t horizon) const {
  const std::uint64_t w = window_size_;
  return predict_baseline(fitted_, horizon, name(), Anchor::Stored,
                          [w](std::span<const ForecastRow> rows, std::span<double> means) {
                            const std::size_t n = rows.size();
                            double sum = 0.0;
                            // Reads the last w targets; the fit guarantees n >= w, so n - w does
                            // not wrap. With w = 3 and last targets 4, 5, 6, every step gets 5.
                            for (std::size_t j = n - w; j < n; ++j) sum += rows[j].target;
                            const double mean = sum / static_cast<double>(w);
                            for (double& m : means) m = mean;
                          });
}

json::Value WindowAverageForecaster::metadata_json() const {
  return json::Value::object(
      {{"model", json::Value::string("window_average")}, {"window_size", json::Value::pos_int(window_size_)}});
}

// ---- seasonal window average ------------------------------------------------

CoreResult<void> SeasonalWindowAverageForecaster::fit(const ForecastFrame& frame) {
  OSTREL_TRY(FittedLocalState state, fit_strict_state(frame, name()));
  // season_length * window_count could wrap around the 64-bit type; checked_mul turns that into an
  // error instead of a requirement that is too small.
  const std::optional<std::uint64_t> needed = common::checked_mul(season_length_, window_count_);
  if (!needed)
    return boosting::invalid_input(
        "seasonal_window_average seasonal window history requirement overflowed the unsigned size type");
  OSTREL_TRY_VOID(require_history_rows(state, *needed, name(),
                                       "the requested number of complete seasonal windows"));
  fitted_ = std::move(state);
  return {};
}

CoreResult<ForecastResult> SeasonalWindowAverageForecaster::predict(std::uint64_t horizon) const {
  const std::uint64_t m = season_length_;
  const std::uint64_t k = window_count_;
  return predict_baseline(fitted_, horizon, name(), Anchor::LastRow,
                          [m, k](std::span<const ForecastRow> rows, std::span<double> means) {
                            const std::size_t n = rows.size();
                            // The forecast repeats with period m: compute one season.
                            const std::size_t distinct = std::min<std::size_t>(means.size(), m);
                            for (std::size_t p = 0; p < distinct; ++p) {
                              double sum = 0.0;
                              // Row n + p - j * m is the same season position j seasons back: with
                              // m = 4, k = 2 and n = 12, step 1 (p = 0) averages rows 8 and 4. The
                              // fit guarantees n >= m * k, which keeps the earliest index
                              // nonnegative.
                              for (std::size_t j = 1; j <= k; ++j) sum += rows[n + p - j * m].target;
                              means[p] = sum / static_cast<double>(k);
                            }
                            // Each later step copies the same position of the first season: with m
                            // = 4, step 6 (i = 5) copies means[1].
                            for (std::size_t i = distinct; i < means.size(); ++i) means[i] = means[i % m];
                          });
}

json::Value SeasonalWindowAverageForecaster::metadata_json() const {
  return json::Value::object({{"model", json::Value::string("seasonal_window_average")},
                              {"season_length", json::Value::pos_int(season_length_)},
                              {"window_count", json::Value::pos_int(window_count_)}});
}

CoreResult<void> check_prediction_interval_levels(std::span<const double> levels) {
  // isfinite is needed because NaN fails both range comparisons and would otherwise pass; 0 and 1
  // themselves are refused, and an empty list passes.
  for (double level : levels)
    if (!std::isfinite(level) || level <= 0.0 || level >= 1.0)
      return boosting::invalid_input("prediction interval levels must be finite values between 0 and 1");
  return {};
}

}  // namespace ostrel::forecast
