// Flattened trees packed for prediction walks: one 16-byte node per step, so
// a walk touches one cache line per level. Nodes are in pre-order, so a
// branch's left child is the next node; a leaf keeps its value in
// `threshold`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boosting/model/model.hpp"

namespace ostrel::boosting::booster_detail {

struct PackedNode {
  double threshold;
  std::uint32_t feature;  // kPackedLeaf for a leaf
  std::uint32_t right;    // absolute index of the right child
};
inline constexpr std::uint32_t kPackedLeaf = 0xffffffffu;

struct PackedTrees {
  std::vector<PackedNode> nodes;
  std::vector<std::uint32_t> roots;  // one per tree, in the given order

  // The value of the leaf the row reaches in tree t.
  double leaf(std::size_t t, const double* row) const {
    const PackedNode* base = nodes.data();
    std::uint32_t i = roots[t];
    while (base[i].feature != kPackedLeaf) i = row[base[i].feature] <= base[i].threshold ? i + 1 : base[i].right;
    return base[i].threshold;
  }
};

// None when a tree is not in pre-order (left child right after its branch)
// or the node count does not fit 32-bit indices.
std::optional<PackedTrees> pack_flat_trees(std::span<const std::vector<FlatTreeNode>> trees);
// Flattens then packs; none when a tree has anything but axis branches and
// constant leaves.
std::optional<PackedTrees> pack_trees(std::span<const Tree* const> trees);

}  // namespace ostrel::boosting::booster_detail
