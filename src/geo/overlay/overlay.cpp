// Weighted overlay scoring. Zones are read once into rings with bounding
// boxes; a uniform grid over the boxes lists, per cell, the zones whose box
// meets it in input order, so a point tests only those zones and the first
// that holds it is still the first in input order. Scoring runs in the
// calling thread.
#include "geo/overlay/overlay.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/json/json.hpp"
#include "common/json/number_format.hpp"
#include "geo/features/route.hpp"

namespace ostrel::geo {

namespace json = common::json;
using json::Value;

namespace {

std::unexpected<GeoCoreError> overlay_failure(std::string message) { return geo_invalid(std::move(message)); }

const Value* member(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

struct OverlayPoint {
  std::string id;
  double x = 0.0;
  double y = 0.0;
};

// The points as scoring needs them: per point, the property under each
// weight key (in the weights' key order), 0.0 where it is not a number.
struct PointTable {
  std::vector<OverlayPoint> points;
  std::vector<double> values;  // points.size() x weight count, row-major
};

// The weight keys of an object, in its (ascending) member order.
std::vector<std::string_view> weight_keys(const Value& weights) {
  std::vector<std::string_view> keys;
  for (const auto& [key, weight] : weights.as_object()) keys.push_back(key);
  return keys;
}

// Shortest round-trip digits, plain notation, no fraction when whole:
// 10 -> "10", 20.5 -> "20.5", 1e-7 -> "0.0000001".
std::string plain_number(double v) {
  std::string s = json::display_float(v);
  if (s.size() >= 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

GeoResult<PointTable> read_points(const Value& doc, const std::vector<std::string_view>& keys) {
  const Value* features = member(doc, "features");
  if (!features || !features->is_array()) return overlay_failure("points must contain a features array");
  PointTable table;
  std::vector<OverlayPoint>& out = table.points;
  out.reserve(features->as_array().size());
  table.values.reserve(features->as_array().size() * keys.size());
  for (const Value& f : features->as_array()) {
    const Value* id = member(f, "id");
    if (!id || !id->is_string()) return overlay_failure("point features must provide an id");
    const std::string& name = id->as_string();
    const Value* geometry = member(f, "geometry");
    if (!geometry) return overlay_failure(fmt::format("point feature {} is missing geometry", name));
    const Value* type = member(*geometry, "type");
    if (!type || !type->is_string()) return overlay_failure(fmt::format("point feature {} geometry is missing type", name));
    if (type->as_string() != "Point") return overlay_failure(fmt::format("point feature {} must use Point geometry", name));
    const Value* coords = member(*geometry, "coordinates");
    if (!coords || !coords->is_array()) return overlay_failure(fmt::format("point feature {} is missing coordinates", name));
    const auto& c = coords->as_array();
    if (c.size() < 2) return overlay_failure(fmt::format("point feature {} must provide [x, y] coordinates", name));
    if (!c[0].is_number()) return overlay_failure(fmt::format("point feature {} x coordinate must be numeric", name));
    if (!c[1].is_number()) return overlay_failure(fmt::format("point feature {} y coordinate must be numeric", name));
    const Value* props = member(f, "properties");
    if (props && !props->is_object()) props = nullptr;
    for (std::string_view key : keys) {
      const Value* value = props ? props->find(key) : nullptr;
      table.values.push_back(value && value->is_number() ? value->as_f64() : 0.0);
    }
    out.push_back(OverlayPoint{name, c[0].as_f64(), c[1].as_f64()});
  }
  return table;
}

GeoResult<std::vector<OverlayZone>> read_zones(const Value& doc) {
  const Value* features = member(doc, "features");
  if (!features || !features->is_array()) return overlay_failure("zones must contain a features array");
  std::vector<OverlayZone> out;
  out.reserve(features->as_array().size());
  for (const Value& f : features->as_array()) {
    const Value* id = member(f, "id");
    if (!id || !id->is_string()) return overlay_failure("zone features must provide an id");
    const std::string& name = id->as_string();
    const Value* geometry = member(f, "geometry");
    if (!geometry) return overlay_failure(fmt::format("zone feature {} is missing geometry", name));
    const Value* type = member(*geometry, "type");
    if (!type || !type->is_string()) return overlay_failure(fmt::format("zone feature {} geometry is missing type", name));
    if (type->as_string() != "Polygon") return overlay_failure(fmt::format("zone feature {} must use Polygon geometry", name));
    const Value* coords = member(*geometry, "coordinates");
    if (!coords || !coords->is_array())
      return overlay_failure(fmt::format("zone feature {} is missing polygon coordinates", name));
    if (coords->as_array().empty() || !coords->as_array().front().is_array())
      return overlay_failure(fmt::format("zone feature {} is missing an outer ring", name));
    OverlayZone zone;
    zone.id = name;
    for (const Value& vertex : coords->as_array().front().as_array()) {
      if (!vertex.is_array()) return overlay_failure(fmt::format("zone feature {} ring coordinates must be arrays", name));
      const auto& v = vertex.as_array();
      if (v.size() < 2) return overlay_failure(fmt::format("zone feature {} ring coordinates must have two values", name));
      if (!v[0].is_number()) return overlay_failure(fmt::format("zone feature {} x coordinate must be numeric", name));
      if (!v[1].is_number()) return overlay_failure(fmt::format("zone feature {} y coordinate must be numeric", name));
      zone.ring.emplace_back(v[0].as_f64(), v[1].as_f64());
    }
    if (zone.ring.empty()) return overlay_failure("polygon ring must not be empty");
    zone.min_x = zone.max_x = zone.ring.front().first;
    zone.min_y = zone.max_y = zone.ring.front().second;
    for (const auto& [x, y] : zone.ring) {
      zone.min_x = std::min(zone.min_x, x);
      zone.max_x = std::max(zone.max_x, x);
      zone.min_y = std::min(zone.min_y, y);
      zone.max_y = std::max(zone.max_y, y);
    }
    const Value* props = member(f, "properties");
    if (const Value* p = props ? member(*props, "priority") : nullptr; p && p->is_number()) zone.priority = p->as_f64();
    out.push_back(std::move(zone));
  }
  return out;
}

// Zones by grid cell over the union of their boxes. A point outside that
// union lies in no box, so in no zone. Cell numbers are monotone in the
// coordinate, so a point inside a box always falls in one of the box's cells.
class ZoneGrid {
 public:
  explicit ZoneGrid(const std::vector<OverlayZone>& zones) : zones_(zones) {
    if (zones.empty()) return;
    min_x_ = min_y_ = std::numeric_limits<double>::infinity();
    double max_x = -min_x_, max_y = -min_y_;
    for (const OverlayZone& z : zones) {
      min_x_ = std::min(min_x_, z.min_x);
      min_y_ = std::min(min_y_, z.min_y);
      max_x = std::max(max_x, z.max_x);
      max_y = std::max(max_y, z.max_y);
    }
    side_ = static_cast<std::size_t>(std::clamp(std::sqrt(static_cast<double>(zones.size())), 1.0, 1024.0));
    width_x_ = (max_x - min_x_) / static_cast<double>(side_);
    width_y_ = (max_y - min_y_) / static_cast<double>(side_);
    // A degenerate or non-finite extent gets one column or row.
    if (!(width_x_ > 0.0) || !std::isfinite(width_x_)) width_x_ = 0.0;
    if (!(width_y_ > 0.0) || !std::isfinite(width_y_)) width_y_ = 0.0;
    cells_.assign(side_ * side_, {});
    for (std::size_t k = 0; k < zones.size(); ++k) {
      const OverlayZone& z = zones[k];
      const std::size_t x0 = cell(z.min_x, min_x_, width_x_), x1 = cell(z.max_x, min_x_, width_x_);
      const std::size_t y0 = cell(z.min_y, min_y_, width_y_), y1 = cell(z.max_y, min_y_, width_y_);
      for (std::size_t gy = y0; gy <= y1; ++gy)
        for (std::size_t gx = x0; gx <= x1; ++gx) cells_[gy * side_ + gx].push_back(static_cast<std::uint32_t>(k));
    }
  }

  // The first zone in input order that holds (x, y), or none.
  const OverlayZone* find(double x, double y) const {
    if (cells_.empty() || !(x >= min_x_) || !(y >= min_y_)) return nullptr;
    for (std::uint32_t k : cells_[cell(y, min_y_, width_y_) * side_ + cell(x, min_x_, width_x_)])
      if (overlay_zone_contains(zones_[k], x, y)) return &zones_[k];
    return nullptr;
  }

 private:
  std::size_t cell(double v, double origin, double width) const {
    if (width == 0.0) return 0;
    const double c = std::floor((v - origin) / width);
    if (!(c >= 0.0)) return 0;
    return std::min(static_cast<std::size_t>(std::min(c, 1e9)), side_ - 1);
  }

  const std::vector<OverlayZone>& zones_;
  double min_x_ = 0.0, min_y_ = 0.0, width_x_ = 0.0, width_y_ = 0.0;
  std::size_t side_ = 1;
  std::vector<std::vector<std::uint32_t>> cells_;
};

// A point in radians with the cosine of its latitude, computed once: the
// same doubles haversine_distance_meters forms for every pair.
struct Radians {
  double phi = 0.0, lambda = 0.0, cos_phi = 0.0;
};

constexpr double kOverlayDegree = 0.017453292519943295;  // pi / 180

std::vector<Radians> radians_of(const std::vector<OverlayPoint>& points) {
  std::vector<Radians> out(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double phi = points[i].y * kOverlayDegree;
    out[i] = Radians{phi, points[i].x * kOverlayDegree, std::cos(phi)};
  }
  return out;
}

// The automatic bandwidth of point i: the third smallest great-circle
// distance to a point at another location (the largest when fewer than
// three, 1 m when none), at least 1 m. Distances are ranked by the haversine
// term h, which asin(sqrt(h)) maps monotonically, so only the chosen one is
// turned into metres; each h is formed exactly as haversine_distance_meters
// forms it.
double automatic_bandwidth(const std::vector<OverlayPoint>& points, const std::vector<Radians>& rad, std::size_t i,
                           std::vector<double>& scratch) {
  scratch.clear();
  const OverlayPoint& p = points[i];
  const Radians& a = rad[i];
  for (std::size_t j = 0; j < points.size(); ++j) {
    const OverlayPoint& q = points[j];
    if (q.x == p.x && q.y == p.y) continue;
    const Radians& b = rad[j];
    const double sa = std::sin((b.phi - a.phi) * 0.5);
    const double sc = std::sin((b.lambda - a.lambda) * 0.5);
    double h = (sc * sc) * (b.cos_phi * a.cos_phi) + sa * sa;
    if (h > 1.0) h = 1.0;
    if (h < 0.0) h = 0.0;
    scratch.push_back(h);
  }
  if (scratch.empty()) return 1.0;
  double h = 0.0;
  if (scratch.size() >= 3) {
    std::nth_element(scratch.begin(), scratch.begin() + 2, scratch.end());
    h = scratch[2];
  } else {
    h = *std::max_element(scratch.begin(), scratch.end());
  }
  const double bandwidth = std::asin(std::sqrt(h)) * 12742.0 * 1000.0;
  return bandwidth <= 1.0 ? 1.0 : bandwidth;
}

GeoResult<double> kernel_value(const std::string& kernel, double u) {
  if (kernel == "exponential") return std::exp(-u);
  if (kernel == "gaussian") return std::exp(u * -0.5 * u);
  if (kernel == "bisquare") {
    if (!(u < 1.0)) return 0.0;
    const double t = 1.0 - u * u;
    return t * t;
  }
  return overlay_failure(fmt::format("unknown kernel {}", kernel));
}

std::string scenario_label(const Value& doc, const char* fallback) {
  for (const char* key : {"name", "type"})
    if (const Value* v = member(doc, key); v && v->is_string()) return v->as_string();
  return fallback;
}

struct ScoredPoint {
  std::size_t point = 0;
  const OverlayZone* zone = nullptr;
  double score = 0.0;  // rounded
  double linear = 0.0, priority = 0.0, spatial = 0.0;  // rounded, for debug
};

// The ranking key: a rounded score that is not finite (written null) counts
// as negative infinity.
double rank_key(double v) { return std::isfinite(v) ? v : -std::numeric_limits<double>::infinity(); }

Value config_value(const Value& weights, const OverlayOptions& o, bool spatial_enabled) {
  std::vector<Value::Member> config;
  config.emplace_back("algorithm", Value::string("weighted_overlay"));
  if (o.kernel != "none" || o.origin || o.distance_alpha != 0.0) {
    config.emplace_back(
        "distance_term",
        Value::object({{"bandwidth_meters", o.bandwidth_meters ? Value::number(*o.bandwidth_meters) : Value::null()},
                       {"distance_alpha", Value::number(o.distance_alpha)},
                       {"enabled", Value::boolean(spatial_enabled)},
                       {"kernel", Value::string(o.kernel)},
                       {"source", o.origin ? Value::string("origin") : Value::null()}}));
  }
  config.emplace_back("rounding", Value::object({{"mode", Value::string("half_even")},
                                                 {"places", Value::pos_int(o.precision)}}));
  config.emplace_back("weights", weights);
  config.emplace_back("zone_priority_multiplier", Value::boolean(o.zone_priority_multiplier));
  return Value::object(std::move(config));
}


// Whether the distance term applies; NaN alpha counts as not zero.
bool overlay_spatial_enabled(const OverlayOptions& o) {
  return o.origin && !(o.distance_alpha == 0.0) && o.kernel != "none";
}

// Scores the points in input order and ranks them; the first failure wins.
// The weights object has been checked to be one.
GeoResult<std::vector<ScoredPoint>> score_overlay(const PointTable& table, const std::vector<OverlayZone>& zones,
                                                      const Value& weights, const OverlayOptions& o) {
  OSTREL_TRY(const double scale, overlay_scale(o.precision));
  const std::vector<OverlayPoint>& points = table.points;
  // Weights are checked where a point is scored, so only when there is one;
  // the first non-numeric one in key order is named.
  std::vector<double> weight_values;
  const std::string* bad_weight = nullptr;
  for (const auto& [key, weight] : weights.as_object()) {
    if (!weight.is_number() && !bad_weight) bad_weight = &key;
    weight_values.push_back(weight.is_number() ? weight.as_f64() : 0.0);
  }
  const std::size_t nw = weight_values.size();

  const bool spatial_enabled = overlay_spatial_enabled(o);
  const ZoneGrid grid(zones);
  std::vector<ScoredPoint> scored;
  scored.reserve(points.size());
  std::vector<double> scratch;
  const std::vector<Radians> rad =
      spatial_enabled && !o.bandwidth_meters ? radians_of(points) : std::vector<Radians>{};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const OverlayPoint& p = points[i];
    const OverlayZone* zone = grid.find(p.x, p.y);
    if (!zone)
      return overlay_failure(
          fmt::format("point ({}, {}) does not belong to any zone", plain_number(p.x), plain_number(p.y)));
    if (bad_weight) return overlay_failure(fmt::format("weight {} must be numeric", *bad_weight));
    double linear = 0.0;
    const double* values = table.values.data() + i * nw;
    for (std::size_t k = 0; k < nw; ++k) linear += weight_values[k] * values[k];
    const double multiplier = o.zone_priority_multiplier ? zone->priority : 1.0;
    double spatial = 0.0;
    if (spatial_enabled) {
      // A distance needs an origin on the globe: (1e308, 1e308) would give
      // a meaningless term rather than an error.
      const auto [origin_lon, origin_lat] = *o.origin;
      if (!(std::fabs(origin_lon) <= 180.0 && std::fabs(origin_lat) <= 90.0))
        return overlay_failure("origin must be a longitude in [-180, 180] and a latitude in [-90, 90]");
      double bandwidth = 0.0;
      if (o.bandwidth_meters) {
        bandwidth = *o.bandwidth_meters;
        if (!std::isfinite(bandwidth) || !(bandwidth > 0.0))
          return overlay_failure("bandwidth_meters must be positive and finite");
      } else {
        bandwidth = automatic_bandwidth(points, rad, i, scratch);
      }
      const double d = haversine_distance_meters(o.origin->second, o.origin->first, p.y, p.x);
      OSTREL_TRY(const double k, kernel_value(o.kernel, d / bandwidth));
      spatial = k * o.distance_alpha;
    }
    const double score = (1.0 + spatial) * (linear * multiplier);
    // An overflowing score would be written null and ranked last in silence.
    if (!std::isfinite(score))
      return overlay_failure(fmt::format("the score of point {} is not finite: its weighted values are too large", p.id));
    scored.push_back(ScoredPoint{i, zone, round_half_even(score, scale), round_half_even(linear, scale),
                                 round_half_even(multiplier, scale), round_half_even(spatial, scale)});
  }

  // Score descending, then id, then input order: a total order, so a plain
  // sort of small (key, index) pairs gives the stable order of the records.
  struct RankEntry {
    double key;
    std::size_t index;
  };
  std::vector<RankEntry> order(scored.size());
  for (std::size_t i = 0; i < scored.size(); ++i) order[i] = RankEntry{rank_key(scored[i].score), i};
  std::sort(order.begin(), order.end(), [&](const RankEntry& a, const RankEntry& b) {
    if (a.key != b.key) return a.key > b.key;
    const int c = points[a.index].id.compare(points[b.index].id);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<ScoredPoint> ranked;
  ranked.reserve(scored.size());
  for (const RankEntry& e : order) ranked.push_back(scored[e.index]);
  return ranked;
}

// A value as Writer::f64 writes it: shortest form, null when not finite.
void append_overlay_number(std::string& out, double v) {
  if (std::isfinite(v)) json::append_f64(out, v);
  else out.append("null", 4);
}

// The result document as compact text, written as it goes: the same bytes
// as the value tree compute_weighted_overlay builds written compactly,
// members in key order. Zone ids are quoted once per zone.
std::string overlay_document_text(const PointTable& table, const std::vector<ScoredPoint>& scored,
                                  const std::vector<OverlayZone>& zones, const Value& weights,
                                  const OverlayOptions& o, const std::string& scenario) {
  std::vector<std::string> zone_ids(zones.size());
  for (std::size_t k = 0; k < zones.size(); ++k) json::append_json_string(zone_ids[k], zones[k].id);
  std::string out;
  out.reserve(256 + scored.size() * (o.include_debug ? 120 : 64));
  out.append(R"({"config":)");
  out.append(config_value(weights, o, overlay_spatial_enabled(o)).to_compact());
  out.append(R"(,"features":[)");
  char rank[24];
  for (std::size_t r = 0; r < scored.size(); ++r) {
    const ScoredPoint& s = scored[r];
    out.append(r == 0 ? R"({"boost_score":)" : R"(,{"boost_score":)");
    append_overlay_number(out, s.score);
    if (o.include_debug) {
      out.append(R"(,"debug":{"linear":)");
      append_overlay_number(out, s.linear);
      out.append(R"(,"priority":)");
      append_overlay_number(out, s.priority);
      out.append(R"(,"spatial_term":)");
      append_overlay_number(out, s.spatial);
      out.push_back('}');
    }
    out.append(R"(,"id":)");
    json::append_json_string(out, table.points[s.point].id);
    out.append(R"(,"rank":)");
    out.append(rank, static_cast<std::size_t>(std::to_chars(rank, rank + sizeof rank, r + 1).ptr - rank));
    out.append(R"(,"zone_id":)");
    out.append(zone_ids[static_cast<std::size_t>(s.zone - zones.data())]);
    out.push_back('}');
  }
  out.append(R"(],"scenario":)");
  json::append_json_string(out, scenario);
  out.append(R"(,"schema_version":1})");
  return out;
}

// The points text read straight into a table, keeping what the value tree
// would keep: for a repeated member the last one, nesting counted as the
// tree reader counts it. It takes only documents it reads completely and
// whose every member it needs has the expected form; anything else (a syntax
// error, a failing check, an odd but valid document) gives nullopt.
struct DirectPoints {
  PointTable table;
  std::string label;  // "name", else "type", else "points"
};

// With '{' peeked: the members of one object, `visit(key)` reading each
// value (the key is copied: the reader's view dies at the next read).
template <class Visit>
bool walk_object(json::Reader& r, std::string& key, Visit&& visit) {
  if (r.peek_ws() != '{') return false;
  r.enter();
  r.advance();
  bool first = true;
  std::string_view k;
  while (r.map_next(first, k)) {
    key.assign(k);
    r.object_colon();
    if (!visit(std::string_view(key))) return false;
  }
  r.map_end();
  r.leave();
  return true;
}

bool read_direct_number(json::Reader& r, double& out) {
  const int c = r.peek_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) return false;
  out = r.read_number().as_f64();
  return true;
}

// One point feature into `point` and its row of values.
bool read_direct_point(json::Reader& r, const std::vector<std::string_view>& keys, OverlayPoint& point, double* values,
                       std::string& key, std::string& inner) {
  bool has_id = false, has_geometry = false;
  std::fill(values, values + keys.size(), 0.0);
  const bool ok = walk_object(r, key, [&](std::string_view k) {
    if (k == "id") {
      if (r.peek_ws() != '"') return false;
      point.id.assign(r.read_string());
      has_id = true;
    } else if (k == "geometry") {
      bool point_type = false, has_coordinates = false;
      const bool geometry_ok = walk_object(r, inner, [&](std::string_view g) {
        if (g == "type") {
          if (r.peek_ws() != '"') return false;
          point_type = r.read_string() == "Point";
          return point_type;
        }
        if (g != "coordinates") {
          r.read_value();
          return true;
        }
        if (r.peek_ws() != '[') return false;
        r.enter();
        r.advance();
        bool first = true;
        std::size_t n = 0;
        while (r.seq_next(first)) {
          if (n == 0) {
            if (!read_direct_number(r, point.x)) return false;
          } else if (n == 1) {
            if (!read_direct_number(r, point.y)) return false;
          } else {
            r.read_value();
          }
          ++n;
        }
        r.seq_end();
        r.leave();
        has_coordinates = n >= 2;
        return has_coordinates;
      });
      if (!geometry_ok || !point_type || !has_coordinates) return false;
      has_geometry = true;
    } else if (k == "properties") {
      std::fill(values, values + keys.size(), 0.0);
      if (r.peek_ws() != '{') {
        r.read_value();
        return true;
      }
      return walk_object(r, inner, [&](std::string_view name) {
        const auto at = std::find(keys.begin(), keys.end(), name);
        if (at == keys.end()) {
          r.read_value();
          return true;
        }
        double& slot = values[at - keys.begin()];
        slot = 0.0;
        if (!read_direct_number(r, slot)) r.read_value();
        return true;
      });
    } else {
      r.read_value();
    }
    return true;
  });
  return ok && has_id && has_geometry;
}

std::optional<DirectPoints> read_points_text(std::string_view text, const std::vector<std::string_view>& keys) {
  try {
    json::Reader r(text);
    DirectPoints out;
    std::string key, feature_key, inner_key;
    bool has_features = false;
    enum class Label { Absent, Text, Other };
    Label name = Label::Absent, type = Label::Absent;
    std::string name_text, type_text;
    const bool ok = walk_object(r, key, [&](std::string_view k) {
      if (k == "features") {
        out.table.points.clear();
        out.table.values.clear();
        if (r.peek_ws() != '[') return false;
        r.enter();
        r.advance();
        bool first = true;
        while (r.seq_next(first)) {
          OverlayPoint& point = out.table.points.emplace_back();
          out.table.values.resize(out.table.values.size() + keys.size());
          if (!read_direct_point(r, keys, point, out.table.values.data() + out.table.values.size() - keys.size(),
                                 feature_key, inner_key))
            return false;
        }
        r.seq_end();
        r.leave();
        has_features = true;
      } else if (k == "name" || k == "type") {
        Label& label = k == "name" ? name : type;
        std::string& label_text = k == "name" ? name_text : type_text;
        if (r.peek_ws() == '"') {
          label_text.assign(r.read_string());
          label = Label::Text;
        } else {
          r.read_value();
          label = Label::Other;
        }
      } else {
        r.read_value();
      }
      return true;
    });
    if (!ok || !has_features) return std::nullopt;
    r.finish();
    out.label = name == Label::Text ? name_text : type == Label::Text ? type_text : "points";
    return out;
  } catch (json::ReadFailure&) {
    return std::nullopt;
  }
}

}  // namespace

GeoResult<double> overlay_scale(std::uint64_t precision) {
  if (precision > 308) return overlay_failure("precision must be at most 308");
  // Repeated squaring, as the places have always been scaled.
  double base = 10.0, scale = 1.0;
  for (std::uint64_t e = precision;;) {
    if (e & 1U) scale *= base;
    e /= 2;
    if (e == 0) break;
    base *= base;
  }
  return scale;
}

double round_half_even(double v, double scale) {
  const double w = v * scale;
  // A finite value too large to scale has no decimal places left to round.
  if (!std::isfinite(w) && std::isfinite(v) && std::isfinite(scale)) return v;
  const double a = std::fabs(w);
  const double f = std::floor(a);
  const double r = a - f;
  double n = f;
  if (r > 0.500000000001) n = f + 1.0;
  else if (r < 0.499999999999) n = f;
  else if (std::fmod(f, 2.0) == 1.0) n = f + 1.0;
  return std::copysign(1.0, w) * n / scale;
}

bool overlay_zone_contains(const OverlayZone& zone, double x, double y) {
  if (!(zone.min_x <= x && x <= zone.max_x && zone.min_y <= y && y <= zone.max_y)) return false;
  const auto& ring = zone.ring;
  if (ring.size() < 2) return false;
  bool inside = false;
  for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
    const auto [ax, ay] = ring[i];
    const auto [bx, by] = ring[i + 1];
    const double cross = (by - ay) * (x - ax) - (bx - ax) * (y - ay);
    if (std::fabs(cross) <= 1e-9 && std::min(ax, bx) - 1e-9 <= x && x <= std::max(ax, bx) + 1e-9 &&
        std::min(ay, by) - 1e-9 <= y && y <= std::max(ay, by) + 1e-9)
      return true;
    if ((y < ay) != (y < by)) {
      double d = by - ay;
      if (std::fabs(d) < 1e-12) d = std::copysign(1e-12, d);
      if (x <= ax + (bx - ax) * (y - ay) / d) inside = !inside;
    }
  }
  return inside;
}

GeoResult<Value> compute_weighted_overlay(const Value& points_doc, const Value& zones_doc, const Value& weights,
                                              const OverlayOptions& o) {
  OSTREL_TRY(auto table, read_points(points_doc, weight_keys(weights)));
  OSTREL_TRY(auto zones, read_zones(zones_doc));
  if (!weights.is_object()) return overlay_failure("weights must be a JSON object");
  OSTREL_TRY(auto scored, score_overlay(table, zones, weights, o));
  const bool spatial_enabled = overlay_spatial_enabled(o);
  std::vector<Value> features;
  features.reserve(scored.size());
  for (std::size_t r = 0; r < scored.size(); ++r) {
    const ScoredPoint& s = scored[r];
    std::vector<Value::Member> record;
    record.emplace_back("boost_score", Value::number(s.score));
    if (o.include_debug)
      record.emplace_back("debug", Value::object({{"linear", Value::number(s.linear)},
                                                  {"priority", Value::number(s.priority)},
                                                  {"spatial_term", Value::number(s.spatial)}}));
    record.emplace_back("id", Value::string(table.points[s.point].id));
    record.emplace_back("rank", Value::pos_int(r + 1));
    record.emplace_back("zone_id", Value::string(s.zone->id));
    features.push_back(Value::object(std::move(record)));
  }

  return Value::object(
      {{"config", config_value(weights, o, spatial_enabled)},
       {"features", Value::array(std::move(features))},
       {"scenario", Value::string(scenario_label(points_doc, "points") + "_x_" + scenario_label(zones_doc, "zones"))},
       {"schema_version", Value::pos_int(1)}});
}

namespace {

// The payload texts are json.dumps output the caller never saw, so a line
// and column in them say nothing: the message names what stopped the reader
// instead (in practice a NaN or infinite float, which json.dumps writes).
std::unexpected<GeoCoreError> payload_failure(std::string_view which, std::string_view text,
                                             const json::JsonError& error) {
  std::string reason = error.message;
  if (error.has_position && error.line >= 1 && error.column >= 1) {
    std::size_t start = 0;
    for (std::size_t line = 1; line < error.line && start < text.size(); ++line) {
      const std::size_t next = text.find('\n', start);
      start = next == std::string_view::npos ? text.size() : next + 1;
    }
    const std::size_t at = start + error.column - 1;
    const std::string_view rest = at < text.size() ? text.substr(at) : std::string_view{};
    if (rest.starts_with("NaN") || rest.starts_with("Infinity") || rest.starts_with("-Infinity"))
      reason = "NaN and infinite floats are not allowed";
  }
  return overlay_failure(fmt::format("invalid {} payload: {}", which, reason));
}

}  // namespace

GeoResult<std::string> weighted_overlay_text(std::string_view points, std::string_view zones,
                                                 std::string_view weights, const OverlayOptions& options) {
  // The direct road: the points text read straight into the engine's table.
  // Anything it does not take (a malformed or unusual document, a failing
  // check) goes the general road below, which gives every error as it stands.
  if (auto w = json::parse_text(weights); w && w->is_object()) {
    if (auto z = json::parse_text(zones)) {
      if (auto direct = read_points_text(points, weight_keys(*w))) {
        if (auto zone_list = read_zones(*z)) {
          if (auto scored = score_overlay(direct->table, *zone_list, *w, options))
            return overlay_document_text(direct->table, *scored, *zone_list, *w, options,
                                         direct->label + "_x_" + scenario_label(*z, "zones"));
        }
      }
    }
  }

  auto p = json::parse_text(points);
  if (!p) return payload_failure("points", points, p.error());
  auto z = json::parse_text(zones);
  if (!z) return payload_failure("zones", zones, z.error());
  auto w = json::parse_text(weights);
  if (!w) return payload_failure("weights", weights, w.error());
  OSTREL_TRY(auto table, read_points(*p, weight_keys(*w)));
  OSTREL_TRY(auto zone_list, read_zones(*z));
  if (!w->is_object()) return overlay_failure("weights must be a JSON object");
  OSTREL_TRY(auto scored, score_overlay(table, zone_list, *w, options));
  return overlay_document_text(table, scored, zone_list, *w, options,
                               scenario_label(*p, "points") + "_x_" + scenario_label(*z, "zones"));
}

}  // namespace ostrel::geo
