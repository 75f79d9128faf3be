// Features of origin/destination pairs: planar route features (midpoint,
// length, unit direction), the planar and the initial great-circle bearing
// unit vectors, and the haversine distance. Results hold one entry per pair,
// in input order; a pair without a direction gives an absent entry.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "geo/backend.hpp"
#include "geo/error.hpp"

namespace ostrel::geo {

struct RouteFeature {
  double midpoint_x = 0.0;
  double midpoint_y = 0.0;
  double length = 0.0;
  double direction_x = 0.0;  // unit direction, east
  double direction_y = 0.0;  // north
  bool operator==(const RouteFeature&) const = default;
};

// (east, north) = (sin b, cos b) of the bearing b clockwise from north.
using UnitVector = std::pair<double, double>;

// Absent backend means "cpu". From 1024 pairs on a backend other than "cpu"
// the pairs run as one 4 x 4 dense layer of the compute service (32-bit).
GeoResult<std::vector<std::optional<RouteFeature>>> route_feature_rows(std::span<const Point> origins,
                                                                           std::span<const Point> destinations,
                                                                           std::optional<std::string_view> backend);
GeoResult<std::vector<std::optional<UnitVector>>> clockwise_bearing_unit_vector_rows(
    std::span<const Point> origins, std::span<const Point> destinations, std::optional<std::string_view> backend);
// Points are (latitude, longitude) in degrees; always computed on the CPU.
GeoResult<std::vector<std::optional<UnitVector>>> initial_bearing_unit_vector_rows_latlng(
    std::span<const Point> origins, std::span<const Point> destinations, std::optional<std::string_view> backend);

// Great-circle distance in metres on a sphere of diameter 12742 km.
double haversine_distance_meters(double latitude1, double longitude1, double latitude2, double longitude2);

// The dense-layer path of route_feature_rows, for any selection (tests run
// it on the service's CPU kernel).
GeoResult<std::vector<std::optional<RouteFeature>>> route_feature_rows_on_service(
    const accelerator::BackendSelection& selection, std::span<const Point> origins,
    std::span<const Point> destinations);

}  // namespace ostrel::geo
