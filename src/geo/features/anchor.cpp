// Anchor distance, RBF and local-frame features. CPU paths in 64 bits (the
// rows functions on the global pool, in point order); the service paths
// centre coordinates in 64 bits before the 32-bit kernels see them.
#include "geo/features/anchor.hpp"

#include <algorithm>
#include <cmath>

#include "accelerator/operations.hpp"
#include "common/pool.hpp"

namespace ostrel::geo {

namespace acc = accelerator;

namespace {

// Workload threshold passed to takes_service_path for local-frame rows, where the anchor functions
// pass the accelerator's general minimum instead.
constexpr std::uint64_t kFramePoints = 4096;

// Planar distance in 64 bits; NaN or infinite coordinates give NaN or infinity. Example: (0, 0) to
// (3, 4) gives 5.
inline double euclidean(const Point& p, const Point& a) {
  const double dx = p.first - a.first;
  const double dy = p.second - a.second;
  return std::sqrt(dx * dx + dy * dy);
}

// A clamped squared distance from the kernel, widened, as a distance.
inline double kernel_distance(float squared) {
  // Float rounding can leave a squared distance slightly below zero, which is clamped so sqrt
  // never sees it; a NaN survives std::max (NaN < 0 is false) and is then mapped to 0. Example:
  // -1e-7 gives 0, 25 gives 5.
  const double v = static_cast<double>(std::max(squared, 0.0f));
  return std::isnan(v) ? 0.0 : std::sqrt(v);
}

// NaN fails both tests; zero is refused because apply_rbf divides by the squared scale.
GeoResult<void> check_length_scale(double length_scale) {
  if (!std::isfinite(length_scale) || !(length_scale > 0.0))
    return geo_invalid("length_scale must be finite and positive");
  return {};
}

inline bool is_finite_point(const Point& p) { return std::isfinite(p.first) && std::isfinite(p.second); }

// Rewrites each distance in place as exp(-d^2 / (2 l^2)): with l = 1, d = 0 gives 1 and d = 2
// gives exp(-2), about 0.135.
void apply_rbf(std::vector<double>& values, double length_scale) {
  const double scale2 = length_scale * length_scale;
  for (double& d : values) d = std::exp(((d * -0.5) * d) / scale2);
}

}  // namespace

// Blocks the points so each kernel call covers rows [b, e) against all anchors; with step s the
// blocks are [0, s), [s, 2s) and so on, the last cut at n. A kernel error becomes an InvalidInput
// carrying the accelerator's display text, and rows already written are dropped.
GeoResult<std::vector<std::vector<double>>> anchor_distance_rows_on_service(
    const acc::BackendSelection& selection, std::span<const Point> points, std::span<const Point> anchors) {
  // Distances do not change under a shared translation, so subtracting one origin from both sets
  // in 64 bits keeps them while shrinking the values narrowed to float.
  const Point origin = joint_box_centre(points, anchors);
  const auto left = centred_float_rows(points, origin);
  const auto right = centred_float_rows(anchors, origin);
  std::vector<std::vector<double>> out(points.size());
  const std::size_t step = kernel_block_rows(anchors.size());
  const std::size_t n = points.size();
  for (std::size_t b = 0; b < n; b += step) {
    const std::size_t e = std::min(n, b + step);
    auto d2 = acc::pairwise_squared_distances(selection, point_rows(left).row_range(b, e - b), point_rows(right));
    if (!d2) return geo_invalid(d2.error().display());
    for (std::size_t i = b; i < e; ++i) {
      // Row i - b of the block's result belongs to point i.
      const std::span<const float> row = (*d2)[i - b];
      out[i].resize(row.size());
      for (std::size_t j = 0; j < row.size(); ++j) out[i][j] = kernel_distance(row[j]);
    }
  }
  return out;
}

GeoResult<std::vector<double>> radial_anchor_distances(Point point, std::span<const Point> anchors,
                                                           std::string_view backend) {
  // Returns before the backend is resolved, so an unknown backend name is not refused when there
  // are no anchors.
  if (anchors.empty()) return std::vector<double>{};
  OSTREL_TRY(acc::BackendSelection selection, select_geo_backend(backend));
  if (takes_service_path(selection, anchors.size(), 1, acc::kMinimumAcceleratedWorkload)) {
    // The single point is wrapped as a one-row span, and the only row that comes back is returned.
    OSTREL_TRY(auto rows, anchor_distance_rows_on_service(selection, std::span(&point, 1), anchors));
    return std::move(rows.front());
  }
  std::vector<double> out(anchors.size());
  for (std::size_t j = 0; j < anchors.size(); ++j) out[j] = euclidean(point, anchors[j]);
  return out;
}

GeoResult<std::vector<double>> rbf_anchor_features(Point point, std::span<const Point> anchors,
                                                       double length_scale, std::string_view backend) {
  OSTREL_TRY_VOID(check_length_scale(length_scale));
  OSTREL_TRY(std::vector<double> d, radial_anchor_distances(point, anchors, backend));
  apply_rbf(d, length_scale);
  return d;
}

GeoResult<std::vector<std::vector<double>>> radial_anchor_distance_rows(std::span<const Point> points,
                                                                            std::span<const Point> anchors,
                                                                            std::string_view backend) {
  if (points.empty()) return std::vector<std::vector<double>>{};
  // Both empty cases return before the finiteness check and backend resolution: no points gives no
  // rows, no anchors gives one empty row per point.
  if (anchors.empty()) return std::vector<std::vector<double>>(points.size());
  if (!std::all_of(points.begin(), points.end(), is_finite_point) ||
      !std::all_of(anchors.begin(), anchors.end(), is_finite_point))
    return geo_invalid("points and anchors must be finite");
  OSTREL_TRY(acc::BackendSelection selection, select_geo_backend(backend));
  if (takes_service_path(selection, points.size(), anchors.size(), acc::kMinimumAcceleratedWorkload))
    return anchor_distance_rows_on_service(selection, points, anchors);
  std::vector<std::vector<double>> out(points.size());
  // Each block writes only its own pre-sized out[i], so blocks of 64 points need no locking and
  // the order stays by point.
  common::for_blocks(points.size(), 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      out[i].resize(anchors.size());
      for (std::size_t j = 0; j < anchors.size(); ++j) out[i][j] = euclidean(points[i], anchors[j]);
    }
  });
  return out;
}

GeoResult<std::vector<std::vector<double>>> rbf_anchor_feature_rows(std::span<const Point> points,
                                                                        std::span<const Point> anchors,
                                                                        double length_scale,
                                                                        std::string_view backend) {
  // Checked first, so a bad scale is refused even when there are no points.
  OSTREL_TRY_VOID(check_length_scale(length_scale));
  OSTREL_TRY(auto rows, radial_anchor_distance_rows(points, anchors, backend));
  common::for_blocks(rows.size(), 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) apply_rbf(rows[i], length_scale);
  });
  return rows;
}

GeoResult<std::vector<std::pair<double, double>>> local_frame_rows_on_service(
    const acc::BackendSelection& selection, std::span<const Point> points, Point origin, Point unit_axis) {
  // Rows relative to the frame's own origin, subtracted in 64 bits, so the
  // bias (the origin's projection) is zero and nothing large is narrowed.
  const auto rows = centred_float_rows(points, origin);
  const auto ux = static_cast<float>(unit_axis.first);
  const auto uy = static_cast<float>(unit_axis.second);
  // Input-major: input (dx, dy) into output (along, across).
  const float weights[4] = {ux, -uy, uy, ux};
  const float bias[2] = {0.0f, 0.0f};
  auto out = acc::dense_layer(selection, point_rows(rows), weights, bias);
  if (!out) return geo_invalid(out.error().display());
  std::vector<std::pair<double, double>> frame(points.size());
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = {(*out)[i][0], (*out)[i][1]};
  return frame;
}

GeoResult<std::vector<std::pair<double, double>>> local_frame_feature_rows(
    std::span<const Point> points, Point origin, Point axis, std::optional<std::string_view> backend) {
  // Tested on the squared length: an axis so short its square underflows, such as (1e-200, 0), is
  // refused as zero, and one whose square overflows is refused as infinite. A NaN axis also fails
  // here, before the finiteness check.
  const double s = axis.first * axis.first + axis.second * axis.second;
  const double length = std::sqrt(s);
  if (s == 0.0 || !std::isfinite(length)) return geo_invalid("axis must have finite nonzero length");
  if (!std::all_of(points.begin(), points.end(), is_finite_point) || !is_finite_point(origin) ||
      !is_finite_point(axis))
    return geo_invalid("points, origin, and axis must be finite");
  OSTREL_TRY(acc::BackendSelection selection, select_geo_backend_for(backend, acc::AcceleratorOperation::Dense));
  // Normalised in 64 bits before either path; axis (3, 4) becomes (0.6, 0.8).
  const Point u{axis.first / length, axis.second / length};
  if (takes_service_path(selection, points.size(), 1, kFramePoints))
    return local_frame_rows_on_service(selection, points, origin, u);
  std::vector<std::pair<double, double>> out(points.size());
  common::for_blocks(points.size(), 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const double dx = points[i].first - origin.first;
      const double dy = points[i].second - origin.second;
      // Example: axis (1, 0) and offset (2, 3) give along 2 and across 3, to the left of the axis.
      out[i] = {dy * u.second + dx * u.first, dy * u.first - dx * u.second};
    }
  });
  return out;
}

}  // namespace ostrel::geo
