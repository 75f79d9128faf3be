/*
 * Resolves a compute backend for geo work and decides whether a batch is large enough for the
 * accelerated path. It also prepares point coordinates for 32-bit kernels by centring them on a
 * shared origin before narrowing them.
 */
#include "geo/backend.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::geo {

namespace acc = accelerator;

GeoResult<acc::BackendSelection> select_geo_backend_for(
    std::optional<std::string_view> backend, acc::AcceleratorOperation operation) {
  auto s = acc::select_backend_for_operation(backend ? *backend : std::string_view("cpu"), operation);
  if (!s) return geo_invalid(s.error().display());
  return std::move(*s);
}

GeoResult<acc::BackendSelection> select_geo_backend(std::string_view backend) {
  return select_geo_backend_for(backend, acc::AcceleratorOperation::PairwiseDistance);
}

bool takes_service_path(const acc::BackendSelection& selection, std::uint64_t a, std::uint64_t b,
                        std::uint64_t threshold) {
  std::uint64_t product = 0;
  // Saturating at UINT64_MAX makes an overflowing product count as the largest possible workload;
  // for example, 2^33 * 2^33 counts that way.
  if (__builtin_mul_overflow(a, b, &product)) product = UINT64_MAX;
  return acc::is_accelerated(selection.selected, product, threshold);
}

Point joint_box_centre(std::span<const Point> a, std::span<const Point> b) {
  double lo_x = INFINITY, hi_x = -INFINITY, lo_y = INFINITY, hi_y = -INFINITY;
  for (auto set : {a, b})
    for (const auto& [x, y] : set) {
      if (!std::isfinite(x) || !std::isfinite(y)) continue;  // the kernel refuses these itself
      lo_x = std::min(lo_x, x);
      hi_x = std::max(hi_x, x);
      lo_y = std::min(lo_y, y);
      hi_y = std::max(hi_y, y);
    }
  // lo_x > hi_x only when no point had finite coordinates, which includes empty input; the origin
  // then defaults to (0, 0).
  if (lo_x > hi_x) return {0.0, 0.0};
  // Halves first, so the sum cannot overflow.
  return {lo_x * 0.5 + hi_x * 0.5, lo_y * 0.5 + hi_y * 0.5};
}

std::vector<float> centred_float_rows(std::span<const Point> points, Point origin) {
  std::vector<float> rows;
  rows.reserve(2 * points.size());
  for (const auto& [x, y] : points) {
    // The subtraction is done in double before the cast, so the float holds only the small offset;
    // for example, 500012.25 - 500000 = 12.25 exactly.
    rows.push_back(static_cast<float>(x - origin.first));
    rows.push_back(static_cast<float>(y - origin.second));
  }
  return rows;
}

}  // namespace ostrel::geo
