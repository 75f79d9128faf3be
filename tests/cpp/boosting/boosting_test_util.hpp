// Values and tree builders shared by the boosting tests.
#pragma once

#include <limits>
#include <utility>

#include "boosting/tree/node.hpp"

namespace ostrel::boosting::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A constant leaf, and a branch whose cover is the sum of its children's.
inline Node leaf(double v, double cover = 1.0) { return LeafNode{v, cover, 0.0}; }
inline Node branch(Split s, Node l, Node r) {
  const double c = node_cover(l) + node_cover(r);
  return BranchNode{std::move(s), std::move(l), std::move(r), 0.0, c};
}

}  // namespace ostrel::boosting::testing
