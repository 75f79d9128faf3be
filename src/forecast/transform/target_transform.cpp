/*
 * Implements two forecasters that wrap an inner forecaster. Each fit rewrites the frame's targets
 * and fits the inner model on the rewritten frame. Each predict asks the inner model for a horizon
 * and maps its predictions, intervals and details back with the inverse helpers. The scaler keeps
 * per-series (mean, scale) stats between fit and predict, so predict needs stats for every series
 * the inner model returns. The file also parses the validation objective and gives its text form.
 */
#include "forecast/transform/target_transform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "boosting/params/booster_params.hpp"
#include "forecast/lag/lag_rows.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// Stops at the first NaN target and names the wrapper in the message; this check refuses only NaN.
CoreResult<void> require_observed_targets(const ForecastFrame& frame, std::string_view name) {
  for (const auto& row : frame.rows) {
    if (std::isnan(row.target))
      return invalid_input(fmt::format("{} requires observed finite targets; drop missing target rows or use a model "
                                       "that supports allow_missing_targets",
                                       name));
  }
  return {};
}

}  // namespace

std::vector<ForecastPrediction> relabel_predictions(const std::vector<ForecastPrediction>& predictions,
                                                    const std::string& model,
                                                    const std::function<double(double)>& new_mean) {
  std::vector<ForecastPrediction> out;
  out.reserve(predictions.size());
  for (const auto& p : predictions) out.push_back({p.series_id, p.timestamp, p.horizon, model, new_mean(p.mean)});
  return out;
}

CoreResult<std::vector<ForecastRow>> log1p_rows(const std::vector<ForecastRow>& rows) {
  std::vector<ForecastRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A target of -1 would give -infinity and anything below -1 would give NaN. Refusing every
    // negative target keeps the transformed values finite for finite input.
    if (row.target < 0.0) return invalid_input("log1p target transform requires nonnegative targets");
    out.push_back(new_forecast_row(row.series_id, row.timestamp, std::log1p(row.target), row.covariates));
  }
  return out;
}

double clamped_expm1(double value) {
  const double v = std::expm1(value);
  // std::max(NaN, 0.0) would return NaN, because a false comparison returns the first argument, so
  // NaN is tested explicitly. For example, expm1(-3) ≈ -0.95 is clamped to 0.
  return std::isnan(v) ? 0.0 : std::max(v, 0.0);
}

// ---- local standard scaler -------------------------------------------

CoreResult<void> LocalStandardScalerForecaster::fit(const ForecastFrame& frame) {
  // NaN is checked first because a single NaN would spread into its series' mean and variance.
  OSTREL_TRY_VOID(require_observed_targets(frame, name_));
  // The rewritten rows are appended series by series in the grouping's order, which need not be
  // the input row order.
  const auto series = group_rows_by_series(frame.rows);
  LocalScaleStatsMap stats;
  std::vector<ForecastRow> rows;
  rows.reserve(frame.rows.size());
  for (const auto& [id, series_rows] : series) {
    if (series_rows.empty()) return invalid_input("local standard scaler requires at least one row per series");
    const double n = static_cast<double>(series_rows.size());
    double sum = 0.0;
    for (const auto& r : series_rows) sum += r.target;
    const double mean = sum / n;
    double var = 0.0;
    for (const auto& r : series_rows) {
      const double d = r.target - mean;
      var += d * d;
    }
    // This is the population deviation: it divides by n, not n - 1, so a single-row series gets 0.
    const double std_dev = std::sqrt(var / n);
    // A NaN min_scale disables the floor. Example: targets 4 and 6 give mean 5 and deviation 1;
    // with min_scale 2 the scale is 2, and the rows become -0.5 and 0.5.
    const double scale = std::isnan(min_scale_) ? std_dev : std::max(std_dev, min_scale_);
    // Sums of huge targets can overflow to infinity. Such series are refused before any of their
    // rows are rewritten.
    if (!std::isfinite(mean) || !std::isfinite(scale))
      return invalid_input("local standard scaler produced non-finite stats");
    stats.emplace(id, LocalScaleStats{mean, scale});
    for (const auto& r : series_rows) {
      ForecastRow copy = r;
      copy.target = (r.target - mean) / scale;
      rows.push_back(std::move(copy));
    }
  }
  OSTREL_TRY(auto transformed, new_forecast_frame(std::move(rows), frame.frequency, frame.metadata));
  OSTREL_TRY_VOID(inner_->fit(transformed));
  stats_ = std::move(stats);
  return {};
}

CoreResult<ForecastResult> LocalStandardScalerForecaster::predict(std::uint64_t horizon) const {
  // The first prediction whose series has no stats fails the call. Intervals and details are then
  // mapped with the same stats and name.
  OSTREL_TRY(auto inner, inner_->predict(horizon));
  std::vector<ForecastPrediction> predictions;
  predictions.reserve(inner.predictions.size());
  for (const auto& p : inner.predictions) {
    OSTREL_TRY(auto mapped, invert_prediction_local_scaling(stats_, name_, p));
    predictions.push_back(std::move(mapped));
  }
  OSTREL_TRY(auto intervals, invert_scaled_intervals(inner.intervals, stats_, name_));
  OSTREL_TRY(auto details, invert_scaled_details(inner.details, stats_, name_));
  return forecast_result_with_details(std::move(predictions), std::move(intervals), std::move(details));
}

common::json::Value LocalStandardScalerForecaster::metadata_json() const {
  namespace json = common::json;
  std::vector<json::Value::Member> stats;
  for (const auto& [id, s] : stats_)
    stats.emplace_back(id, json::Value::object({{"mean", json::Value::number(s.mean)},
                                                {"scale", json::Value::number(s.scale)}}));
  return json::Value::object({
      {"inner", inner_->metadata_json()},
      {"model", json::Value::string(name_)},
      {"target_transform", json::Value::object({
                               {"min_scale", json::Value::number(min_scale_)},
                               {"series_count", json::Value::pos_int(stats_.size())},
                               {"stats", json::Value::object(std::move(stats))},
                               {"transform", json::Value::string("local_standard_scaler")},
                           })},
  });
}

// ---- log1p -----------------------------------------------------------

CoreResult<void> Log1pForecaster::fit(const ForecastFrame& frame) {
  OSTREL_TRY_VOID(require_observed_targets(frame, name_));
  // No stats are stored because the inverse, expm1, needs none; fit is only the rewrite followed
  // by the inner fit.
  OSTREL_TRY(auto rows, log1p_rows(frame.rows));
  OSTREL_TRY(auto transformed, new_forecast_frame(std::move(rows), frame.frequency, frame.metadata));
  return inner_->fit(transformed);
}

CoreResult<ForecastResult> Log1pForecaster::predict(std::uint64_t horizon) const {
  OSTREL_TRY(auto inner, inner_->predict(horizon));
  // clamped_expm1 gives the same values as the interval inversion: both map NaN to 0 and clip
  // results below 0.
  auto predictions = relabel_predictions(inner.predictions, name_, clamped_expm1);
  auto intervals = invert_log1p_intervals(inner.intervals, name_);
  OSTREL_TRY(auto details, invert_log1p_details(inner.details, name_));
  return forecast_result_with_details(std::move(predictions), std::move(intervals), std::move(details));
}

common::json::Value Log1pForecaster::metadata_json() const {
  namespace json = common::json;
  return json::Value::object({
      {"inner", inner_->metadata_json()},
      {"model", json::Value::string(name_)},
      {"target_transform", json::Value::object({{"inverse", json::Value::string("expm1_clamped_nonnegative")},
                                                {"transform", json::Value::string("log1p")}})},
  });
}

// ---- objective -------------------------------------------------------

CoreResult<ForecastObjective> parse_forecast_objective(std::string_view text) {
  if (text == "rmse") return ForecastObjective::Rmse;
  if (text == "wape") return ForecastObjective::Wape;
  // Three spellings map to the combined objective, but forecast_objective_text always writes it as
  // rmse_wape, so parsing and then printing does not give back the other two spellings.
  if (text == "rmse_wape" || text == "rmse+wape" || text == "rmse-wape") return ForecastObjective::RmseWape;
  return invalid_input(fmt::format("unknown forecast objective {}; expected 'rmse', 'wape', or 'rmse_wape'",
                                   boosting::quoted_text(text)));
}

std::string_view forecast_objective_text(ForecastObjective objective) {
  switch (objective) {
    case ForecastObjective::Rmse: return "rmse";
    case ForecastObjective::Wape: return "wape";
    case ForecastObjective::RmseWape: return "rmse_wape";
  }
  return "rmse";
}

}  // namespace ostrel::forecast
