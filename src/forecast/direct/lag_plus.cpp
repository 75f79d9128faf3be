/*
 * Fits and applies a global lag forecaster whose forecasts receive additive corrections learned on
 * a holdout taken from the end of each series. fit_lag_plus fits a temporary inner forecaster on
 * the rows before each holdout and matches its forecasts to the held-out rows by series, timestamp
 * and horizon. It turns the residuals into shrunken means by horizon, then by seasonal bucket,
 * then by series, and fits each layer to what the earlier layers leave. The corrections survive
 * only if the holdout objective does not worsen, and then a fresh inner forecaster is fitted on
 * the whole frame. predict_lag_plus adds the same layers to each inner forecast, and
 * lag_plus_metadata reports the scores and tables.
 */
#include "forecast/direct/lag_plus.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <tuple>

#include "common/json/json.hpp"
#include "common/time/text.hpp"
#include "forecast/direct/direct_forecaster.hpp"
#include "forecast/local/predict_rows.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// Model label written onto every corrected prediction and into the metadata, and passed to the
// frame check.
constexpr std::string_view kLagPlusModel = "lag_plus";

// Each call returns a new, unfitted inner forecaster built from the same settings, so the holdout
// model and the final refit never share fitted state.
CoreResult<OstrelLagForecaster> make_inner(const LagPlusConfig& c) {
  return new_lag_forecaster(c.lag_config, c.training, c.target_mode, std::nullopt,
                            std::optional<std::string_view>(c.backend));
}

// One held-out row paired with its validation forecast; series_id points at a key of the fit's
// grouped series map, so records are valid only during that fit.
struct HoldoutRecord {
  const std::string* series_id;
  std::uint64_t horizon;
  double actual;
  common::DateTime timestamp;
  double prediction;
};

// objective is the single value compared between the uncorrected and corrected forecasts; rmse and
// wape are kept for the metadata.
struct Scores {
  double rmse, wape, objective;
};

// Example: errors 1 and -3 on actuals 10 and 10 give sum_sq 10 and rmse sqrt(5) ≈ 2.236, wape 4 /
// 20 = 0.2, mean_abs 10, nrmse 0.2236, and under RmseWape an objective of (0.2236 + 0.2) / 2 ≈
// 0.212.
Scores score_of(double sum_sq, double sum_abs_err, double sum_abs_actual, double sum_sq_actual, double n,
                LagPlusObjective objective) {
  const double rmse = std::sqrt(sum_sq / n);
  const double mean_abs = sum_abs_actual / n;
  const double nrmse = mean_abs > 0.0 ? rmse / mean_abs : (sum_sq_actual != 0.0 ? rmse / 1e-12 : 0.0);
  // With all actuals zero, wape and nrmse are both 0, so under Wape and RmseWape both objectives
  // tie at 0 and the corrections are kept.
  const double wape = sum_abs_actual > 0.0 ? sum_abs_err / sum_abs_actual : 0.0;
  switch (objective) {
    case LagPlusObjective::Rmse: return {rmse, wape, rmse};
    case LagPlusObjective::Wape: return {rmse, wape, wape};
    case LagPlusObjective::RmseWape: return {rmse, wape, 0.5 * (nrmse + wape)};
  }
  // Reached only for an enumerator value outside the three cases; it scores like Rmse.
  return {rmse, wape, rmse};
}

// A key with no entry adds 0, so a horizon, bucket or series with no correction (unseen, or
// dropped as non-finite) leaves a forecast unchanged.
template <class Map, class Key>
double correction_at(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? 0.0 : it->second;
}

}  // namespace

// Text written under "objective" in the metadata; an unknown value reads as "rmse".
std::string_view lag_plus_objective_text(LagPlusObjective objective) {
  switch (objective) {
    case LagPlusObjective::Rmse: return "rmse";
    case LagPlusObjective::Wape: return "wape";
    case LagPlusObjective::RmseWape: return "rmse_wape";
  }
  return "rmse";
}

// Example: s = -1 gives s / 86400 = 0 and s % 86400 = -1, so unix_days floors to -1, the day
// before the epoch; the day is then renumbered so 0001-01-01 is day 1.
std::int64_t seasonal_bucket(const common::DateTime& timestamp, std::uint64_t period) {
  const std::int64_t s = timestamp.unix_seconds();
  const std::int64_t unix_days = s / 86400 - (s % 86400 < 0 ? 1 : 0);
  const std::int64_t day_number = unix_days - common::days_from_civil(1, 1, 1) + 1;
  // Periods beyond the signed range leave every (far smaller) day number as its own bucket.
  if (period > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return day_number;
  const auto p = static_cast<std::int64_t>(period);
  // The remainder is negative for days before 0001-01-01; e.g. day number -3 with period 7 gives r
  // = -3, shifted to bucket 4.
  const std::int64_t r = day_number % p;
  return r < 0 ? r + p : r;
}

// Rejects a zero window, a zero period (seasonal_bucket would divide by it) and a negative or
// non-finite shrinkage, which would push n / (n + k) outside [0, 1]; building the inner forecaster
// here makes a bad lag or training setting fail before any fit.
CoreResult<LagPlus> new_lag_plus(LagPlusConfig config) {
  if (config.validation_window && *config.validation_window == 0)
    return invalid_input("LagPlus validation_window must be positive");
  if (!std::isfinite(config.shrinkage_strength) || config.shrinkage_strength < 0.0)
    return invalid_input("LagPlus shrinkage_strength must be finite and non-negative");
  if (config.seasonal_bucket_period && *config.seasonal_bucket_period == 0)
    return invalid_input("LagPlus seasonal_bucket_period must be positive");
  OSTREL_TRY(auto inner, make_inner(config));
  return LagPlus(std::move(config), std::move(inner));
}

CoreResult<void> fit_lag_plus(LagPlus& f, const ForecastFrame& frame) {
  const auto& config = f.config_;
  OSTREL_TRY_VOID(check_direct_fit_frame(frame, 1, kLagPlusModel));
  const auto series = group_rows_by_series(frame.rows);
  if (series.empty()) return invalid_input("LagPlus requires at least one series for validation");
  // m is the shortest series length; at least 2 leaves one row to train on and one to hold out.
  std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [id, rows] : series) m = std::min<std::uint64_t>(m, rows.size());
  if (m < 2) return invalid_input("LagPlus requires at least two rows per series for a real holdout");
  std::uint64_t w = 0;
  if (config.validation_window) {
    w = *config.validation_window;
    if (w >= m)
      return invalid_input(fmt::format(
          "LagPlus validation_window must be smaller than every series history; minimum history is {}, got {}", m, w));
  } else {
    // Example: m = 23 gives w = 4, m = 100 gives min(20, 8) = 8, and m = 4 gives 1; with m ≥ 2 the
    // default is always below m.
    w = m < 5 ? 1 : std::min<std::uint64_t>(m / 5, 8);
  }

  std::vector<ForecastRow> training_rows;
  std::vector<std::pair<const std::string*, std::span<const ForecastRow>>> holdouts;
  std::uint64_t holdout_count = 0;
  std::uint64_t longest_holdout = 0;
  for (const auto& [id, rows] : series) {
    if (rows.size() <= w) return invalid_input("not enough history for LagPlus validation");
    // The last w rows of each series stay in the grouped map as a span; only the rows before them
    // are copied into the training frame.
    const std::size_t cut = rows.size() - w;
    training_rows.insert(training_rows.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(cut));
    holdouts.emplace_back(&id, std::span<const ForecastRow>(rows).subspan(cut));
    holdout_count += w;
    longest_holdout = std::max<std::uint64_t>(longest_holdout, w);
  }
  OSTREL_TRY(auto training_frame, new_forecast_frame(std::move(training_rows), frame.frequency, frame.metadata));
  OSTREL_TRY(auto temporary, make_inner(config));
  OSTREL_TRY_VOID(fit_lag_forecaster(temporary, training_frame));
  // One prediction call covers every holdout: the temporary model forecasts past each series'
  // training end, so held-out row j is looked up at horizon j + 1.
  OSTREL_TRY(auto validation, predict_lag_forecaster(temporary, longest_holdout == 0 ? 1 : longest_holdout));
  std::map<std::tuple<std::string_view, common::DateTime, std::uint64_t>, double> predicted;
  for (const auto& p : validation.predictions)
    predicted.emplace(std::make_tuple(std::string_view(p.series_id), p.timestamp, p.horizon), p.mean);

  std::vector<HoldoutRecord> records;
  records.reserve(holdout_count);
  for (const auto& [id, rows] : holdouts) {
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const auto& r = rows[j];
      auto it = predicted.find(std::make_tuple(std::string_view(*id), r.timestamp, std::uint64_t{j + 1}));
      // A held-out row with no forecast at exactly its timestamp and horizon fails the fit instead
      // of being skipped.
      if (it == predicted.end())
        return invalid_input(fmt::format("missing LagPlus validation forecast for series {}, timestamp {}, horizon {}",
                                         *id, common::display_text(r.timestamp), j + 1));
      records.push_back(HoldoutRecord{id, j + 1, r.target, r.timestamp, it->second});
    }
  }

  // Built locally and installed into the forecaster only after the final refit succeeds.
  LagPlusCorrections state;
  const double k = config.shrinkage_strength;
  {
    std::map<std::uint64_t, std::vector<double>> groups;
    for (const auto& r : records) groups[r.horizon].push_back(r.actual - r.prediction);
    // Example with k = 4: a horizon with residuals 2, 4 and 6 has mean 4 and factor 3 / 7, giving
    // a correction of about 1.714; small groups are pulled toward 0.
    state.corrections = shrunken_group_means(groups, k);
  }
  const auto& period = config.seasonal_bucket_period;
  // Reads the seasonal map by reference, so it returns the fitted bucket corrections only once
  // they exist; it is used only after they are computed.
  auto seasonal_of = [&](const HoldoutRecord& r) {
    return period ? correction_at(state.seasonal_corrections, seasonal_bucket(r.timestamp, *period)) : 0.0;
  };
  if (period) {
    std::map<std::int64_t, std::vector<double>> groups;
    for (const auto& r : records)
      groups[seasonal_bucket(r.timestamp, *period)].push_back(r.actual - r.prediction -
                                                              correction_at(state.corrections, r.horizon));
    state.seasonal_corrections = shrunken_group_means(groups, k);
  }
  {
    std::map<std::string, std::vector<double>, std::less<>> groups;
    for (const auto& r : records)
      groups[*r.series_id].push_back(r.actual - r.prediction - correction_at(state.corrections, r.horizon) -
                                     seasonal_of(r));
    state.series_corrections = shrunken_group_means(groups, k);
  }

  double abs_actual = 0.0, sq_actual = 0.0, base_abs = 0.0, base_sq = 0.0, corr_abs = 0.0, corr_sq = 0.0;
  // The corrected error is measured on the same records the corrections were fitted on.
  for (const auto& r : records) {
    const double corrected = ((correction_at(state.corrections, r.horizon) + r.prediction) + seasonal_of(r)) +
                             correction_at(state.series_corrections, *r.series_id);
    const double eb = r.prediction - r.actual;
    const double ec = corrected - r.actual;
    abs_actual += std::abs(r.actual);
    sq_actual += r.actual * r.actual;
    base_abs += std::abs(eb);
    base_sq += eb * eb;
    corr_abs += std::abs(ec);
    corr_sq += ec * ec;
  }
  const double n = static_cast<double>(records.size());
  const auto base = score_of(base_sq, base_abs, abs_actual, sq_actual, n, config.objective);
  const auto corrected = score_of(corr_sq, corr_abs, abs_actual, sq_actual, n, config.objective);
  // A tie keeps the corrections; when they lose, the emptied maps make prediction add 0
  // everywhere, while the scores are still recorded.
  state.enabled = base.objective >= corrected.objective;
  if (!state.enabled) {
    state.corrections.clear();
    state.seasonal_corrections.clear();
    state.series_corrections.clear();
  }
  const std::size_t series_count = frame_series_ids(training_frame).size();
  // Every series contributes w holdout rows and keeps at least one training row, so this quotient
  // is w.
  state.validation_window = holdout_count / (series_count == 0 ? 1 : series_count);
  state.base_rmse = base.rmse;
  state.corrected_rmse = corrected.rmse;
  state.base_wape = base.wape;
  state.corrected_wape = corrected.wape;
  state.base_objective = base.objective;
  state.corrected_objective = corrected.objective;
  state.objective = config.objective;

  // The refit on the whole frame goes into a fresh forecaster installed only
  // on success, so a failure here keeps the previous fit usable.
  OSTREL_TRY(auto inner, make_inner(config));
  // final_fit_ defaults to fit_lag_forecaster and fits the fresh forecaster in place.
  OSTREL_TRY_VOID(f.final_fit_(inner, frame));
  // Inner forecaster and state are replaced together, so a prediction never mixes a new model with
  // old corrections.
  f.inner_ = std::move(inner);
  f.state_ = std::move(state);
  return {};
}

CoreResult<void> LagPlus::fit(const ForecastFrame& frame) { return fit_lag_plus(*this, frame); }

// Requires a completed fit; each inner forecast gets the horizon, bucket and series corrections,
// which sum to the same value as in the fit's scoring.
CoreResult<ForecastResult> predict_lag_plus(const LagPlus& f, std::uint64_t horizon) {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  if (!f.state()) return invalid_input("LagPlus must be fitted");
  const auto& state = *f.state();
  OSTREL_TRY(auto inner, predict_lag_forecaster(f.inner(), horizon));
  const auto& period = f.config().seasonal_bucket_period;
  for (auto& p : inner.predictions) {
    const double seasonal =
        period ? correction_at(state.seasonal_corrections, seasonal_bucket(p.timestamp, *period)) : 0.0;
    p.mean = ((p.mean + correction_at(state.corrections, p.horizon)) + seasonal) +
             correction_at(state.series_corrections, p.series_id);
    p.model = std::string(kLagPlusModel);
  }
  return forecast_result_from_predictions(std::move(inner.predictions));
}

CoreResult<ForecastResult> LagPlus::predict(std::uint64_t horizon) const { return predict_lag_plus(*this, horizon); }

// Config fields are always written; every field derived from a fit is null before the first fit.
common::json::Value lag_plus_metadata(const LagPlus& f) {
  namespace json = common::json;
  using V = json::Value;
  const auto& state = f.state();
  // The member pointer selects which stored score to write, or null when unfitted.
  auto number = [&](double LagPlusCorrections::*member) { return state ? V::number((*state).*member) : V::null(); };
  // Series ids are written as keys unchanged; horizon and bucket keys are integers and are
  // formatted as decimal text, because JSON object keys are strings.
  auto keyed = [](const auto& map) {
    std::vector<V::Member> members;
    for (const auto& [key, value] : map) {
      if constexpr (std::is_convertible_v<decltype(key), std::string_view>)
        members.emplace_back(std::string(key), V::number(value));
      else
        members.emplace_back(fmt::format("{}", key), V::number(value));
    }
    return V::object(std::move(members));
  };
  const auto& c = f.config();
  return V::object({
      {"backend", V::string(c.backend)},
      {"base_metadata", lag_forecaster_metadata(f.inner())},
      {"base_model", V::string("ostrel_lag")},
      {"base_objective", number(&LagPlusCorrections::base_objective)},
      {"base_rmse", number(&LagPlusCorrections::base_rmse)},
      {"base_wape", number(&LagPlusCorrections::base_wape)},
      {"corrected_objective", number(&LagPlusCorrections::corrected_objective)},
      {"corrected_rmse", number(&LagPlusCorrections::corrected_rmse)},
      {"corrected_wape", number(&LagPlusCorrections::corrected_wape)},
      {"corrections", state ? keyed(state->corrections) : V::null()},
      {"enabled", state ? V::boolean(state->enabled) : V::null()},
      {"model", V::string(std::string(kLagPlusModel))},
      {"objective", state ? V::string(std::string(lag_plus_objective_text(state->objective))) : V::null()},
      {"seasonal_bucket_period", c.seasonal_bucket_period ? V::pos_int(*c.seasonal_bucket_period) : V::null()},
      {"seasonal_corrections", state ? keyed(state->seasonal_corrections) : V::null()},
      {"series_corrections", state ? keyed(state->series_corrections) : V::null()},
      {"shrinkage_strength", V::number(c.shrinkage_strength)},
      {"validation_window", state ? V::pos_int(state->validation_window) : V::null()},
  });
}

common::json::Value LagPlus::metadata_json() const { return lag_plus_metadata(*this); }

}  // namespace ostrel::forecast
