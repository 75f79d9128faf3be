/*
 * Finds the k nearest training points for query points, either with a k-d tree, a full scan, or by
 * ranking rows of squared distances computed by the accelerator. Every ranking pairs
 * total_order_key of a distance with the point index. deterministic_neighbors checks the
 * coordinates, picks a backend and hands off to neighbors_on_path. That function works through the
 * targets in blocks, checks for a pending interrupt before each block and fills one list per
 * target.
 */
#include "spatial/geostats/neighbors.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "accelerator/operations.hpp"
#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "spatial/geostats/order.hpp"
#include "spatial/geostats/single_precision.hpp"

namespace ostrel::spatial::geostats {

namespace {

void kd_build_range(std::span<const Point> pts, std::vector<std::size_t>& order, std::size_t b, std::size_t e,
                    std::size_t depth) {
  // Empty ranges end the recursion. e - b cannot underflow, since every call keeps b <= e.
  if (e - b < 1) return;
  // The split axis alternates x, y, x, ... with depth.
  const std::size_t axis = depth % 2;
  if (e - b >= 2) {
    // The range is sorted fully on its axis, with the index breaking ties. The element at mid
    // becomes this node and both halves recurse on the next axis. For 4 points, mid is b + 2,
    // leaving 2 on the left and 1 on the right.
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(b), order.begin() + static_cast<std::ptrdiff_t>(e),
              [&](std::size_t x, std::size_t y) {
                const auto kx = total_order_key(pts[x][axis]), ky = total_order_key(pts[y][axis]);
                return kx < ky || (kx == ky && x < y);
              });
  }
  const std::size_t mid = b + (e - b) / 2;
  kd_build_range(pts, order, b, mid, depth + 1);
  kd_build_range(pts, order, mid + 1, e, depth + 1);
}

// The candidate list of one search: capacity k, its worst entry cached.
struct KdSearch {
  const KdTree& tree;
  Point query;
  std::size_t k;
  std::vector<Candidate> list;
  // Position in list of the entry that sorts last. It is set only once list holds k entries and is
  // read only then.
  std::size_t worst = 0;

  // Strict order on (distance key, index), so ties at the k-th distance go to the smaller index.
  static bool before(const Candidate& a, const Candidate& b) {
    const auto ka = total_order_key(a.distance), kb = total_order_key(b.distance);
    return ka < kb || (ka == kb && a.index < b.index);
  }
  void find_worst() {
    worst = 0;
    for (std::size_t i = 1; i < list.size(); ++i)
      if (before(list[worst], list[i])) worst = i;
  }
  // The list fills to k entries in any order. After that, a newcomer replaces the worst entry only
  // if it sorts before it, and the worst is found again by a linear scan.
  void offer(Candidate c) {
    if (list.size() < k) {
      list.push_back(c);
      if (list.size() == k) find_worst();
    } else if (!list.empty() && before(c, list[worst])) {
      list[worst] = c;
      find_worst();
    }
  }
  void visit(std::size_t b, std::size_t e, std::size_t depth) {
    if (b >= e) return;
    const std::size_t mid = b + (e - b) / 2;
    const std::size_t axis = depth % 2;
    const Point& p = tree.points[mid];
    const double dv = p[1] - query[1], du = p[0] - query[0];
    // Squared distance orders like distance and saves a square root. The original index comes from
    // order at the same position.
    offer({tree.order[mid], dv * dv + du * du});
    // h is the signed gap to the splitting line. Every point on the far side is at least h² away
    // in squared distance.
    const double h = query[axis] - p[axis];
    const bool left_near = h <= 0.0;
    if (left_near) visit(b, mid, depth + 1);
    else visit(mid + 1, e, depth + 1);
    const bool full = list.size() >= k;
    // The far side is skipped only when the list is full and its worst entry is strictly closer
    // than h², so a far point at equal distance can still win on index. With k = 0 the list counts
    // as full from the start, so only the near branch is descended and nothing is kept.
    if (full && (k == 0 || list[worst].distance < h * h)) return;
    if (left_near) visit(mid + 1, e, depth + 1);
    else visit(b, mid, depth + 1);
  }
};

}  // namespace

// order becomes a permutation in tree layout, and points is filled in that order. Node mid of any
// range is therefore points[mid], with original index order[mid].
KdTree build_kd_tree(std::span<const Point> points) {
  KdTree t;
  t.order.resize(points.size());
  std::iota(t.order.begin(), t.order.end(), std::size_t{0});
  kd_build_range(points, t.order, 0, points.size(), 0);
  t.points.reserve(points.size());
  for (std::size_t i : t.order) t.points.push_back(points[i]);
  return t;
}

std::vector<Candidate> kd_tree_k_nearest(const KdTree& tree, Point query, std::size_t k) {
  KdSearch s{tree, query, k, {}, 0};
  // k may exceed the number of points; every point is then returned.
  s.list.reserve(std::min(k, tree.size()));
  s.visit(0, tree.size(), 0);
  // The candidates come back unsorted; sorted_candidate_indices ranks them.
  return std::move(s.list);
}

std::vector<std::size_t> sorted_candidate_indices(std::vector<Candidate> candidates) {
  std::vector<RankedIndex> ranked;
  ranked.reserve(candidates.size());
  for (const auto& c : candidates) ranked.push_back({total_order_key(c.distance), c.index});
  const std::size_t all = ranked.size();
  // All candidates are kept, ranked by (distance key, index).
  return first_in_order(std::move(ranked), all);
}

std::vector<std::size_t> brute_force_k_nearest(std::span<const Point> points, Point query, std::size_t k) {
  // Full scan: every point gets a squared-distance key and its index, and first_in_order keeps k
  // of them.
  std::vector<RankedIndex> ranked(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double dv = points[i][1] - query[1], du = points[i][0] - query[0];
    ranked[i] = {total_order_key(dv * dv + du * du), i};
  }
  return first_in_order(std::move(ranked), k);
}

// Ranks one row of float squared distances from the accelerator in the same way.
std::vector<std::size_t> nearest_from_single_precision_row(std::span<const float> row, std::size_t k) {
  std::vector<RankedIndex> ranked(row.size());
  for (std::size_t j = 0; j < row.size(); ++j) ranked[j] = {total_order_key(row[j]), j};
  return first_in_order(std::move(ranked), k);
}

// Ranks a row of double distances; the distance-matrix prediction path uses it.
std::vector<std::size_t> nearest_from_distance_row(std::span<const double> row, std::size_t k) {
  std::vector<RankedIndex> ranked(row.size());
  for (std::size_t j = 0; j < row.size(); ++j) ranked[j] = {total_order_key(row[j]), j};
  return first_in_order(std::move(ranked), k);
}

SpatialResult<std::vector<std::vector<std::size_t>>> deterministic_neighbors(std::span<const Point> coords,
                                                                             std::span<const Point> targets,
                                                                             std::size_t k,
                                                                             std::optional<std::string_view> backend) {
  using Lists = std::vector<std::vector<std::size_t>>;
  // Both sets are checked before any work, so no NaN or infinite coordinate reaches a distance.
  for (auto set : {coords, targets})
    for (const Point& p : set)
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]))
        return invalid_input("neighbor coordinates and targets must be finite");
  // Empty targets give no lists. Empty coords or k = 0 give one empty list per target, and no
  // backend is selected then, so an unknown backend name is not reported.
  if (targets.empty()) return Lists{};
  if (coords.empty() || k == 0) return Lists(targets.size());
  // An absent backend means "cpu".
  auto selection = accelerator::select_backend_for_operation(backend ? *backend : std::string_view("cpu"),
                                                             accelerator::AcceleratorOperation::PairwiseDistance);
  if (!selection) return std::unexpected(geostats_error_from_backend(selection.error()));
  // takes_accelerated_path's answer selects the single-precision branch.
  return neighbors_on_path(*selection, coords, targets, k,
                           takes_accelerated_path(*selection, coords.size(), targets.size()));
}

SpatialResult<std::vector<std::vector<std::size_t>>> neighbors_on_path(const accelerator::BackendSelection& selection,
                                                                       std::span<const Point> coords,
                                                                       std::span<const Point> targets, std::size_t k,
                                                                       bool single_precision) {
  using Lists = std::vector<std::vector<std::size_t>>;
  Lists out(targets.size());
  if (!single_precision) {
    // Targets in blocks of about 2^22 distances, each block looking for a
    // pending Ctrl-C first (a full scan of many targets can take minutes).
    const std::size_t block = std::max<std::size_t>(1, (std::size_t{1} << 22) / coords.size());
    for (std::size_t b = 0; b < targets.size(); b += block) {
      // The check runs only between blocks, so an interrupt waits for the current block to finish.
      if (common::interrupt_requested()) return std::unexpected(SpatialError::interrupted());
      const std::size_t e = std::min(targets.size(), b + block);
      // Each target's list goes into its own slot of out.
      common::parallel_for(e - b, [&](std::size_t r) { out[b + r] = brute_force_k_nearest(coords, targets[b + r], k); });
    }
    return out;
  }
  // Both sets are centred on one shared origin; a common shift leaves their pairwise distances
  // unchanged.
  const Point origin = common_origin(coords, targets);
  const auto right = centred_rows(coords, origin);
  const auto left = centred_rows(targets, origin);
  const std::size_t block = service_block_rows(coords.size());
  for (std::size_t b = 0; b < targets.size(); b += block) {
    if (common::interrupt_requested()) return std::unexpected(SpatialError::interrupted());
    const std::size_t e = std::min(targets.size(), b + block);
    // One slice of target rows is sent against all coords. A service failure ends the whole call
    // as InvalidInput carrying the service's text.
    auto d2 =
        accelerator::pairwise_squared_distances(selection, block_rows(left).row_range(b, e - b), block_rows(right));
    if (!d2) return std::unexpected(geostats_error_from_backend(d2.error()));
    // Each target's row of squared distances is ranked in its own task.
    common::parallel_for(e - b, [&](std::size_t r) { out[b + r] = nearest_from_single_precision_row((*d2)[r], k); });
  }
  return out;
}

}  // namespace ostrel::spatial::geostats
