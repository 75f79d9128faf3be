// Rolling-origin panel split and spatio-temporal blocked split.
#include <algorithm>
#include <map>
#include <utility>

#include "geo/split/splits.hpp"
#include "common/size_math.hpp"

namespace ostrel::geo {

GeoResult<SplitManifest> rolling_origin_panel_split(const PanelIndex& panel, std::uint64_t min_train_size,
                                                    std::uint64_t horizon, std::uint64_t step,
                                                    SplitMetadata metadata, std::string split_id) {
  const std::uint64_t n = panel.size();
  if (min_train_size == 0 || horizon == 0 || step == 0 || n != metadata.row_count)
    return geo_invalid("invalid rolling panel split sizes");
  // Rows of each entity in row order (the time column is deliberately not
  // read: the caller gives each entity's rows in time order).
  std::map<std::string_view, std::vector<std::uint64_t>> rows_of;
  for (std::uint64_t i = 0; i < n; ++i) rows_of[panel.entity_ids[i]].push_back(i);
  std::uint64_t shortest = rows_of.empty() ? 0 : UINT64_MAX;
  for (const auto& [id, rows] : rows_of) shortest = std::min<std::uint64_t>(shortest, rows.size());
  if (const auto need = common::checked_add(min_train_size, horizon); !need || shortest < *need)
    return geo_invalid("not enough panel rows for requested horizon");

  std::vector<SplitFold> folds;
  // origin + horizon <= shortest holds for the first origin; the loop stops
  // before an origin whose window would not fit (no sum can overflow, as
  // every origin tried is at most shortest).
  for (std::uint64_t origin = min_train_size;;) {
    SplitFold fold;
    fold.fold_id = "origin_" + std::to_string(origin);
    for (const auto& [id, rows] : rows_of) {
      fold.train_indices.insert(fold.train_indices.end(), rows.begin(), rows.begin() + origin);
      fold.test_indices.insert(fold.test_indices.end(), rows.begin() + origin, rows.begin() + origin + horizon);
    }
    std::sort(fold.train_indices.begin(), fold.train_indices.end());
    std::sort(fold.test_indices.begin(), fold.test_indices.end());
    folds.push_back(std::move(fold));
    if (shortest - origin - horizon < step) break;
    origin += step;
  }
  return manifest_from_folds(std::move(split_id), "rolling_origin_panel_split", n, std::move(folds),
                             std::move(metadata));
}

GeoResult<SplitManifest> spatial_temporal_blocked_split(const CoordinateMatrix& coords, const TimeIndex& time,
                                                        std::uint64_t n_spatial_folds, std::uint64_t min_train_time,
                                                        std::uint64_t horizon, SplitMetadata metadata,
                                                        std::string split_id) {
  const std::uint64_t n = coords.size();
  const std::optional<std::uint64_t> checked_window = common::checked_add(min_train_time, horizon);
  if (time.size() != n || n != metadata.row_count || !checked_window || *checked_window > n)
    return geo_invalid("coordinate, time, and temporal split sizes are inconsistent");
  const std::uint64_t window = *checked_window;
  OSTREL_TRY(SplitManifest spatial, spatial_block_cv(coords, n_spatial_folds, metadata, split_id));

  std::vector<std::uint64_t> by_time(n);
  for (std::uint64_t i = 0; i < n; ++i) by_time[i] = i;
  std::stable_sort(by_time.begin(), by_time.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return time.timestamps[a] < time.timestamps[b]; });
  // Membership of each row: 1 in the training window, 2 in the test window.
  std::vector<std::uint8_t> window_of(n, 0);
  for (std::uint64_t p = 0; p < min_train_time; ++p) window_of[by_time[p]] = 1;
  for (std::uint64_t p = min_train_time; p < window; ++p) window_of[by_time[p]] = 2;

  std::vector<std::uint8_t> in_block(n, 0);
  std::vector<SplitFold> folds;
  folds.reserve(spatial.folds.size());
  for (SplitFold& block : spatial.folds) {
    for (std::uint64_t i : block.test_indices) in_block[i] = 1;
    SplitFold fold;
    fold.fold_id = std::move(block.fold_id);
    // Ascending row order falls out of walking the rows in order.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (window_of[i] == 1 && !in_block[i]) fold.train_indices.push_back(i);
      if (window_of[i] == 2 && in_block[i]) fold.test_indices.push_back(i);
    }
    for (std::uint64_t i : block.test_indices) in_block[i] = 0;
    folds.push_back(std::move(fold));
  }
  return manifest_from_folds(std::move(split_id), "spatial_temporal_blocked_split", n, std::move(folds),
                             std::move(metadata));
}

}  // namespace ostrel::geo
