// Planar point features relative to reference geometry: Euclidean distances
// to anchor points, Gaussian radial-basis features of those distances, and
// coordinates in the local frame of an origin and an axis.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "geo/backend.hpp"
#include "geo/error.hpp"

namespace ostrel::geo {

// Distances from one point to each anchor, in anchor order. No check for
// finiteness: on the CPU path NaN and infinities flow into the results.
GeoResult<std::vector<double>> radial_anchor_distances(Point point, std::span<const Point> anchors,
                                                           std::string_view backend);
// exp(-d^2 / (2 length_scale^2)) per anchor.
GeoResult<std::vector<double>> rbf_anchor_features(Point point, std::span<const Point> anchors,
                                                       double length_scale, std::string_view backend);
// One distance list per point, in point order.
GeoResult<std::vector<std::vector<double>>> radial_anchor_distance_rows(std::span<const Point> points,
                                                                            std::span<const Point> anchors,
                                                                            std::string_view backend);
GeoResult<std::vector<std::vector<double>>> rbf_anchor_feature_rows(std::span<const Point> points,
                                                                        std::span<const Point> anchors,
                                                                        double length_scale,
                                                                        std::string_view backend);
// (along, across) per point: the distance along the unit axis from the
// origin, and the signed distance across it (positive to the left).
GeoResult<std::vector<std::pair<double, double>>> local_frame_feature_rows(
    std::span<const Point> points, Point origin, Point axis, std::optional<std::string_view> backend);

// The service paths, for any selection (tests run them on the service's CPU
// kernels). Inputs are as the public functions pass them.
GeoResult<std::vector<std::vector<double>>> anchor_distance_rows_on_service(
    const accelerator::BackendSelection& selection, std::span<const Point> points, std::span<const Point> anchors);
GeoResult<std::vector<std::pair<double, double>>> local_frame_rows_on_service(
    const accelerator::BackendSelection& selection, std::span<const Point> points, Point origin, Point unit_axis);

}  // namespace ostrel::geo
