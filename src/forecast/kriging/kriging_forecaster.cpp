/*
 * Builds a panel forecaster that predicts each series from the other series' latest values by
 * kriging over fixed two-dimensional series coordinates. new_kriging_forecaster checks the config,
 * the pairwise-distance backend and the coordinates. fit requires every series to end at one
 * shared timestamp and stores the frame with each series' last target. predict runs leave-one-out
 * kriging over those last values and repeats each series' estimate flat across every horizon step.
 * fit must succeed before predict.
 */
#include "forecast/kriging/kriging_forecaster.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "common/json/json.hpp"
#include "common/time/text.hpp"
#include "forecast/local/predict_rows.hpp"
#include "spatial/kriging/leave_one_out.hpp"

namespace ostrel::forecast {

namespace json = common::json;
namespace kr = spatial::kriging;

namespace {

// The numerics name variants "Ordinary", "Exponential"; metadata writes them
// in lower case.
json::Value lower_case_name(std::string_view name) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return json::Value::string(std::move(out));
}

}  // namespace

// Interruption keeps its own kind so cancellation is not reported as bad data; every other spatial
// error becomes InvalidInput carrying its message.
boosting::CoreError kriging_core_error(const ostrel::spatial::SpatialError& error) {
  if (ostrel::spatial::is_interrupted(error)) return boosting::CoreError::interrupted();
  return boosting::CoreError::invalid_input(error.message);
}

// Keys are listed alphabetically, and an unset max_distance or max_neighbors is written as JSON
// null; metadata_json appends its own members after these.
std::vector<json::Value::Member> kriging_config_members(const kr::KrigingConfig& config) {
  return {
      {"anisotropy_angle_degrees", json::Value::number(config.anisotropy_angle_degrees)},
      {"anisotropy_scaling", json::Value::number(config.anisotropy_scaling)},
      {"drift", lower_case_name(kr::drift_name(config.drift))},
      {"max_distance", config.max_distance ? json::Value::number(*config.max_distance) : json::Value::null()},
      {"max_neighbors", config.max_neighbors ? json::Value::pos_int(*config.max_neighbors) : json::Value::null()},
      {"min_neighbors", json::Value::pos_int(config.min_neighbors)},
      {"nugget", json::Value::number(config.nugget)},
      {"range", json::Value::number(config.range)},
      {"sill", json::Value::number(config.sill)},
      {"variogram_model", lower_case_name(kr::variogram_model_name(config.variogram_model))},
  };
}

CoreResult<KrigingForecaster> new_kriging_forecaster(SeriesCoordinates coordinates, const kr::KrigingConfig& config,
                                                     std::optional<std::string_view> backend_name) {
  // Checks run in this order: config, backend, emptiness, then finiteness. The first failure is
  // returned, always as InvalidArgument, unlike the InvalidInput errors from fit and predict.
  auto checked = kr::validate_kriging_config(config);
  if (!checked) return std::unexpected(boosting::CoreError::invalid_argument(checked.error().message));
  auto backend = accelerator::select_backend_for_operation(backend_name, accelerator::AcceleratorOperation::PairwiseDistance);
  if (!backend) return std::unexpected(boosting::CoreError::invalid_argument(backend.error().display()));
  if (coordinates.empty()) return std::unexpected(boosting::CoreError::invalid_argument("kriging coordinates must not be empty"));
  // One NaN or infinite x or y rejects the whole forecaster, naming that series.
  for (const auto& [id, xy] : coordinates) {
    if (!std::isfinite(xy.first) || !std::isfinite(xy.second))
      return std::unexpected(
          boosting::CoreError::invalid_argument(fmt::format("kriging coordinate for series {} must be finite", id)));
  }
  KrigingForecaster out;
  out.coordinates = std::move(coordinates);
  out.config = *checked;
  out.backend = std::move(*backend);
  return out;
}

CoreResult<void> check_common_cutoff(const ForecastFrame& frame, std::string_view model) {
  // Rows are held sorted by series, then timestamp: a series' last row is
  // the one before the id changes.
  const std::vector<ForecastRow>& rows = frame.rows;
  const ForecastRow* expected = nullptr;
  // Example: for rows A@1, A@2, B@2, only A@2 and B@2 are compared, and they pass. If B ended at
  // 3, the error would name B ending at 3 with 2 expected. An empty frame passes.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && rows[i + 1].series_id == rows[i].series_id) continue;
    const ForecastRow& last = rows[i];
    if (!expected) {
      expected = &last;
    } else if (last.timestamp != expected->timestamp) {
      return boosting::invalid_input(fmt::format("{} requires a common panel cutoff timestamp; series {} ends at {}, expected {}",
                                                 model, last.series_id, common::display_text(last.timestamp),
                                                 common::display_text(expected->timestamp)));
    }
  }
  return {};
}

CoreResult<void> KrigingForecaster::fit(const ForecastFrame& frame) {
  // Targets are checked for NaN before the cutoff check, so a missing target is reported first.
  for (const ForecastRow& row : frame.rows) {
    if (std::isnan(row.target))
      return boosting::invalid_input(fmt::format(
          "{} requires observed finite targets; drop missing target rows or use a model that supports "
          "allow_missing_targets",
          kKrigingModelName));
  }
  OSTREL_TRY_VOID(check_common_cutoff(frame, kKrigingModelName));
  // The fit is built in a local so that a failure part-way leaves any earlier fit in place.
  KrigingFit next;
  for (std::size_t i = 0; i < frame.rows.size(); ++i) {
    const ForecastRow& row = frame.rows[i];
    if (i + 1 < frame.rows.size() && frame.rows[i + 1].series_id == row.series_id) continue;
    if (!coordinates.contains(row.series_id))
      return boosting::invalid_input(fmt::format("missing kriging coordinate for series {}", row.series_id));
    // Rows are sorted by series, so each new id belongs at the end of the map and the hint avoids
    // a search.
    next.last_value_by_series.emplace_hint(next.last_value_by_series.end(), row.series_id, row.target);
  }
  // The whole frame is kept because predict rereads its rows for anchor timestamps and uses its
  // frequency.
  next.frame = frame;
  fitted = std::move(next);
  return {};
}

CoreResult<ForecastResult> KrigingForecaster::predict(std::uint64_t horizon) const {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(fitted.has_value()));
  const KrigingFit& state = *fitted;
  std::vector<kr::KrigingObservation> observations;
  observations.reserve(state.last_value_by_series.size());
  for (const auto& [id, value] : state.last_value_by_series) {
    // Coordinates are looked up again at predict time, and every fitted series must still have
    // one.
    auto it = coordinates.find(id);
    if (it == coordinates.end())
      return boosting::invalid_input(fmt::format("missing kriging coordinate for series {}", id));
    observations.push_back({it->second.first, it->second.second, value});
  }
  auto loo = kr::ordinary_kriging_leave_one_out(observations, config, backend.selected);
  if (!loo) return std::unexpected(kriging_core_error(loo.error()));

  // Anchors: the last stored row of each series (rows sorted by series, time).
  std::vector<SeriesOrigin> origins;
  origins.reserve(state.last_value_by_series.size());
  const std::vector<ForecastRow>& rows = state.frame.rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && rows[i + 1].series_id == rows[i].series_id) continue;
    origins.push_back({&rows[i].series_id, rows[i].timestamp});
  }
  // The anchors and the kriging estimates each hold one entry per series; a count mismatch stops
  // prediction before estimates is indexed.
  if (origins.size() != loo->size()) return boosting::invalid_input("empty series history");
  const std::vector<kr::KrigingPrediction>& estimates = *loo;
  return predict_series_rows(origins, state.frame.frequency, horizon, kKrigingModelName,
                             [&](std::size_t s, std::span<double> means) -> CoreResult<void> {
                               // Index s follows the anchor row order, and this relies on that
                               // order matching the map's id order, so that estimates[s] belongs
                               // to the same series.
                               std::fill(means.begin(), means.end(), estimates[s].mean);
                               return {};
                             });
}

json::Value KrigingForecaster::metadata_json() const {
  std::vector<json::Value::Member> members = kriging_config_members(config);
  members.emplace_back("backend", json::to_value(backend));
  members.emplace_back("model", json::Value::string(std::string(kKrigingModelName)));
  // The count comes from the configured coordinates, which may include series absent from the
  // fitted frame.
  members.emplace_back("series_count", json::Value::pos_int(coordinates.size()));
  members.emplace_back("target_policy", json::Value::string("leave_one_series_out"));
  return json::Value::object(std::move(members));
}

}  // namespace ostrel::forecast
