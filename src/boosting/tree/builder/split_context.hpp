// The per-fit split context: binned columns (edges, the compact bin matrix
// and its column copy), presorted orders for exact scans, and the histogram
// pool. Prepared once per fit (binning.cpp), read-only during growth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "boosting/tree/builder/histogram_pool.hpp"
#include "boosting/tree/builder/node_stats.hpp"

namespace ostrel::boosting {

// Binning of one dense column, fixed for a whole fit.
struct FeatureBins {
  std::vector<double> edges;            // ascending, at most B - 1
  std::vector<std::uint16_t> bin_ids;   // edges strictly below the value; 0xFFFF when not finite
  std::uint64_t bin_count = 0;          // edges + 1
};

inline constexpr std::uint16_t kNoBin = 0xFFFF;

// Prepared once per fit, read-only during growth (apart from the buffer pool).
struct SplitContext {
  bool has_histogram = false;
  std::uint64_t bins = 0;
  std::vector<std::optional<std::vector<RowIndex>>> sorted_orders;
  // sorted_values[f][i] is the value of row sorted_orders[f][i]: exact scans
  // stream values in column order instead of gathering them row by row.
  std::vector<std::vector<double>> sorted_values;
  // Edges and bin counts per column. The per-row ids live in the compact
  // bin matrix below, so each FeatureBins here keeps its `bin_ids` empty.
  std::vector<std::optional<FeatureBins>> feature_bins;
  std::vector<std::uint64_t> histogram_feature_indices;
  std::uint64_t cols = 0;
  bool histogram_all_features = false;

  // Row-major bin ids of the binned columns only (stride =
  // histogram_feature_indices.size()): 8-bit when B <= 256, else 16-bit.
  std::size_t rows = 0;
  std::vector<std::uint8_t> bin_matrix8;
  std::vector<std::uint16_t> bin_matrix16;
  std::vector<std::int64_t> bin_slot;  // per column: slot in the bin matrix, or -1
  // The same ids column by column (slot k's ids at [k * rows, (k + 1) * rows)):
  // a partition or a leaf write reads one column over a node's ascending
  // rows, which here is a dense stream instead of one cache line per row.
  std::vector<std::uint8_t> bin_columns8;
  std::vector<std::uint16_t> bin_columns16;

  std::shared_ptr<HistogramPool> pool = std::make_shared<HistogramPool>();

  bool has_bin_matrix() const { return !bin_matrix8.empty() || !bin_matrix16.empty(); }
  std::size_t bin_stride() const { return histogram_feature_indices.size(); }
  // The bin id of (row, column): 0xFFFF for a column without bins.
  std::uint16_t bin_id(std::size_t row, std::size_t col) const {
    const std::int64_t slot = col < bin_slot.size() ? bin_slot[col] : -1;
    if (slot < 0 || !has_bin_matrix()) return kNoBin;
    const std::size_t at = row * bin_stride() + static_cast<std::size_t>(slot);
    return bin_matrix8.empty() ? bin_matrix16[at] : bin_matrix8[at];
  }
  NodeHistogram new_histogram(std::size_t cells) const { return NodeHistogram(pool->acquire(cells, true), pool.get()); }
};

}  // namespace ostrel::boosting
