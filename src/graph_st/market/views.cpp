/*
 * Turns a fitted forecaster into output rows and the explorer document. market_nowcast splits each
 * lane's latest level into graph, seasonal, local and residual parts and names its shift.
 * market_relationship_rows flattens the learned relationships, and market_weekly_rollup_rows
 * averages daily forecasts per lane and week. market_explorer checks the horizon and an estimate
 * of memory, then predicts. market_explorer_document then gathers lanes, forecasts, nowcast,
 * relationships and target names into one object; the nowcast, relationship rows, document and
 * explorer return not_fit for an unfitted model.
 */
#include "graph_st/market/views.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "graph_st/market/lane_stats.hpp"
#include "graph_st/market/predict.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

namespace {

// The week of t starts at t minus its weekday slot (saturating at the
// smallest timestamp, whose week would start before it).
std::int64_t week_start(std::int64_t t) {
  std::int64_t out = 0;
  // Example: weekday slot 3 at t = 10 gives 7.
  if (__builtin_sub_overflow(t, static_cast<std::int64_t>(weekday_class(t)), &out)) return INT64_MIN;
  return out;
}

std::optional<std::size_t> last_observed_row(const MarketStructureForecaster& m, std::size_t lane,
                                             std::size_t before) {
  // Searches only rows strictly before `before`, latest first; before = 0 finds nothing.
  for (std::size_t r = before; r-- > 0;)
    if (m.primary_observed[r][lane]) return r;
  return std::nullopt;
}

// Picks the mode whose centroid is nearest in squared distance, skipping absent centroids; with
// none present, fallback comes back unchanged.
ShiftMode nearest_centroid(const ExpertShiftCalibration& c, const std::array<double, 3>& triple,
                           ShiftMode fallback) {
  std::optional<std::int64_t> best;
  ShiftMode mode = fallback;
  const std::pair<const std::optional<std::array<double, 3>>*, ShiftMode> centroids[] = {
      {&c.market, ShiftMode::market}, {&c.local_or_mix, ShiftMode::local_or_mix}, {&c.no_shift, ShiftMode::no_shift}};
  for (const auto& [centroid, candidate] : centroids) {
    if (!*centroid) continue;
    double d = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      const double diff = triple[i] - (**centroid)[i];
      d += diff * diff;
    }
    const std::int64_t key = total_order_key(d);
    if (!best || key < *best) {  // on a tie the earlier mode stays
      best = key;
      mode = candidate;
    }
  }
  return mode;
}

}  // namespace

GraphResult<std::vector<MarketDecompositionRow>> market_nowcast(const MarketStructureForecaster& m) {
  if (!m.is_fitted()) return std::unexpected(GraphForecastError::not_fit());
  const std::size_t lanes = m.lane_ids.size();
  const std::size_t rows = m.primary_history.size();
  const double graph_strength = m.config.graph_strength;
  const double z = m.config.shift_zscore;

  // Each lane's latest log level (its mean when never observed), its mix
  // term and the mix-adjusted level the market signal reads.
  std::vector<std::optional<std::size_t>> last(lanes);
  std::vector<double> x(lanes), u(lanes, 0.0), y(lanes);
  for (std::size_t j = 0; j < lanes; ++j) {
    last[j] = last_observed_row(m, j, rows);
    x[j] = last[j] ? m.primary_history[*last[j]][j] : m.primary_means[j];
    if (m.last_mix) u[j] = m.mix_coefficients[j] * (*m.last_mix)[j];
    y[j] = x[j] - u[j];
  }
  // A nonzero mix term on any lane blocks the market mode for every lane below.
  const bool mix_active =
      m.last_mix && std::any_of(m.last_mix->begin(), m.last_mix->end(), [](double v) { return std::abs(v) > 1e-12; });
  double k = 0.0;
  for (std::size_t i = 0; i < std::min(m.primary_calendar_weights.size(), m.last_calendar.size()); ++i)
    k += m.primary_calendar_weights[i] * m.last_calendar[i];

  // Relationship targets found by id once, not per lane and call.
  const ResolvedRelationships resolved = resolve_relationship_targets(m.relationships, m.lane_ids);
  std::vector<MarketDecompositionRow> out;
  out.reserve(lanes);
  for (std::size_t l = 0; l < lanes; ++l) {
    const bool observed = last[l].has_value();
    // A never-observed lane is dated at the last timestamp; stale marks a lane whose last
    // observation is not the latest row.
    const std::int64_t t = observed ? m.timestamps[*last[l]] : m.timestamps.back();
    const bool stale = observed && *last[l] + 1 != rows;
    const double w = m.weekly_primary[weekday_class(t)][l];
    const double g = market_signal(l, y, m.primary_means, resolved, t);
    // Example: mean 4.0, weekly 0.1, calendar 0.05 and g = 0.2 at strength 0.5 give expected 4.25.
    const double expected = g * graph_strength + (m.primary_means[l] + w) + k;
    const double local = x[l] - expected;
    const double residual = local - u[l];
    const double s = std::max(m.primary_scales[l], 1e-8);

    // Absolute step between the lane's last two observations; 0 with fewer than two.
    double change = 0.0;
    if (observed)
      if (auto previous = last_observed_row(m, l, *last[l]))
        change = std::abs(m.primary_history[*last[l]][l] - m.primary_history[*previous][l]);

    ShiftMode shift = ShiftMode::no_shift;
    // Only a current lane whose last step is at least one scale can be given a shift.
    if (observed && !stale && !(change / s < 1.0)) {
      // Example: s = 0.1, z = 2, g = 0.3 and residual 0.05 give 3 >= 2 and 0.5 < 2, so market when
      // no mix is active.
      if (std::abs(g) / s >= z && !mix_active && std::abs(residual) / s < z) {
        shift = ShiftMode::market;
      } else if (std::abs(local) / s >= z || std::abs(u[l]) / s >= z) {
        shift = ShiftMode::local_or_mix;
      }
    }
    // A calibration overrides the rule for every lane, stale and unobserved ones included; the
    // rule's mode survives only when no centroid is present.
    if (m.expert_shift_calibration)
      shift = nearest_centroid(*m.expert_shift_calibration,
                               {std::abs(g) / s, std::abs(local) / s, std::abs(u[l]) / s}, shift);

    MarketDecompositionRow row;
    row.lane_id = m.lane_ids[l];
    row.timestamp = t;
    if (observed) row.observed_primary = std::exp(x[l]);
    row.support = observed ? MarketHierarchyLevel::lane : MarketHierarchyLevel::hierarchy;
    // Smoothed and market components return to level scale through exp; the market component
    // leaves out the graph term, while the local, seasonal and residual components stay in log
    // units.
    row.smoothed_primary = std::exp(expected);
    row.market_component = std::exp(m.primary_means[l] + w + k);
    row.local_or_mix_component = local;
    row.seasonal_component = w + k;
    row.residual_component = residual;
    row.uncertainty = s;
    row.shift = shift;
    row.top_relationships = m.relationships[l];
    // The first label on this lane and row timestamp is attached.
    for (const auto& label : m.expert_labels)
      if (label.lane_id == row.lane_id && label.timestamp == t) {
        row.expert_label = label;
        break;
      }
    out.push_back(std::move(row));
  }
  return out;
}

GraphResult<std::vector<MarketRelationship>> market_relationship_rows(const MarketStructureForecaster& m) {
  if (!m.is_fitted()) return std::unexpected(GraphForecastError::not_fit());
  std::vector<MarketRelationship> out;
  // Relationships of every lane, concatenated in lane order.
  for (const auto& lane : m.relationships) out.insert(out.end(), lane.begin(), lane.end());
  return out;
}

std::vector<MarketWeeklyRollupRow> market_weekly_rollup_rows(const std::vector<MarketForecastRow>& forecasts) {
  struct Week {
    std::uint64_t days = 0;
    double primary = 0.0, lower = 0.0, upper = 0.0, secondary = 0.0;
  };
  // std::string orders byte by byte, a proper prefix first.
  std::map<std::pair<std::string, std::int64_t>, Week> weeks;
  for (const auto& f : forecasts) {
    // Keyed by lane id, then week start, so rows come out in that order.
    Week& w = weeks[{f.lane_id, week_start(f.timestamp)}];
    ++w.days;
    w.primary += f.primary;
    w.lower += f.primary_lower;
    w.upper += f.primary_upper;
    w.secondary += f.secondary;
  }
  std::vector<MarketWeeklyRollupRow> out;
  out.reserve(weeks.size());
  for (auto& [key, w] : weeks) {
    const auto days = static_cast<double>(w.days);
    // Primary and its bounds are averaged over the days present; secondary is summed. Example:
    // primaries 10, 12, 14 with secondary 1 each give 12 and 3.
    out.push_back({key.first, key.second, w.days, w.primary / days, w.lower / days, w.upper / days, w.secondary});
  }
  return out;
}

std::optional<std::vector<std::vector<double>>> market_explorer_calendar(const MarketStructureForecaster& m,
                                                                         std::uint64_t horizon) {
  // No calendar columns means no future calendar; otherwise the last calendar row is repeated for
  // every step.
  if (m.last_calendar.empty()) return std::nullopt;
  return std::vector<std::vector<double>>(horizon, m.last_calendar);
}

GraphResult<json::Value> market_explorer_document(const MarketStructureForecaster& m,
                                                  const std::vector<MarketForecastRow>& forecasts) {
  if (!m.is_fitted()) return std::unexpected(GraphForecastError::not_fit());

  std::vector<json::Value> lanes;
  lanes.reserve(m.lane_ids.size());
  for (std::size_t l = 0; l < m.lane_ids.size(); ++l) {
    // Lists shorter than the lanes (hand-written texts) give null ids and 0.0 coordinates.
    const auto id = [&](const std::vector<std::string>& ids) {
      return l < ids.size() ? json::Value::string(ids[l]) : json::Value::null();
    };
    const std::array<double, 4> c = l < m.coordinates.size() ? m.coordinates[l] : std::array<double, 4>{};
    lanes.push_back(json::Value::object({
        {"lane_id", json::Value::string(m.lane_ids[l])},
        {"origin_id", id(m.origin_ids)},
        {"destination_id", id(m.destination_ids)},
        {"origin_x", json::Value::number(c[0])},
        {"origin_y", json::Value::number(c[1])},
        {"destination_x", json::Value::number(c[2])},
        {"destination_y", json::Value::number(c[3])},
    }));
  }

  // Both repeat the fitted check, which already passed here; any other error they return passes
  // up.
  OSTREL_TRY(auto explanations, market_nowcast(m));
  OSTREL_TRY(auto kernels, market_relationship_rows(m));

  // The forecasts can be millions of rows: let Ctrl-C stop their conversion.
  std::vector<json::Value> forecast_values;
  forecast_values.reserve(forecasts.size());
  for (std::size_t i = 0; i < forecasts.size(); ++i) {
    // Checked after every 4096 rows, at indices 4095, 8191 and so on.
    if (i % 4096 == 4095 && common::interrupt_requested()) return std::unexpected(GraphForecastError::interrupted());
    forecast_values.push_back(market_forecast_row_to_json_value(forecasts[i]));
  }

  return json::Value::object({
      {"lanes", json::Value::array(std::move(lanes))},
      {"forecasts", json::Value::array(std::move(forecast_values))},
      {"explanations", json::Value::array_of(explanations, &market_decomposition_row_to_json_value)},
      {"kernels", json::Value::array_of(kernels, &market_relationship_to_json_value)},
      {"target_names", json::Value::array_of(m.target_names, &json::Value::string)},
  });
}

GraphResult<std::vector<MarketWeeklyRollupRow>> market_weekly_rollups(
    const MarketStructureForecaster& model, std::uint64_t horizon,
    const std::optional<std::vector<std::vector<double>>>& future_calendar) {
  // Prediction errors pass up unchanged; the rollup itself cannot fail.
  OSTREL_TRY(auto rows, predict_market_rows(model, horizon, future_calendar));
  return market_weekly_rollup_rows(rows);
}

GraphResult<json::Value> market_explorer(const MarketStructureForecaster& model, std::uint64_t horizon) {
  if (!model.is_fitted()) return std::unexpected(GraphForecastError::not_fit());
  // Prediction refuses a forecast beyond its row limit before it reads the
  // calendar, so the copies are made only for a horizon it can serve.
  const bool servable = horizon <= kMaxMarketForecastRows / model.lane_ids.size();
  if (servable) {
    // Each forecast row costs about 2.2 KB by the time the document is text
    // (the row, its JSON object, the text); refuse before building one this
    // machine cannot hold.
    constexpr std::uint64_t kBytesPerForecastRow = 2304;
    // Plus one copy of the calendar row per step.
    const long double bytes =
        static_cast<long double>(model.lane_ids.size() * horizon) * kBytesPerForecastRow +
        static_cast<long double>(horizon) * static_cast<long double>(model.last_calendar.size() + 3) * sizeof(double);
    const std::uint64_t memory = common::physical_memory_bytes();
    if (bytes > static_cast<long double>(memory))
      return graph_invalid(fmt::format(
          "explorer document of {} lanes x {} steps needs about {:.0f} bytes, more than this machine's {} bytes of "
          "memory",
          model.lane_ids.size(), horizon, static_cast<double>(bytes), memory));
  }
  OSTREL_TRY(auto rows, predict_market_rows(model, horizon,
                                            servable ? market_explorer_calendar(model, horizon) : std::nullopt));
  return market_explorer_document(model, rows);
}

}  // namespace ostrel::graph_st
