// Distances between directed lanes (origin -> destination), endpoint to
// endpoint, crosswise (a lane and its reverse are close), or the smaller of
// the two. Coordinates are planar: latitude and longitude in degrees are
// compared as they stand, without a spherical correction.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "spatial/geostats/error.hpp"

namespace ostrel::spatial::geostats {

// (origin first, origin second, destination first, destination second).
using Lane = std::array<double, 4>;

enum class LaneDistanceMode { Forward, Crossed, Minimum };

// ASCII lower-cased, nothing trimmed: forward/endpoint, crossed/reverse, minimum/min.
SpatialResult<LaneDistanceMode> parse_lane_distance_mode(std::string_view text);

SpatialResult<double> directional_lane_distance(const Lane& a, const Lane& b, LaneDistanceMode mode,
                                                double origin_weight, double destination_weight);

// n rows of n entries; the first failing entry in row-major order decides.
SpatialResult<std::vector<std::vector<double>>> directional_lane_distance_matrix(std::span<const Lane> lanes,
                                                                                 LaneDistanceMode mode,
                                                                                 double origin_weight,
                                                                                 double destination_weight);

}  // namespace ostrel::spatial::geostats
