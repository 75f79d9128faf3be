/*
 * Helpers shared by the piecewise-linear seasonal fit and its outputs. The output runner gives
 * each fitted series one pool task. The task calls a caller-supplied builder for steps 1..horizon
 * into that series' own buffer. Once every task is done, the buffers are joined in ascending id
 * order and then step order. Errors go into per-series slots, and the lowest slot is reported, so
 * the message does not depend on scheduling. The timestamp helpers step from each series' anchor
 * at the frame's frequency. The remaining functions turn per-series values and configuration lists
 * into kriging points or JSON arrays without keeping any state.
 */
#include "forecast/pwlinear/fit_support.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <optional>

#include "common/pool.hpp"
#include "common/time/text.hpp"
#include "forecast/local/predict_rows.hpp"

namespace ostrel::forecast {

namespace {

using boosting::CoreResult;
using boosting::invalid_input;
namespace json = common::json;

// Largest horizon that future_timestamps_for_series accepts. A larger value fails with
// InvalidInput before any timestamp is computed.
constexpr std::uint64_t kMaxHorizon = 2147483647u;

// An unset mode becomes JSON null. Any set value other than Multiplicative is written as
// "additive".
json::Value mode_text(const std::optional<ComponentMode>& mode) {
  if (!mode) return json::Value::null();
  return json::Value::string(*mode == ComponentMode::Multiplicative ? "multiplicative" : "additive");
}

}  // namespace

// Root mean square. For residuals {3, -4} the squares sum to 25, 25 / 2 = 12.5, and the result is
// about 3.536. A NaN or infinite residual carries through into the result.
double piecewise_series_residual_scale(std::span<const double> residuals) {
  if (residuals.empty()) return 0.0;
  double squares = 0.0;
  for (double r : residuals) squares += r * r;
  return std::sqrt(squares / static_cast<double>(residuals.size()));
}

CoreResult<std::vector<json::Value>> run_piecewise_series_output_jobs(
    const std::map<std::string, FittedPiecewiseLinearSeasonalSeries>& series, std::uint64_t horizon,
    PiecewiseStepRecords build) {
  // Pointers into the map give index access, so each pool task picks its series by position. Map
  // order (ascending id) becomes the output order.
  std::vector<const std::pair<const std::string, FittedPiecewiseLinearSeasonalSeries>*> entries;
  entries.reserve(series.size());
  for (const auto& entry : series) entries.push_back(&entry);
  // One record buffer and one error slot per series, each written only by the task with that
  // index, so tasks never write the same element.
  std::vector<std::vector<json::Value>> records(entries.size());
  std::vector<std::optional<boosting::CoreError>> failures(entries.size());
  // Checked at the start of each task. Once a failure has been noted, after_failure can make a
  // task return without building anything, which leaves its slots empty.
  common::LowestFailure failed(entries.size());
  auto one_series = [&](std::size_t s) -> CoreResult<void> {
    const auto& [id, fitted] = *entries[s];
    // The residual scale is computed once per series and passed to every step of that series.
    const double scale = piecewise_series_residual_scale(fitted.residuals);
    // Steps run in increasing order and append to this series' buffer. The first failing step ends
    // the series. Anything it already appended is dropped, because the whole call then returns the
    // error.
    for (std::uint64_t h = 1; h <= horizon; ++h) OSTREL_TRY_VOID(build(id, fitted, scale, h, records[s]));
    return {};
  };
  common::for_each_index(
      entries.size(),
      [&](std::size_t s) {
        if (failed.after_failure(s)) return;
        auto r = one_series(s);
        if (!r) {
          failures[s] = std::move(r).error();
          failed.note(s);
        }
      },
      local_work_block(entries.size()));
  // Of several failures the first in series order is reported, so the
  // message does not depend on scheduling.
  for (auto& failure : failures)
    if (failure) return std::unexpected(std::move(*failure));
  // The total is counted first so the output is allocated once. Records are then moved out series
  // by series, each in step order.
  std::size_t total = 0;
  for (const auto& r : records) total += r.size();
  std::vector<json::Value> out;
  out.reserve(total);
  for (auto& r : records)
    for (auto& v : r) out.push_back(std::move(v));
  return out;
}

CoreResult<std::vector<common::DateTime>> future_step_timestamps(Frequency frequency, const common::DateTime& base,
                                                                 std::uint64_t first, std::uint64_t last) {
  std::vector<common::DateTime> out;
  // An empty range (last < first) is a successful empty list, not an error.
  if (last < first) return out;
  // Refuse a range that cannot be stepped before reserving room for it.
  OSTREL_TRY_VOID(advance_timestamp(frequency, base, last));
  out.reserve(static_cast<std::size_t>(last - first + 1));
  // The loop exits on k == last instead of testing k <= last. With last at the largest uint64
  // value, a k <= last test would wrap k to zero and never end.
  for (std::uint64_t k = first;; ++k) {
    OSTREL_TRY(const common::DateTime t, advance_timestamp(frequency, base, k));
    out.push_back(t);
    if (k == last) break;
  }
  return out;
}

CoreResult<std::map<std::string, std::vector<common::DateTime>>> future_timestamps_for_series(
    std::uint64_t horizon, const FittedPiecewiseLinearSeasonalState& state) {
  if (horizon > kMaxHorizon) return invalid_input("forecast horizon is too large");
  std::map<std::string, std::vector<common::DateTime>> out;
  for (const auto& [id, fitted] : state.series) {
    const auto anchor = state.anchor_timestamp_by_series.find(id);
    // A series without an anchor entry steps from its own last training timestamp.
    const common::DateTime& base =
        anchor == state.anchor_timestamp_by_series.end() ? fitted.last_timestamp : anchor->second;
    // Steps 1..horizon. A horizon of 0 gives every series an empty list, because
    // future_step_timestamps treats last < first as empty.
    OSTREL_TRY(auto steps, future_step_timestamps(state.frame.frequency, base, 1, horizon));
    out.emplace(id, std::move(steps));
  }
  return out;
}

CoreResult<std::vector<spatial::kriging::KrigingObservation>> kriging_points_for_name(
    std::span<const std::string> series_ids, const std::map<std::string, std::map<std::string, double>>& values,
    const std::map<std::string, std::pair<double, double>>& coordinates, std::string_view name) {
  std::vector<spatial::kriging::KrigingObservation> out;
  // Converted once, so every inner lookup uses the same std::string key.
  const std::string key(name);
  for (const std::string& id : series_ids) {
    const auto series = values.find(id);
    // A series missing from values, or with no value for this name, is skipped silently. Only a
    // series that has a value but no coordinate is an error.
    if (series == values.end()) continue;
    const auto value = series->second.find(key);
    if (value == series->second.end()) continue;
    const auto at = coordinates.find(id);
    if (at == coordinates.end())
      return invalid_input(fmt::format("missing spatial piecewise kriging coordinate for series {}", id));
    // Aggregate-initialised in member order from the coordinate pair's first and second entries,
    // then the value.
    out.push_back({at->second.first, at->second.second, value->second});
  }
  return out;
}

json::Value piecewise_changepoint_timestamps_metadata(const PiecewiseLinearSeasonalConfig& config) {
  return json::Value::array_of(config.changepoint_timestamps,
                               [](const common::DateTime& t) { return json::Value::string(common::seconds_text(t)); });
}

json::Value piecewise_events_metadata(const PiecewiseLinearSeasonalConfig& config) {
  return json::Value::array_of(config.events, [](const PiecewiseLinearEvent& e) {
    // Keys are in alphabetical order. The window bounds are written as JSON integers and the
    // timestamp as seconds text.
    return json::Value::object({{"lower_window", json::Value::integer(e.lower_window)},
                                {"name", json::Value::string(e.name)},
                                {"timestamp", json::Value::string(common::seconds_text(e.timestamp))},
                                {"upper_window", json::Value::integer(e.upper_window)}});
  });
}

json::Value piecewise_custom_seasonalities_metadata(const PiecewiseLinearSeasonalConfig& config) {
  return json::Value::array_of(config.custom_seasonalities, [](const PiecewiseLinearSeasonality& s) {
    // The optional fields (condition_name, l2_regularization, mode) become JSON null when unset,
    // so every object carries the same six keys.
    return json::Value::object(
        {{"condition_name", s.condition_name ? json::Value::string(*s.condition_name) : json::Value::null()},
         {"fourier_order", json::Value::pos_int(s.fourier_order)},
         {"l2_regularization", s.l2_regularization ? json::Value::number(*s.l2_regularization) : json::Value::null()},
         {"mode", mode_text(s.mode)},
         {"name", json::Value::string(s.name)},
         {"period_days", json::Value::number(s.period_days)}});
  });
}

}  // namespace ostrel::forecast
