// The geo cross-validation splitters. Each checks its sizes, cuts folds and
// ends in manifest_from_folds; none draws random numbers (`random_seed` is
// only carried into the manifest), so equal inputs give equal folds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "geo/index/indexes.hpp"
#include "geo/split/manifest.hpp"

namespace ostrel::geo {

// Rows ordered by (x, y) under the IEEE total order (-0.0 before +0.0), ties
// by row; cut into n_folds contiguous blocks at floor(d * n / k). Fold d
// ("block_d") tests its block (ascending rows) and trains on every other row
// in spatial order (so its training list is not ascending).
GeoResult<SplitManifest> spatial_block_cv(const CoordinateMatrix& coords, std::uint64_t n_folds,
                                          SplitMetadata metadata, std::string split_id);

// Distinct labels sorted byte-wise; fold j ("group_j") tests the labels whose
// rank p has p mod n_folds = j. Both lists ascending.
GeoResult<SplitManifest> group_spatial_cv(std::vector<std::string> groups, std::uint64_t n_folds,
                                          SplitMetadata metadata, std::string split_id);

// Folds at origins min_train_size, + step, ... while origin + horizon fits the
// shortest entity: each trains on the first `origin` rows of every entity and
// tests on its next `horizon` rows. Only the entity ids are read: the panel's
// time column is NOT consulted, each entity's rows are taken in row order, so
// the caller supplies every entity's rows in time order.
GeoResult<SplitManifest> rolling_origin_panel_split(const PanelIndex& panel, std::uint64_t min_train_size,
                                                    std::uint64_t horizon, std::uint64_t step,
                                                    SplitMetadata metadata, std::string split_id);

// The spatial blocks crossed with one cut in time: fold d trains on the
// earliest min_train_time rows outside block d and tests on the next
// `horizon` rows inside it.
GeoResult<SplitManifest> spatial_temporal_blocked_split(const CoordinateMatrix& coords, const TimeIndex& time,
                                                        std::uint64_t n_spatial_folds, std::uint64_t min_train_time,
                                                        std::uint64_t horizon, SplitMetadata metadata,
                                                        std::string split_id);

// The spatial blocks with a dead zone: a training row within
// `buffer_distance` (Euclidean, inclusive) of any test row of its fold is
// dropped from that fold.
GeoResult<SplitManifest> buffered_spatial_cv(const CoordinateMatrix& coords, std::uint64_t n_folds,
                                             SplitMetadata metadata, std::string split_id, std::string_view backend,
                                             double buffer_distance);

}  // namespace ostrel::geo
