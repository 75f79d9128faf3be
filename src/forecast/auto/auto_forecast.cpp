/*
 * Builds, fits, predicts with and describes the automatic forecaster. Fitting checks the frame,
 * derives a validation window and origin count from the shortest series, cuts rolling validation
 * origins, scores the candidates on them, turns the scores into overall, per-horizon and
 * per-series gating weights, and refits the members those weights name on the whole frame.
 * Prediction asks every refitted member for the same horizon and sums their means weighted by
 * series, horizon or overall weight. The fitted state is stored only when every fit step succeeds.
 */
#include "forecast/auto/auto_forecast.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "forecast/auto/candidate_runs.hpp"
#include "forecast/lag/lag_features.hpp"
#include "forecast/local/predict_rows.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// A member missing from a weight map weighs 0, so it adds nothing to that blend.
double member_weight(const WeightMap& weights, std::string_view name) {
  auto it = weights.find(std::string(name));
  return it == weights.end() ? 0.0 : it->second;
}

// Members are written in the iteration order of the map.
common::json::Value weight_map_json(const WeightMap& weights) {
  namespace json = common::json;
  std::vector<json::Value::Member> members;
  members.reserve(weights.size());
  for (const auto& [name, w] : weights) members.emplace_back(name, json::Value::number(w));
  return json::Value::object(std::move(members));
}

}  // namespace

CoreResult<void> check_auto_forecast_config(const AutoForecastConfig& c) {
  // isfinite rejects NaN and infinities, which would otherwise slip past both comparisons.
  auto fraction = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; };
  if (c.season_length == 0) return invalid_input("auto forecast season_length must be positive");
  if (c.validation_window && *c.validation_window == 0)
    return invalid_input("auto forecast validation_window must be positive");
  if (c.validation_origin_count == 0) return invalid_input("auto forecast validation_origin_count must be positive");
  if (c.max_direct_horizon == 0) return invalid_input("auto forecast max_direct_horizon must be positive");
  if (!fraction(c.baseline_displacement_gain))
    return invalid_input("auto forecast baseline_displacement_gain must be between 0 and 1");
  if (!fraction(c.hard_winner_relative_gain))
    return invalid_input("auto forecast hard_winner_relative_gain must be between 0 and 1");
  // Example: min 0.15, max 0.85 passes; min 0.9, max 0.5 fails because min exceeds max.
  if (!std::isfinite(c.min_blend_weight) || !std::isfinite(c.max_blend_weight) ||
      !(0.0 <= c.min_blend_weight && c.min_blend_weight <= c.max_blend_weight && c.max_blend_weight <= 1.0))
    return invalid_input("auto forecast blend weights must satisfy 0 <= min <= max <= 1");
  if (c.max_candidate_count && *c.max_candidate_count == 0)
    return invalid_input("auto forecast max_candidate_count must be positive");
  return {};
}

std::size_t auto_candidate_count(const AutoForecastConfig& config) {
  const std::uint64_t all = kAutoForecastCandidates.size();
  // Example: a limit of 20 gives 13, a limit of 5 gives 5; an absent limit gives 13.
  return static_cast<std::size_t>(std::min(config.max_candidate_count.value_or(all), all));
}

// A model is built only from a configuration that passed every check.
CoreResult<AutoForecastModel> validate_auto_forecast_config(AutoForecastConfig config) {
  OSTREL_TRY_VOID(check_auto_forecast_config(config));
  return AutoForecastModel(std::move(config));
}

// Only the configuration is copied; the copy has no fitted state.
AutoForecastModel unfitted_auto_forecast_copy(const AutoForecastModel& model) { return AutoForecastModel(model.config_); }

// Origin i holds back k - i windows of w rows at the end of each series, so origins move forward
// in time and the last one validates on each series' final w rows. Example: n = 20, w = 4, k = 2
// gives training rows 0..11 and validation 12..15, then training 0..15 and validation 16..19. w
// must be positive, as fit guarantees.
CoreResult<std::vector<ValidationOrigin>> build_validation_origins(const ForecastFrame& frame, std::uint64_t w,
                                                                   std::uint64_t k) {
  const auto runs = frame_series_runs(frame);
  std::vector<ValidationOrigin> origins;
  origins.reserve(static_cast<std::size_t>(k));
  for (std::uint64_t i = 0; i < k; ++i) {
    std::vector<ForecastRow> train;
    std::vector<ForecastRow> validation;
    for (const auto& [begin, end] : runs) {
      const std::uint64_t n = end - begin;
      const std::uint64_t back = k - i;
      // back <= n / w implies back * w <= n, so the product below neither overflows nor exceeds
      // the series length.
      if (back > n / w || n < back * w) return invalid_input("not enough history for auto forecast rolling validation");
      const std::uint64_t cut = n - back * w;
      // cut is 0 when the held-back windows cover the whole series, which would leave no training
      // rows.
      if (cut == 0) return invalid_input("not enough history for auto forecast validation");
      train.insert(train.end(), frame.rows.begin() + begin, frame.rows.begin() + begin + cut);
      validation.insert(validation.end(), frame.rows.begin() + begin + cut, frame.rows.begin() + begin + cut + w);
    }
    OSTREL_TRY(auto train_frame, new_forecast_frame(std::move(train), frame.frequency, frame.metadata));
    origins.push_back(ValidationOrigin{std::move(train_frame), std::move(validation)});
  }
  // Empty only when k is 0, which check_auto_forecast_config refuses at construction.
  if (origins.empty()) return invalid_input("no auto forecast validation splits");
  return origins;
}

CoreResult<void> AutoForecastModel::fit(const ForecastFrame& frame) {
  // NaN targets are refused outright because every origin and member is fitted on observed
  // targets.
  for (const auto& row : frame.rows)
    if (std::isnan(row.target))
      return invalid_input(fmt::format(
          "{} requires observed finite targets; drop missing target rows or use a model that supports "
          "allow_missing_targets",
          kAutoForecastModel));
  if (frame.metadata.allow_irregular)
    return invalid_input(fmt::format(
        "{} requires a regular ForecastFrame; use a regularized frame or a model that supports irregular history",
        kAutoForecastModel));
  const auto runs = frame_series_runs(frame);
  if (runs.empty()) return invalid_input("auto forecast requires at least one series for validation");
  std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
  // m is the length of the shortest series; it bounds the window and origin count for all series.
  for (const auto& [b, e] : runs) m = std::min<std::uint64_t>(m, e - b);
  if (m <= kAutoMinTrainingRows)
    return invalid_input(fmt::format("auto forecast requires more than {} rows per series for a real holdout; "
                                     "minimum history is {}",
                                     kAutoMinTrainingRows, m));
  // room is the number of rows the shortest series can spare for validation. Example: m = 30 gives
  // room 26 and, with no window set, w = min(8, 30 / 5, 26) = 6.
  const std::uint64_t room = m - kAutoMinTrainingRows;
  std::uint64_t w = 0;
  if (config_.validation_window) {
    w = *config_.validation_window;
    if (w > room)
      return invalid_input(fmt::format("auto forecast validation_window must be <= {} to retain {} training rows per "
                                       "series; got {}",
                                       room, kAutoMinTrainingRows, w));
  } else {
    // m > 4 here, so m / 5 and room are both at least 1 and w is positive.
    w = std::min<std::uint64_t>({8, m / 5, room});
  }
  const std::uint64_t k = config_.validation_origin_count;
  // k * w <= room keeps at least kAutoMinTrainingRows training rows in every origin of the
  // shortest series. Example: room 26, w 6 gives max_k 4.
  const std::uint64_t max_k = room / w;
  if (k > max_k)
    return invalid_input(fmt::format("auto forecast validation_origin_count must be <= {} for validation_window={} "
                                     "while retaining {} training rows per series; got {}",
                                     max_k, w, kAutoMinTrainingRows, k));
  // Checked over every row of the frame; the flag goes both to candidate scoring and to the final
  // prediction rows.
  const bool nonnegative =
      std::all_of(frame.rows.begin(), frame.rows.end(), [](const ForecastRow& r) { return r.target >= 0.0; });
  OSTREL_TRY(auto origins, build_validation_origins(frame, w, k));
  // The first origin has the shortest training part, so the effective lag settings are fitted to
  // the least history any candidate sees.
  const AutoForecastConfig effective = resolve_auto_forecast_config(config_, origins.front().train.rows, w);
  OSTREL_TRY(auto scores, evaluate_auto_forecast_candidates(frame, effective, origins, nonnegative));
  if (scores.empty()) return invalid_input("no auto forecast model candidate could be validated");

  // The baseline and its displacement gain are set only when ostrel_lag was among the scored
  // candidates.
  const bool has_baseline =
      std::any_of(scores.begin(), scores.end(), [](const ExpertScoreRow& r) { return r.expert == "ostrel_lag"; });
  GatingOptions options;
  options.top_k = 2;
  options.hard_winner_relative_gain = config_.hard_winner_relative_gain;
  options.weight_bounds = std::make_pair(config_.min_blend_weight, config_.max_blend_weight);
  if (has_baseline) {
    options.baseline = "ostrel_lag";
    options.baseline_displacement_gain = config_.baseline_displacement_gain;
  }
  options.error_floor = 1e-9;
  OSTREL_TRY(auto table, new_validation_score_table(scores));
  OSTREL_TRY(auto gating, new_gating_config(forecast_objective_text(config_.objective), std::move(table), options));
  // The two nullopt arguments give the weights without a horizon or series restriction.
  OSTREL_TRY(auto overall, compute_gating_weights(gating, std::nullopt, std::nullopt));
  OSTREL_TRY(auto by_horizon, horizon_gating_weights(gating, w));
  OSTREL_TRY(auto by_series, series_gating_weights(gating, frame, w, k));
  const auto names = gated_member_names(overall, by_horizon, by_series);
  // Only the members named by the three weight sets are refitted, on the whole frame with the
  // effective configuration.
  OSTREL_TRY(auto refitted, refit_(names, effective, frame));

  FittedAutoForecastState state;
  state.members.reserve(refitted.members.size());
  for (auto& m : refitted.members) state.members.push_back(AutoForecastMember{std::move(m.name), std::move(m.model)});
  state.effective_lag_config = effective.lag_config;
  state.validation_scores = std::move(scores);
  state.weights = std::move(overall);
  state.horizon_weights = std::move(by_horizon);
  state.series_weights = std::move(by_series);
  state.validation_window = w;
  state.validation_origin_count = k;
  state.member_metadata = std::move(refitted.metadata);
  state.nonnegative_output = nonnegative;
  // fitted_ is replaced only here, so a fit that fails at any earlier step keeps the previous
  // fitted state.
  fitted_ = std::move(state);
  return {};
}

CoreResult<ForecastResult> AutoForecastModel::predict(std::uint64_t horizon) const {
  // The horizon is checked before the fitted state, so a zero horizon reports the horizon error
  // even on an unfitted model.
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  if (!fitted_) return invalid_input("auto forecast model must be fitted");
  const auto& state = *fitted_;
  using IndexKey = std::tuple<std::string, common::DateTime, std::uint64_t>;
  std::vector<IndexKey> reference;
  std::vector<double> sums;
  for (std::size_t mi = 0; mi < state.members.size(); ++mi) {
    const auto& member = state.members[mi];
    OSTREL_TRY(auto result, member.model->predict(horizon));
    const auto& preds = result.predictions;
    // The first member fixes the forecast index; every later member must give the same series,
    // timestamp and horizon in the same order, since sums are added by position.
    if (mi == 0) {
      reference.reserve(preds.size());
      for (const auto& p : preds) reference.emplace_back(p.series_id, p.timestamp, p.horizon);
      sums.assign(preds.size(), 0.0);
    } else {
      bool same = preds.size() == reference.size();
      for (std::size_t i = 0; same && i < preds.size(); ++i) {
        const auto& [id, ts, h] = reference[i];
        same = preds[i].series_id == id && preds[i].timestamp == ts && preds[i].horizon == h;
      }
      if (!same)
        return invalid_input(fmt::format("auto forecast member '{}' produced a mismatched forecast index", member.name));
    }
    // The member's weight per horizon (overall beyond the window), and per
    // series looked up once for each run of rows of one series.
    const double overall_w = member_weight(state.weights, member.name);
    // horizon_w is indexed by horizon 1..covered, with slot 0 unused. Example: horizon 12, window
    // 6 gives covered 6 and seven slots, each starting at the overall weight.
    const std::uint64_t covered = std::min(horizon, state.validation_window);
    std::vector<double> horizon_w(static_cast<std::size_t>(covered) + 1, overall_w);
    for (const auto& [h, weights] : state.horizon_weights)
      if (h <= covered) horizon_w[static_cast<std::size_t>(h)] = member_weight(weights, member.name);
    std::string_view last_series;
    bool has_series_w = false;
    double series_w = 0.0;
    for (std::size_t i = 0; i < preds.size(); ++i) {
      const auto& p = preds[i];
      if (i == 0 || p.series_id != last_series) {
        // The series lookup is repeated only when the series changes from the previous row;
        // last_series views a string in preds, which outlives this loop.
        auto it = state.series_weights.find(std::string_view(p.series_id));
        has_series_w = it != state.series_weights.end();
        if (has_series_w) series_w = member_weight(it->second, member.name);
        last_series = p.series_id;
      }
      // A series weight takes precedence, then the horizon weight, then the overall weight.
      double w = overall_w;
      if (has_series_w)
        w = series_w;
      else if (p.horizon <= covered)
        w = horizon_w[static_cast<std::size_t>(p.horizon)];
      else if (auto hw = state.horizon_weights.find(p.horizon); hw != state.horizon_weights.end())
        w = member_weight(hw->second, member.name);
      sums[i] += w * p.mean;
    }
  }
  BlendedMeans means;
  for (std::size_t i = 0; i < reference.size(); ++i) means.emplace(std::move(reference[i]), sums[i]);
  return forecast_result_from_predictions(auto_forecast_prediction_rows(means, state.nonnegative_output));
}

// The configuration keys are always written; the fitted keys are null before a fit, so the set of
// keys is the same in both states.
common::json::Value AutoForecastModel::metadata_json() const {
  namespace json = common::json;
  const auto& c = config_;
  const auto* s = fitted_ ? &*fitted_ : nullptr;
  std::vector<json::Value::Member> out = {
      {"baseline", json::Value::string("ostrel_lag")},
      {"baseline_displacement_gain", json::Value::number(c.baseline_displacement_gain)},
      {"blend_bounds", json::Value::object({{"max", json::Value::number(c.max_blend_weight)},
                                            {"min", json::Value::number(c.min_blend_weight)}})},
      {"hard_winner_relative_gain", json::Value::number(c.hard_winner_relative_gain)},
      {"max_direct_horizon", json::Value::pos_int(c.max_direct_horizon)},
      {"model", json::Value::string(std::string(kAutoForecastModel))},
      {"objective", json::Value::string(std::string(forecast_objective_text(c.objective)))},
      {"season_length", json::Value::pos_int(c.season_length)},
      {"series_weight_min_validation_points", json::Value::pos_int(kSeriesWeightMinValidationPoints)},
  };
  if (!s) {
    for (const char* key : {"effective_lag_config", "horizon_weights", "members", "nonnegative_output",
                            "series_weights", "validation_origin_count", "validation_scores", "validation_window",
                            "weights"})
      out.emplace_back(key, json::Value::null());
    return json::Value::object(std::move(out));
  }
  std::vector<json::Value::Member> horizons;
  // Horizon keys are written as decimal strings because JSON object keys are text.
  for (const auto& [h, w] : s->horizon_weights) horizons.emplace_back(std::to_string(h), weight_map_json(w));
  std::vector<json::Value::Member> series;
  for (const auto& [id, w] : s->series_weights) series.emplace_back(id, weight_map_json(w));
  std::vector<json::Value::Member> members;
  for (const auto& [name, meta] : s->member_metadata) members.emplace_back(name, meta);
  out.emplace_back("effective_lag_config", lag_feature_config_json(s->effective_lag_config));
  out.emplace_back("horizon_weights", json::Value::object(std::move(horizons)));
  out.emplace_back("members", json::Value::object(std::move(members)));
  out.emplace_back("nonnegative_output", json::Value::boolean(s->nonnegative_output));
  out.emplace_back("series_weights", json::Value::object(std::move(series)));
  out.emplace_back("validation_origin_count", json::Value::pos_int(s->validation_origin_count));
  out.emplace_back("validation_scores", json::Value::array_of(s->validation_scores, expert_score_row_to_json));
  out.emplace_back("validation_window", json::Value::pos_int(s->validation_window));
  out.emplace_back("weights", weight_map_json(s->weights));
  return json::Value::object(std::move(out));
}

// The free functions forward to the members, with the same results and errors.
CoreResult<void> fit_auto_forecast(AutoForecastModel& model, const ForecastFrame& frame) { return model.fit(frame); }
CoreResult<ForecastResult> predict_auto_forecast(const AutoForecastModel& model, std::uint64_t horizon) {
  return model.predict(horizon);
}
common::json::Value auto_forecast_metadata_json(const AutoForecastModel& model) { return model.metadata_json(); }

}  // namespace ostrel::forecast
