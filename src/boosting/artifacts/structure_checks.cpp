/*
 * Validates a loaded model against its own numbers, and measures how deeply its JSON nests. Each
 * family entry checks the learning rate first, then that the schema has as many kinds as names,
 * then every tree. In each tree, splits must name columns below the feature count and carry finite
 * parameters, and linear leaves must pair each coefficient with an in-range feature. The nesting
 * functions count the arrays and objects that a node or split opens. check_trees_nesting then adds
 * the levels open above each root and compares the sum with kMaxDocumentNesting. Every walk here
 * uses a loop or an explicit stack, so a deep tree does not deepen the call stack.
 */
#include "boosting/artifacts/structure_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::boosting {

namespace {

// Overloaded merges the lambdas below into one visitor, so std::visit picks the one matching the
// split kind. The deduction guide that follows lets it be built from a plain brace list of
// lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Checks one split (and a fuzzy split's bases) against the dense column count.
CoreResult<void> check_split(const Split& root, std::uint64_t feature_count, std::size_t tree) {
  // Each helper returns an empty success, or an invalid-input error that names the tree index.
  // That lets every lambda below stop at the first bad field with OSTREL_TRY_VOID.
  auto column = [&](std::uint64_t feature) -> CoreResult<void> {
    if (feature >= feature_count) {
      return invalid_input(fmt::format("tree {} splits on feature {} but the model has {} features", tree,
                                       feature, feature_count));
    }
    return {};
  };
  auto finite = [&](double v, const char* what) -> CoreResult<void> {
    if (!std::isfinite(v)) return invalid_input(fmt::format("tree {} has a split whose {} is not finite", tree, what));
    return {};
  };
  const Split* split = &root;
  // Walks a fuzzy split's chain of bases: a FuzzySplit checks only its bandwidth, and its base is
  // checked on the next pass. The loop ends at the first non-fuzzy split. For example,
  // Fuzzy(Fuzzy(Axis)) checks two bandwidths, then the axis feature and threshold.
  for (;;) {
    CoreResult<void> r = std::visit(
        Overloaded{
            [&](const AxisSplit& s) -> CoreResult<void> {
              OSTREL_TRY_VOID(column(s.feature));
              return finite(s.threshold, "threshold");
            },
            [&](const Diagonal2DSplit& s) -> CoreResult<void> {
              OSTREL_TRY_VOID(column(s.x_feature));
              OSTREL_TRY_VOID(column(s.y_feature));
              OSTREL_TRY_VOID(finite(s.normal_x, "normal_x"));
              OSTREL_TRY_VOID(finite(s.normal_y, "normal_y"));
              return finite(s.threshold, "threshold");
            },
            [&](const Gaussian2DSplit& s) -> CoreResult<void> {
              OSTREL_TRY_VOID(column(s.x_feature));
              OSTREL_TRY_VOID(column(s.y_feature));
              OSTREL_TRY_VOID(finite(s.center_x, "center_x"));
              OSTREL_TRY_VOID(finite(s.center_y, "center_y"));
              return finite(s.radius, "radius");
            },
            // A non-finite or non-positive period is defined to send rows right.
            [&](const PeriodicIntervalSplit& s) -> CoreResult<void> { return column(s.feature); },
            [&](const SparseSetContainsAnySplit& s) -> CoreResult<void> { return column(s.feature); },
            // Sparse-set columns are counted by the matrix a prediction gets;
            // prediction checks them there.
            [&](const SparseListContainsAnySplit&) -> CoreResult<void> { return {}; },
            [&](const FuzzySplit& s) -> CoreResult<void> { return finite(s.bandwidth, "bandwidth"); },
        },
        split->variant());
    // The first failing split in the chain ends the check, so its error is the one reported.
    if (!r) return r;
    const auto* fuzzy = std::get_if<FuzzySplit>(&split->variant());
    if (fuzzy == nullptr) return {};
    split = fuzzy->base.get();
  }
}

CoreResult<void> check_tree(const Tree& tree, std::uint64_t feature_count, std::size_t index) {
  // An explicit stack replaces recursion. Right is pushed before left, so left subtrees are
  // checked first and the reported error is the first bad node in preorder. Constant leaves match
  // neither branch and pass without checks.
  std::vector<const Node*> stack{&tree.root};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (const auto* branch = std::get_if<BranchNode>(&node->variant())) {
      OSTREL_TRY_VOID(check_split(branch->split, feature_count, index));
      stack.push_back(branch->right.get());
      stack.push_back(branch->left.get());
    } else if (const auto* linear = std::get_if<LinearLeafNode>(&node->variant())) {
      const LinearLeafModel& m = linear->model;
      // Each coefficient pairs with one feature index, so the lists must be the same length before
      // their features are range-checked.
      if (m.coefficients.size() != m.features.size()) {
        return invalid_input(fmt::format(
            "tree {} has a linear leaf with {} coefficients for {} features", index, m.coefficients.size(),
            m.features.size()));
      }
      for (std::uint64_t f : m.features) {
        if (f >= feature_count) {
          return invalid_input(fmt::format("tree {} has a linear leaf on feature {} but the model has {} features",
                                           index, f, feature_count));
        }
      }
    }
  }
  return {};
}

CoreResult<void> check_schema(const std::optional<FeatureSchema>& schema) {
  if (schema && schema->names.size() != schema->kinds.size()) {
    return invalid_input(fmt::format("feature schema has {} names but {} kinds", schema->names.size(),
                                     schema->kinds.size()));
  }
  return {};
}

// A stored null reads back as NaN.
CoreResult<void> check_learning_rate(double learning_rate) {
  // The negated form also refuses NaN, because every comparison with NaN is false. Zero, negatives
  // and infinities fail as well.
  if (!(std::isfinite(learning_rate) && learning_rate > 0.0))
    return invalid_argument("learning_rate must be positive and finite");
  return {};
}

CoreResult<void> check_trees(const std::vector<Tree>& trees, std::uint64_t feature_count) {
  for (std::size_t i = 0; i < trees.size(); ++i) OSTREL_TRY_VOID(check_tree(trees[i], feature_count, i));
  return {};
}

}  // namespace

CoreResult<void> check_model_structure(const Model& model) {
  OSTREL_TRY_VOID(check_learning_rate(model.learning_rate));
  OSTREL_TRY_VOID(check_schema(model.feature_schema));
  return check_trees(model.trees, model.feature_count);
}

CoreResult<void> check_classifier_structure(const ClassifierModel& model) {
  OSTREL_TRY_VOID(check_learning_rate(model.learning_rate));
  OSTREL_TRY_VOID(check_schema(model.feature_schema));
  // Binary models need exactly one initial margin. Multiclass models need one margin per class
  // value, so the margin count bounds how many trees an iteration may hold.
  const std::size_t margins = model.init_margins.size();
  if (model.objective == ClassifierObjective::BinaryLogLoss) {
    if (margins != 1) {
      return invalid_input(fmt::format("binary classifier model must have 1 initial margin, found {}", margins));
    }
    if (model.class_values.size() < 2) {
      return invalid_input(
          fmt::format("binary classifier model must have 2 class values, found {}", model.class_values.size()));
    }
  } else {
    if (model.class_values.size() < 2) {
      return invalid_input(fmt::format("multiclass classifier model must have at least 2 class values, found {}",
                                       model.class_values.size()));
    }
    if (margins != model.class_values.size()) {
      return invalid_input(fmt::format("multiclass classifier model has {} initial margins for {} class values",
                                       margins, model.class_values.size()));
    }
  }
  // index numbers trees across all iterations, so errors name a flat position. With 3 margins and
  // full iterations, the second tree of iteration 1 is tree 4.
  std::size_t index = 0;
  for (std::size_t it = 0; it < model.trees.size(); ++it) {
    const auto& iteration = model.trees[it];
    // An iteration may hold fewer trees than margins, but never more, since tree k adds to margin
    // k.
    if (iteration.size() > margins) {
      return invalid_input(fmt::format("classifier model iteration {} has {} trees for {} initial margins", it,
                                       iteration.size(), margins));
    }
    for (const Tree& tree : iteration) OSTREL_TRY_VOID(check_tree(tree, model.feature_count, index++));
  }
  return {};
}

CoreResult<void> check_ranker_structure(const RankerModel& model) {
  OSTREL_TRY_VOID(check_learning_rate(model.learning_rate));
  OSTREL_TRY_VOID(check_schema(model.feature_schema));
  return check_trees(model.trees, model.feature_count);
}

std::size_t split_nesting_levels(const Split& root) {
  // The variant object and its body: 2 levels per split in a fuzzy chain,
  // plus the ids list of a sparse split at the bottom.
  std::size_t levels = 0;
  const Split* split = &root;
  for (;;) {
    // Each split in a fuzzy chain adds its variant object and body. For example, Fuzzy(SparseSet)
    // gives 2 + 2 + 1 for the ids list, which is 5.
    levels += 2;
    const auto* fuzzy = std::get_if<FuzzySplit>(&split->variant());
    if (fuzzy == nullptr) break;
    split = fuzzy->base.get();
  }
  if (std::holds_alternative<SparseSetContainsAnySplit>(split->variant()) ||
      std::holds_alternative<SparseListContainsAnySplit>(split->variant())) {
    levels += 1;
  }
  return levels;
}

std::size_t node_nesting_levels(const Node& root) {
  // Depth-first with an explicit stack; `above` counts the levels open above
  // a node's variant object within this subtree.
  std::size_t deepest = 0;
  std::vector<std::pair<const Node*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [node, above] = stack.back();
    stack.pop_back();
    // Children are pushed with `body` as their `above`, because a child's variant object opens
    // inside its parent's body. A root branch with an axis split and two constant leaves gives 2 +
    // 2 = 4 for the root and 2 + 2 = 4 for each leaf, so 4 in all.
    std::size_t body = above + 2;  // variant object + body
    std::size_t inner = body;
    if (const auto* branch = std::get_if<BranchNode>(&node->variant())) {
      inner = body + split_nesting_levels(branch->split);
      stack.emplace_back(branch->right.get(), body);
      stack.emplace_back(branch->left.get(), body);
    } else if (std::holds_alternative<LinearLeafNode>(node->variant())) {
      // A linear leaf opens its model object and that object's lists below its own body.
      inner = body + 2;  // the model object and its lists
    }
    deepest = std::max(deepest, inner);
  }
  return deepest;
}

CoreResult<void> check_trees_nesting(const std::vector<Tree>& trees, std::size_t above) {
  for (std::size_t i = 0; i < trees.size(); ++i) {
    // For example, a regressor tree with 3 levels above it whose deepest node needs 124 levels
    // reaches exactly 127 and passes. One that needs 125 gives 128 and is refused.
    const std::size_t levels = above + node_nesting_levels(trees[i].root);
    if (levels > kMaxDocumentNesting) {
      return invalid_input(fmt::format(
          "tree {} is nested too deeply to be saved: its JSON needs {} levels, at most {} can be read back", i,
          levels, kMaxDocumentNesting));
    }
  }
  return {};
}

}  // namespace ostrel::boosting
