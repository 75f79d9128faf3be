/*
 * Measures anisotropic distances in two ways: per pair in double precision, or as rotated, scaled
 * coordinates narrowed to float for the compute service. kriging_neighbor_candidates applies
 * anisotropic_distance from each observation to one target, keeping input order and index. For the
 * service, joint_bounding_box_centre supplies an origin, and centred_kernel_rows subtracts it in
 * double, rotates through anisotropic_coordinate_pairs and flattens the result into rows.
 */
#include "spatial/kriging/anisotropy.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::spatial::kriging {
namespace {

// 2^-52 is the double epsilon, used as the tolerance for the Euclidean shortcut.
constexpr double kEpsilon52 = 2.220446049250313e-16;
constexpr double kRadiansPerDegree = 0.017453292519943295;

template <class Point>
std::vector<AnisotropicPair> rotated_pairs(std::span<const Point> points, double angle_degrees, double scaling) {
  // The angle is converted with pi/180. At 90 degrees (c=0, s=1) with scaling 2, the point (1, 0)
  // maps to (0, -0.5) and (0, 1) maps to (1, 0).
  const double t = angle_degrees * kRadiansPerDegree;
  const double c = std::cos(t), s = std::sin(t);
  std::vector<AnisotropicPair> out;
  out.reserve(points.size());
  for (const auto& p : points)
    out.push_back({static_cast<float>(p.x * c + p.y * s), static_cast<float>((p.y * c - p.x * s) / scaling)});
  return out;
}

template <class Point>
std::vector<float> centred_rows(std::span<const Point> points, KrigingPoint origin, double angle_degrees,
                                double scaling) {
  std::vector<KrigingPoint> moved;
  moved.reserve(points.size());
  // The translation happens in double before the rotation. Distances are unchanged, and only small
  // offsets reach the float narrowing. Observation values are dropped here.
  for (const auto& p : points) moved.push_back({p.x - origin.x, p.y - origin.y});
  const auto pairs = anisotropic_coordinate_pairs(std::span<const KrigingPoint>(moved), angle_degrees, scaling);
  std::vector<float> rows;
  rows.reserve(2 * pairs.size());
  for (const auto& q : pairs) {
    rows.push_back(q[0]);
    rows.push_back(q[1]);
  }
  return rows;
}

}  // namespace

double anisotropic_distance(double ox, double oy, double tx, double ty, double angle_degrees, double scaling) {
  const double dx = ox - tx;
  const double dy = oy - ty;
  if (std::fabs(angle_degrees) <= kEpsilon52 && std::fabs(scaling - 1.0) <= kEpsilon52)
    return std::sqrt(dx * dx + dy * dy);
  const double t = angle_degrees * kRadiansPerDegree;
  const double c = std::cos(t), s = std::sin(t);
  const double along = dx * c + dy * s;
  // Example: dx=3, dy=4, angle 0 and scaling 2 give along 3 and across 2, so the distance is
  // sqrt(13), about 3.606.
  const double across = (dy * c - dx * s) / scaling;
  return std::sqrt(along * along + across * across);
}

std::vector<KrigingNeighborCandidate> kriging_neighbor_candidates(std::span<const KrigingObservation> observations,
                                                                  KrigingPoint target, double angle_degrees,
                                                                  double scaling,
                                                                  std::optional<double> max_distance) {
  std::vector<KrigingNeighborCandidate> out;
  out.reserve(observations.size());
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const auto& o = observations[i];
    const double d = anisotropic_distance(o.x, o.y, target.x, target.y, angle_degrees, scaling);
    // The negated >= keeps a distance equal to the limit and drops NaN distances.
    if (max_distance && !(*max_distance >= d)) continue;
    // The stored pointer points into the caller's observations, so it stays valid only as long as
    // that storage does.
    out.push_back({&o, i, d});
  }
  return out;
}

std::vector<AnisotropicPair> anisotropic_coordinate_pairs(std::span<const KrigingPoint> points, double angle_degrees,
                                                          double scaling) {
  return rotated_pairs(points, angle_degrees, scaling);
}

std::vector<AnisotropicPair> anisotropic_coordinate_pairs(std::span<const KrigingObservation> points,
                                                          double angle_degrees, double scaling) {
  return rotated_pairs(points, angle_degrees, scaling);
}

KrigingPoint joint_bounding_box_centre(std::span<const KrigingObservation> observations,
                                       std::span<const KrigingPoint> targets) {
  double lo_x = INFINITY, hi_x = -INFINITY, lo_y = INFINITY, hi_y = -INFINITY;
  auto take = [&](double x, double y) {
    lo_x = std::min(lo_x, x);
    hi_x = std::max(hi_x, x);
    lo_y = std::min(lo_y, y);
    hi_y = std::max(hi_y, y);
  };
  for (const auto& o : observations) take(o.x, o.y);
  for (const auto& t : targets) take(t.x, t.y);
  // With both spans empty lo_x is still +inf, and the default point is returned.
  if (!(lo_x <= hi_x)) return {};  // no points
  // Halves first, so the centre of two huge coordinates cannot overflow.
  return {lo_x / 2.0 + hi_x / 2.0, lo_y / 2.0 + hi_y / 2.0};
}

// Both overloads share one template, so observations and plain points are centred and rotated
// identically.
std::vector<float> centred_kernel_rows(std::span<const KrigingObservation> observations, KrigingPoint origin,
                                       double angle_degrees, double scaling) {
  return centred_rows(observations, origin, angle_degrees, scaling);
}

std::vector<float> centred_kernel_rows(std::span<const KrigingPoint> points, KrigingPoint origin, double angle_degrees,
                                       double scaling) {
  return centred_rows(points, origin, angle_degrees, scaling);
}

}  // namespace ostrel::spatial::kriging
