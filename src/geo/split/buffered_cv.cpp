// Buffered spatial split: the block folds, minus every training row within
// the buffer of a test row of its fold.
//
// No n x n matrix is built (at 100,000 points it would take 80 GB). The CPU
// path computes each distance when the filter asks for it, with the very
// expression a matrix entry would hold, so results are the same. Each block
// is a run of the (x, y) order, so its x values ascend: a binary search
// narrows the test rows to those whose x difference could put them within
// the buffer, and the rest are skipped with a margin that rounding cannot
// cross (see within_buffer).
#include <algorithm>
#include <cmath>
#include <utility>

#include "accelerator/operations.hpp"
#include "common/pool.hpp"
#include "geo/backend.hpp"
#include "geo/split/spatial_order.hpp"
#include "geo/split/splits.hpp"

namespace ostrel::geo {

namespace {

// The distance a matrix entry (t, s) holds: plain 64-bit sum of squares.
inline double pair_distance(double xt, double yt, double xs, double ys) {
  const double dx = xt - xs;
  const double dy = yt - ys;
  return std::sqrt(dx * dx + dy * dy);
}

// The test rows of one block in spatial order, with their coordinates.
struct BlockView {
  std::vector<double> x;  // ascending
  std::vector<double> y;
};

// Whether some test row of the block lies within `buffer` of (xt, yt).
// Rows whose rounded x difference exceeds `reach` = buffer (1 + 1e-9) + 1e-150
// are skipped: for them the rounded distance is at least |dx| (1 - 2^-52),
// which is above the buffer (the 1e-150 keeps dx^2 clear of underflow, where
// a tiny dx would round to distance 0). The difference is monotone in x_s, so
// the candidates are one contiguous run.
bool within_buffer(const BlockView& block, double xt, double yt, double buffer, double reach) {
  const auto lo = std::partition_point(block.x.begin(), block.x.end(), [&](double xs) { return xt - xs > reach; });
  for (auto it = lo; it != block.x.end(); ++it) {
    if (*it - xt > reach) break;
    const auto p = static_cast<std::size_t>(it - block.x.begin());
    if (pair_distance(xt, yt, *it, block.y[p]) <= buffer) return true;
  }
  return false;
}

void keep_flagged(SplitFold& fold, const std::vector<std::uint8_t>& keep) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < fold.train_indices.size(); ++i)
    if (keep[i]) fold.train_indices[w++] = fold.train_indices[i];
  fold.train_indices.resize(w);
}

}  // namespace

void buffer_folds_on_cpu(const CoordinateMatrix& coords, std::vector<SplitFold>& folds, double buffer) {
  const std::uint64_t n = coords.size();
  const std::uint64_t k = folds.size();
  const std::vector<std::uint64_t> order = spatial_order(coords);
  const double reach = buffer * (1.0 + 1e-9) + 1e-150;
  for (std::uint64_t d = 0; d < k; ++d) {
    const auto [start, end] = block_bounds(d, n, k);
    BlockView block;
    block.x.reserve(end - start);
    block.y.reserve(end - start);
    for (std::uint64_t p = start; p < end; ++p) {
      block.x.push_back(coords.x[order[p]]);
      block.y.push_back(coords.y[order[p]]);
    }
    SplitFold& fold = folds[d];
    std::vector<std::uint8_t> keep(fold.train_indices.size());
    common::for_blocks(keep.size(), 256, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const std::uint64_t t = fold.train_indices[i];
        keep[i] = !within_buffer(block, coords.x[t], coords.y[t], buffer, reach);
      }
    });
    keep_flagged(fold, keep);
  }
}

GeoResult<void> buffer_folds_on_service(const accelerator::BackendSelection& selection,
                                                          const CoordinateMatrix& coords,
                                                          std::vector<SplitFold>& folds, double buffer) {
  const std::size_t n = coords.size();
  const std::size_t k = folds.size();
  std::vector<Point> points(n);
  for (std::size_t i = 0; i < n; ++i) points[i] = {coords.x[i], coords.y[i]};
  const auto rows = centred_float_rows(points, joint_box_centre(points));

  std::vector<std::uint32_t> fold_of(n, 0);
  for (std::size_t f = 0; f < k; ++f)
    for (std::uint64_t s : folds[f].test_indices) fold_of[s] = static_cast<std::uint32_t>(f);
  // removed[f * n + t]: training row t of fold f has a test row within the buffer.
  std::vector<std::uint8_t> removed(k * n, 0);

  const std::size_t step = kernel_block_rows(n);
  for (std::size_t b = 0; b < n; b += step) {
    const std::size_t e = std::min(n, b + step);
    auto d2 =
        accelerator::pairwise_squared_distances(selection, point_rows(rows).row_range(b, e - b), point_rows(rows));
    if (!d2) return geo_invalid(d2.error().display());
    common::for_each_index(e - b, [&](std::size_t r) {
      const std::span<const float> row = (*d2)[r];
      const std::size_t t = b + r;
      for (std::size_t f = 0; f < k; ++f) {
        if (fold_of[t] == f) continue;
        for (std::uint64_t s : folds[f].test_indices) {
          const double v = static_cast<double>(std::max(row[s], 0.0f));
          const double dist = std::isnan(v) ? 0.0 : std::sqrt(v);
          if (dist <= buffer) {
            removed[f * n + t] = 1;
            break;
          }
        }
      }
    }, 64);
  }
  for (std::size_t f = 0; f < k; ++f) {
    std::vector<std::uint8_t> keep(folds[f].train_indices.size());
    for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = !removed[f * n + folds[f].train_indices[i]];
    keep_flagged(folds[f], keep);
  }
  return {};
}

GeoResult<SplitManifest> buffered_spatial_cv(const CoordinateMatrix& coords, std::uint64_t n_folds,
                                             SplitMetadata metadata, std::string split_id, std::string_view backend,
                                             double buffer_distance) {
  if (!std::isfinite(buffer_distance) || buffer_distance < 0.0)
    return geo_invalid("buffer_distance must be finite and non-negative");
  OSTREL_TRY(SplitManifest spatial, spatial_block_cv(coords, n_folds, metadata, split_id));
  auto selection = select_geo_backend(backend);
  if (!selection) return std::unexpected(std::move(selection).error());
  const std::uint64_t n = coords.size();
  std::vector<SplitFold> folds = std::move(spatial.folds);
  if (takes_service_path(*selection, n, n, accelerator::kMinimumAcceleratedWorkload)) {
    auto done = buffer_folds_on_service(*selection, coords, folds, buffer_distance);
    if (!done) return std::unexpected(std::move(done).error());
  } else {
    buffer_folds_on_cpu(coords, folds, buffer_distance);
  }
  return manifest_from_folds(std::move(split_id), "buffered_spatial_cv", n, std::move(folds), std::move(metadata));
}

}  // namespace ostrel::geo
