/*
 * Checks how each split kind routes a row, how fuzzy splits weight both sides, the margins splits
 * report, node evaluation with linear leaves, and that flattened trees reproduce the node walk
 * exactly. Small trees come from the leaf and branch helpers. Random axis trees drive the
 * agreement tests for the regressor ensemble, stumps, classifier margins and ranker scores.
 * Agreement is checked with exact equality, so each fast path must perform the same additions in
 * the same order as the walk.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "boosting/booster/classifier.hpp"
#include "boosting/booster/ranker.hpp"
#include "boosting/model/flat_ensemble.hpp"
#include "boosting/tree/evaluate.hpp"
#include "boosting_test_util.hpp"

namespace ostrel::boosting {
namespace {

using testing::kInf;
using testing::kNaN;

using testing::branch;
using testing::leaf;

// One routing case: a split, the feature slice it reads, and whether the row must go left.
struct RouteCase {
  Split split;
  std::vector<double> row;
  bool left;
};

// Axis splits send x <= 2.5 left. The boolean picks the side for NaN, infinity and a missing
// index. Periodic values are reduced modulo 24, so -1 acts as 23 and 46 as 22, both inside the
// wrapping interval, while 12 is outside. A zero period routes right. An id is matched only when
// the value is an exact non-negative integer id. Diagonal and Gaussian splits go left on their
// boundary: 0.5 + 0.5 = 1, and 0.36 + 0.64 = 1.
TEST(Routing, HardRoutingOnFeatureSlices) {
  const Split axis = AxisSplit{0, 2.5, true};
  const Split axis_right = AxisSplit{0, 2.5, false};
  const Split periodic = PeriodicIntervalSplit{0, 24.0, 22.0, 2.0, false};
  const Split zero_period = PeriodicIntervalSplit{0, 0.0, 0.0, 1.0, true};
  const Split ids = SparseSetContainsAnySplit{0, {3, 7}, true};
  const Split diag = Diagonal2DSplit{0, 1, 1.0, 1.0, 1.0, false};
  const Split gauss = Gaussian2DSplit{0, 1, 0.0, 0.0, 1.0, false};
  const Split list = SparseListContainsAnySplit{0, {1}, true};
  const Split list_empty = SparseListContainsAnySplit{0, {}, false};
  const std::vector<RouteCase> cases = {
      {axis, {2.5}, true},
      {axis, {2.5000001}, false},
      {axis_right, {kNaN}, false},
      {axis, {kNaN}, true},
      {axis, {kInf}, true},
      {axis, {}, true},  // index beyond the slice is missing
      {periodic, {23}, true},
      {periodic, {1}, true},
      {periodic, {-1}, true},
      {periodic, {46}, true},
      {periodic, {12}, false},
      {periodic, {kNaN}, false},
      {zero_period, {0.5}, false},
      {ids, {7.0}, true},
      {ids, {7.5}, false},
      {ids, {-7.0}, false},
      {ids, {1e300}, false},
      {ids, {kNaN}, true},
      {diag, {0.5, 0.5}, true},
      {diag, {0.5, 0.6}, false},
      {diag, {0.5, kNaN}, false},
      {gauss, {0.6, 0.8}, true},
      {gauss, {0.6, 0.81}, false},
      {list, {1.0}, true},          // a slice has no sparse columns
      {list_empty, {1.0}, false},   // empty ids follow missing_goes_left
      {Split{FuzzySplit{axis, 2.0, FuzzyKernel::Linear}}, {3.0}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(split_goes_left(cases[i].split, cases[i].row), cases[i].left) << "case " << i;
  }
}

// On a matrix, an empty id set goes right even though missing goes left, and so does a sparse
// column index beyond the attached columns. Flat rows read row r's ids from
// ids[offsets[r]..offsets[r+1]), which mirrors the column, so both forms must agree.
TEST(Routing, SparseListOnMatrixAndFlatRows) {
  auto m = *dense_matrix_from_parts(3, 1, {0, 0, 0});
  m = *attach_sparse_sets(std::move(m), {SparseSetColumn{{1, 5}, {}, {2}}});
  const Split s = SparseListContainsAnySplit{0, {5, 9}, true};
  const Split beyond = SparseListContainsAnySplit{1, {5}, true};
  EXPECT_TRUE(split_goes_left(s, m, 0));
  EXPECT_FALSE(split_goes_left(s, m, 1));  // empty set goes right
  EXPECT_FALSE(split_goes_left(s, m, 2));
  EXPECT_FALSE(split_goes_left(beyond, m, 0));

  const std::vector<double> values = {0, 0, 0};
  const std::vector<std::uint64_t> offsets = {0, 2, 2, 3};
  const std::vector<std::uint64_t> ids = {1, 5, 2};
  const std::vector<std::span<const std::uint64_t>> offs = {offsets};
  const std::vector<std::span<const std::uint64_t>> idl = {ids};
  for (std::size_t r = 0; r < 3; ++r) {
    const FlatRow row{1, values, offs, idl, r};
    EXPECT_EQ(split_goes_left(s, row), split_goes_left(s, m, r)) << r;
  }
  const std::vector<std::uint64_t> short_offsets = {0, 2};
  const std::vector<std::span<const std::uint64_t>> short_offs = {short_offsets};
  // These offsets end before row 1's end offset, so row 1 routes right.
  EXPECT_FALSE(split_goes_left(s, FlatRow{1, values, short_offs, idl, 1}));
}

// A linear kernel with bandwidth 2 gives the left weight 0.5 - x/4, clamped to [0, 1]. For
// example, x = -1 gives 0.75 and x = 2 gives 0.
TEST(Routing, FuzzyWeightsAndKernels) {
  const Split fuzzy = FuzzySplit{AxisSplit{0, 0.0, true}, 2.0, FuzzyKernel::Linear};
  struct Case {
    double x;
    double wl;
  };
  for (const auto& c : std::vector<Case>{{0.0, 0.5}, {-1.0, 0.75}, {1.0, 0.25}, {2.0, 0.0}, {5.0, 0.0}, {-2.0, 1.0}}) {
    const std::vector<double> row = {c.x};
    const auto [wl, wr] = split_route_weights(fuzzy, row);
    EXPECT_DOUBLE_EQ(wl, c.wl) << c.x;
    EXPECT_DOUBLE_EQ(wl + wr, 1.0);
  }
  // Missing value: hard by the base split.
  EXPECT_EQ(split_route_weights(fuzzy, std::vector<double>{kNaN}), (std::pair{1.0, 0.0}));
  // Bandwidth 0 routes hard.
  const Split hard = FuzzySplit{AxisSplit{0, 0.0, true}, 0.0, FuzzyKernel::Linear};
  // With zero bandwidth the split is hard: 0.1 > 0 goes fully right.
  EXPECT_EQ(split_route_weights(hard, std::vector<double>{0.1}), (std::pair{0.0, 1.0}));
  // A base kind without a margin routes by its hard test.
  const Split ids = FuzzySplit{SparseSetContainsAnySplit{0, {3}, false}, 1.0, FuzzyKernel::Gaussian};
  EXPECT_EQ(split_route_weights(ids, std::vector<double>{3.0}), (std::pair{1.0, 0.0}));

  // The worked kernel values are exp(-3.125) at 1, exp(-3) at -1, (1 - 0.25)² = 0.5625, 1 - 0.25 =
  // 0.75, and (1 - 0.125)³ = 0.669921875.
  EXPECT_DOUBLE_EQ(fuzzy_kernel_value(FuzzyKernel::Gaussian, 1.0), std::exp(-3.125));
  EXPECT_DOUBLE_EQ(fuzzy_kernel_value(FuzzyKernel::Exponential, -1.0), std::exp(-3.0));
  EXPECT_DOUBLE_EQ(fuzzy_kernel_value(FuzzyKernel::Bisquare, 0.5), 0.5625);
  EXPECT_DOUBLE_EQ(fuzzy_kernel_value(FuzzyKernel::Epanechnikov, 0.5), 0.75);
  EXPECT_DOUBLE_EQ(fuzzy_kernel_value(FuzzyKernel::Tricube, 0.5), 0.669921875);
  EXPECT_DOUBLE_EQ(fuzzy_kernel_value(FuzzyKernel::Linear, 1.0), 0.0);
}

// The axis margin is 3 - 1 = 2. The diagonal margin is 1·3 + 2·4 - 1 = 10. The Gaussian margin is
// the distance 5 minus radius 4. The periodic margin is negative inside the interval. Sparse-set
// splits and out-of-range features give no margin.
TEST(Routing, Margins) {
  const std::vector<double> row = {3.0, 4.0};
  EXPECT_EQ(split_margin(Split{AxisSplit{0, 1.0, true}}, row), 2.0);
  EXPECT_EQ(split_margin(Split{Diagonal2DSplit{0, 1, 1.0, 2.0, 1.0, true}}, row), 10.0);
  EXPECT_EQ(split_margin(Split{Gaussian2DSplit{0, 1, 0.0, 0.0, 4.0, true}}, row), 1.0);
  EXPECT_EQ(split_margin(Split{PeriodicIntervalSplit{0, 24.0, 22.0, 2.0, true}}, std::vector<double>{23.0}), -1.0);
  EXPECT_EQ(split_margin(Split{PeriodicIntervalSplit{0, 24.0, 22.0, 2.0, true}}, std::vector<double>{5.0}), 3.0);
  EXPECT_FALSE(split_margin(Split{SparseSetContainsAnySplit{0, {3}, true}}, row));
  EXPECT_FALSE(split_margin(Split{AxisSplit{5, 1.0, true}}, row));
}

TEST(NodeEvaluation, FuzzyBlendAndLinearLeaves) {
  const Node tree = branch(FuzzySplit{AxisSplit{0, 0.0, true}, 2.0, FuzzyKernel::Linear}, leaf(10), leaf(20));
  // At x = -1 the weights are 0.75 and 0.25, so the blend is 0.75·10 + 0.25·20 = 12.5.
  EXPECT_DOUBLE_EQ(predict_node_features(tree, std::vector<double>{-1.0}), 12.5);
  const Node lin = LinearLeafNode{LinearLeafModel{1.0, {2.0, 3.0}, {0, 5}}, 1.0, 0.0};
  // Feature 5 lies beyond the 3-value row, and the leaf gives 1.0 rather than 1 + 2·1.
  EXPECT_EQ(predict_node_features(lin, std::vector<double>{1, 1, 1}), 1.0);
  const Node lin2 = LinearLeafNode{LinearLeafModel{1.0, {2.0}, {1}}, 1.0, 0.0};
  auto m = *dense_matrix_from_parts(2, 2, {0.0, 3.0, 0.0, 4.0});
  // For row 1, 1 + 2·x1 = 1 + 2·4 = 9. The sparse-row form reads the same row-major values, so it
  // must match.
  EXPECT_EQ(predict_node_matrix_row(lin2, m, 1), 9.0);
  const std::vector<double> flat = {0.0, 3.0, 0.0, 4.0};
  EXPECT_EQ(predict_node_row_sparse(lin2, 2, flat, {}, {}, 1), 9.0);
}

// A random axis tree of the given depth over `cols` features.
Node random_axis_tree(std::mt19937_64& rng, int depth, std::size_t cols) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  if (depth == 0 || (depth < 3 && rng() % 4 == 0)) return leaf(u(rng));
  const Split s = AxisSplit{rng() % cols, u(rng), rng() % 2 == 0};
  return branch(s, random_axis_tree(rng, depth - 1, cols), random_axis_tree(rng, depth - 1, cols));
}

// Nodes are stored in pre-order, so the root's right child is index 4, after the three nodes of
// its left subtree. A diagonal split or a linear leaf cannot be flattened.
TEST(FlatTrees, FlattenIsPreOrderAndRefusesOtherKinds) {
  const Tree t{branch(AxisSplit{1, 0.5, true}, branch(AxisSplit{0, 0.0, true}, leaf(1), leaf(2)), leaf(3))};
  const auto flat = flatten_tree(t);
  ASSERT_TRUE(flat);
  const std::vector<FlatTreeNode> expected = {
      {1, 0.5, 1, 4, 0.0, false}, {0, 0.0, 2, 3, 0.0, false}, {0, 0, 0, 0, 1.0, true},
      {0, 0, 0, 0, 2.0, true},    {0, 0, 0, 0, 3.0, true},
  };
  EXPECT_EQ(*flat, expected);
  EXPECT_FALSE(flatten_tree(Tree{branch(Diagonal2DSplit{0, 1, 1, 1, 0, true}, leaf(1), leaf(2))}));
  EXPECT_FALSE(flatten_tree(Tree{branch(AxisSplit{0, 0, true}, leaf(1), Node{LinearLeafNode{}})}));
}

TEST(FlatTrees, EnsembleAndStumpsMatchTheTreeWalk) {
  std::mt19937_64 rng(7);
  const std::size_t rows = 20000, cols = 5;
  std::vector<double> values(rows * cols);
  std::normal_distribution<double> n(0.0, 0.7);
  for (auto& v : values) v = n(rng);
  auto m = *dense_matrix_from_parts(rows, cols, values);

  Model model;
  model.init_prediction = 0.3;
  model.learning_rate = 0.1;
  model.feature_count = cols;
  std::vector<std::vector<FlatTreeNode>> flats;
  for (int t = 0; t < 30; ++t) {
    model.trees.push_back(Tree{random_axis_tree(rng, 5, cols)});
    flats.push_back(*flatten_tree(model.trees.back()));
  }
  for (auto transform : {PredictionTransform::Identity, PredictionTransform::Expm1}) {
    const FlatTreeEnsemble ens(flats, model.init_prediction, model.learning_rate, transform);
    const auto fast = predict_flat_ensemble(ens, m);
    for (std::size_t r = 0; r < rows; r += 97) {
      double walk = model.init_prediction;
      for (const auto& t : model.trees) walk += model.learning_rate * predict_node_matrix_row(t.root, m, r);
      if (transform == PredictionTransform::Expm1) walk = std::expm1(walk);
      // The fast ensemble and the single-row path must both equal the walk, including after expm1.
      ASSERT_EQ(fast[r], walk) << r;  // same operations in the same order: bit-identical
      ASSERT_EQ(predict_flat_ensemble_row(ens, m, r), walk) << r;
    }
  }
  // Chunk form: the second chunk of 16384 rows.
  const FlatTreeEnsemble ens(flats, 0.0, model.learning_rate, PredictionTransform::Identity);
  std::vector<double> chunk(kFlatPredictChunkRows, 0.0);
  add_flat_ensemble_chunk(ens, m, 1, chunk);
  EXPECT_EQ(chunk[5], predict_flat_ensemble_row(ens, m, kFlatPredictChunkRows + 5));
  EXPECT_EQ(chunk[rows - kFlatPredictChunkRows], 0.0);  // past the last row: untouched

  // Stumps equal single-split trees scaled by the learning rate.
  const TreeStump stump{2, 0.1, 0.1 * -1.0, 0.1 * 2.0, true};
  const Node tree = branch(AxisSplit{2, 0.1, true}, leaf(-1.0), leaf(2.0));
  std::vector<double> out(rows, 0.5);
  apply_stump(stump, m, out);
  for (std::size_t r = 0; r < rows; r += 101) {
    EXPECT_EQ(out[r], 0.5 + 0.1 * predict_node_matrix_row(tree, m, r));
  }
}

// The classifier (one output per margin, trees interleaved by iteration) and
// the ranker (terms summed before the initial score) through the flattened
// trees give the node walk's numbers bit for bit.
TEST(FlatTrees, ClassifierMarginsAndRankerScoresMatchTheTreeWalk) {
  std::mt19937_64 rng(11);
  const std::size_t rows = 3000, cols = 4;
  std::vector<double> values(rows * cols);
  std::normal_distribution<double> n(0.0, 0.7);
  for (auto& v : values) v = n(rng);
  auto m = *dense_matrix_from_parts(rows, cols, values);

  ClassifierModel c;
  c.objective = ClassifierObjective::MulticlassLogLoss;
  c.class_values = {0.0, 1.0, 2.0};
  c.init_margins = {0.1, -0.2, 0.3};
  c.learning_rate = 0.3;
  c.feature_count = cols;
  for (int it = 0; it < 12; ++it) {
    c.trees.emplace_back();
    // The last iteration holds 2 trees for 3 margins, so the third margin gets no term from it.
    const int width = it == 11 ? 2 : 3;  // an iteration may hold fewer trees than margins
    for (int k = 0; k < width; ++k) c.trees.back().push_back(Tree{random_axis_tree(rng, 4, cols)});
  }
  const auto flat = flatten_classifier_trees(c);
  ASSERT_TRUE(flat);
  const auto fast = classifier_decision_function(c, m, &*flat).value();
  const auto walk = classifier_decision_function(c, m, nullptr).value();
  ASSERT_EQ(fast.size(), rows);
  for (std::size_t r = 0; r < rows; ++r) ASSERT_EQ(fast[r], walk[r]) << r;
  EXPECT_EQ(predict_classifier_proba(c, m, &*flat).value(), predict_classifier_proba(c, m, nullptr).value());

  RankerModel k;
  k.init_score = 0.7;
  k.learning_rate = 0.1;
  k.feature_count = cols;
  for (int t = 0; t < 20; ++t) k.trees.push_back(Tree{random_axis_tree(rng, 5, cols)});
  const auto ranker_flat = flatten_ranker_trees(k);
  ASSERT_TRUE(ranker_flat);
  const auto scores = predict_ranker(k, m, &*ranker_flat).value();
  const auto walked = predict_ranker(k, m, nullptr).value();
  for (std::size_t r = 0; r < rows; ++r) ASSERT_EQ(scores[r], walked[r]) << r;

  // Trees the flat form cannot hold leave only the node walk.
  c.trees[0][0] = Tree{branch(Diagonal2DSplit{0, 1, 1, 1, 0, true}, leaf(1), leaf(2))};
  EXPECT_FALSE(flatten_classifier_trees(c));
}

TEST(FlatTrees, PerTreeOutputsAndF32Rows) {
  Model model;
  model.init_prediction = 1.0;
  model.learning_rate = 0.5;
  model.trees = {Tree{branch(AxisSplit{0, 0.0, true}, leaf(2), leaf(4))}, Tree{leaf(6)}};
  const std::vector<double> values = {-1.0, 1.0};
  const FlatRow row{1, values, {}, {}, 1};
  // At x = 1 the outputs are the initial 1.0, then 0.5·4 = 2 from the right leaf, then 0.5·6 = 3.
  EXPECT_EQ(per_tree_outputs(model, row), (std::vector<double>{1.0, 2.0, 3.0}));

  auto m = *dense_matrix_from_parts(2, 1, values);
  const std::vector<std::span<const Tree>> groups = {model.trees};
  // Row 0 has x = -1, so it goes to the left leaf: 0.5·2 = 1, then 0.5·6 = 3, after the given
  // 0.25.
  EXPECT_EQ(tree_output_features_f32(std::vector<double>{0.25}, groups, 0.5, m, 0),
            (std::vector<float>{0.25f, 1.0f, 3.0f}));
  // The result is expm1(0.5), so the 9.0 does not enter it.
  EXPECT_DOUBLE_EQ(accelerated_prediction_value(std::vector<float>{0.5f, 9.0f}, PredictionTransform::Expm1),
                   std::expm1(0.5));
}

}  // namespace
}  // namespace ostrel::boosting
