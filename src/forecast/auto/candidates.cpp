/*
 * Builds the automatic forecaster's candidate models by name and shapes their lag settings.
 * limit_lag_config_to_lookback cuts every lag and window list to what a given number of past rows
 * can feed. prepare_candidate_config applies that cut for the two direct strategies only, deriving
 * their lookback from the shortest series, the validation window, the origin count and the direct
 * horizon. build_auto_forecast_candidate maps each name to a plain, scaled or log1p-wrapped lag
 * forecaster, or to the lag-plus, direct, rectified, intermittent or classical-bank model.
 * refit_auto_forecast_member prepares, builds and fits one member on a whole frame and captures
 * its metadata.
 */
#include "forecast/auto/candidates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/size_math.hpp"
#include "forecast/bank/direct_candidate_adapter.hpp"
#include "forecast/bank/expert_bank.hpp"
#include "forecast/direct/direct_forecaster.hpp"
#include "forecast/direct/lag_plus.hpp"
#include "forecast/direct/rectified_forecaster.hpp"
#include "forecast/intermittent/forecasters.hpp"
#include "forecast/lag/lag_forecaster.hpp"
#include "forecast/lag/lag_rows.hpp"
#include "forecast/transform/target_transform.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// One value shared by every scaled candidate and handed to LocalStandardScalerForecaster.
constexpr double kCandidateMinScale = 1e-6;

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// 1 below 5, else a fifth capped at 28.
std::uint64_t candidate_fifth(std::uint64_t x) { return x < 5 ? 1 : std::min<std::uint64_t>(x / 5, 28); }
// One less, stopping at 0.
std::uint64_t candidate_s1(std::uint64_t y) { return std::max<std::uint64_t>(y, 1) - 1; }

template <class T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

template <class T, class Keep>
void keep_values(std::vector<T>& v, Keep keep) {
  std::erase_if(v, [&](const T& x) { return !keep(x); });
}

// Every lag-based candidate shares the config's training settings and backend; only the lag
// settings, target mode and recency differ.
CoreResult<CandidateForecasterBox> lag_candidate(const AutoForecastConfig& c, LagFeatureConfig lag_config,
                                                 LagTargetMode mode, std::optional<RecencyWeighting> recency) {
  OSTREL_TRY(auto lag, new_lag_forecaster(std::move(lag_config), c.training, mode, recency,
                                          std::optional<std::string_view>(c.backend)));
  return CandidateForecasterBox(std::make_unique<OstrelLagForecaster>(std::move(lag)));
}

// An inner failure passes through unchanged; otherwise the inner model is wrapped under the given
// name.
CoreResult<CandidateForecasterBox> scaled_candidate(CoreResult<CandidateForecasterBox> inner, std::string name) {
  if (!inner) return std::unexpected(std::move(inner).error());
  return CandidateForecasterBox(
      std::make_unique<LocalStandardScalerForecaster>(std::move(*inner), std::move(name), kCandidateMinScale));
}

// Maps the forecast objective onto lag_plus's own enum; out-of-range values fall back to RMSE.
LagPlusObjective lag_plus_objective_of(ForecastObjective o) {
  switch (o) {
    case ForecastObjective::Rmse: return LagPlusObjective::Rmse;
    case ForecastObjective::Wape: return LagPlusObjective::Wape;
    case ForecastObjective::RmseWape: return LagPlusObjective::RmseWape;
  }
  return LagPlusObjective::Rmse;
}

// The direct strategies fitted for `fit_horizon` under the candidate's name,
// through the adapter that refuses missing targets and irregular frames
// before the wrapped forecaster is touched.
CoreResult<CandidateForecasterBox> direct_strategy_candidate(DirectCandidateForecaster inner, std::string name,
                                                             std::uint64_t fit_horizon) {
  OSTREL_TRY(auto adapter, new_direct_candidate_adapter(std::move(inner), std::move(name), fit_horizon));
  return CandidateForecasterBox(std::make_unique<DirectCandidateAdapter>(std::move(adapter)));
}

}  // namespace

// Counts rows per series id and returns the smallest count, or 0 for no rows.
std::uint64_t shortest_series_length(std::span<const ForecastRow> rows) {
  if (rows.empty()) return 0;
  std::map<std::string_view, std::uint64_t> counts;
  for (const auto& r : rows) ++counts[r.series_id];
  std::uint64_t out = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [id, n] : counts) out = std::min(out, n);
  return out;
}

// Returns 1, not 0, for no rows, so a horizon derived from it is never 0.
std::uint64_t longest_series_length(std::span<const ForecastRow> rows) {
  if (rows.empty()) return 1;
  std::map<std::string_view, std::uint64_t> counts;
  for (const auto& r : rows) ++counts[r.series_id];
  std::uint64_t out = 0;
  for (const auto& [id, n] : counts) out = std::max(out, n);
  return out;
}

LagFeatureConfig limit_lag_config_to_lookback(const LagFeatureConfig& config, std::uint64_t L) {
  LagFeatureConfig c = config;
  auto within = [L](std::uint64_t v) { return v >= 1 && v <= L; };
  // Lags and rolling mean, min and max windows are kept in 1..L. For example, L=5 turns lags
  // {7,3,1,3} into {1,3} after the sort below.
  keep_values(c.lags, within);
  keep_values(c.rolling_mean_windows, within);
  keep_values(c.rolling_min_windows, within);
  keep_values(c.rolling_max_windows, within);
  // Partial windows are kept at any positive size while L≥1, whatever L is, and all of them go
  // when L is 0.
  if (L >= 1)
    keep_values(c.partial_rolling_mean_windows, [](std::uint64_t v) { return v >= 1; });
  else
    c.partial_rolling_mean_windows.clear();
  auto two_within = [L](std::uint64_t v) { return v >= 2 && v <= L; };
  // Standard-deviation and trend windows also drop sizes below 2.
  keep_values(c.rolling_std_windows, two_within);
  keep_values(c.rolling_trend_windows, two_within);
  // Difference lags must stay strictly below L, so with L=5 a lag of 5 is dropped.
  keep_values(c.difference_lags, [L](std::uint64_t v) { return v >= 1 && v < L; });
  // When nothing of any kind is left and at least one past row exists, lag 1 is restored so the
  // model keeps a feature. EWM, calendar and covariate lists are never cut, but they count here;
  // with L=0 the config may stay empty.
  if (c.lags.empty() && L >= 1 && c.rolling_mean_windows.empty() && c.partial_rolling_mean_windows.empty() &&
      c.rolling_std_windows.empty() && c.rolling_min_windows.empty() && c.rolling_max_windows.empty() &&
      c.ewm_alpha_percents.empty() && c.calendar_features.empty() && c.difference_lags.empty() &&
      c.rolling_trend_windows.empty() && c.covariate_features.empty() && c.covariate_indicator_values.empty())
    c.lags = {1};
  sort_unique(c.lags);
  sort_unique(c.rolling_mean_windows);
  sort_unique(c.partial_rolling_mean_windows);
  sort_unique(c.rolling_std_windows);
  sort_unique(c.rolling_min_windows);
  sort_unique(c.rolling_max_windows);
  sort_unique(c.ewm_alpha_percents);
  sort_unique(c.difference_lags);
  sort_unique(c.rolling_trend_windows);
  return c;
}

AutoForecastConfig prepare_candidate_config(std::string_view name, std::span<const ForecastRow> rows,
                                            const AutoForecastConfig& config) {
  AutoForecastConfig c = config;
  const bool direct = name == "ostrel_direct";
  const bool rectified = name == "ostrel_rectified_recursive";
  // Only the two direct strategies get a narrowed lookback; every other name gets the config
  // unchanged.
  if (!direct && !rectified) return c;
  const std::uint64_t b = shortest_series_length(rows);
  const std::uint64_t w = config.validation_window.value_or(1);
  const std::uint64_t k = config.validation_origin_count;
  const std::uint64_t H = config.max_direct_horizon;
  // f is the shortest series minus all origin windows, that is, the rows before the earliest
  // validation window; the product saturates.
  const std::uint64_t f = sat_sub(b, common::saturating_mul(w, k));
  std::uint64_t L = 0;
  if (direct) {
    // The direct strategy keeps L within both b−H and f−w. For example, b=40, w=5, k=3 and H=7
    // give f=25 and L=min(33,20)=20.
    L = std::min(sat_sub(b, H), sat_sub(f, w));
  } else {
    // The rectified strategy also sets aside a fifth of the history (at most 28) and one more row.
    // With the same numbers this gives min(s1(40−8), s1(25−5)) = min(31,19) = 19.
    L = std::min(candidate_s1(sat_sub(b, std::max(candidate_fifth(b), H))),
                 candidate_s1(sat_sub(f, std::max(candidate_fifth(f), w))));
  }
  c.lag_config = limit_lag_config_to_lookback(config.lag_config, L);
  return c;
}

CoreResult<CandidateForecasterBox> build_auto_forecast_candidate(std::string_view name, const AutoForecastConfig& c,
                                                                 std::uint64_t fit_horizon) {
  const auto season = LagTargetMode::seasonal_delta(c.season_length);
  const auto delta = LagTargetMode::delta_from_last();
  if (name == "ostrel_lag") return lag_candidate(c, c.lag_config, c.target_mode, std::nullopt);
  if (name == "recency_weighted_lag") {
    // The half-life is the larger of season length and window, at least 2, with no upper cap.
    const std::uint64_t half_life = std::max<std::uint64_t>(2, std::max(c.season_length, c.validation_window.value_or(1)));
    return lag_candidate(c, c.lag_config, c.target_mode, RecencyWeighting{half_life});
  }
  if (name == "scaled_lag")
    return scaled_candidate(lag_candidate(c, c.lag_config, c.target_mode, std::nullopt), "scaled_lag");
  if (name == "delta_lag") return lag_candidate(c, c.lag_config, delta, std::nullopt);
  if (name == "scaled_delta_lag")
    return scaled_candidate(lag_candidate(c, c.lag_config, delta, std::nullopt), "scaled_delta_lag");
  if (name == "seasonal_delta_lag") return lag_candidate(c, c.lag_config, season, std::nullopt);
  if (name == "scaled_seasonal_delta_lag")
    return scaled_candidate(lag_candidate(c, c.lag_config, season, std::nullopt), "scaled_seasonal_delta_lag");
  if (name == "ewm_lag") {
    LagFeatureConfig lag_config = c.lag_config;
    // Adds a 90 percent alpha only if absent, keeping the list sorted and unique.
    if (std::find(lag_config.ewm_alpha_percents.begin(), lag_config.ewm_alpha_percents.end(), 90) ==
        lag_config.ewm_alpha_percents.end())
      lag_config.ewm_alpha_percents.push_back(90);
    sort_unique(lag_config.ewm_alpha_percents);
    return lag_candidate(c, std::move(lag_config), c.target_mode, std::nullopt);
  }
  if (name == "log1p_scaled_lag") {
    // The inner scaled model gets its own name, separate from the outer log1p wrapper that carries
    // the candidate's name.
    OSTREL_TRY(auto scaled, scaled_candidate(lag_candidate(c, c.lag_config, c.target_mode, std::nullopt),
                                             "log1p_scaled_lag_transformed"));
    return CandidateForecasterBox(std::make_unique<Log1pForecaster>(std::move(scaled), "log1p_scaled_lag"));
  }
  if (name == "lag_plus") {
    LagPlusConfig lp{c.validation_window, c.season_length, c.target_mode, c.training, c.lag_config, c.backend, 4.0,
                     lag_plus_objective_of(c.objective)};
    OSTREL_TRY(auto model, new_lag_plus(std::move(lp)));
    return CandidateForecasterBox(std::make_unique<LagPlus>(std::move(model)));
  }
  if (name == "ostrel_direct") {
    OSTREL_TRY(auto model, new_direct_forecaster(c.lag_config, c.training, std::optional<std::string_view>(c.backend),
                                                 std::max<std::uint64_t>(fit_horizon, 1)));
    return direct_strategy_candidate(std::move(model), std::string(name), fit_horizon);
  }
  if (name == "ostrel_rectified_recursive") {
    OSTREL_TRY(auto model,
               new_rectified_recursive_forecaster(c.lag_config, c.training, std::optional<std::string_view>(c.backend),
                                                  std::max<std::uint64_t>(fit_horizon, 1)));
    return direct_strategy_candidate(std::move(model), std::string(name), fit_horizon);
  }
  if (name == "intermittent_demand") {
    IntermittentDemandConfig ic;
    ic.validation_window = c.validation_window;
    ic.alpha = 0.2;
    ic.beta = 0.2;
    ic.adida_bucket_size = 7;
    ic.objective = c.objective;
    OSTREL_TRY(auto model, new_intermittent_demand_forecaster(ic));
    return CandidateForecasterBox(std::make_unique<IntermittentDemandForecaster>(std::move(model)));
  }
  if (name == "classical_expert_bank") {
    // The holdout is the window, at least 1, or 1 when no window is set.
    const std::uint64_t holdout = c.validation_window ? std::max<std::uint64_t>(1, *c.validation_window) : 1;
    OSTREL_TRY(auto bank, new_classical_expert_bank(standard_classical_experts(c.season_length), holdout,
                                                    ValidationObjective::mean_squared_error()));
    return CandidateForecasterBox(std::make_unique<ClassicalExpertBank>(std::move(bank)));
  }
  // Unknown names are an error, not a skipped candidate.
  return invalid_input(fmt::format("unknown auto forecast candidate '{}'", name));
}

CoreResult<FittedAutoMember> refit_auto_forecast_member(std::string_view name, const AutoForecastConfig& config,
                                                        const ForecastFrame& frame) {
  const AutoForecastConfig c = prepare_candidate_config(name, frame.rows, config);
  // On the whole frame the fit horizon is max_direct_horizon, not a validation length as in the
  // per-origin runs.
  OSTREL_TRY(auto model, build_auto_forecast_candidate(name, c, c.max_direct_horizon));
  OSTREL_TRY_VOID(model->fit(frame));
  // Metadata is read after fitting, so it describes the fitted model.
  auto metadata = model->metadata_json();
  return FittedAutoMember{std::string(name), std::move(model), std::move(metadata)};
}

}  // namespace ostrel::forecast
