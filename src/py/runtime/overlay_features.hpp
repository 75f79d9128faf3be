// Weighted-overlay inputs read from GeoJSON-like feature values, and the
// order of the ranked overlay records. `V` is the JSON value type of the
// JSON engine (common::json::Value): is_object(), find(key), is_string(),
// as_string(), is_array(), as_array(), is_number(), as_f64(), V::object().
// Errors are texts; the overlay stops at the first feature that fails.
#pragma once

#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::py {

// A JSON number as a double; integers convert to the nearest double.
template <class V>
double number_as_double(const V& v) {
  return v.as_f64();
}

template <class V>
struct OverlayPoint {
  std::string id;
  double x = 0.0;
  double y = 0.0;
  V properties;  // always an object
};

template <class V>
std::expected<OverlayPoint<V>, std::string> read_point_feature(const V& feature) {
  const V* id = feature.is_object() ? feature.find("id") : nullptr;
  if (!id || !id->is_string()) return std::unexpected(std::string("point features must provide an id"));
  const std::string& name = id->as_string();
  auto error = [&](const char* what) { return std::unexpected("point feature " + name + what); };
  const V* geometry = feature.find("geometry");
  if (!geometry) return error(" is missing geometry");
  const V* type = geometry->is_object() ? geometry->find("type") : nullptr;
  if (!type || !type->is_string()) return error(" geometry is missing type");
  if (type->as_string() != "Point") return error(" must use Point geometry");
  const V* coords = geometry->find("coordinates");
  if (!coords || !coords->is_array()) return error(" is missing coordinates");
  const auto& xy = coords->as_array();
  if (xy.size() < 2) return error(" must provide [x, y] coordinates");
  if (!xy[0].is_number()) return error(" x coordinate must be numeric");
  if (!xy[1].is_number()) return error(" y coordinate must be numeric");
  const V* properties = feature.find("properties");
  return OverlayPoint<V>{name, number_as_double(xy[0]), number_as_double(xy[1]),
                         properties && properties->is_object() ? *properties : V::object()};
}

template <class V>
std::expected<std::pair<double, double>, std::string> read_ring_position(const V& position,
                                                                         std::string_view zone_id) {
  auto error = [&](const char* what) { return std::unexpected("zone feature " + std::string(zone_id) + what); };
  if (!position.is_array()) return error(" ring coordinates must be arrays");
  const auto& xy = position.as_array();
  if (xy.size() < 2) return error(" ring coordinates must have two values");
  if (!xy[0].is_number()) return error(" x coordinate must be numeric");
  if (!xy[1].is_number()) return error(" y coordinate must be numeric");
  return std::pair{number_as_double(xy[0]), number_as_double(xy[1])};
}

template <class V>
std::expected<std::vector<std::pair<double, double>>, std::string> collect_ring_coordinates(
    const std::vector<V>& positions, std::string_view zone_id) {
  std::vector<std::pair<double, double>> ring;
  ring.reserve(positions.size());
  for (const V& p : positions) {
    auto xy = read_ring_position(p, zone_id);
    if (!xy) return std::unexpected(std::move(xy).error());
    ring.push_back(*xy);
  }
  return ring;
}

// Descending "boost_score" (absent or not a number: -infinity), then
// ascending "id" in unsigned byte order (absent or not a text: ""). For a
// stable sort; JSON numbers are never NaN, so this is a strict weak order.
template <class V>
bool overlay_record_before(const V& a, const V& b) {
  auto score = [](const V& r) {
    const V* s = r.is_object() ? r.find("boost_score") : nullptr;
    return s && s->is_number() ? number_as_double(*s) : -std::numeric_limits<double>::infinity();
  };
  auto id = [](const V& r) -> std::string_view {
    const V* s = r.is_object() ? r.find("id") : nullptr;
    return s && s->is_string() ? std::string_view(s->as_string()) : std::string_view();
  };
  const double sa = score(a), sb = score(b);
  if (sa != sb) return sa > sb;
  return id(a) < id(b);
}

}  // namespace ostrel::py
