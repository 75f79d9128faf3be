/*
 * Converts trees into one shared packed node array and rebases each tree's child indices by its
 * start offset; if any tree cannot be flattened or packed, the whole pack fails.
 */
#include "boosting/booster/packed_trees.hpp"

#include "boosting/tree/evaluate.hpp"

namespace ostrel::boosting::booster_detail {

std::optional<PackedTrees> pack_flat_trees(std::span<const std::vector<FlatTreeNode>> trees) {
  PackedTrees out;
  std::size_t total = 0;
  for (const auto& t : trees) total += t.size();
  // Indices must stay below kPackedLeaf, which marks a leaf's feature.
  if (total >= kPackedLeaf) return std::nullopt;
  out.nodes.reserve(total);
  out.roots.reserve(trees.size());
  for (const auto& tree : trees) {
    const auto base = static_cast<std::uint32_t>(out.nodes.size());
    out.roots.push_back(base);
    for (std::size_t i = 0; i < tree.size(); ++i) {
      const auto& n = tree[i];
      if (n.is_leaf) {
        out.nodes.push_back({n.value, kPackedLeaf, 0});
        continue;
      }
      if (n.left != i + 1 || n.right >= tree.size() || n.feature >= kPackedLeaf) return std::nullopt;
      // E.g. trees of 3 and 5 nodes get roots 0 and 3, and a node of the second tree with right 2
      // stores 5.
      out.nodes.push_back({n.threshold, static_cast<std::uint32_t>(n.feature), base + static_cast<std::uint32_t>(n.right)});
    }
  }
  return out;
}

std::optional<PackedTrees> pack_trees(std::span<const Tree* const> trees) {
  std::vector<std::vector<FlatTreeNode>> flat;
  flat.reserve(trees.size());
  for (const Tree* t : trees) {
    auto f = flatten_tree(*t);
    if (!f) return std::nullopt;
    flat.push_back(std::move(*f));
  }
  return pack_flat_trees(flat);
}

}  // namespace ostrel::boosting::booster_detail
