/*
 * Checks TreeSHAP feature contributions and the export of trees as flat arrays. Trees are built by
 * hand with a helper that sets each branch's cover to the sum of its children. A stump is checked
 * against values worked out by hand, random trees against brute-force Shapley values of the
 * path-dependent coalition value, and then each refusal message is checked for bad input and
 * unsupported nodes. The export test reads the arrays of a single stump.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "boosting/explain/tree_shap.hpp"
#include "boosting/tree/evaluate.hpp"
#include "boosting_test_util.hpp"

namespace ostrel::boosting {
namespace {

using testing::leaf;

// The branch's cover is the children's sum, which keeps covers consistent;
// predict_feature_contributions refuses trees whose child covers do not add up to the parent's.
Node axis(std::uint64_t f, double t, Node l, Node r, bool missing_left = true) {
  const double c = node_cover(l) + node_cover(r);
  return BranchNode{AxisSplit{f, t, missing_left}, std::move(l), std::move(r), 0.0, c};
}

// Stops with a leaf at depth 0, or with chance 1/5 earlier; leaf covers are 1..20, or 0 with
// chance 1/4 when allow_zero_cover is set, and thresholds lie in [-0.5, 0.5).
Node random_tree(std::mt19937_64& rng, int depth, std::size_t cols, bool allow_zero_cover) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  if (depth == 0 || rng() % 5 == 0) {
    const double cover = allow_zero_cover && rng() % 4 == 0 ? 0.0 : 1.0 + static_cast<double>(rng() % 20);
    return leaf(u(rng), cover);
  }
  Node l = random_tree(rng, depth - 1, cols, allow_zero_cover);
  Node r = random_tree(rng, depth - 1, cols, allow_zero_cover);
  // A branch whose children both have zero cover is refused, so the right child gets cover 1 and
  // the branch keeps a positive cover.
  if (node_cover(l) + node_cover(r) == 0.0) r = leaf(u(rng), 1.0);
  return axis(rng() % cols, u(rng) * 0.5, std::move(l), std::move(r));
}

// The path-dependent value of a coalition: follow x on features in S, average
// the children by cover elsewhere.
double coalition_value(const Node& node, const std::vector<double>& x, unsigned mask) {
  if (const auto* l = std::get_if<LeafNode>(&node.variant())) return l->value;
  const auto& b = std::get<BranchNode>(node.variant());
  const auto& s = std::get<AxisSplit>(b.split.variant());
  if (mask & (1u << s.feature)) return coalition_value(x[s.feature] <= s.threshold ? *b.left : *b.right, x, mask);
  const double cl = node_cover(*b.left), cr = node_cover(*b.right);
  // cl + cr is positive here, since random_tree never builds a branch whose two children both have
  // zero cover.
  return (cl * coalition_value(*b.left, x, mask) + cr * coalition_value(*b.right, x, mask)) / (cl + cr);
}

std::vector<double> brute_force_shap(const Node& root, const std::vector<double>& x) {
  const std::size_t m = x.size();
  std::vector<double> phi(m, 0.0);
  // Factorials as doubles.
  auto fact = [](std::size_t n) { double f = 1; for (std::size_t i = 2; i <= n; ++i) f *= i; return f; };
  for (std::size_t j = 0; j < m; ++j) {
    // Bit i of mask puts feature i in the coalition; enumerating all 2^m masks is only practical
    // for small m, here 4.
    for (unsigned mask = 0; mask < (1u << m); ++mask) {
      if (mask & (1u << j)) continue;
      const std::size_t s = static_cast<std::size_t>(__builtin_popcount(mask));
      // Shapley weight s!(m-s-1)!/m!; for m = 4 and s = 1 it is 1 * 2 / 24 = 1/12.
      const double w = fact(s) * fact(m - s - 1) / fact(m);
      phi[j] += w * (coalition_value(root, x, mask | (1u << j)) - coalition_value(root, x, mask));
    }
  }
  return phi;
}

TEST(TreeShap, StumpExample) {
  Model model;
  model.learning_rate = 1.0;
  model.feature_count = 2;
  model.trees = {Tree{axis(0, 0.5, leaf(1, 30), leaf(3, 10))}};
  // Base value is the cover-weighted mean (30 * 1 + 10 * 3) / 40 = 1.5.
  EXPECT_EQ(*contribution_base_value(model), 1.5);
  const std::vector<double> values = {0.0, 7.0, 1.0, 7.0};
  auto rows = predict_feature_contributions(model, 2, 2, values);
  ASSERT_TRUE(rows);
  // Each row holds one entry per feature followed by the base value: row {0, 7} goes left to 1,
  // giving 1 - 1.5 = -0.5 on feature 0 and 0 on feature 1, which is never split on.
  EXPECT_EQ((*rows)[0], (std::vector<double>{-0.5, 0.0, 1.5}));
  // Row {1, 7} goes right to 3, giving 3 - 1.5 = 1.5.
  EXPECT_EQ((*rows)[1], (std::vector<double>{1.5, 0.0, 1.5}));

  Model single;
  single.init_prediction = 2.0;
  single.learning_rate = 0.5;
  single.feature_count = 1;
  single.trees = {Tree{leaf(4.0, 3.0)}};
  // A leaf-only tree puts everything in the base: 2 + 0.5 * 4 = 4, with 0 for the feature.
  EXPECT_EQ(*contribution_base_value(single), 4.0);
  EXPECT_EQ((*predict_feature_contributions(single, 1, 1, std::vector<double>{9.0}))[0],
            (std::vector<double>{0.0, 4.0}));
}

// Contributions equal exact Shapley values of the path-dependent value
// function and sum to the prediction; zero-cover children (which would divide
// by zero in the path weights) contribute nothing and stay finite.
TEST(TreeShap, MatchesBruteForceAndSumsToPrediction) {
  // Runs once without and once with zero-cover leaves, each with six trees of depth up to 5 on 4
  // features.
  for (bool zero_cover : {false, true}) {
    std::mt19937_64 rng(zero_cover ? 11 : 5);
    const std::size_t cols = 4;
    Model model;
    model.init_prediction = 0.25;
    model.learning_rate = 0.3;
    model.feature_count = cols;
    for (int t = 0; t < 6; ++t) model.trees.push_back(Tree{random_tree(rng, 5, cols, zero_cover)});
    const std::size_t rows = 40;
    std::vector<double> values(rows * cols);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (auto& v : values) v = u(rng);
    auto out = predict_feature_contributions(model, rows, cols, values);
    ASSERT_TRUE(out) << out.error().message;
    auto m = *dense_matrix_from_parts(rows, cols, values);
    for (std::size_t r = 0; r < rows; ++r) {
      const auto& phi = (*out)[r];
      double pred = model.init_prediction, sum = 0.0;
      // Prediction is init_prediction plus learning_rate times each tree's output.
      for (const auto& t : model.trees) pred += model.learning_rate * predict_node_matrix_row(t.root, m, r);
      for (double p : phi) {
        ASSERT_TRUE(std::isfinite(p));
        sum += p;
      }
      // phi includes the trailing base entry, so its full sum must equal the prediction.
      EXPECT_NEAR(sum, pred, 1e-9) << r;
      const std::vector<double> x(values.begin() + r * cols, values.begin() + (r + 1) * cols);
      std::vector<double> expected(cols, 0.0);
      for (const auto& t : model.trees) {
        const auto bf = brute_force_shap(t.root, x);
        for (std::size_t j = 0; j < cols; ++j) expected[j] += model.learning_rate * bf[j];
      }
      // Only the cols feature entries are compared; brute force gives no base entry, and each
      // tree's values are scaled by the learning rate before summing.
      for (std::size_t j = 0; j < cols; ++j) EXPECT_NEAR(phi[j], expected[j], 1e-9) << r << " " << j;
    }
  }
}

TEST(TreeShap, Refusals) {
  // Gives an empty string on success and the error message otherwise.
  auto msg = [](const Model& m, std::uint64_t rows, std::uint64_t cols, std::vector<double> v) {
    auto r = predict_feature_contributions(m, rows, cols, v);
    return r ? std::string() : r.error().message;
  };
  Model model;
  model.learning_rate = 1.0;
  model.feature_count = 1;
  model.trees = {Tree{axis(0, 0.5, leaf(1, 10), leaf(3, 20))}};
  // Two rows of one column need 2 values, not 1.
  EXPECT_EQ(msg(model, 2, 1, {1.0}), "matrix shape 2x1 does not match 1 values");
  EXPECT_EQ(msg(model, 1, 2, {1.0, 2.0}), "X has 2 features, but model expects 1");
  EXPECT_EQ(msg(model, 1, 1, {NAN}), "dataset values must be finite");

  Model expm1 = model;
  expm1.prediction_transform = PredictionTransform::Expm1;
  EXPECT_EQ(msg(expm1, 1, 1, {1.0}),
            "feature contributions require an identity prediction transform; transformed-output models need "
            "background-based SHAP");
  EXPECT_EQ(tree_shap_ensemble(expm1).error().message, "TreeSHAP export requires an identity prediction transform");

  struct Case {
    Node root;
    std::string message;
  };
  Node tolerant = axis(0, 0.5, leaf(1, 10), leaf(3, 20));
  // These covers sit 1e-8 and 1e-7 above the children's sum of 30; the first is accepted and the
  // second refused, so the tolerance lies between them.
  std::get<BranchNode>(tolerant.variant()).sample_weight_sum = 30.00000001;
  Node off = tolerant;
  std::get<BranchNode>(off.variant()).sample_weight_sum = 30.0000001;
  const std::vector<Case> cases = {
      {tolerant, ""},
      {off, "feature contributions require child node covers to sum to the parent cover"},
      {axis(0, 0.5, leaf(1, 0), leaf(3, 0)), "feature contributions require positive child node cover"},
      {axis(0, 0.5, leaf(1, -1), leaf(3, 2)), "feature contributions require finite non-negative node cover"},
      {axis(0, 0.5, leaf(NAN, 1), leaf(3, 2)), "feature contributions require finite constant leaf values"},
      {Node{BranchNode{FuzzySplit{AxisSplit{0, 0, true}, 1.0, FuzzyKernel::Linear}, leaf(1, 1), leaf(2, 1), 0, 2}},
       "feature contributions support hard axis-aligned splits only; structured, periodic, sparse, and fuzzy routing "
       "need background-based SHAP"},
      {Node{BranchNode{PeriodicIntervalSplit{0, 24, 1, 2, true}, leaf(1, 1), leaf(2, 1), 0, 2}},
       "feature contributions support hard axis-aligned splits only; structured, periodic, sparse, and fuzzy routing "
       "need background-based SHAP"},
      {Node{LinearLeafNode{}}, "feature contributions support constant leaves only; linear leaves need background-based SHAP"},
  };
  for (const auto& c : cases) {
    // Node checks are run directly on each root through expected_tree_value rather than through a
    // model.
    auto r = expected_tree_value(c.root);
    EXPECT_EQ(r ? std::string() : r.error().message, c.message);
  }
  Model wide = model;
  wide.trees = {Tree{axis(3, 0.5, leaf(1, 10), leaf(3, 20))}};
  // Feature 3 is out of range for a single input column.
  EXPECT_EQ(msg(wide, 1, 1, {1.0}), "tree split feature 3 exceeds the prediction width");
}

TEST(TreeShap, ExportOfAStump) {
  Model model;
  model.learning_rate = 0.1;
  model.init_prediction = 2.0;
  model.trees = {Tree{axis(4, 0.5, leaf(1, 30), leaf(3, 10), true)}};
  auto ens = tree_shap_ensemble(model);
  ASSERT_TRUE(ens);
  // base_offset is init_prediction alone, not the tree's cover-weighted mean.
  EXPECT_EQ(ens->base_offset, 2.0);
  EXPECT_EQ(ens->tree_output, "raw_value");
  const auto& t = ens->trees.at(0);
  // Node 0 is the root and nodes 1 and 2 its left and right leaves; -1 marks a missing child or
  // feature at a leaf.
  EXPECT_EQ(t.children_left, (std::vector<std::int64_t>{1, -1, -1}));
  EXPECT_EQ(t.children_right, (std::vector<std::int64_t>{2, -1, -1}));
  // Missing values go to node 1 because the split sends them left.
  EXPECT_EQ(t.children_default, (std::vector<std::int64_t>{1, -1, -1}));
  EXPECT_EQ(t.features, (std::vector<std::int64_t>{4, -1, -1}));
  EXPECT_EQ(t.thresholds, (std::vector<double>{0.5, 0, 0}));
  // Leaf values are scaled by the learning rate and the root carries 0.
  EXPECT_EQ(t.values, (std::vector<double>{0, 0.1 * 1, 0.1 * 3}));
  EXPECT_EQ(t.node_sample_weight, (std::vector<double>{40, 30, 10}));
  Model linear = model;
  linear.trees = {Tree{Node{LinearLeafNode{}}}};
  EXPECT_EQ(tree_shap_ensemble(linear).error().message, "TreeSHAP feature export requires axis-aligned splits and constant leaves");
}

}  // namespace
}  // namespace ostrel::boosting
