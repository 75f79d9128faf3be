// The weighted overlay of point features and polygon zones: each point is
// assigned to the first zone (in input order) whose outer ring holds it, its
// numeric properties are combined linearly with a weights table, scaled by
// the zone's priority and by one plus a distance-decay term from an origin,
// rounded half-even, and the points are ranked by score. Inputs and result
// are JSON value trees (GeoJSON-like collections in, a ranked document out);
// the text entry reads the points text straight into its own tables and
// writes the document as it goes, with the same bytes and errors. Both run
// on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "geo/backend.hpp"
#include "geo/error.hpp"

namespace ostrel::geo {

struct OverlayOptions {
  std::optional<Point> origin;  // (longitude, latitude) in degrees
  bool zone_priority_multiplier = true;
  std::string kernel = "none";
  std::optional<double> bandwidth_meters;  // absent: per point, from the other points
  double distance_alpha = 0.0;
  std::uint64_t precision = 6;  // decimal places of every reported value
  bool include_debug = false;
};

struct OverlayZone {
  std::string id;
  std::vector<Point> ring;  // the outer ring as given; its closing edge exists only if repeated
  double priority = 1.0;
  double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
};

// 10^precision by repeated squaring. A precision above 308 is refused
// ("precision must be at most 308"): its scale is infinite and every rounded
// value would be lost.
GeoResult<double> overlay_scale(std::uint64_t precision);

// v rounded to the places of `scale`: ties (within 1e-12 of a half) go to the
// even neighbour; the sign is kept, so a small negative value gives -0.0.
double round_half_even(double v, double scale);

// Whether the zone holds (x, y): inside its bounding box (no tolerance), then
// on an edge within 1e-9, or inside by the even-odd rule.
bool overlay_zone_contains(const OverlayZone& zone, double x, double y);

// The ranked result document, or the first failure's message.
GeoResult<common::json::Value> compute_weighted_overlay(const common::json::Value& points,
                                                            const common::json::Value& zones,
                                                            const common::json::Value& weights,
                                                            const OverlayOptions& options);

// The whole text path: parses the three payloads ("invalid points payload:
// ..." and so on), computes, and writes the document as compact JSON. A
// points text the direct reader does not take whole (any error included)
// goes through the value trees, so every message is the tree road's.
GeoResult<std::string> weighted_overlay_text(std::string_view points, std::string_view zones,
                                                 std::string_view weights, const OverlayOptions& options);

}  // namespace ostrel::geo
