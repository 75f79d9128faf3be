// The three kinds of split results the evaluators hand the search: a full
// candidate with everything its children need, a split scored from sums,
// and the result of an exact axis scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "boosting/tree/builder/histogram_pool.hpp"
#include "boosting/tree/builder/node_stats.hpp"
#include "boosting/tree/node.hpp"
#include "boosting/tree/split.hpp"

namespace ostrel::boosting {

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

// What the quantile scans read of one node row, per matrix row, filled once
// per node (one line per row for every column's scan): the row's weight and
// target, its target group (positive weight only) and, with exact sums, w*y
// in units of 2^sum_quantum. The root also leaves the tree's order of all
// rows by target (total order, then row) for the nodes below, so they rank
// their rows without sorting: `order` is 1 + the row's position in it (0
// until the root has ranked), and `row_at` of entry p is the row at position
// p. Nodes write only the first four members of their own rows.
struct TargetTerm {
  __int128 wy = 0;
  double w = 0.0, y = 0.0;
  std::uint32_t group = 0;
  std::uint32_t order = 0;
  std::uint32_t row_at = 0;
};

}  // namespace ostrel::boosting
