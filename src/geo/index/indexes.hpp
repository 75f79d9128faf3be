// The validated row indexes the geo splitters and features work on: one UTC
// instant per row (TimeIndex), one entity id per row with optional times
// (PanelIndex), one planar (x, y) pair per row (CoordinateMatrix). Each has a
// validating constructor, a compact JSON form and a reader that validates
// again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.hpp"
#include "common/time/date_time.hpp"
#include "geo/error.hpp"

namespace ostrel::geo {

struct TimeIndex {
  std::vector<common::DateTime> timestamps;  // UTC instants, at least one; order not checked
  std::optional<std::string> frequency;      // a label, not checked
  std::string timezone = "UTC";               // a label, never applied to the instants

  std::size_t size() const { return timestamps.size(); }
  bool operator==(const TimeIndex&) const = default;
};

struct PanelIndex {
  std::vector<std::string> entity_ids;  // one per row, none empty; ids repeat
  std::optional<TimeIndex> time;        // as many timestamps as ids

  std::size_t size() const { return entity_ids.size(); }
  bool operator==(const PanelIndex&) const = default;
};

struct CoordinateMatrix {
  std::vector<double> x;  // finite, at least one
  std::vector<double> y;  // finite, as many as x
  std::optional<std::string> crs;
  std::optional<std::string> id_col;

  std::size_t size() const { return x.size(); }
  bool operator==(const CoordinateMatrix&) const = default;
};

// RFC 3339 with an offset (converted to UTC), then "%Y-%m-%dT%H:%M:%S" and
// "%Y-%m-%d" read as UTC; else "invalid timestamp <text>".
GeoResult<common::DateTime> parse_timestamp(std::string_view text);

GeoResult<TimeIndex> new_time_index(const std::vector<std::string>& timestamps, std::optional<std::string> frequency,
                                    std::optional<std::string> timezone);
// RFC 3339 in UTC with the offset +00:00, fraction digits only when needed.
std::vector<std::string> time_index_timestamps(const TimeIndex& index);
GeoResult<std::string> time_index_to_json(const TimeIndex& index);
GeoResult<TimeIndex> time_index_from_json(std::string_view text);

GeoResult<PanelIndex> new_panel_index(std::vector<std::string> entity_ids, std::optional<TimeIndex> time);
GeoResult<std::string> panel_index_to_json(const PanelIndex& index);
GeoResult<PanelIndex> panel_index_from_json(std::string_view text);

GeoResult<CoordinateMatrix> new_coordinate_matrix(std::vector<double> x, std::vector<double> y,
                                                  std::optional<std::string> crs, std::optional<std::string> id_col);
GeoResult<std::string> coordinate_matrix_to_json(const CoordinateMatrix& matrix);
GeoResult<CoordinateMatrix> coordinate_matrix_from_json(std::string_view text);

const common::json::RecordDesc& json_record(const TimeIndex*);
const common::json::RecordDesc& json_record(const PanelIndex*);
const common::json::RecordDesc& json_record(const CoordinateMatrix*);

}  // namespace ostrel::geo

OSTREL_JSON_EXTERN(ostrel::geo::TimeIndex);
OSTREL_JSON_EXTERN(ostrel::geo::PanelIndex);
OSTREL_JSON_EXTERN(ostrel::geo::CoordinateMatrix);
