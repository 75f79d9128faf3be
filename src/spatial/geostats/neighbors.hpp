// k-nearest selections in one order shared by every search: distance in the
// IEEE total order of its width, ties to the smaller index, nearest first.
// Because no two candidates compare equal, the KD-tree, the full scan and the
// row selections return the same indices in the same order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "spatial/geostats/config.hpp"

namespace ostrel::spatial::geostats {

// A 2-d tree kept implicit: `order` holds the point indices so that the node
// of a range [b, e) at depth d sits at b + (e - b) / 2, split on axis d % 2,
// with its left subtree in [b, mid) and its right one in (mid, e). `points`
// holds the points in that same order, so a search reads memory in sequence.
struct KdTree {
  std::vector<std::size_t> order;
  std::vector<Point> points;
  std::size_t size() const { return order.size(); }
};

// Every sublist sorted on its axis (total order, ties to the smaller index).
KdTree build_kd_tree(std::span<const Point> points);

// Up to k candidates (index, squared distance) in no particular order.
struct Candidate {
  std::size_t index;
  double distance;
};
std::vector<Candidate> kd_tree_k_nearest(const KdTree& tree, Point query, std::size_t k);

// The indices of the candidates in nearest order.
std::vector<std::size_t> sorted_candidate_indices(std::vector<Candidate> candidates);

// The first min(k, n) points in nearest order of squared distance
// (p_v - q_v)^2 + (p_u - q_u)^2.
std::vector<std::size_t> brute_force_k_nearest(std::span<const Point> points, Point query, std::size_t k);

// The first min(k, n) columns of a row in nearest order of its values.
std::vector<std::size_t> nearest_from_single_precision_row(std::span<const float> row, std::size_t k);
std::vector<std::size_t> nearest_from_distance_row(std::span<const double> row, std::size_t k);

// For every target, the min(k, n) nearest coordinates. An absent backend
// means "cpu".
SpatialResult<std::vector<std::vector<std::size_t>>> deterministic_neighbors(std::span<const Point> coords,
                                                                             std::span<const Point> targets,
                                                                             std::size_t k,
                                                                             std::optional<std::string_view> backend);

// Its work once the checks passed and the path is chosen: on the single-
// precision path the distances come from the compute service of `selection`
// (tests force it with the CPU selection, which runs the same f32 expression).
SpatialResult<std::vector<std::vector<std::size_t>>> neighbors_on_path(const accelerator::BackendSelection& selection,
                                                                       std::span<const Point> coords,
                                                                       std::span<const Point> targets, std::size_t k,
                                                                       bool single_precision);

}  // namespace ostrel::spatial::geostats
