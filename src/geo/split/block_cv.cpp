// Spatial block and group splits.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "geo/split/spatial_order.hpp"
#include "geo/split/splits.hpp"

namespace ostrel::geo {

namespace {

// A key whose signed order is the IEEE-754 total order of the double.
std::int64_t total_order_key(double v) {
  // For a negative double the sign bit is spread over all 64 bits and shifted right by one, so the
  // XOR flips every bit but the sign and larger magnitudes sort lower; non-negative values pass
  // unchanged. So -0.0 (key -1) sorts just below +0.0 (key 0).
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::vector<std::uint64_t> spatial_order(const CoordinateMatrix& coords) {
  // The row is the last key, so a plain sort of the contiguous triples is
  // the stable order (and avoids an indirect key lookup per comparison).
  const std::size_t n = coords.size();
  struct Keyed {
    std::int64_t x, y;
    std::uint64_t row;
  };
  std::vector<Keyed> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = {total_order_key(coords.x[i]), total_order_key(coords.y[i]), i};
  // Rows are ordered by x key, then y key, then row, so equal coordinates keep their input order
  // and NaN x values fall at the two ends.
  std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    return a.row < b.row;
  });
  std::vector<std::uint64_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keys[i].row;
  return order;
}

// Consecutive blocks share a bound, so blocks 0..k-1 cover [0, n) with sizes differing by at most
// one. For n=10, k=3 they are [0,3), [3,6), [6,10).
std::pair<std::uint64_t, std::uint64_t> block_bounds(std::uint64_t d, std::uint64_t n, std::uint64_t k) {
  // floor(d * n / k) exactly: the 128-bit product cannot overflow.
  return {static_cast<std::uint64_t>(static_cast<unsigned __int128>(d) * n / k),
          static_cast<std::uint64_t>(static_cast<unsigned __int128>(d + 1) * n / k)};
}

std::vector<SplitFold> spatial_block_folds(const std::vector<std::uint64_t>& order, std::uint64_t n_folds) {
  const std::uint64_t n = order.size();
  std::vector<SplitFold> folds;
  folds.reserve(n_folds);
  for (std::uint64_t d = 0; d < n_folds; ++d) {
    const auto [start, end] = block_bounds(d, n, n_folds);
    SplitFold fold;
    fold.fold_id = "block_" + std::to_string(d);
    fold.test_indices.assign(order.begin() + start, order.begin() + end);
    // Test rows end up ascending by row number, while train rows keep the spatial order of the
    // blocks before and after this one.
    std::sort(fold.test_indices.begin(), fold.test_indices.end());
    fold.train_indices.reserve(n - (end - start));
    fold.train_indices.insert(fold.train_indices.end(), order.begin(), order.begin() + start);
    fold.train_indices.insert(fold.train_indices.end(), order.begin() + end, order.end());
    folds.push_back(std::move(fold));
  }
  return folds;
}

GeoResult<SplitManifest> spatial_block_cv(const CoordinateMatrix& coords, std::uint64_t n_folds,
                                          SplitMetadata metadata, std::string split_id) {
  const std::uint64_t n = coords.size();
  // With 2 <= n_folds <= n every block holds at least one row, and some other block always
  // supplies training rows.
  if (n_folds < 2 || n < n_folds) return geo_invalid("n_folds must be between 2 and row count");
  auto folds = spatial_block_folds(spatial_order(coords), n_folds);
  return manifest_from_folds(std::move(split_id), "spatial_block_cv", n, std::move(folds), std::move(metadata));
}

GeoResult<SplitManifest> group_spatial_cv(std::vector<std::string> groups, std::uint64_t n_folds,
                                          SplitMetadata metadata, std::string split_id) {
  if (groups.size() != metadata.row_count) return geo_invalid("groups length must match row_count");
  // The views point into `groups`, which outlives them. Sorting and then removing duplicates
  // leaves each distinct label once, in ascending order.
  std::vector<std::string_view> labels(groups.begin(), groups.end());
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  if (n_folds < 2 || n_folds > labels.size()) return geo_invalid("n_folds must fit the number of groups");
  // Each row's fold: the rank of its label modulo n_folds.
  std::vector<std::uint64_t> fold_of(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The label is always present in `labels`, so lower_bound gives its exact rank. For labels
    // {"a","b","c"} and two folds, "a" and "c" go to fold 0 and "b" to fold 1.
    const auto rank = std::lower_bound(labels.begin(), labels.end(), std::string_view(groups[i])) - labels.begin();
    fold_of[i] = static_cast<std::uint64_t>(rank) % n_folds;
  }
  std::vector<SplitFold> folds(n_folds);
  // Every distinct label has a fold, so each fold gets some test rows. Both lists come out
  // ascending by row.
  for (std::uint64_t j = 0; j < n_folds; ++j) {
    folds[j].fold_id = "group_" + std::to_string(j);
    for (std::uint64_t i = 0; i < groups.size(); ++i)
      (fold_of[i] == j ? folds[j].test_indices : folds[j].train_indices).push_back(i);
  }
  return manifest_from_folds(std::move(split_id), "group_spatial_cv", groups.size(), std::move(folds),
                             std::move(metadata));
}

}  // namespace ostrel::geo
