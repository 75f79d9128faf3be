// The spatial order and block folds shared by the block, spatio-temporal and
// buffered splits.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

#include "geo/index/indexes.hpp"
#include "geo/split/manifest.hpp"

namespace ostrel::geo {

// Row positions stably sorted by (x, y) under the IEEE total order.
std::vector<std::uint64_t> spatial_order(const CoordinateMatrix& coords);

// The block folds over that order (2 <= n_folds <= rows, checked by the caller):
// block d covers places [floor(d n / k), floor((d + 1) n / k)).
std::vector<SplitFold> spatial_block_folds(const std::vector<std::uint64_t>& order, std::uint64_t n_folds);

}  // namespace ostrel::geo

namespace ostrel::accelerator {
struct BackendSelection;
}

namespace ostrel::geo {

// Places [first, second) of block d of k over n ordered rows.
std::pair<std::uint64_t, std::uint64_t> block_bounds(std::uint64_t d, std::uint64_t n, std::uint64_t k);

// The buffered split's filter, given the block folds of `coords` (in block
// order, as spatial_block_cv made them). The CPU path computes each distance
// when it needs it, in 64 bits; the service path takes the distances from the
// pairwise kernel of `selection` in blocks of rows, on coordinates centred in
// 64 bits before they are narrowed. Both keep a training row only when every
// test row of its fold is farther than `buffer` (a NaN distance counts as
// farther on the CPU path, and as 0 from the kernel).
void buffer_folds_on_cpu(const CoordinateMatrix& coords, std::vector<SplitFold>& folds, double buffer);
GeoResult<void> buffer_folds_on_service(const accelerator::BackendSelection& selection,
                                                          const CoordinateMatrix& coords,
                                                          std::vector<SplitFold>& folds, double buffer);

}  // namespace ostrel::geo
