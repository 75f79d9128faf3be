/*
 * Forecasts intermittent demand with one flat level per series. The single-method forecasters run
 * one method over each series' full target history and keep its one-step forecast as that series'
 * level. The selection forecaster holds out the last h rows of every series, scores each candidate
 * method on that holdout, and refits the winner on the whole series for its level. Both kinds
 * store the fitted frame. Their predict repeats each series' level for every step after that
 * series' last stored row. Shared helpers view the rows as per-series runs in ascending id order,
 * falling back to a grouped copy when the frame is out of order.
 */
#include "forecast/intermittent/forecasters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/number_format.hpp"
#include "common/pool.hpp"
#include "forecast/lag/lag_rows.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/local/search_cells.hpp"

namespace ostrel::forecast {

namespace json = common::json;

namespace {

// Algorithm 1 step 1: each row tested for finiteness, then for sign.
CoreResult<void> check_intermittent_targets(const ForecastFrame& frame) {
  // Rows are checked in frame order and the first bad row is reported. NaN and infinities fail the
  // finiteness test before the sign test. A value of -0.0 passes the sign test.
  for (std::size_t i = 0; i < frame.rows.size(); ++i) {
    const double y = frame.rows[i].target;
    if (!std::isfinite(y))
      return boosting::invalid_input(fmt::format("intermittent demand target at row {} must be finite", i));
    if (y < 0.0) return boosting::invalid_input(fmt::format("intermittent demand target at row {} must be non-negative", i));
  }
  return {};
}

using local_detail::targets_of;

// One series of the frame: its id and its rows, in frame order.
struct IntermittentSeriesRows {
  // This points either into the frame's own rows or into the keys of the spill map, so the spill
  // must outlive any use of these views.
  const std::string* id;
  std::span<const ForecastRow> rows;
};

// Each series' rows by ascending id, as views into `rows`. A validated frame
// holds each series as one run in ascending id order, so the runs are the
// series and nothing is copied; rows in any other order are grouped (copied
// into `spill`) as the map of series would group them.
std::vector<IntermittentSeriesRows> intermittent_series_rows(std::span<const ForecastRow> rows,
                                                             GroupedSeriesRows& spill) {
  std::vector<IntermittentSeriesRows> out;
  for (std::size_t begin = 0; begin < rows.size();) {
    std::size_t end = begin + 1;
    while (end < rows.size() && rows[end].series_id == rows[begin].series_id) ++end;
    // A run whose id is not strictly after the previous run's id forces regrouping. For example,
    // ids a,a,b,a give runs a, b, a, and the third run is not after b.
    if (!out.empty() && !(*out.back().id < rows[begin].series_id)) {
      out.clear();
      spill = group_rows_by_series(rows);
      // Once regrouped, every view points into spill, and spill being non-empty is how callers
      // tell the two cases apart.
      for (const auto& [id, series] : spill) out.push_back({&id, series});
      return out;
    }
    out.push_back({&rows[begin].series_id, rows.subspan(begin, end - begin)});
    begin = end;
  }
  return out;
}

// Errors from the method are passed through unchanged. Otherwise only the first forecast value is
// kept, and it must be finite and at least zero.
CoreResult<double> fitted_level(CoreResult<std::vector<double>> forecast, IntermittentMethod method,
                                std::string_view empty_prefix) {
  if (!forecast) return std::unexpected(std::move(forecast).error());
  if (forecast->empty())
    return boosting::invalid_input(
        fmt::format("{} {} returned no fitted forecast", empty_prefix, intermittent_method_name(method)));
  const double level = forecast->front();
  if (!std::isfinite(level) || level < 0.0)
    return boosting::invalid_input(fmt::format("intermittent method {} produced an invalid fitted level {}",
                                               intermittent_method_name(method), json::display_float(level)));
  return level;
}

// Each series' last row in frame order, by ascending id: what predict reads of
// the grouped history (its rows are not copied).
std::map<std::string_view, const ForecastRow*> last_rows_by_series(const std::vector<ForecastRow>& rows) {
  std::map<std::string_view, const ForecastRow*> out;
  // Row i ends a run when it is the last row or the next row's id differs. If a series appears in
  // more than one run, the later run's last row replaces the earlier one.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (i + 1 == rows.size() || rows[i + 1].series_id != rows[i].series_id)
      out.insert_or_assign(std::string_view(rows[i].series_id), &rows[i]);
  return out;
}

// Flat rows of each series' level after its last stored row.
template <class LevelOf>
CoreResult<ForecastResult> predict_flat_levels(const ForecastFrame& history, std::uint64_t horizon,
                                               std::string_view model, LevelOf level_of) {
  const auto last_rows = last_rows_by_series(history.rows);
  std::vector<SeriesOrigin> origins;
  origins.reserve(last_rows.size());
  // Origins follow the map's ascending id order. Their id pointers refer to the history's rows,
  // which must stay alive while predicting.
  for (const auto& [id, row] : last_rows) origins.push_back({&row->series_id, row->timestamp});
  return predict_series_rows(origins, history.frequency, horizon, model,
                             [&](std::size_t s, std::span<double> means) -> CoreResult<void> {
                               OSTREL_TRY(double level, level_of(*origins[s].series_id));
                               // Every horizon step gets the same level. A failing lookup stops
                               // the whole prediction with its error.
                               std::fill(means.begin(), means.end(), level);
                               return {};
                             });
}

}  // namespace

// ---- single-method forecasters ---------------------------------------------

CoreResult<IntermittentLevelState> fit_intermittent_method(const ForecastFrame& frame, IntermittentMethod method,
                                                           std::string_view model, double alpha, double beta) {
  // One pass gathers the targets; only a frame it cannot clear runs the
  // checks row by row, so the errors and their order are the checks' own.
  std::vector<double> targets(frame.rows.size());
  bool plain = true;
  for (std::size_t i = 0; i < frame.rows.size(); ++i) {
    const double y = frame.rows[i].target;
    targets[i] = y;
    // NaN fails both comparisons and +infinity fails the upper bound, so plain is true only if
    // every target is finite and at least zero.
    plain = plain && y >= 0.0 && y <= std::numeric_limits<double>::max();
  }
  // The completeness check runs only when some target is not plain or the frame allows irregular
  // timestamps.
  if (!plain || frame.metadata.allow_irregular) OSTREL_TRY_VOID(require_complete_regular_frame(frame, model));
  if (!plain) OSTREL_TRY_VOID(check_intermittent_targets(frame));
  // The single-method fit uses a fixed configuration: no validation window, bucket size 7 and
  // WAPE. Only the rates come from the forecaster.
  IntermittentDemandConfig config;
  config.validation_window = std::nullopt;
  config.alpha = alpha;
  config.beta = beta;
  config.adida_bucket_size = 7;
  config.objective = ForecastObjective::Wape;
  IntermittentLevelState state;
  GroupedSeriesRows spill;
  for (const auto& [id, rows] : intermittent_series_rows(frame.rows, spill)) {
    std::vector<double> copied;
    std::span<const double> y;
    if (spill.empty()) {
      // Without a spill the rows are views into frame.rows, so their offset from the frame's start
      // indexes the same targets already gathered, and nothing is copied.
      y = std::span<const double>(targets).subspan(static_cast<std::size_t>(rows.data() - frame.rows.data()), rows.size());
    } else {
      copied = targets_of(rows);
      y = copied;
    }
    OSTREL_TRY(double level,
               fitted_level(forecast_intermittent_method(method, y, 1, config), method, "intermittent method"));
    // Series arrive in ascending id order, so each level is inserted at the end of the map.
    state.levels.emplace_hint(state.levels.end(), *id, level);
  }
  // The frame is copied into the state because predict reads each series' last row and the
  // frequency from it.
  state.frame = frame;
  return state;
}

CoreResult<ForecastResult> predict_intermittent_levels(std::string_view model,
                                                       const std::optional<IntermittentLevelState>& fitted,
                                                       std::uint64_t horizon) {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  // Predicting before a successful fit fails here. The horizon is checked first.
  if (!fitted) return boosting::invalid_input(fmt::format("{} forecaster must be fitted", model));
  const IntermittentLevelState& state = *fitted;
  return predict_flat_levels(state.frame, horizon, model,
                             [&](const std::string& id) -> CoreResult<double> {
                               auto it = state.levels.find(id);
                               if (it == state.levels.end())
                                 return boosting::invalid_input(
                                     fmt::format("missing intermittent fitted level for series {}", id));
                               return it->second;
                             });
}

CoreResult<void> IntermittentMethodForecaster::fit(const ForecastFrame& frame) {
  OSTREL_TRY(IntermittentLevelState state, fit_intermittent_method(frame, method_, name(), alpha_, beta_));
  fitted_ = std::move(state);
  return {};
}

CoreResult<ForecastResult> IntermittentMethodForecaster::predict(std::uint64_t horizon) const {
  return predict_intermittent_levels(name(), fitted_, horizon);
}

json::Value IntermittentMethodForecaster::metadata_json() const {
  std::vector<json::Value::Member> members;
  members.push_back({"alpha", json::Value::number(alpha_)});
  // beta is reported only for TSB. series_count is null until a fit has succeeded.
  if (method_ == IntermittentMethod::Tsb) members.push_back({"beta", json::Value::number(beta_)});
  members.push_back({"mode", json::Value::string(std::string(name()))});
  members.push_back({"series_count", fitted_ ? json::Value::pos_int(fitted_->levels.size()) : json::Value::null()});
  return json::Value::object(std::move(members));
}

CoreResult<CrostonForecaster> new_croston_forecaster(double alpha) {
  // Each rate is checked before construction, so a constructed forecaster always carries accepted
  // rates.
  OSTREL_TRY_VOID(check_intermittent_rate(alpha, "alpha"));
  return CrostonForecaster(alpha);
}

CoreResult<SbaForecaster> new_sba_forecaster(double alpha) {
  OSTREL_TRY_VOID(check_intermittent_rate(alpha, "alpha"));
  return SbaForecaster(alpha);
}

CoreResult<TsbForecaster> new_tsb_forecaster(double alpha, double beta) {
  OSTREL_TRY_VOID(check_intermittent_rate(alpha, "alpha"));
  OSTREL_TRY_VOID(check_intermittent_rate(beta, "beta"));
  return TsbForecaster(alpha, beta);
}

// ---- selection --------------------------------------------------------------

std::uint64_t intermittent_default_holdout(std::uint64_t shortest) {
  // A shortest history under 5 gives a holdout of 1. Otherwise the holdout is a fifth of the
  // shortest history, capped at 8. For example, 4 gives 1, 12 gives 2 and 100 gives 8.
  return shortest < 5 ? 1 : std::min<std::uint64_t>(shortest / 5, 8);
}

CoreResult<IntermittentDemandForecaster> new_intermittent_demand_forecaster(const IntermittentDemandConfig& config) {
  OSTREL_TRY_VOID(check_intermittent_rate(config.alpha, "alpha"));
  OSTREL_TRY_VOID(check_intermittent_rate(config.beta, "beta"));
  // A zero bucket size or an explicit zero window is rejected here. An absent window means the
  // default holdout is chosen at fit time.
  if (config.adida_bucket_size == 0)
    return boosting::invalid_input("intermittent demand ADIDA bucket_size must be positive");
  if (config.validation_window && *config.validation_window == 0)
    return boosting::invalid_input("intermittent demand validation_window must be positive");
  return IntermittentDemandForecaster(config);
}

namespace {

// Step 6 of the selection fit for one series.
CoreResult<IntermittentSeriesState> select_series_method(std::span<const ForecastRow> rows, std::uint64_t h,
                                                         const IntermittentDemandConfig& config) {
  const std::size_t n = rows.size();
  // At least one training row must remain. For example, with n = 12 and h = 2, the first 10 values
  // train and the last 2 are the holdout.
  if (n <= h) return boosting::invalid_input("not enough history for intermittent demand validation");
  const std::vector<double> y = targets_of(rows);
  // Zeros are counted over the whole series, not only the training part, for the zero fraction
  // reported below.
  const std::size_t zeros = static_cast<std::size_t>(std::count(y.begin(), y.end(), 0.0));
  const std::span<const double> all(y);
  const std::span<const double> train = all.first(n - h);
  const std::span<const double> holdout = all.last(h);

  std::vector<IntermittentMethod> candidates;
  // An all-zero training split leaves only the Zero method as a candidate. ADIDA is added only
  // when the training split holds at least one full bucket.
  if (std::any_of(train.begin(), train.end(), [](double v) { return v != 0.0; })) {
    candidates = {IntermittentMethod::Zero, IntermittentMethod::Tsb, IntermittentMethod::Sba,
                  IntermittentMethod::Croston};
    if (train.size() >= config.adida_bucket_size) candidates.push_back(IntermittentMethod::Adida);
  } else {
    candidates = {IntermittentMethod::Zero};
  }
  std::optional<IntermittentMethod> best;
  double best_loss = 0.0;
  for (IntermittentMethod m : candidates) {
    OSTREL_TRY(std::vector<double> forecast, forecast_intermittent_method(m, train, h, config));
    OSTREL_TRY(double loss, intermittent_validation_loss(holdout, forecast, config.objective));
    // A non-finite loss from any candidate fails the whole series rather than being skipped.
    if (!std::isfinite(loss))
      return boosting::invalid_input(fmt::format("intermittent demand method {} produced a non-finite validation loss",
                                                 intermittent_method_name(m)));
    // A lower loss wins. Equal losses go to the method with the smaller enum value, whatever its
    // position in the candidate list.
    if (!best || loss < best_loss || (loss == best_loss && static_cast<int>(m) < static_cast<int>(*best))) {
      best = m;
      best_loss = loss;
    }
  }
  OSTREL_TRY(double level,
             fitted_level(forecast_intermittent_method(*best, y, 1, config), *best, "intermittent demand method"));
  IntermittentSeriesState state;
  state.level = level;
  state.validation_loss = best_loss;
  // For example, 3 zeros in 12 rows give a zero fraction of 0.25.
  state.zero_fraction = static_cast<double>(zeros) / static_cast<double>(n);
  state.method = *best;
  return state;
}

}  // namespace

CoreResult<void> IntermittentDemandForecaster::fit(const ForecastFrame& frame) {
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, name()));
  OSTREL_TRY_VOID(check_intermittent_targets(frame));
  GroupedSeriesRows spill;
  const std::vector<IntermittentSeriesRows> grouped = intermittent_series_rows(frame.rows, spill);
  if (grouped.empty()) return boosting::invalid_input("intermittent demand selection requires at least one series");
  std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
  // m is the shortest series length. One holdout length h is applied to every series.
  for (const auto& [id, rows] : grouped) m = std::min<std::uint64_t>(m, rows.size());
  if (m < 2)
    return boosting::invalid_input("intermittent demand selection requires at least two rows per series for a real holdout");
  std::uint64_t h = 0;
  if (config_.validation_window) {
    const std::uint64_t w = *config_.validation_window;
    // An explicit window must leave at least one training row in the shortest series. For example,
    // a shortest history of 6 accepts windows 1 to 5.
    if (w >= m)
      return boosting::invalid_input(fmt::format(
          "intermittent demand validation_window must be smaller than every series history; minimum history is {}, "
          "got {}",
          m, w));
    h = w;
  } else {
    h = intermittent_default_holdout(m);
  }
  if (h == 0)
    return boosting::invalid_input("intermittent demand selection requires a non-empty training split and a real holdout");

  // The series are independent: they are scored in parallel and the first
  // failure in ascending id order is the one a sequential fit would report.
  std::vector<std::optional<CoreResult<IntermittentSeriesState>>> results(grouped.size());
  // Each task writes only its own slot in results. Empty optionals are never read, because every
  // index is run before the loop below.
  common::for_each_index(
      grouped.size(), [&](std::size_t s) { results[s] = select_series_method(grouped[s].rows, h, config_); },
      local_work_block(grouped.size()) * 32);
  IntermittentSelectionState state;
  for (std::size_t s = 0; s < grouped.size(); ++s) {
    // The first failing series in ascending id order decides the error. Nothing is stored in
    // fitted_ unless every series succeeded.
    if (!*results[s]) return std::unexpected(std::move(*results[s]).error());
    state.series.emplace_hint(state.series.end(), *grouped[s].id, **results[s]);
  }
  state.frame = frame;
  state.holdout_length = h;
  fitted_ = std::move(state);
  return {};
}

CoreResult<ForecastResult> IntermittentDemandForecaster::predict(std::uint64_t horizon) const {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  if (!fitted_) return boosting::invalid_input("intermittent demand forecaster must be fitted");
  const IntermittentSelectionState& state = *fitted_;
  return predict_flat_levels(state.frame, horizon, name(),
                             [&](const std::string& id) -> CoreResult<double> {
                               auto it = state.series.find(id);
                               if (it == state.series.end())
                                 return boosting::invalid_input(
                                     fmt::format("missing intermittent fitted state for series {}", id));
                               // Every step of a series repeats the level chosen for it at fit
                               // time.
                               return it->second.level;
                             });
}

json::Value IntermittentDemandForecaster::metadata_json() const {
  json::Value series = json::Value::null();
  json::Value window = json::Value::null();
  if (fitted_) {
    std::vector<json::Value> items;
    items.reserve(fitted_->series.size());
    for (const auto& [id, s] : fitted_->series)
      items.push_back(json::Value::object({{"level", json::Value::number(s.level)},
                                           {"method", json::Value::string(std::string(intermittent_method_name(s.method)))},
                                           {"series_id", json::Value::string(id)},
                                           {"validation_loss", json::Value::number(s.validation_loss)},
                                           {"zero_fraction", json::Value::number(s.zero_fraction)}}));
    series = json::Value::array(std::move(items));
    // validation_window reports the holdout length actually used, including a default one. Both
    // the series list and the window stay null before a fit.
    window = json::Value::pos_int(fitted_->holdout_length);
  }
  return json::Value::object(
      {{"adida_bucket_size", json::Value::pos_int(config_.adida_bucket_size)},
       {"alpha", json::Value::number(config_.alpha)},
       {"beta", json::Value::number(config_.beta)},
       {"mode", json::Value::string("intermittent_demand")},
       {"objective", json::Value::string(std::string(forecast_objective_text(config_.objective)))},
       {"series", std::move(series)},
       {"validation_window", std::move(window)}});
}

}  // namespace ostrel::forecast
