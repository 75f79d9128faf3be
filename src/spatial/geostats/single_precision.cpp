/*
 * Decides whether a step goes to the compute service and readies points for its 32-bit arithmetic.
 * The origin is the bounding-box midpoint of both point sets, and centred_rows subtracts it in 64
 * bits before narrowing each coordinate.
 */
#include "spatial/geostats/single_precision.hpp"

#include <algorithm>
#include <limits>

#include "accelerator/workload.hpp"

namespace ostrel::spatial::geostats {

bool takes_accelerated_path(const accelerator::BackendSelection& selection, std::size_t a, std::size_t b) {
  std::uint64_t work = 0;
  // Saturating instead of wrapping matters: 2^33 x 2^33 would wrap to 0 and look like the smallest
  // job.
  if (__builtin_mul_overflow(std::uint64_t{a}, std::uint64_t{b}, &work)) work = UINT64_MAX;
  return accelerator::is_accelerated(selection.selected, work);
}

Point common_origin(std::span<const Point> a, std::span<const Point> b) {
  // Without this return, lo stays +inf and hi -inf, so the midpoint would be inf*0.5 + -inf*0.5,
  // which is NaN.
  if (a.empty() && b.empty()) return {0.0, 0.0};
  Point lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  Point hi{-lo[0], -lo[1]};
  for (auto set : {a, b})
    for (const Point& p : set)
      for (int d = 0; d < 2; ++d) {
        lo[d] = std::min(lo[d], p[d]);
        hi[d] = std::max(hi[d], p[d]);
      }
  return {lo[0] * 0.5 + hi[0] * 0.5, lo[1] * 0.5 + hi[1] * 0.5};
}

// Rows are flattened x0, y0, x1, y1, ..., the layout block_rows reads with width 2. The
// subtraction happens in double, so only the small offsets get rounded.
std::vector<float> centred_rows(std::span<const Point> points, Point origin) {
  std::vector<float> rows;
  rows.reserve(2 * points.size());
  for (const Point& p : points) {
    rows.push_back(static_cast<float>(p[0] - origin[0]));
    rows.push_back(static_cast<float>(p[1] - origin[1]));
  }
  return rows;
}

}  // namespace ostrel::spatial::geostats
