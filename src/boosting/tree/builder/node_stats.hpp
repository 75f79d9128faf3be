// The small records the tree builder's steps hand each other: weighted row
// sums, histogram cells and their pooled buffers, the per-fit split context,
// the three kinds of split results, and the one rule by which a node keeps
// its best candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "boosting/data/dense_matrix.hpp"
#include "boosting/tree/node.hpp"
#include "boosting/tree/split.hpp"

namespace ostrel::boosting {

// Node row lists hold 32-bit matrix row indices (half the memory traffic of
// 64-bit ones); a fit refuses matrices with more rows than that.
using RowIndex = std::uint32_t;
inline constexpr std::uint64_t kMaxTreeRows = 0xFFFFFFFFull;

// Sums of one set of weighted rows, taken in the set's list order.
// 32-byte aligned so a histogram cell never straddles two cache lines.
struct alignas(32) NodeStats {
  std::uint64_t count = 0;
  double weight_sum = 0.0;
  double weighted_target_sum = 0.0;
  double weighted_square_sum = 0.0;

  void add_row(double w, double y) {
    const double wy = w * y;
    count += 1;
    weight_sum += w;
    weighted_target_sum += wy;
    weighted_square_sum += wy * y;
  }
  NodeStats& operator+=(const NodeStats& o) {
    count += o.count;
    weight_sum += o.weight_sum;
    weighted_target_sum += o.weighted_target_sum;
    weighted_square_sum += o.weighted_square_sum;
    return *this;
  }
  NodeStats& operator-=(const NodeStats& o) {
    count -= o.count;
    weight_sum -= o.weight_sum;
    weighted_target_sum -= o.weighted_target_sum;
    weighted_square_sum -= o.weighted_square_sum;
    return *this;
  }
  friend NodeStats operator-(NodeStats a, const NodeStats& b) { return a -= b; }
  friend NodeStats operator+(NodeStats a, const NodeStats& b) { return a += b; }
  bool operator==(const NodeStats&) const = default;
};

// One cell of a node histogram: the same four sums.
using HistogramBin = NodeStats;

// 0 when W <= 0, else Q - Y*Y/W.
inline double stats_squared_error(const NodeStats& s) {
  if (!(s.weight_sum > 0.0)) return 0.0;
  return s.weighted_square_sum - s.weighted_target_sum * s.weighted_target_sum / s.weight_sum;
}

// Recycles histogram buffers across nodes and trees of one fit, so growth
// allocates only while the pool warms up.
class HistogramPool {
 public:
  std::vector<HistogramBin> acquire(std::size_t cells, bool zeroed);
  void release(std::vector<HistogramBin>&& cells);

 private:
  std::mutex mutex_;
  std::vector<std::vector<HistogramBin>> free_;
};

// A node histogram: B x cols cells, feature f's cells start at f*B. The
// buffer goes back to its pool when the histogram is dropped.
class NodeHistogram {
 public:
  NodeHistogram() = default;
  NodeHistogram(std::vector<HistogramBin> cells, HistogramPool* pool) : cells_(std::move(cells)), pool_(pool) {}
  NodeHistogram(NodeHistogram&& o) noexcept : cells_(std::move(o.cells_)), pool_(o.pool_) { o.pool_ = nullptr; }
  NodeHistogram& operator=(NodeHistogram&& o) noexcept {
    if (this != &o) {
      give_back();
      cells_ = std::move(o.cells_);
      pool_ = o.pool_;
      o.pool_ = nullptr;
    }
    return *this;
  }
  NodeHistogram(const NodeHistogram&) = delete;
  NodeHistogram& operator=(const NodeHistogram&) = delete;
  ~NodeHistogram() { give_back(); }

  std::size_t size() const { return cells_.size(); }
  HistogramBin* data() { return cells_.data(); }
  const HistogramBin* data() const { return cells_.data(); }
  HistogramBin& operator[](std::size_t i) { return cells_[i]; }
  const HistogramBin& operator[](std::size_t i) const { return cells_[i]; }
  std::span<const HistogramBin> cells() const { return cells_; }

 private:
  void give_back() {
    if (pool_ != nullptr && cells_.capacity() > 0) pool_->release(std::move(cells_));
    cells_ = {};
    pool_ = nullptr;
  }
  std::vector<HistogramBin> cells_;
  HistogramPool* pool_ = nullptr;
};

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

// A split found for a node with everything its children need.
struct SplitCandidate {
  std::optional<NodeStats> left_stats, right_stats;
  std::vector<RowIndex> left_rows, right_rows;
  // Hot paths partition straight into the node's scratch range: then the
  // left rows are scratch[0, in_place_left) and the right rows follow.
  std::optional<std::pair<std::size_t, std::size_t>> in_place;
  std::optional<std::vector<double>> left_weights, right_weights;
  std::optional<NodeHistogram> left_histogram, right_histogram;
  Split split;
  std::optional<Node> left_leaf, right_leaf;
  double gain = 0.0;
};

// Scored from sums; rows not partitioned yet.
struct ScoredSplit {
  Split split;
  double gain = 0.0;
  std::uint64_t split_position = 0;
  std::uint64_t left_count = 0, right_count = 0;
  NodeStats left_stats, right_stats;
};

// Exact axis scan of one column.
struct AxisScanResult {
  Split split;
  double gain = 0.0;
  std::uint64_t feature = 0;
  std::uint64_t last_left_position = 0;
  std::uint64_t left_count = 0, right_count = 0;
};

// Sorted (projection or squared distance, row) entries of a projected scan.
using ProjectionList = std::vector<std::pair<double, RowIndex>>;

bool is_oblique(const Split& split);
// Width of a PeriodicInterval arc, (end - start) mod period.
double periodic_interval_width(const PeriodicIntervalSplit& s);
// The comparison rule: does challenger (split, gain) replace holder (split, gain)?
bool challenger_wins(const Split& challenger, double challenger_gain, const Split& holder, double holder_gain);

void update_best_split(std::optional<SplitCandidate>& best, std::optional<SplitCandidate> challenger);
void update_best_scored_split(std::optional<std::pair<ProjectionList, ScoredSplit>>& best,
                              std::optional<std::pair<ProjectionList, ScoredSplit>> challenger);

// True when the row's ascending id list in sparse-set column `column` holds any of ids.
bool row_set_contains_any(const CompressedSparseSetColumn& column, std::size_t row, std::span<const std::uint64_t> ids);

}  // namespace ostrel::boosting
