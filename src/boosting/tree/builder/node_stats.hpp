// Weighted row sums, the record every step of the tree builder adds up:
// node totals, histogram cells, child statistics.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace ostrel::boosting
