/*
 * Reads and writes a whole forecast frame as JSON text through its record declaration, and builds
 * a separate description of the frame. The description mixes stored metadata (column names, role
 * lists, flags) with values computed from the rows, so it is built anew on each call and is not
 * part of the stored form.
 */
#include "forecast/io/frame_json.hpp"

#include "common/json/json.hpp"
#include "forecast/io/records.hpp"

namespace ostrel::forecast {

namespace json = common::json;

common::Result<ForecastFrame, json::JsonError> read_forecast_frame_json(std::string_view text) {
  // A JSON error is returned as is; no frame checks run here.
  return json::from_text<ForecastFrame>(text);
}

std::string write_forecast_frame_json(const ForecastFrame& frame, json::Layout layout) {
  return json::to_text(frame, layout);
}

namespace {
json::Value optional_name(const std::optional<std::string>& name) {
  return name ? json::Value::string(*name) : json::Value::null();
}
json::Value names(const std::vector<std::string>& list) { return json::Value::array_of(list, &json::Value::string); }
}  // namespace

json::Value frame_metadata_value(const ForecastFrame& frame) {
  const ForecastFrameMetadata& m = frame.metadata;
  std::vector<json::Value::Member> members;
  // Thirteen members, matching the emplace_back calls below.
  members.reserve(13);
  members.emplace_back("timestamp_col", optional_name(m.timestamp_col));
  members.emplace_back("target_col", optional_name(m.target_col));
  members.emplace_back("series_id_col", optional_name(m.series_id_col));
  members.emplace_back("frequency", json::to_value(frame.frequency));
  members.emplace_back("is_panel", json::Value::boolean(frame_is_panel(frame)));
  // Counts rows over all series together.
  members.emplace_back("n_rows", json::Value::pos_int(frame.rows.size()));
  members.emplace_back("series_ids", names(frame_series_ids(frame)));
  members.emplace_back("static_covariates", names(m.static_covariates));
  members.emplace_back("known_future_covariates", names(m.known_future_covariates));
  members.emplace_back("historical_covariates", names(m.historical_covariates));
  members.emplace_back("allow_irregular", json::Value::boolean(m.allow_irregular));
  members.emplace_back("allow_missing_targets", json::Value::boolean(m.allow_missing_targets));
  members.emplace_back("allow_missing_covariates", json::Value::boolean(m.allow_missing_covariates));
  // Value::object orders the members by name.
  return json::Value::object(std::move(members));
}

// Same content as frame_metadata_value; only the pretty text layout is fixed here.
std::string frame_metadata_json(const ForecastFrame& frame) { return frame_metadata_value(frame).to_pretty(); }

}  // namespace ostrel::forecast
