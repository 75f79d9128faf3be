// Route, bearing and great-circle features. The CPU paths run in 64 bits on
// the global pool in fixed blocks, results in input order.
#include "geo/features/route.hpp"

#include <cmath>

#include "accelerator/operations.hpp"
#include "common/pool.hpp"

namespace ostrel::geo {

namespace acc = accelerator;

namespace {

constexpr double kDegree = 0.017453292519943295;  // pi / 180
// Rows per parallel block on the CPU paths of route features and latitude-longitude bearings.
constexpr std::size_t kRowBlock = 4096;

// Lengths are compared first, then every coordinate of both lists; empty lists pass. Example:
// three origins and two destinations are refused before any coordinate is read.
GeoResult<void> check_pairs(std::span<const Point> origins, std::span<const Point> destinations) {
  if (origins.size() != destinations.size())
    return geo_invalid("origins and destinations must have the same number of rows");
  for (auto set : {origins, destinations})
    for (const auto& [a, b] : set)
      if (!std::isfinite(a) || !std::isfinite(b))
        return geo_invalid("origins and destinations must be finite");
  return {};
}

// Midpoint, length and unit direction from o to t; (0, 0) to (3, 4) gives midpoint (1.5, 2),
// length 5 and direction (0.6, 0.8).
std::optional<RouteFeature> route_on_cpu(const Point& o, const Point& t) {
  const double dx = t.first - o.first;
  const double dy = t.second - o.second;
  const double s = dx * dx + dy * dy;
  const double w = std::sqrt(s);
  // No feature when the points coincide, when their squared distance underflows to zero, or when
  // it overflows or is NaN.
  if (!std::isfinite(w) || s == 0.0) return std::nullopt;
  const double lx = o.first - t.first;
  const double ly = o.second - t.second;
  return RouteFeature{(o.first + t.first) * 0.5, (o.second + t.second) * 0.5, std::sqrt(lx * lx + ly * ly), dx / w,
                      dy / w};
}

}  // namespace

GeoResult<std::vector<std::optional<RouteFeature>>> route_feature_rows_on_service(
    const acc::BackendSelection& selection, std::span<const Point> origins, std::span<const Point> destinations) {
  const std::size_t n = origins.size();
  // Centred in 64 bits on one origin before narrowing: the midpoint comes
  // back relative to it (and is moved back in 64 bits), dx and dy do not
  // depend on it.
  const Point c = joint_box_centre(origins, destinations);
  // Four floats per row: origin x, y, then destination x, y, each relative to the shared centre c.
  std::vector<float> rows(4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[4 * i] = static_cast<float>(origins[i].first - c.first);
    rows[4 * i + 1] = static_cast<float>(origins[i].second - c.second);
    rows[4 * i + 2] = static_cast<float>(destinations[i].first - c.first);
    rows[4 * i + 3] = static_cast<float>(destinations[i].second - c.second);
  }
  // Input-major: the value at 4 i + j takes input i (ox, oy, tx, ty) into
  // output j (midpoint x, midpoint y, dx, dy).
  static constexpr float kWeights[16] = {0.5f, 0.0f, -1.0f, 0.0f, 0.0f, 0.5f, 0.0f, -1.0f,
                                         0.5f, 0.0f, 1.0f,  0.0f, 0.0f, 0.5f, 0.0f, 1.0f};
  // Zero bias is enough: centring removes the offset, and c is added back to the midpoint below.
  static constexpr float kBias[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  auto out = acc::dense_layer(selection, acc::MatrixView<const float>(rows.data(), n, 4), kWeights, kBias);
  if (!out) return geo_invalid(out.error().display());
  std::vector<std::optional<RouteFeature>> features(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const float> r = (*out)[i];
    const double dx = r[2];
    const double dy = r[3];
    // hypot avoids overflow while squaring; a row of zero or non-finite length is skipped and
    // stays empty, like a coincident pair on the CPU path.
    const double length = std::hypot(dx, dy);
    if (!(std::isfinite(length) && length > 0.0)) continue;
    // The midpoint carries float precision relative to c, and c is added back in 64 bits.
    features[i] = RouteFeature{static_cast<double>(r[0]) + c.first, static_cast<double>(r[1]) + c.second, length,
                               dx / length, dy / length};
  }
  return features;
}

GeoResult<std::vector<std::optional<RouteFeature>>> route_feature_rows(std::span<const Point> origins,
                                                                           std::span<const Point> destinations,
                                                                           std::optional<std::string_view> backend) {
  OSTREL_TRY_VOID(check_pairs(origins, destinations));
  OSTREL_TRY(acc::BackendSelection selection, select_geo_backend_for(backend, acc::AcceleratorOperation::Dense));
  const std::size_t n = origins.size();
  // 1024 is the workload threshold handed to takes_service_path for this function.
  if (takes_service_path(selection, n, 1, 1024)) return route_feature_rows_on_service(selection, origins, destinations);
  std::vector<std::optional<RouteFeature>> features(n);
  common::for_blocks(n, kRowBlock, [&](std::size_t b, std::size_t e) {
    // Each index is written by exactly one block, so results keep input order.
    for (std::size_t i = b; i < e; ++i) features[i] = route_on_cpu(origins[i], destinations[i]);
  });
  return features;
}

GeoResult<std::vector<std::optional<UnitVector>>> clockwise_bearing_unit_vector_rows(
    std::span<const Point> origins, std::span<const Point> destinations, std::optional<std::string_view> backend) {
  // Bearings reuse the route direction, so a pair without a route feature leaves its entry empty.
  OSTREL_TRY(auto routes, route_feature_rows(origins, destinations, backend));
  std::vector<std::optional<UnitVector>> out(routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i)
    if (routes[i]) out[i] = UnitVector{routes[i]->direction_x, routes[i]->direction_y};
  return out;
}

GeoResult<std::vector<std::optional<UnitVector>>> initial_bearing_unit_vector_rows_latlng(
    std::span<const Point> origins, std::span<const Point> destinations, std::optional<std::string_view> backend) {
  // Points here are (latitude, longitude) in degrees.
  OSTREL_TRY_VOID(check_pairs(origins, destinations));
  // Only the resolution's success matters: the work always runs here.
  OSTREL_TRY_VOID(select_geo_backend_for(backend, acc::AcceleratorOperation::VectorDispatch));
  std::vector<std::optional<UnitVector>> out(origins.size());
  common::for_blocks(origins.size(), kRowBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const double phi1 = origins[i].first * kDegree;
      const double phi2 = destinations[i].first * kDegree;
      const double dl = (destinations[i].second - origins[i].second) * kDegree;
      // Initial great-circle bearing components, east and north: origin (0, 0) to (0, 90) gives
      // east 1 and north 0, so the unit vector (1, 0). Coincident points give q = 0 and stay
      // empty.
      const double east = std::sin(dl) * std::cos(phi2);
      const double north = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dl);
      const double q = north * north + east * east;
      const double m = std::sqrt(q);
      if (q != 0.0 && std::isfinite(m)) out[i] = UnitVector{east / m, north / m};
    }
  });
  return out;
}

// Haversine distance, degrees in and metres out: h = sin^2(dphi/2) + cos phi1 cos phi2
// sin^2(dlambda/2), and the result is asin(sqrt h) times 12742 km, which plays the role of 2R.
// Example: (0, 0) to (0, 90) gives h = 0.5 and asin = pi/4, about 10,007,543 m.
double haversine_distance_meters(double latitude1, double longitude1, double latitude2, double longitude2) {
  const double phi1 = latitude1 * kDegree;
  const double lambda1 = longitude1 * kDegree;
  const double phi2 = latitude2 * kDegree;
  const double lambda2 = longitude2 * kDegree;
  const double sa = std::sin((phi2 - phi1) * 0.5);
  const double sc = std::sin((lambda2 - lambda1) * 0.5);
  const double a = sa * sa;
  const double c = sc * sc;
  double h = c * (std::cos(phi2) * std::cos(phi1)) + a;
  // Rounding can push h just past 1 for near-antipodal points, where asin
  // would give NaN; clamped, antipodes give pi R. NaN stays NaN.
  if (h > 1.0) h = 1.0;
  if (h < 0.0) h = 0.0;
  return std::asin(std::sqrt(h)) * 12742.0 * 1000.0;
}

}  // namespace ostrel::geo
