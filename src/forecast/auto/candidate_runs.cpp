/*
 * Runs the automatic forecaster's candidates. It decides by name whether each candidate suits the
 * frame and every validation origin, fits a fresh copy on each origin's training rows, scores its
 * clamped or raw forecast against the held-out rows overall, per horizon and per series, and
 * averages those scores over the origins. Candidate evaluation and member refits both go through
 * run_auto_tasks, which gives each task its own result slot, so output follows list order and not
 * finishing order. An interrupt raised by any task is returned ahead of ordinary failures.
 * resolve_auto_forecast_config builds the shared lag settings from the earliest origin's training
 * rows, adding multiples of the season length.
 */
#include "forecast/auto/candidate_runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <tuple>

#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "forecast/lag/lag_rows.hpp"
#include "forecast/metrics/point_metrics.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// Saturating subtraction: 3 minus 5 gives 0, so short histories never wrap around.
std::uint64_t runs_sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// 1 below 5, else a fifth capped at 28: 12 gives 2, 200 gives 28.
std::uint64_t runs_fifth(std::uint64_t x) { return x < 5 ? 1 : std::min<std::uint64_t>(x / 5, 28); }
// One less, stopping at 0.
std::uint64_t runs_s1(std::uint64_t y) { return std::max<std::uint64_t>(y, 1) - 1; }

// Share of rows whose target is exactly zero. Callers test for an empty frame first, because zero
// rows would divide by zero.
double zero_share(const ForecastFrame& frame) {
  std::size_t zeros = 0;
  for (const auto& r : frame.rows)
    if (r.target == 0.0) ++zeros;
  return static_cast<double>(zeros) / static_cast<double>(frame.rows.size());
}

// True on an empty frame, since all_of holds vacuously.
bool all_nonnegative(const ForecastFrame& frame) {
  return std::all_of(frame.rows.begin(), frame.rows.end(), [](const ForecastRow& r) { return r.target >= 0.0; });
}

// The history tests shared by the two direct strategies.
bool direct_history_applies(const ForecastFrame& frame, const AutoForecastConfig& config, std::uint64_t b) {
  // A quarter or more of zero targets rules the direct strategies out. The emptiness test comes
  // first, so zero_share never sees an empty frame.
  if (!frame.rows.empty() && !(zero_share(frame) < 0.25)) return false;
  const std::uint64_t H = config.max_direct_horizon;
  if (!(b > H)) return false;
  // Without a configured window, a fifth of the shortest series is used, at least 1 and at most 8.
  std::uint64_t w0 = config.validation_window ? *config.validation_window : (b < 5 ? 1 : std::min<std::uint64_t>(b / 5, 8));
  // A configured window of 0 is raised to 1, so the division below never divides by zero.
  w0 = std::max<std::uint64_t>(w0, 1);
  const std::uint64_t k0 =
      std::max<std::uint64_t>(1, std::min(runs_sat_sub(b, 4) / w0, config.validation_origin_count));
  // At least 5 rows must remain before the earliest origin. For example, b=30 with H=7, 3 origins
  // and no window gives w0=6 and k0=min(26/6=4, 3)=3; 30−18=12 passes.
  return runs_sat_sub(b, common::saturating_mul(w0, k0)) >= 5;
}

// At least a quarter of the series long enough to compare two recent windows
// moved their level by 35% or more.
bool recent_level_shifts(const ForecastFrame& frame, const AutoForecastConfig& config) {
  // m is the larger of season length and window, clamped to 2..28, and each examined series needs
  // 2m rows.
  const std::uint64_t m =
      std::min<std::uint64_t>(28, std::max<std::uint64_t>(2, std::max(config.season_length, config.validation_window.value_or(1))));
  std::uint64_t examined = 0;
  std::uint64_t shifted = 0;
  for (const auto& [id, rows] : group_rows_by_series(frame.rows)) {
    const std::size_t n = rows.size();
    if (n < 2 * m) continue;
    ++examined;
    double recent = 0.0, earlier = 0.0, level = 0.0;
    for (std::size_t i = n - m; i < n; ++i) recent += rows[i].target;
    for (std::size_t i = n - 2 * m; i < n - m; ++i) earlier += rows[i].target;
    for (std::size_t i = n - 2 * m; i < n; ++i) level += std::abs(rows[i].target);
    recent /= static_cast<double>(m);
    earlier /= static_cast<double>(m);
    level /= static_cast<double>(2 * m);
    // The shift is measured against the mean absolute level of both windows. An all-zero stretch
    // (level 0) never counts as shifted.
    if (level > 0.0 && std::abs(recent - earlier) / level >= 0.35) ++shifted;
  }
  // 4*shifted > examined−1 means shifted ≥ examined/4: 1 of 4 passes, 1 of 5 does not.
  return examined >= 1 && 4 * shifted > examined - 1;
}

// Per-origin history needs, where t is the shortest training series, h the validation length and s
// the season. For example, ostrel_direct with t=7 and h=7 is refused.
bool origin_applies(std::string_view name, std::uint64_t t, std::uint64_t h, std::uint64_t s) {
  if ((name == "lag_plus" || name == "ostrel_direct") && t <= h) return false;
  if ((name == "seasonal_delta_lag" || name == "scaled_seasonal_delta_lag") && t <= s) return false;
  if (name == "ostrel_rectified_recursive" && t <= h + 1) return false;
  return true;
}

// How far back the candidate's lag features may reach at this origin, so they fit in the shortest
// training series. Names not listed get t−1.
std::uint64_t origin_lookback(std::string_view name, std::uint64_t t, std::uint64_t h) {
  if (name == "ostrel_direct") return runs_sat_sub(t, h);
  if (name == "ostrel_rectified_recursive") return runs_s1(runs_sat_sub(t, std::max(runs_fifth(t), h)));
  if (name == "lag_plus") return runs_s1(runs_sat_sub(t, h));
  return runs_s1(t);
}

// Collapses the metric set to the objective's single number; RmseWape averages normalized RMSE and
// WAPE.
CoreResult<double> objective_score(const ForecastResult& forecast, std::span<const ForecastActual> actuals,
                                   ForecastObjective objective) {
  OSTREL_TRY(auto m, evaluate_forecast_metrics(forecast, actuals, {}, std::nullopt));
  switch (objective) {
    case ForecastObjective::Rmse: return m.rmse;
    case ForecastObjective::Wape: return m.wape;
    case ForecastObjective::RmseWape: return 0.5 * (m.normalized_rmse + m.wape);
  }
  // Reached only for an enum value outside the three cases.
  return m.rmse;
}

using ScoreKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::uint64_t>, std::string>;

// Scores of one origin, in the order overall, per horizon, per series.
CoreResult<std::vector<ExpertScoreRow>> score_origin(std::string_view name, const ForecastResult& forecast,
                                                     const std::vector<ForecastRow>& validation_rows,
                                                     ForecastObjective objective) {
  const std::string_view metric = forecast_objective_text(objective);
  std::vector<ForecastActual> actuals;
  actuals.reserve(validation_rows.size());
  // Each validation row's horizon is its 1-based position within its series group, so the first
  // held-out row of every series is horizon 1.
  for (const auto& [id, rows] : group_rows_by_series(validation_rows))
    for (std::size_t i = 0; i < rows.size(); ++i)
      actuals.push_back(ForecastActual{id, rows[i].timestamp, i + 1, rows[i].target});

  std::vector<ExpertScoreRow> out;
  // The overall score is pushed first.
  OSTREL_TRY(double overall, objective_score(forecast, actuals, objective));
  out.push_back(expert_score_overall(name, metric, overall));

  std::map<std::uint64_t, std::vector<ForecastActual>> actual_by_h;
  std::map<std::uint64_t, std::vector<ForecastPrediction>> pred_by_h;
  for (const auto& a : actuals) actual_by_h[a.horizon].push_back(a);
  for (const auto& p : forecast.predictions) pred_by_h[p.horizon].push_back(p);
  // Horizons come out ascending from the map. A horizon with actuals but no predictions fails the
  // origin, while predictions at horizons without actuals are ignored.
  for (auto& [h, group] : actual_by_h) {
    auto it = pred_by_h.find(h);
    if (it == pred_by_h.end())
      return invalid_input(fmt::format("auto forecast candidate {} omitted horizon {} predictions", name, h));
    // Moving the predictions out is fine, because each horizon key is visited once.
    OSTREL_TRY(auto part, forecast_result_from_predictions(std::move(it->second)));
    OSTREL_TRY(double score, objective_score(part, group, objective));
    out.push_back(expert_score_for_horizon(name, h, metric, score));
  }

  std::map<std::string, std::vector<ForecastActual>, std::less<>> actual_by_s;
  for (const auto& a : actuals) actual_by_s[a.series_id].push_back(a);
  // Per-series scores are made only when the origin holds two or more series; with one series the
  // row would repeat the overall score.
  if (actual_by_s.size() >= 2) {
    std::map<std::string, std::vector<ForecastPrediction>, std::less<>> pred_by_s;
    for (const auto& p : forecast.predictions) pred_by_s[p.series_id].push_back(p);
    for (auto& [id, group] : actual_by_s) {
      auto it = pred_by_s.find(id);
      if (it == pred_by_s.end())
        return invalid_input(fmt::format("auto forecast candidate {} omitted predictions for series {}", name, id));
      OSTREL_TRY(auto part, forecast_result_from_predictions(std::move(it->second)));
      OSTREL_TRY(double score, objective_score(part, group, objective));
      out.push_back(expert_score_for_series(name, id, metric, score));
    }
  }
  return out;
}

CoreResult<std::vector<ExpertScoreRow>> run_origin(std::string_view name, const AutoForecastConfig& prepared,
                                                   const ValidationOrigin& origin, bool nonnegative_output) {
  // h is at least 1 even with no validation rows, since longest_series_length returns 1 for none.
  const std::uint64_t h = longest_series_length(origin.validation_rows);
  const std::uint64_t t = shortest_series_length(origin.train.rows);
  AutoForecastConfig c = prepared;
  // The copy's window becomes this origin's horizon, and its lags are cut to this origin's
  // lookback.
  c.validation_window = h;
  c.lag_config = limit_lag_config_to_lookback(prepared.lag_config, origin_lookback(name, t, h));
  OSTREL_TRY(auto candidate, build_auto_forecast_candidate(name, c, h));
  OSTREL_TRY_VOID(candidate->fit(origin.train));
  OSTREL_TRY(auto forecast, candidate->predict(h));
  // Means not above zero become 0 before scoring, so a nonnegative fit is judged on the output it
  // would give. The result is rebuilt from the clamped predictions.
  if (nonnegative_output) {
    auto predictions = std::move(forecast.predictions);
    for (auto& p : predictions) p.mean = p.mean > 0.0 ? p.mean : 0.0;
    OSTREL_TRY(auto rebuilt, forecast_result_from_predictions(std::move(predictions)));
    forecast = std::move(rebuilt);
  }
  return score_origin(name, forecast, origin.validation_rows, prepared.objective);
}

}  // namespace

bool auto_candidate_applies(std::string_view name, const ForecastFrame& frame, const AutoForecastConfig& config) {
  const std::uint64_t b = shortest_series_length(frame.rows);
  if (name == "log1p_scaled_lag") return all_nonnegative(frame);
  if (name == "intermittent_demand")
    return all_nonnegative(frame) && !frame.rows.empty() && zero_share(frame) >= 0.25;
  if (name == "ostrel_direct") return direct_history_applies(frame, config, b);
  if (name == "ostrel_rectified_recursive")
    return direct_history_applies(frame, config, b) && b > config.max_direct_horizon + 2;
  if (name == "recency_weighted_lag") return recent_level_shifts(frame, config);
  return true;
}

CoreResult<std::optional<std::vector<ExpertScoreRow>>> evaluate_auto_forecast_candidate(
    std::string_view name, const ForecastFrame& frame, const AutoForecastConfig& config,
    std::span<const ValidationOrigin> origins, bool nonnegative_output) {
  using Rows = std::optional<std::vector<ExpertScoreRow>>;
  // Not applying returns an empty optional rather than an error, so the candidate is simply left
  // out.
  if (!auto_candidate_applies(name, frame, config)) return Rows{};
  // Every origin is checked before any fitting, so one origin that is too short drops the
  // candidate from the whole fit.
  for (const auto& origin : origins) {
    const std::uint64_t t = shortest_series_length(origin.train.rows);
    const std::uint64_t h = longest_series_length(origin.validation_rows);
    if (!origin_applies(name, t, h, config.season_length)) return Rows{};
  }
  // Prepared once from the whole frame, then narrowed per origin in run_origin.
  const AutoForecastConfig prepared = prepare_candidate_config(name, frame.rows, config);
  std::map<ScoreKey, std::vector<double>> collected;
  for (const auto& origin : origins) {
    auto rows = run_origin(name, prepared, origin, nonnegative_output);
    // A user's interrupt is not a candidate failure: it stops the whole fit.
    if (!rows && boosting::is_interrupted(rows.error())) return std::unexpected(rows.error());
    // Any other failure fails the whole evaluation, with the candidate's name in the message.
    if (!rows)
      return invalid_input(fmt::format("auto forecast candidate {} failed validation: {}", name, rows.error().display()));
    // Rows from all origins are pooled by key, so each key is averaged over the origins that
    // produced it. Per-series keys exist only for origins with two or more series.
    for (auto& r : *rows)
      collected[ScoreKey{r.expert, r.series_id, r.horizon, r.metric}].push_back(r.value);
  }
  std::vector<ExpertScoreRow> out;
  out.reserve(collected.size());
  // ScoreKey's map order yields the promised order. nullopt sorts first, so the overall row (no
  // series, no horizon) leads, then horizon rows ascending, then series rows ascending.
  for (const auto& [key, values] : collected) {
    double sum = 0.0;
    for (double v : values) sum += v;
    const auto& [expert, series, horizon, metric] = key;
    out.push_back(ExpertScoreRow{expert, series, horizon, metric, sum / static_cast<double>(values.size())});
  }
  return Rows{std::move(out)};
}

AutoForecastConfig resolve_auto_forecast_config(const AutoForecastConfig& config,
                                                std::span<const ForecastRow> earliest_training_rows,
                                                std::uint64_t w) {
  AutoForecastConfig c = config;
  c.validation_window = w;
  const std::uint64_t t = shortest_series_length(earliest_training_rows);
  // L starts at t−1, the deepest lag the shortest earliest-training series can feed; 0 when there
  // are no rows.
  std::uint64_t L = t == 0 ? 0 : t - 1;
  // With 12 or more candidates, L is also kept below t−w. For example, t=30 and w=6 give min(29,
  // 23)=23.
  if (auto_candidate_count(config) >= 12) L = std::min(L, runs_s1(runs_sat_sub(t, w)));
  LagFeatureConfig lag = limit_lag_config_to_lookback(config.lag_config, L);
  auto add_once = [](auto& list, std::uint64_t v) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
  };
  const std::uint64_t s = config.season_length;
  // Season multiples s through 4s that fit within L are added to the lags and to every window
  // list. For example, s=7 and L=20 add 7 and 14 and stop at 21; checked_mul also ends the loop on
  // overflow.
  if (s >= 2 && s <= L) {
    for (std::uint64_t i = 1; i <= 4; ++i) {
      const std::optional<std::uint64_t> multiple = common::checked_mul(s, i);
      if (!multiple || *multiple > L) break;
      const std::uint64_t m = *multiple;
      add_once(lag.lags, m);
      add_once(lag.rolling_mean_windows, m);
      add_once(lag.rolling_std_windows, m);
      add_once(lag.rolling_min_windows, m);
      add_once(lag.rolling_max_windows, m);
      add_once(lag.rolling_trend_windows, std::max<std::uint64_t>(m, 2));
      if (m > 1) add_once(lag.difference_lags, m);
    }
  }
  auto sort_unique_list = [](auto& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  // Additions may duplicate or unsort entries, so each list touched is sorted and deduplicated
  // again.
  sort_unique_list(lag.lags);
  sort_unique_list(lag.rolling_mean_windows);
  sort_unique_list(lag.rolling_std_windows);
  sort_unique_list(lag.rolling_min_windows);
  sort_unique_list(lag.rolling_max_windows);
  sort_unique_list(lag.ewm_alpha_percents);
  sort_unique_list(lag.difference_lags);
  sort_unique_list(lag.rolling_trend_windows);
  c.lag_config = std::move(lag);
  return c;
}

CoreResult<void> run_auto_tasks(std::size_t n, const std::function<CoreResult<void>(std::size_t)>& f) {
  // Each task writes only its own errors[i], so the slots need no lock.
  std::vector<std::optional<boosting::CoreError>> errors(n);
  std::atomic<bool> failed{false};
  common::for_each_index(
      n,
      [&](std::size_t i) {
        // After any failure, tasks not yet begun return at once, while tasks already running
        // finish. Relaxed ordering suffices because the flag only skips work.
        if (failed.load(std::memory_order_relaxed)) return;
        auto r = f(i);
        if (!r) {
          errors[i] = std::move(r.error());
          failed.store(true, std::memory_order_relaxed);
        }
      },
      1);
  // An interrupt wins over any candidate's own failure: the user asked to stop.
  for (auto& e : errors)
    if (e && boosting::is_interrupted(*e)) return std::unexpected(std::move(*e));
  // Otherwise the error of the lowest index among the tasks that failed is returned.
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  return {};
}

CoreResult<std::vector<ExpertScoreRow>> evaluate_auto_forecast_candidates(const ForecastFrame& frame,
                                                                          const AutoForecastConfig& config,
                                                                          std::span<const ValidationOrigin> origins,
                                                                          bool nonnegative_output) {
  // c is how many of the leading names in kAutoForecastCandidates are tried.
  const std::size_t c = auto_candidate_count(config);
  std::vector<std::optional<std::vector<ExpertScoreRow>>> results(c);
  OSTREL_TRY_VOID(run_auto_tasks(c, [&](std::size_t i) -> CoreResult<void> {
    OSTREL_TRY(auto rows,
               evaluate_auto_forecast_candidate(kAutoForecastCandidates[i], frame, config, origins, nonnegative_output));
    results[i] = std::move(rows);
    return {};
  }));
  std::vector<ExpertScoreRow> out;
  // Candidates that did not apply (nullopt) add nothing. The rest are concatenated in list order,
  // whatever order the tasks finished in.
  for (auto& r : results)
    if (r) std::move(r->begin(), r->end(), std::back_inserter(out));
  return out;
}

CoreResult<RefittedAutoMembers> refit_auto_forecast_members(std::span<const std::string> names,
                                                            const AutoForecastConfig& config,
                                                            const ForecastFrame& frame) {
  std::vector<std::optional<FittedAutoMember>> fitted(names.size());
  OSTREL_TRY_VOID(run_auto_tasks(names.size(), [&](std::size_t i) -> CoreResult<void> {
    OSTREL_TRY(auto member, refit_auto_forecast_member(names[i], config, frame));
    fitted[i] = std::move(member);
    return {};
  }));
  RefittedAutoMembers out;
  out.members.reserve(names.size());
  // run_auto_tasks succeeded, so no task was skipped and every slot was filled, which makes the
  // dereference valid.
  for (auto& m : fitted) {
    // Metadata is keyed by name, so a repeated name keeps only its last metadata while both
    // members are kept.
    out.metadata.insert_or_assign(m->name, m->metadata);
    out.members.push_back(std::move(*m));
  }
  return out;
}

}  // namespace ostrel::forecast
