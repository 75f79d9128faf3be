// The nearest-neighbour Gaussian-process regressor: each query is predicted
// from its k nearest training points only, by one small covariance system
// solved with a jittered Cholesky factorisation. Fitted from planar
// coordinates (with a geometric anisotropy and a KD-tree for large sets) or
// from a symmetric distance matrix; each mode has its own predict.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "spatial/geostats/config.hpp"
#include "spatial/geostats/neighbors.hpp"

namespace ostrel::spatial::geostats {

struct GpPrediction {
  std::vector<std::size_t> neighbors;  // nearest first
  double mean = 0.0;
  double variance = 0.0;  // never negative
};

struct NearestNeighborGp {
  GpConfig config;
  accelerator::BackendSelection backend;  // for pairwise_distance, fixed at construction
  std::optional<KdTree> kd_tree;          // coordinate fits with more points than the threshold
  std::vector<Point> coordinates;         // as supplied
  std::vector<Point> transformed_coordinates;
  std::vector<double> targets;
  // The training distance matrix of a matrix fit, n x n row-major.
  std::optional<std::vector<double>> distance_matrix;
  double target_mean = 0.0;  // the constant prior mean
  bool fitted = false;

  bool uses_precomputed_distances() const { return distance_matrix.has_value(); }
};

// Selects the backend (a refusal carries the selection's text), then checks
// the configuration.
SpatialResult<NearestNeighborGp> new_nearest_neighbor_gp(const GpConfig& config, std::string_view backend);

// Both fits check everything before they store anything: a failed fit leaves
// the model as it was.
SpatialResult<void> fit_gp_from_coordinates(NearestNeighborGp& model, std::span<const Point> coords,
                                            std::span<const double> targets);
SpatialResult<void> fit_gp_from_distance_matrix(NearestNeighborGp& model,
                                                std::span<const std::vector<double>> distances,
                                                std::span<const double> targets);

// One prediction per query, in query order; the first failing query (in
// query order) fails the call.
SpatialResult<std::vector<GpPrediction>> predict_gp_from_coordinates(const NearestNeighborGp& model,
                                                                     std::span<const Point> queries);
SpatialResult<std::vector<GpPrediction>> predict_gp_from_distance_matrix(const NearestNeighborGp& model,
                                                                         std::span<const std::vector<double>> rows);

// ---- the pieces, for tests ----

// The duplicate scan of a coordinate fit; on the single-precision path the
// squared distances come from the compute service of the model's selection.
SpatialResult<void> check_duplicate_points(const NearestNeighborGp& model, std::span<const Point> coords,
                                           bool single_precision);

// The coordinate predictions on a chosen path (the public entry picks it).
SpatialResult<std::vector<GpPrediction>> predict_coordinates_on_path(const NearestNeighborGp& model,
                                                                     std::span<const Point> queries,
                                                                     bool single_precision);

// K (m x m, row-major) is modified: each failed attempt leaves its jitter on
// the diagonal. Attempts add 1e-11, 1e-10, 1e-9, 1e-8 after a plain try.
SpatialResult<std::vector<double>> cholesky_solve_with_jitter(std::vector<double>& k, std::span<const double> c);

// The local solve for a query given as a point (as supplied) with its
// neighbour list, and for a query given as a row of distances.
SpatialResult<GpPrediction> solve_local_gp(const NearestNeighborGp& model, Point query,
                                           std::vector<std::size_t> neighbors);
SpatialResult<GpPrediction> predict_gp_query_from_distance_row(const NearestNeighborGp& model,
                                                               std::span<const double> row);

}  // namespace ostrel::spatial::geostats
