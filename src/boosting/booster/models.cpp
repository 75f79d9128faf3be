/*
 * Shared model helpers: the library stamp, a test for list-valued sparse splits, and a
 * column-bounds check on tree splits. The test and the check both walk splits with one
 * explicit-stack visitor and peel Fuzzy splits to their base first.
 */
#include "boosting/booster/models.hpp"

#include <vector>

#include <fmt/core.h>


namespace ostrel::boosting {

ModelMetadata default_model_metadata() { return ModelMetadata{"ostrel-core", "0.3.11", std::nullopt}; }

namespace {

// Fuzzy splits may wrap other Fuzzy splits, so the loop peels layers until a non-Fuzzy split
// remains.
const Split& unwrap_fuzzy(const Split& split) {
  const Split* s = &split;
  while (const auto* f = std::get_if<FuzzySplit>(&s->variant())) s = &*f->base;
  return *s;
}

// Visits every branch split of the tree without recursion (trees read from
// files may be arbitrarily deep); stops when visit returns false.
template <class Visit>
bool for_each_split(const Node& root, Visit&& visit) {
  std::vector<const Node*> stack{&root};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (const auto* b = std::get_if<BranchNode>(&node->variant())) {
      if (!visit(b->split)) return false;
      // Right is pushed before left, so the left subtree is popped first and the walk runs in
      // pre-order.
      stack.push_back(&*b->right);
      stack.push_back(&*b->left);
    }
  }
  return true;
}

}  // namespace

bool node_requires_sparse_lists(const Node& node) {
  // The visitor returns false at the first list-valued sparse split, which stops the walk;
  // for_each_split then returns false, and the negation turns that into true.
  return !for_each_split(node, [](const Split& split) {
    return !std::holds_alternative<SparseListContainsAnySplit>(unwrap_fuzzy(split).variant());
  });
}

bool model_requires_sparse_sets(const Model& model) {
  for (const auto& t : model.trees)
    if (node_requires_sparse_lists(t.root)) return true;
  return false;
}

CoreResult<void> check_tree_features(const Tree& tree, std::uint64_t dense_cols, std::uint64_t sparse_cols) {
  std::uint64_t bad = 0;
  bool sparse = false;
  // The walk stops at the first out-of-range split, so only that column is reported; `bad` holds
  // it and `sparse` picks the message.
  const bool ok = for_each_split(tree.root, [&](const Split& split) {
    const auto dense_ok = [&](std::uint64_t f) {
      if (f < dense_cols) return true;
      bad = f;
      return false;
    };
    return std::visit(
        [&](const auto& s) -> bool {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, AxisSplit> || std::is_same_v<S, PeriodicIntervalSplit> ||
                        std::is_same_v<S, SparseSetContainsAnySplit>) {
            return dense_ok(s.feature);
          } else if constexpr (std::is_same_v<S, Diagonal2DSplit> || std::is_same_v<S, Gaussian2DSplit>) {
            // Two-dimensional splits read two dense columns, and the x column is tested first.
            return dense_ok(s.x_feature) && dense_ok(s.y_feature);
          } else if constexpr (std::is_same_v<S, SparseListContainsAnySplit>) {
            if (s.sparse_feature < sparse_cols) return true;
            bad = s.sparse_feature;
            sparse = true;
            return false;
          } else {
            return true;  // Fuzzy: its base is checked below
          }
        },
        unwrap_fuzzy(split).variant());
  });
  if (ok) return {};
  if (sparse)
    return invalid_input(fmt::format("model split reads sparse-set column {}, but only {} are given", bad, sparse_cols));
  return invalid_input(fmt::format("model split reads feature {}, but the model has {} features", bad, dense_cols));
}

}  // namespace ostrel::boosting
