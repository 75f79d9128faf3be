// Anisotropic lag distances, the neighbour candidates of one kriging target,
// and the coordinate map that turns anisotropic distances into Euclidean
// ones for the compute service's pairwise-distance kernel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "spatial/kriging/config.hpp"

namespace ostrel::spatial::kriging {

struct KrigingObservation {
  double x = 0.0;
  double y = 0.0;
  double value = 0.0;
  friend bool operator==(const KrigingObservation&, const KrigingObservation&) = default;
};

// Offsets along the direction at `angle_degrees` counter-clockwise from the x
// axis count in full, offsets across it are divided by `scaling`; within
// 2^-52 of angle 0 and scaling 1 the plain Euclidean distance.
double anisotropic_distance(double observation_x, double observation_y, double target_x, double target_y,
                            double angle_degrees, double scaling);

struct KrigingNeighborCandidate {
  const KrigingObservation* observation = nullptr;
  std::uint64_t index = 0;
  double distance = 0.0;
};

// Every observation in order with its distance to the target; with
// max_distance only those at a distance <= max_distance (never NaN).
std::vector<KrigingNeighborCandidate> kriging_neighbor_candidates(std::span<const KrigingObservation> observations,
                                                                  KrigingPoint target, double angle_degrees,
                                                                  double scaling,
                                                                  std::optional<double> max_distance);

using AnisotropicPair = std::array<float, 2>;

// (x cos t + y sin t, (y cos t - x sin t) / scaling) in 64 bits, then
// rounded to 32 bits. Always rotated, no Euclidean shortcut.
std::vector<AnisotropicPair> anisotropic_coordinate_pairs(std::span<const KrigingPoint> points, double angle_degrees,
                                                          double scaling);
std::vector<AnisotropicPair> anisotropic_coordinate_pairs(std::span<const KrigingObservation> points,
                                                          double angle_degrees, double scaling);

// Points ready for the 32-bit pairwise kernel. The kernel forms
// |r|^2 - 2 l.r + |l|^2, which cancels catastrophically for projected
// coordinates (x ~ 5e5, y ~ 5e6): every point set of one distance
// computation is first moved, in 64 bits, onto one common origin (the centre
// of their joint bounding box; a translation keeps every distance), and only
// then rotated and narrowed.
KrigingPoint joint_bounding_box_centre(std::span<const KrigingObservation> observations,
                                       std::span<const KrigingPoint> targets);
// One n x 2 block, a row (x, y) per point.
std::vector<float> centred_kernel_rows(std::span<const KrigingObservation> observations, KrigingPoint origin,
                                       double angle_degrees, double scaling);
std::vector<float> centred_kernel_rows(std::span<const KrigingPoint> points, KrigingPoint origin, double angle_degrees,
                                       double scaling);

}  // namespace ostrel::spatial::kriging
