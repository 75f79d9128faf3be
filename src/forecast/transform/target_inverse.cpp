/*
 * Maps an inner forecaster's predictions, intervals and detail rows from a transformed target back
 * to the original scale, for per-series standard scaling and for log1p. The scaled inversions look
 * up each row's series in the stats map and fail at the first series without stats; the log1p
 * inversions need no stats. Each output row carries the given model name, and each detail row
 * keeps the inner model's name and metadata inside new metadata, with its decomposition wrapped.
 */
#include "forecast/transform/target_inverse.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/time/text.hpp"

namespace ostrel::forecast {

namespace json = common::json;
using boosting::invalid_input;

namespace {

// Returns a pointer into the map that stays valid while the map is unchanged; it is null when the
// series has no stats.
const LocalScaleStats* stats_of(const LocalScaleStatsMap& stats, const std::string& series_id) {
  auto it = stats.find(series_id);
  return it == stats.end() ? nullptr : &it->second;
}

std::string missing_stats(const std::string& series_id) {
  return fmt::format("missing local scale stats for series {}", series_id);
}

// expm1 clipped at 0 (fmax turns a NaN into 0).
double positive_expm1(double x) { return std::fmax(std::expm1(x), 0.0); }

// Copies only the identifying fields and the selected neighbours. base_mean, the corrections, the
// variance, the decomposition and the metadata start empty, so each inversion sets only what it
// can map.
ForecastPredictionDetail relabelled(const ForecastPredictionDetail& d, const std::string& model) {
  ForecastPredictionDetail out;
  out.series_id = d.series_id;
  out.timestamp = d.timestamp;
  out.horizon = d.horizon;
  out.model = model;
  out.selected_neighbors = d.selected_neighbors;
  return out;
}

// Absent inner metadata is stored as JSON null, so the inner_metadata member is present in every
// inverted detail.
json::Value value_or_null(const std::optional<json::Value>& v) { return v ? *v : json::Value::null(); }

}  // namespace

CoreResult<ForecastPrediction> invert_prediction_local_scaling(const LocalScaleStatsMap& stats,
                                                               const std::string& model,
                                                               const ForecastPrediction& row) {
  const LocalScaleStats* s = stats_of(stats, row.series_id);
  if (!s) return invalid_input(missing_stats(row.series_id));
  // Example: scale 2, mean 10 and a scaled mean of 0.5 give 2 * 0.5 + 10 = 11.
  const double scaled = s->scale * row.mean;
  return ForecastPrediction{row.series_id, row.timestamp, row.horizon, model, scaled + s->mean};
}

CoreResult<std::vector<ForecastIntervalPrediction>> invert_scaled_intervals(
    const std::vector<ForecastIntervalPrediction>& intervals, const LocalScaleStatsMap& stats, const std::string& model) {
  std::vector<ForecastIntervalPrediction> out;
  out.reserve(intervals.size());
  for (const auto& iv : intervals) {
    const LocalScaleStats* s = stats_of(stats, iv.series_id);
    if (!s) return invalid_input(missing_stats(iv.series_id));
    // Each bound is mapped on its own; with a positive scale their order is kept. For example,
    // scale 2 and mean 10 map [-1, 1] to [8, 12].
    const double lower = s->scale * iv.lower;
    const double upper = s->scale * iv.upper;
    out.push_back({iv.series_id, iv.timestamp, iv.horizon, model, iv.level, s->mean + lower, s->mean + upper});
  }
  return out;
}

std::vector<ForecastIntervalPrediction> invert_log1p_intervals(const std::vector<ForecastIntervalPrediction>& intervals,
                                                               const std::string& model) {
  std::vector<ForecastIntervalPrediction> out;
  out.reserve(intervals.size());
  for (const auto& iv : intervals)
    out.push_back({iv.series_id, iv.timestamp, iv.horizon, model, iv.level, positive_expm1(iv.lower),
                   positive_expm1(iv.upper)});
  return out;
}

CoreResult<std::vector<ForecastPredictionDetail>> invert_scaled_details(
    const std::vector<ForecastPredictionDetail>& details, const LocalScaleStatsMap& stats, const std::string& model) {
  std::vector<ForecastPredictionDetail> out;
  out.reserve(details.size());
  for (const auto& d : details) {
    const LocalScaleStats* s = stats_of(stats, d.series_id);
    if (!s) return invalid_input(missing_stats(d.series_id));
    ForecastPredictionDetail r = relabelled(d, model);
    if (d.base_mean) {
      const double scaled = s->scale * *d.base_mean;
      r.base_mean = s->mean + scaled;
    }
    // The correction is an additive difference, so only the scale applies and the mean is not
    // added. The kriging variance is multiplied by scale squared because a variance grows with the
    // square of the target.
    if (d.spatial_correction) r.spatial_correction = s->scale * *d.spatial_correction;
    if (d.kriging_variance) r.kriging_variance = *d.kriging_variance * s->scale * s->scale;
    r.component_decomposition = wrap_component_decomposition(d.component_decomposition, "local_standard_scaler");
    r.metadata = json::Value::object({{"target_transform", json::Value::string("local_standard_scaler")},
                                      {"inner_model", json::Value::string(d.model)},
                                      {"inner_metadata", value_or_null(d.metadata)}});
    out.push_back(std::move(r));
  }
  return out;
}

CoreResult<std::vector<ForecastPredictionDetail>> invert_log1p_details(
    const std::vector<ForecastPredictionDetail>& details, const std::string& model) {
  std::vector<ForecastPredictionDetail> out;
  out.reserve(details.size());
  for (const auto& d : details) {
    ForecastPredictionDetail r = relabelled(d, model);
    // This is checked before any field is set, because the log1p correction can only be
    // re-expressed relative to base_mean. The first such row fails the whole call.
    if (d.spatial_correction && !d.base_mean)
      return invalid_input(fmt::format("cannot invert log1p spatial correction without base_mean for series {} at {}",
                                       d.series_id, common::display_text(d.timestamp)));
    if (d.base_mean) r.base_mean = positive_expm1(*d.base_mean);
    if (d.spatial_correction) {
      // Example: base_mean 1 and correction 0.5 give expm1(1.5) - expm1(1) ≈ 3.482 - 1.718 = 1.764
      // as the correction on the original scale.
      const double corrected = *d.base_mean + *d.spatial_correction;
      r.spatial_correction = positive_expm1(corrected) - positive_expm1(*d.base_mean);
    }
    r.component_decomposition = wrap_component_decomposition(d.component_decomposition, "log1p");
    r.metadata = json::Value::object(
        {{"target_transform", json::Value::string("log1p")},
         {"inner_model", json::Value::string(d.model)},
         {"inner_kriging_variance", d.kriging_variance ? json::Value::number(*d.kriging_variance) : json::Value::null()},
         {"inner_metadata", value_or_null(d.metadata)}});
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<json::Value> wrap_component_decomposition(const std::optional<json::Value>& value,
                                                        const std::string& transform) {
  // An absent inner decomposition stays absent instead of being wrapped.
  if (!value) return std::nullopt;
  return json::Value::object({{"scale", json::Value::string("inner_transformed_target")},
                              {"target_transform", json::Value::string(transform)},
                              {"value", *value}});
}

}  // namespace ostrel::forecast
