// Time index, panel index and coordinate matrix. The time index's instants
// have a JSON form of their own (RFC 3339 with an offset in, Z out), given to
// its `timestamps` member; everything else is the record engine's.
#include "geo/index/indexes.hpp"

#include <cmath>
#include <utility>

#include "common/json/json.hpp"
#include "common/time/text.hpp"

namespace ostrel::geo {

namespace json = common::json;
using common::DateTime;

namespace {

constexpr const char* kExpectedInstant = "an RFC 3339 date-time with an offset";

// Builds the message "invalid value: string <text re-quoted as JSON>, expected ..." and hands it
// to the reader's fail when there is a reader; otherwise, or if that returns, it throws the
// message bare, so it never returns.
[[noreturn]] void refuse_instant(json::Reader* r, std::string_view text) {
  std::string msg = "invalid value: string ";
  json::append_json_string(msg, text);
  msg += ", expected ";
  msg += kExpectedInstant;
  if (r != nullptr) r->fail(std::move(msg));
  json::throw_bare(std::move(msg));
}

// Only strict RFC 3339 is taken here: unlike parse_timestamp, the JSON form refuses the plain
// seconds form and a bare date.
DateTime instant_of(json::Reader* r, std::string_view text) {
  auto t = common::parse_rfc3339(text);
  if (!t) refuse_instant(r, text);
  return *t;
}

// Replaces out with the array's instants. For each element, end of input reports the EOF message
// first, any other non-string fails with "expected a string", and the first bad instant aborts the
// whole read.
void read_instants(json::Reader& r, std::vector<DateTime>& out) {
  out.clear();
  json::read_seq(r, "a sequence", [&](std::size_t) {
    const int c = r.peek_ws();
    if (c != '"') {
      if (c < 0) r.fail_peek("EOF while parsing a value");
      r.invalid_type("a string");
    }
    // The view is valid only until the next read: convert it right away.
    out.push_back(instant_of(&r, r.read_string()));
  });
}

// The value-tree counterpart of read_instants, with the same messages. It passes no reader, so a
// bad instant is thrown bare.
void instants_from_value(const json::Value& v, std::vector<DateTime>& out) {
  const json::Value& a = json::expect_array(v, "a sequence");
  out.clear();
  for (const json::Value& e : a.as_array()) {
    if (!e.is_string()) json::throw_bare("invalid type: " + e.unexpected() + ", expected a string");
    out.push_back(instant_of(nullptr, e.as_string()));
  }
}

// Uses the same rfc3339_text form as instants_to_value, so stream and tree output give the same
// strings.
void write_instants(json::Writer& w, const std::vector<DateTime>& ts) {
  w.begin_array();
  for (const DateTime& t : ts) w.string(common::rfc3339_text(t));
  w.end_array();
}

json::Value instants_to_value(const std::vector<DateTime>& ts) {
  std::vector<json::Value> a;
  a.reserve(ts.size());
  for (const DateTime& t : ts) a.push_back(json::Value::string(common::rfc3339_text(t)));
  return json::Value::array(std::move(a));
}

// Bundles the four functions above into one codec, so the timestamps field is read and written
// only through them.
const json::TypeOps& utc_instant_list_ops() {
  return json::codec_ops<std::vector<DateTime>, &read_instants, &instants_from_value, &write_instants,
                         &instants_to_value>();
}

}  // namespace

const json::RecordDesc& json_record(const TimeIndex*) {
  using R = TimeIndex;
  // The descriptor is a function-local static, built on the first call and shared after it. Only
  // timestamps gets the instant codec; frequency and timezone go through the engine.
  static const auto d = json::record<R>("TimeIndex", {
                                                         json::field(&R::timestamps, "timestamps")
                                                             .via(utc_instant_list_ops()),
                                                         json::field(&R::frequency, "frequency"),
                                                         json::field(&R::timezone, "timezone"),
                                                     });
  return d;
}

const json::RecordDesc& json_record(const PanelIndex*) {
  using R = PanelIndex;
  static const auto d = json::record<R>("PanelIndex", {
                                                          json::field(&R::entity_ids, "entity_ids"),
                                                          json::field(&R::time, "time"),
                                                      });
  return d;
}

const json::RecordDesc& json_record(const CoordinateMatrix*) {
  using R = CoordinateMatrix;
  static const auto d = json::record<R>("CoordinateMatrix", {
                                                                json::field(&R::x, "x"),
                                                                json::field(&R::y, "y"),
                                                                json::field(&R::crs, "crs"),
                                                                json::field(&R::id_col, "id_col"),
                                                            });
  return d;
}

// Tries the three forms in order and returns the first that parses. Text with an offset is
// converted to UTC; text like "abc" fails all three and gives "invalid timestamp abc".
GeoResult<DateTime> parse_timestamp(std::string_view text) {
  if (auto t = common::parse_rfc3339(text)) return *t;
  if (auto t = common::parse_input_form(text, common::InputForm::TSeconds)) return *t;
  if (auto t = common::parse_input_form(text, common::InputForm::Date)) return *t;
  return geo_invalid("invalid timestamp " + std::string(text));
}

GeoResult<TimeIndex> new_time_index(const std::vector<std::string>& timestamps, std::optional<std::string> frequency,
                                    std::optional<std::string> timezone) {
  // Emptiness is checked before parsing. The first unparseable entry returns its error through
  // OSTREL_TRY, so no partial index is built.
  if (timestamps.empty()) return geo_invalid("timestamps must not be empty");
  TimeIndex out;
  out.timestamps.reserve(timestamps.size());
  for (const std::string& text : timestamps) {
    OSTREL_TRY(DateTime t, parse_timestamp(text));
    out.timestamps.push_back(t);
  }
  out.frequency = std::move(frequency);
  // An absent timezone becomes the label "UTC"; the instants are not shifted by it.
  out.timezone = timezone ? std::move(*timezone) : std::string("UTC");
  return out;
}

std::vector<std::string> time_index_timestamps(const TimeIndex& index) {
  std::vector<std::string> out;
  out.reserve(index.timestamps.size());
  // Written with the numeric offset, as Python's datetime.isoformat() writes
  // UTC; the JSON form keeps the designator Z.
  for (const DateTime& t : index.timestamps) out.push_back(common::key_text(t) + "+00:00");
  return out;
}

GeoResult<std::string> time_index_to_json(const TimeIndex& index) { return json::to_text(index); }

// The strict codec has already checked each instant during the read, so only the non-empty rule is
// checked again here.
GeoResult<TimeIndex> time_index_from_json(std::string_view text) {
  OSTREL_TRY(TimeIndex index, from_reader(json::from_text<TimeIndex>(text)));
  if (index.timestamps.empty()) return geo_invalid("timestamps must not be empty");
  return index;
}

// An empty list and an empty id give the same message. Repeated ids pass. With a time index, the
// lengths must match exactly, e.g. 3 ids need 3 timestamps.
GeoResult<PanelIndex> new_panel_index(std::vector<std::string> entity_ids, std::optional<TimeIndex> time) {
  if (entity_ids.empty()) return geo_invalid("entity ids must be non-empty");
  for (const std::string& id : entity_ids)
    if (id.empty()) return geo_invalid("entity ids must be non-empty");
  if (time && time->timestamps.size() != entity_ids.size()) return geo_invalid("time length must match entity ids");
  return PanelIndex{std::move(entity_ids), std::move(time)};
}

GeoResult<std::string> panel_index_to_json(const PanelIndex& index) { return json::to_text(index); }

GeoResult<PanelIndex> panel_index_from_json(std::string_view text) {
  // A nested time index is not held to the non-empty rule of
  // time_index_from_json; the length rule below covers it.
  OSTREL_TRY(PanelIndex raw, from_reader(json::from_text<PanelIndex>(text)));
  // The read fields go through new_panel_index, so JSON input meets the same id and length rules
  // as direct construction.
  return new_panel_index(std::move(raw.entity_ids), std::move(raw.time));
}

GeoResult<CoordinateMatrix> new_coordinate_matrix(std::vector<double> x, std::vector<double> y,
                                                  std::optional<std::string> crs, std::optional<std::string> id_col) {
  // The length check comes before the finiteness checks. For example, x of 2 and y of 3 gives the
  // length message even if a value is NaN.
  if (x.empty() || x.size() != y.size()) return geo_invalid("x and y must have the same positive length");
  // Both vectors are scanned fully, so NaN or an infinity in either one is refused.
  for (double v : x)
    if (!std::isfinite(v)) return geo_invalid("coordinates must be finite");
  for (double v : y)
    if (!std::isfinite(v)) return geo_invalid("coordinates must be finite");
  return CoordinateMatrix{std::move(x), std::move(y), std::move(crs), std::move(id_col)};
}

GeoResult<std::string> coordinate_matrix_to_json(const CoordinateMatrix& matrix) { return json::to_text(matrix); }

GeoResult<CoordinateMatrix> coordinate_matrix_from_json(std::string_view text) {
  OSTREL_TRY(CoordinateMatrix raw, from_reader(json::from_text<CoordinateMatrix>(text)));
  // The read fields go through new_coordinate_matrix, so JSON input is held to the same length and
  // finiteness rules.
  return new_coordinate_matrix(std::move(raw.x), std::move(raw.y), std::move(raw.crs), std::move(raw.id_col));
}

}  // namespace ostrel::geo

// These pair with the OSTREL_JSON_EXTERN lines in the header for the same three types.
OSTREL_JSON_INSTANTIATE(ostrel::geo::TimeIndex);
OSTREL_JSON_INSTANTIATE(ostrel::geo::PanelIndex);
OSTREL_JSON_INSTANTIATE(ostrel::geo::CoordinateMatrix);
