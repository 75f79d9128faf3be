// Route, bearing, anchor and local-frame features. The one-pair and one-point
// functions run with the interpreter lock held (the route, bearing and frame
// ones are computed here, a few flops each); the rows functions release it
// around the geo feature service.
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "geo/features/anchor.hpp"
#include "geo/features/route.hpp"
#include "py/bindings/geo/common.hpp"

namespace ostrel::py::geo_bindings {

namespace {

using Pair = std::tuple<double, double>;

constexpr Signature kRouteVector =
    "geo_route_feature_vector_value(origin_x, origin_y, destination_x, destination_y)\n--\n\n"
    "(midpoint x, midpoint y, length, unit direction x, unit direction y) of one planar segment, or None.";
constexpr Signature kRouteRows =
    "geo_route_feature_rows_value(origins, destinations, backend=\"cpu\")\n--\n\n"
    "Route features of (x, y) pairs matched by position; None where a pair has no direction.";
constexpr Signature kBearingVector =
    "geo_clockwise_bearing_unit_vector_value(origin_x, origin_y, destination_x, destination_y)\n--\n\n"
    "(east, north) unit direction of one planar segment, or None.";
constexpr Signature kBearingRows =
    "geo_clockwise_bearing_unit_vector_rows_value(origins, destinations, backend=\"cpu\")\n--\n\n"
    "(east, north) unit directions of (x, y) pairs; None where a pair has no direction.";
constexpr Signature kInitialBearing =
    "geo_initial_bearing_unit_vector_latlng_value(origin_latitude, origin_longitude, destination_latitude, "
    "destination_longitude)\n--\n\n"
    "(east, north) unit vector of the initial great-circle bearing, in degrees, or None.";
constexpr Signature kInitialBearingRows =
    "geo_initial_bearing_unit_vector_rows_latlng_value(origins, destinations, backend=\"cpu\")\n--\n\n"
    "Initial great-circle bearing unit vectors of (latitude, longitude) pairs; None where undefined.";
constexpr Signature kAnchorDistances =
    "geo_radial_anchor_distances_value(point_x, point_y, anchors, backend=\"cpu\")\n--\n\n"
    "Euclidean distances from one point to each (x, y) anchor.";
constexpr Signature kAnchorDistanceRows =
    "geo_radial_anchor_distance_rows_value(points, anchors, backend=\"cpu\")\n--\n\n"
    "Per point, the Euclidean distances to each anchor.";
constexpr Signature kRbfFeatures =
    "geo_rbf_anchor_features_value(point_x, point_y, anchors, length_scale, backend=\"cpu\")\n--\n\n"
    "exp(-d^2 / (2 length_scale^2)) of the distance d from one point to each anchor.";
constexpr Signature kRbfFeatureRows =
    "geo_rbf_anchor_feature_rows_value(points, anchors, length_scale, backend=\"cpu\")\n--\n\n"
    "Per point, the radial-basis features of its distance to each anchor.";
constexpr Signature kLocalFrame =
    "geo_local_frame_features_value(point_x, point_y, origin_x, origin_y, axis_east, axis_north)\n--\n\n"
    "(along, across) of a point in the frame of an origin and an axis direction, or None for a degenerate axis.";
constexpr Signature kLocalFrameRows =
    "geo_local_frame_feature_rows_value(points, origin, axis, backend=\"cpu\")\n--\n\n"
    "(along, across) of each point in the frame of one origin and axis.";

// Order is kept, so row i of any result matches pair i of the input; reserve sizes the vector once
// for all pairs.
std::vector<geo::Point> as_points(const std::vector<Pair>& pairs) {
  std::vector<geo::Point> out;
  out.reserve(pairs.size());
  for (const auto& [a, b] : pairs) out.emplace_back(a, b);
  return out;
}

PyResult<Ref> pair_to_py(double a, double b) { return tuple_of(to_py(a), to_py(b)); }
// An empty optional becomes None, which is how the rows functions mark a pair with no defined
// direction.
PyResult<Ref> optional_pair_to_py(const std::optional<std::pair<double, double>>& p) {
  if (!p) return none();
  return pair_to_py(p->first, p->second);
}
// The tuple order (midpoint x, midpoint y, length, direction x, direction y) matches the doc text
// of kRouteVector.
PyResult<Ref> route_to_py(const geo::RouteFeature& r) {
  return tuple_of(to_py(r.midpoint_x), to_py(r.midpoint_y), to_py(r.length), to_py(r.direction_x),
                  to_py(r.direction_y));
}

// Builds a list of fixed length and fills its slots in place, with the collector paused for the
// whole loop.
template <class T, class F>
PyResult<Ref> list_of(const std::vector<T>& items, F convert) {
  GcPause pause;
  // PyList_New returns a new reference, so steal takes ownership; a null result carries the
  // pending Python error out.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // If a conversion fails midway, list is released with some slots still NULL, which list
    // deallocation tolerates, so nothing leaks.
    OSTREL_TRY(auto item, convert(items[i]));
    // PyList_SET_ITEM takes over the reference without adding one, so item must give up its own;
    // the slot was empty, so nothing is overwritten.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// (ex / n, ey / n) with n the length of (ex, ey), or none when that length
// is zero or not finite.
std::optional<std::pair<double, double>> unit_of(double ex, double ey) {
  // Worked case: (3, 4) gives s = 25, n = 5 and returns (0.6, 0.8). A NaN component makes n NaN
  // and returns none.
  const double s = ex * ex + ey * ey;
  const double n = std::sqrt(s);
  // Components so large that their squares overflow (e.g. ex = 1e200) make n infinite and also
  // return none.
  if (!std::isfinite(n) || s == 0.0) return std::nullopt;
  return std::pair{ex / n, ey / n};
}

PyResult<Ref> geo_route_feature_vector_value(Args& a) {
  const auto& s = kRouteVector;
  OSTREL_TRY(auto ox, a.get<double>(s["origin_x"]));
  OSTREL_TRY(auto oy, a.get<double>(s["origin_y"]));
  OSTREL_TRY(auto dx, a.get<double>(s["destination_x"]));
  OSTREL_TRY(auto dy, a.get<double>(s["destination_y"]));
  // The same test as unit_of is written inline because the length n is needed as a feature too.
  const double ex = dx - ox, ey = dy - oy;
  const double sq = ex * ex + ey * ey;
  const double n = std::sqrt(sq);
  if (!std::isfinite(n) || sq == 0.0) return none();
  // Worked case: origin (0, 0), destination (6, 8) gives midpoint (3, 4), length 10 and direction
  // (0.6, 0.8).
  return route_to_py(geo::RouteFeature{(ox + dx) * 0.5, (oy + dy) * 0.5, n, ex / n, ey / n});
}

PyResult<Ref> geo_clockwise_bearing_unit_vector_value(Args& a) {
  const auto& s = kBearingVector;
  OSTREL_TRY(auto ox, a.get<double>(s["origin_x"]));
  OSTREL_TRY(auto oy, a.get<double>(s["origin_y"]));
  OSTREL_TRY(auto dx, a.get<double>(s["destination_x"]));
  OSTREL_TRY(auto dy, a.get<double>(s["destination_y"]));
  // The x difference is the east component and the y difference the north component of the
  // returned pair.
  return optional_pair_to_py(unit_of(dx - ox, dy - oy));
}

PyResult<Ref> geo_initial_bearing_unit_vector_latlng_value(Args& a) {
  const auto& s = kInitialBearing;
  OSTREL_TRY(auto lat1, a.get<double>(s["origin_latitude"]));
  OSTREL_TRY(auto lon1, a.get<double>(s["origin_longitude"]));
  OSTREL_TRY(auto lat2, a.get<double>(s["destination_latitude"]));
  OSTREL_TRY(auto lon2, a.get<double>(s["destination_longitude"]));
  // Degrees to radians: multiplying by this factor turns each latitude and the longitude
  // difference into the arguments of sin and cos.
  constexpr double kDegree = 0.017453292519943295;
  const double phi1 = lat1 * kDegree, phi2 = lat2 * kDegree, dl = (lon2 - lon1) * kDegree;
  // east and north are the two components whose angle atan2(east, north) is the initial
  // great-circle bearing; this code normalizes them instead of taking that angle.
  const double east = std::sin(dl) * std::cos(phi2);
  const double north = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dl);
  const double sq = north * north + east * east;
  // Worked case: origin (0, 0) to (0, 10) gives east = sin(10°) ≈ 0.174 and north = 0, so the
  // result is (1, 0), due east.
  const double n = std::sqrt(sq);
  // Identical points give exactly zero for both components (the two products in north cancel
  // exactly), so they return None.
  if (!std::isfinite(n) || sq == 0.0) return none();
  return pair_to_py(east / n, north / n);
}

// The three rows functions over origin/destination pairs share one shape.
template <class Service, class Convert>
PyResult<Ref> pair_rows(Args& a, Service service, Convert convert) {
  // The three signatures share their parameter list.
  static_assert(kRouteRows["origins"] == 0 && kBearingRows["destinations"] == 1 && kInitialBearingRows["backend"] == 2);
  // Read by position because the three signatures share one parameter list, which the
  // static_assert above holds in place; backend defaults to "cpu" per the signature texts.
  OSTREL_TRY(auto origins, a.get<std::vector<Pair>>(0));
  OSTREL_TRY(auto destinations, a.get<std::vector<Pair>>(1));
  OSTREL_TRY(auto backend, a.get<std::string>(2));
  // The points are built before the lock is released, so the lambda reads only C++ vectors.
  const auto o = as_points(origins), d = as_points(destinations);
  // The string_view refers to the local backend, which outlives the call.
  OSTREL_TRY(auto rows, release_gil([&] { return service(o, d, std::optional<std::string_view>(backend)); }));
  return list_of(rows, convert);
}

PyResult<Ref> geo_route_feature_rows_value(Args& a) {
  return pair_rows(a, &geo::route_feature_rows, [](const std::optional<geo::RouteFeature>& r) {
    // A row without a value becomes None; the others become the same five-element tuple as the
    // one-pair function.
    return r ? route_to_py(*r) : none();
  });
}
PyResult<Ref> geo_clockwise_bearing_unit_vector_rows_value(Args& a) {
  return pair_rows(a, &geo::clockwise_bearing_unit_vector_rows, &optional_pair_to_py);
}
PyResult<Ref> geo_initial_bearing_unit_vector_rows_latlng_value(Args& a) {
  return pair_rows(a, &geo::initial_bearing_unit_vector_rows_latlng, &optional_pair_to_py);
}

PyResult<Ref> geo_radial_anchor_distances_value(Args& a) {
  const auto& s = kAnchorDistances;
  OSTREL_TRY(auto px, a.get<double>(s["point_x"]));
  OSTREL_TRY(auto py_, a.get<double>(s["point_y"]));
  OSTREL_TRY(auto anchors, a.get<std::vector<Pair>>(s["anchors"]));
  OSTREL_TRY(auto backend, a.get<std::string>(s["backend"]));
  // The single point is brace-built from the two coordinates; this call and its sibling run with
  // the lock held and pass backend as a plain string.
  OSTREL_TRY(auto d, geo::radial_anchor_distances({px, py_}, as_points(anchors), backend));
  return to_py(d);
}

PyResult<Ref> geo_rbf_anchor_features_value(Args& a) {
  const auto& s = kRbfFeatures;
  OSTREL_TRY(auto px, a.get<double>(s["point_x"]));
  OSTREL_TRY(auto py_, a.get<double>(s["point_y"]));
  OSTREL_TRY(auto anchors, a.get<std::vector<Pair>>(s["anchors"]));
  OSTREL_TRY(auto length_scale, a.get<double>(s["length_scale"]));
  OSTREL_TRY(auto backend, a.get<std::string>(s["backend"]));
  // Worked case: at distance d equal to length_scale, a feature is exp(-0.5) ≈ 0.607, and at d = 0
  // it is 1.
  OSTREL_TRY(auto f, geo::rbf_anchor_features({px, py_}, as_points(anchors), length_scale, backend));
  return to_py(f);
}

PyResult<Ref> geo_radial_anchor_distance_rows_value(Args& a) {
  const auto& s = kAnchorDistanceRows;
  OSTREL_TRY(auto points, a.get<std::vector<Pair>>(s["points"]));
  OSTREL_TRY(auto anchors, a.get<std::vector<Pair>>(s["anchors"]));
  OSTREL_TRY(auto backend, a.get<std::string>(s["backend"]));
  const auto p = as_points(points), q = as_points(anchors);
  // Points and anchors are converted first; the core computes all rows with the lock released,
  // then the collector is paused while to_py builds the nested lists.
  OSTREL_TRY(auto rows, release_gil([&] { return geo::radial_anchor_distance_rows(p, q, backend); }));
  GcPause pause;
  return to_py(rows);
}

PyResult<Ref> geo_rbf_anchor_feature_rows_value(Args& a) {
  const auto& s = kRbfFeatureRows;
  OSTREL_TRY(auto points, a.get<std::vector<Pair>>(s["points"]));
  OSTREL_TRY(auto anchors, a.get<std::vector<Pair>>(s["anchors"]));
  OSTREL_TRY(auto length_scale, a.get<double>(s["length_scale"]));
  OSTREL_TRY(auto backend, a.get<std::string>(s["backend"]));
  const auto p = as_points(points), q = as_points(anchors);
  // Same pattern as the distance rows, with length_scale passed through to the core unchanged.
  OSTREL_TRY(auto rows, release_gil([&] { return geo::rbf_anchor_feature_rows(p, q, length_scale, backend); }));
  GcPause pause;
  return to_py(rows);
}

PyResult<Ref> geo_local_frame_features_value(Args& a) {
  const auto& s = kLocalFrame;
  OSTREL_TRY(auto px, a.get<double>(s["point_x"]));
  OSTREL_TRY(auto py_, a.get<double>(s["point_y"]));
  OSTREL_TRY(auto ox, a.get<double>(s["origin_x"]));
  OSTREL_TRY(auto oy, a.get<double>(s["origin_y"]));
  OSTREL_TRY(auto ae, a.get<double>(s["axis_east"]));
  OSTREL_TRY(auto an, a.get<double>(s["axis_north"]));
  // The axis is normalized to unit length; a zero, NaN or overflowing axis returns None, like
  // unit_of.
  const double sq = an * an + ae * ae;
  const double n = std::sqrt(sq);
  if (!std::isfinite(n) || sq == 0.0) return none();
  const double ue = ae / n, un = an / n, dx = px - ox, dy = py_ - oy;
  // along is the dot product with the unit axis and across the cross product; e.g. axis (0, 2)
  // (north) and point (1, 0) from origin (0, 0) give along 0, across -1, so points right of the
  // axis come out negative.
  return pair_to_py(ue * dx + un * dy, ue * dy - un * dx);
}

PyResult<Ref> geo_local_frame_feature_rows_value(Args& a) {
  const auto& s = kLocalFrameRows;
  OSTREL_TRY(auto points, a.get<std::vector<Pair>>(s["points"]));
  OSTREL_TRY(auto origin, a.get<Pair>(s["origin"]));
  OSTREL_TRY(auto axis, a.get<Pair>(s["axis"]));
  OSTREL_TRY(auto backend, a.get<std::string>(s["backend"]));
  const auto p = as_points(points);
  // The origin and axis tuples are unpacked into geo::Point values before the lock is released.
  const geo::Point o{std::get<0>(origin), std::get<1>(origin)}, ax{std::get<0>(axis), std::get<1>(axis)};
  OSTREL_TRY(auto rows, release_gil([&] {
               return geo::local_frame_feature_rows(p, o, ax, std::optional<std::string_view>(backend));
             }));
  // Each row is a plain pair, never None, because the core's row type holds no optional.
  return list_of(rows, [](const std::pair<double, double>& r) { return pair_to_py(r.first, r.second); });
}

}  // namespace

}  // namespace ostrel::py::geo_bindings

namespace gb = ::ostrel::py::geo_bindings;
// Same export pattern as the cell functions: the Python name is the stringized C++ name, with the
// signature's doc text.
#define OSTREL_GEO_FUNCTION(name, sig) \
  OSTREL_PY_EXPORT_FUNCTION(name, ::ostrel::py::function<&gb::name>(#name, gb::sig.doc))
OSTREL_GEO_FUNCTION(geo_route_feature_vector_value, kRouteVector)
OSTREL_GEO_FUNCTION(geo_route_feature_rows_value, kRouteRows)
OSTREL_GEO_FUNCTION(geo_clockwise_bearing_unit_vector_value, kBearingVector)
OSTREL_GEO_FUNCTION(geo_clockwise_bearing_unit_vector_rows_value, kBearingRows)
OSTREL_GEO_FUNCTION(geo_initial_bearing_unit_vector_latlng_value, kInitialBearing)
OSTREL_GEO_FUNCTION(geo_initial_bearing_unit_vector_rows_latlng_value, kInitialBearingRows)
OSTREL_GEO_FUNCTION(geo_radial_anchor_distances_value, kAnchorDistances)
OSTREL_GEO_FUNCTION(geo_radial_anchor_distance_rows_value, kAnchorDistanceRows)
OSTREL_GEO_FUNCTION(geo_rbf_anchor_features_value, kRbfFeatures)
OSTREL_GEO_FUNCTION(geo_rbf_anchor_feature_rows_value, kRbfFeatureRows)
OSTREL_GEO_FUNCTION(geo_local_frame_features_value, kLocalFrame)
OSTREL_GEO_FUNCTION(geo_local_frame_feature_rows_value, kLocalFrameRows)
#undef OSTREL_GEO_FUNCTION
