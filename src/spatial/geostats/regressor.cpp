// Construction, the two fits and the two predict operations of the
// nearest-neighbour Gaussian-process regressor.
#include "spatial/geostats/regressor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>

#include "accelerator/operations.hpp"
#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "spatial/geostats/ordered_map.hpp"
#include "spatial/geostats/single_precision.hpp"

namespace ostrel::spatial::geostats {

namespace {

// Both duplicate scans report through this, so the message names the two rows with the earlier one
// first.
SpatialError duplicate_error(std::size_t i, std::size_t j) {
  return SpatialError::invalid_input("duplicate coordinates at rows " + std::to_string(i) + " and " +
                                     std::to_string(j) + "; jitter or aggregate duplicates before fitting");
}

// Exact duplicates: the first row whose bit pattern (with -0.0 as +0.0)
// repeats an earlier row's, reported with the first row of that pattern.
// Sorting (pattern, row) finds it without a hash set: in each group of equal
// patterns the second smallest row is where an index-order scan would stop.
SpatialResult<void> exact_duplicate_scan(std::span<const Point> coords) {
  struct Keyed {
    std::uint64_t x, y;
    std::size_t row;
  };
  // -0.0 compares equal to 0.0, so both map to the +0.0 pattern. Any other value keeps its own
  // bits, so only exact equality matches.
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v); };
  std::vector<Keyed> keyed(coords.size());
  for (std::size_t i = 0; i < coords.size(); ++i) keyed[i] = {bits(coords[i][0]), bits(coords[i][1]), i};
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.row < b.row;
  });
  std::size_t first = 0, second = coords.size();
  for (std::size_t i = 1; i < keyed.size(); ++i) {
    const Keyed &a = keyed[i - 1], &b = keyed[i];
    // True when a is the first entry of its pattern group, and hence that group's smallest row; b,
    // if equal, is then the group's second smallest row.
    const bool group_start = i == 1 || keyed[i - 2].x != a.x || keyed[i - 2].y != a.y;
    // Example: rows 0 (1,2), 1 (3,4), 2 (1,2), 3 (3,4), 4 (1,2). The groups yield (0, 2) and (1,
    // 3); 2 < 3 keeps (0, 2), the pair a scan in row order meets first.
    if (group_start && a.x == b.x && a.y == b.y && b.row < second) {
      first = a.row;
      second = b.row;
    }
  }
  if (second < coords.size()) return std::unexpected(duplicate_error(first, second));
  return {};
}

// Rows scanned in fixed blocks, in parallel within a block; the first block
// holding a hit decides, and within it the smallest row, so the reported
// pair is the first in (i, then j) order. `first_hit(i)` is the smallest
// j > i that is a duplicate of i, or n.
template <class FirstHit>
SpatialResult<void> first_pair_scan(std::size_t n, std::size_t block, FirstHit&& first_hit) {
  // Blocks run in row order, each after checking for an interrupt, so a hit in an earlier block
  // always wins over any later one.
  for (std::size_t b = 0; b < n; b += block) {
    if (common::interrupt_requested()) return std::unexpected(SpatialError::interrupted());
    const std::size_t e = std::min(n, b + block);
    std::vector<std::size_t> hits(e - b, n);
    common::parallel_for(e - b, [&](std::size_t r) { hits[r] = first_hit(b + r); });
    // The first row of the block with a hit gives the pair, with its smallest j, whatever order
    // the threads finished in.
    for (std::size_t r = 0; r < hits.size(); ++r)
      if (hits[r] < n) return std::unexpected(duplicate_error(b + r, hits[r]));
  }
  return {};
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// A plain sequential sum, so the mean does not depend on the thread count. Both fits reject empty
// input first, which keeps the divisor above zero.
double mean_in_order(std::span<const double> v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

}  // namespace

SpatialResult<NearestNeighborGp> new_nearest_neighbor_gp(const GpConfig& config, std::string_view backend) {
  // The backend is selected before the configuration is checked, so a refused backend is reported
  // even when the configuration is also invalid.
  auto selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::PairwiseDistance);
  if (!selection) return std::unexpected(geostats_error_from_backend(selection.error()));
  OSTREL_TRY(GpConfig checked, validate_gp_config(config));
  NearestNeighborGp model;
  model.config = checked;
  model.backend = std::move(*selection);
  return model;
}

SpatialResult<void> check_duplicate_points(const NearestNeighborGp& model, std::span<const Point> coords,
                                           bool single_precision) {
  const double tol = model.config.duplicate_tolerance;
  const std::size_t n = coords.size();
  // A zero tolerance takes the bit-pattern scan on either path, so only exact coincidence counts
  // and no distance arithmetic is done.
  if (tol == 0.0) return exact_duplicate_scan(coords);
  if (!single_precision) {
    // Double path: rows are scanned in blocks of 256, and each row is compared against every later
    // row by Euclidean distance on the coordinates as supplied, not transformed.
    return first_pair_scan(n, 256, [&](std::size_t i) {
      const Point p = coords[i];
      for (std::size_t j = i + 1; j < n; ++j) {
        const double dx = p[0] - coords[j][0], dy = p[1] - coords[j][1];
        if (tol >= std::sqrt(dx * dx + dy * dy)) return j;
      }
      return n;
    });
  }
  // Float path: the coordinates are centred on one origin, and the service computes squared
  // distances of each block of rows against all n rows.
  const auto rows = centred_rows(coords, common_origin(coords, {}));
  // Comparing squares skips the square root: with tol 0.5, tol2 is 0.25, so a pair 0.4 apart
  // (0.16) is a duplicate.
  const double tol2 = tol * tol;
  const std::size_t block = service_block_rows(n);
  for (std::size_t b = 0; b < n; b += block) {
    const std::size_t e = std::min(n, b + block);
    auto d2 =
        accelerator::pairwise_squared_distances(model.backend, block_rows(rows).row_range(b, e - b), block_rows(rows));
    if (!d2) return std::unexpected(geostats_error_from_backend(d2.error()));
    for (std::size_t i = b; i < e; ++i) {
      const auto& row = (*d2)[i - b];
      for (std::size_t j = i + 1; j < n; ++j)
        if (tol2 >= static_cast<double>(row[j])) return std::unexpected(duplicate_error(i, j));
    }
  }
  return {};
}

SpatialResult<void> fit_gp_from_coordinates(NearestNeighborGp& model, std::span<const Point> coords,
                                            std::span<const double> targets) {
  const std::size_t n = coords.size();
  // Every check runs before the model is touched, so a rejection here leaves any earlier fit in
  // place.
  if (n != targets.size()) return invalid_input("coords and y must have the same row count");
  if (n == 0) return invalid_input("at least one observation is required");
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(coords[i][0]) || !std::isfinite(coords[i][1]) || !std::isfinite(targets[i]))
      return invalid_input("non-finite coordinate or target at row " + std::to_string(i));
  // The duplicate scan follows the path the backend would take for an n-by-n distance job, on the
  // untransformed coordinates.
  OSTREL_TRY_VOID(check_duplicate_points(model, coords, takes_accelerated_path(model.backend, n, n)));

  std::vector<Point> transformed(n);
  for (std::size_t i = 0; i < n; ++i)
    transformed[i] =
        anisotropic_transform(coords[i], model.config.anisotropy_angle_degrees, model.config.anisotropy_scaling);
  std::optional<KdTree> tree;
  // Above the threshold a KD-tree is built over the transformed points; at or below it,
  // predictions scan all points. With a threshold of 1000, 1000 points scan and 1001 build a tree.
  if (n > model.config.brute_force_threshold) tree = build_kd_tree(transformed);
  model.coordinates.assign(coords.begin(), coords.end());
  model.transformed_coordinates = std::move(transformed);
  model.targets.assign(targets.begin(), targets.end());
  model.kd_tree = std::move(tree);
  // Dropping any matrix from an earlier distance-matrix fit marks the model as a coordinate fit,
  // which both predict entry points check.
  model.distance_matrix.reset();
  model.target_mean = mean_in_order(targets);
  model.fitted = true;
  return {};
}

SpatialResult<void> fit_gp_from_distance_matrix(NearestNeighborGp& model,
                                                std::span<const std::vector<double>> distances,
                                                std::span<const double> targets) {
  const std::size_t n = distances.size();
  // The size check comes first, so the symmetry test below can read distances[j][i] for any i and
  // j.
  const bool square = n == targets.size() &&
                      std::all_of(distances.begin(), distances.end(), [&](const auto& r) { return r.size() == n; });
  if (!square) return invalid_input("training distance matrix must be square with one row per target");
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double v = distances[i][j];
      if (!std::isfinite(v) || v < 0.0)
        return invalid_input("training distance matrix must contain finite non-negative distances");
      if (std::fabs(v - distances[j][i]) > 1e-10) return invalid_input("training distance matrix must be symmetric");
    }
    if (std::fabs(distances[i][i]) > 1e-10) return invalid_input("training distance matrix diagonal must be zero");
  }
  // An empty matrix with no targets passes the checks above and is refused here.
  if (n == 0) return invalid_input("at least one observation is required");
  if (!all_finite(targets)) return invalid_input("training targets must be finite");

  // Row-major copy with entry (i, j) at i * n + j; for n = 3, entry (1, 2) is at 5.
  std::vector<double> flat;
  flat.reserve(n * n);
  for (const auto& row : distances) flat.insert(flat.end(), row.begin(), row.end());
  // n zero points keep one coordinate per target. The transformed points and the KD-tree are
  // cleared, so nothing of an earlier coordinate fit survives.
  model.coordinates.assign(n, Point{0.0, 0.0});
  model.transformed_coordinates.clear();
  model.targets.assign(targets.begin(), targets.end());
  model.kd_tree.reset();
  model.distance_matrix = std::move(flat);
  model.target_mean = mean_in_order(targets);
  model.fitted = true;
  return {};
}

SpatialResult<std::vector<GpPrediction>> predict_coordinates_on_path(const NearestNeighborGp& model,
                                                                     std::span<const Point> queries,
                                                                     bool single_precision) {
  const std::size_t n = model.targets.size();
  const std::size_t k = model.config.n_neighbors;
  const GpConfig& cfg = model.config;
  // Double path: queries run in parallel blocks and each is validated on its own, so the first
  // non-finite query in query order is the one reported.
  if (!single_precision) {
    return map_in_input_order<GpPrediction>(queries.size(), [&](std::size_t i) -> SpatialResult<GpPrediction> {
      const Point q = queries[i];
      if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return invalid_input("prediction coordinates must be finite");
      const Point t = anisotropic_transform(q, cfg.anisotropy_angle_degrees, cfg.anisotropy_scaling);
      // The tree's candidates come unordered and are sorted here; the brute-force scan already
      // returns them nearest first, so both give the same list.
      std::vector<std::size_t> nb = model.kd_tree
                                        ? sorted_candidate_indices(kd_tree_k_nearest(*model.kd_tree, t, k))
                                        : brute_force_k_nearest(model.transformed_coordinates, t, k);
      return solve_local_gp(model, q, std::move(nb));
    });
  }
  // The float path checks every query before any service call, so a bad query fails without
  // spending compute.
  for (const Point& q : queries)
    if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return invalid_input("prediction coordinates must be finite");
  std::vector<Point> transformed(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i)
    transformed[i] = anisotropic_transform(queries[i], cfg.anisotropy_angle_degrees, cfg.anisotropy_scaling);
  const Point origin = common_origin(transformed, model.transformed_coordinates);
  const auto left = centred_rows(transformed, origin);
  const auto right = centred_rows(model.transformed_coordinates, origin);
  const std::size_t kk = std::min(k, n);
  std::vector<GpPrediction> out;
  out.reserve(queries.size());
  // Blocks are sized from the training count. Each service call yields (e - b) rows of n squared
  // distances, and row r belongs to query b + r.
  const std::size_t block = service_block_rows(n);
  for (std::size_t b = 0; b < queries.size(); b += block) {
    const std::size_t e = std::min(queries.size(), b + block);
    auto d2 =
        accelerator::pairwise_squared_distances(model.backend, block_rows(left).row_range(b, e - b), block_rows(right));
    if (!d2) return std::unexpected(geostats_error_from_backend(d2.error()));
    // Each block's solves finish before the next block's distances are requested, and the parts
    // are appended in block order, so the output follows query order.
    OSTREL_TRY(auto part, map_in_input_order<GpPrediction>(e - b, [&](std::size_t r) {
                 return solve_local_gp(model, queries[b + r], nearest_from_single_precision_row((*d2)[r], kk));
               }));
    for (auto& p : part) out.push_back(std::move(p));
  }
  return out;
}

SpatialResult<std::vector<GpPrediction>> predict_gp_from_coordinates(const NearestNeighborGp& model,
                                                                     std::span<const Point> queries) {
  if (!model.fitted) return std::unexpected(SpatialError::not_fitted());
  if (model.distance_matrix)
    return invalid_input("model was fit with a distance matrix; use predict_from_distance_matrix");
  // The float path is used only for a model without a KD-tree, and only when the selection takes a
  // job of this many queries against the training points.
  const bool single_precision =
      !model.kd_tree && takes_accelerated_path(model.backend, queries.size(), model.targets.size());
  return predict_coordinates_on_path(model, queries, single_precision);
}

SpatialResult<std::vector<GpPrediction>> predict_gp_from_distance_matrix(const NearestNeighborGp& model,
                                                                         std::span<const std::vector<double>> rows) {
  if (!model.fitted) return std::unexpected(SpatialError::not_fitted());
  if (!model.distance_matrix) return invalid_input("model was fit with coordinates; use predict for coordinate queries");
  const std::size_t n = model.targets.size();
  // Every row is checked before any solve, so a malformed row fails the whole call up front. Each
  // row must hold one finite, non-negative distance per training point.
  for (const auto& row : rows) {
    const bool ok = row.size() == n && std::all_of(row.begin(), row.end(), [](double v) {
                      return std::isfinite(v) && v >= 0.0;
                    });
    if (!ok) return invalid_input("prediction distance matrix must be finite query-by-training distances");
  }
  return map_in_input_order<GpPrediction>(rows.size(),
                                          [&](std::size_t i) { return predict_gp_query_from_distance_row(model, rows[i]); });
}

}  // namespace ostrel::spatial::geostats
