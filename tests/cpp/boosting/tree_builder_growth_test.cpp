// Tree growth end to end: limits, constraints, outputs, leaves and the
// independence of the tree from the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "boosting/tree/builder/builder.hpp"
#include "boosting/tree/builder/candidates.hpp"
#include "boosting/tree/evaluate.hpp"

using namespace ostrel;
using namespace ostrel::boosting;

namespace {

// Bundles a matrix with its targets and weights; each test grows trees from one of these.
struct Data {
  DenseMatrix matrix;
  std::vector<double> y, w;
};

// x0..x(cols-1) uniform in [0, 24); y mixes a step, a wave and an interaction.
Data make_data(std::size_t n, std::size_t cols, std::uint64_t seed, bool weights = false) {
  // A seeded generator, so each seed gives the same data every run. The x values land on the 96
  // quarter steps from 0 to 23.75.
  common::SplitMix64 rng(seed);
  std::vector<double> v(n * cols);
  // A quarter-hour grid keeps the periodic arc enumeration small.
  for (double& x : v) x = std::floor(rng.next_f64() * 24.0 * 4.0) / 4.0;
  std::vector<double> y(n), w(n, 1.0);
  // One generator feeds x, then noise and weights row by row, so asking for weights also changes
  // the noise of every later row.
  for (std::size_t r = 0; r < n; ++r) {
    const double* x = v.data() + r * cols;
    // A step of 2 above x0 = 12, a wave in x1 with period 6π, and an x0·x2 term only when a third
    // column exists. The noise lies in [-0.15, 0.15) and the weights in [0.5, 1.5).
    y[r] = (x[0] > 12.0 ? 2.0 : 0.0) + std::sin(x[1] / 3.0) + 0.1 * x[0] * (cols > 2 ? x[2] / 24.0 : 0.0) +
           0.3 * (rng.next_f64() - 0.5);
    if (weights) w[r] = 0.5 + rng.next_f64();
  }
  return {dense_matrix_from_parts(n, cols, std::move(v)).value(), std::move(y), std::move(w)};
}

std::size_t leaf_count(const Node& n) {
  if (const auto* b = std::get_if<BranchNode>(&n.variant())) return leaf_count(*b->left) + leaf_count(*b->right);
  return 1;
}

// A lone leaf has depth 0, so the depth counts branch levels.
std::size_t depth_of(const Node& n) {
  if (const auto* b = std::get_if<BranchNode>(&n.variant())) return 1 + std::max(depth_of(*b->left), depth_of(*b->right));
  return 0;
}

// Calls f once per leaf with the features used on the path from the root, so constraint checks can
// test every path.
void for_each_path(const Node& n, std::vector<std::uint64_t>& path,
                   const std::function<void(const std::vector<std::uint64_t>&)>& f) {
  const auto* b = std::get_if<BranchNode>(&n.variant());
  if (b == nullptr) {
    f(path);
    return;
  }
  // Nested fuzzy wrappers are peeled down to the split they wrap, so a fuzzy axis split still
  // records its feature.
  const Split* s = &b->split;
  while (const auto* fz = std::get_if<FuzzySplit>(s)) s = fz->base.get();
  // added counts what this branch pushed, so the resize after both children pops exactly that
  // much. Split kinds other than the four named push nothing.
  std::size_t added = 0;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AxisSplit> || std::is_same_v<T, PeriodicIntervalSplit>) {
          path.push_back(v.feature);
          added = 1;
        } else if constexpr (std::is_same_v<T, Diagonal2DSplit> || std::is_same_v<T, Gaussian2DSplit>) {
          path.push_back(v.x_feature);
          path.push_back(v.y_feature);
          added = 2;
        }
      },
      s->variant());
  for_each_path(*b->left, path, f);
  for_each_path(*b->right, path, f);
  path.resize(path.size() - added);
}

TrainingConfig base_config() {
  TrainingConfig c = default_training_config();
  c.max_depth = 4;
  c.min_samples_leaf = 5;
  return c;
}

}  // namespace

TEST(GrowthTest, DepthLimitsLeafSizeAndRootCover) {
  Data d = make_data(2000, 4, 1, true);
  TrainingConfig c = base_config();
  c.max_depth = 0;
  const SplitContext ctx = prepare_split_context(d.matrix, c.splitters);
  // Depth 0 allows no branch at all, so the root must be a leaf.
  Tree t0 = grow_tree(c, d.matrix, d.y, d.w, ctx);
  ASSERT_TRUE(std::holds_alternative<LeafNode>(t0.root.variant()));
  c.max_depth = 4;
  Tree t4 = grow_tree(c, d.matrix, d.y, d.w, ctx);
  // Depth 4 bounds the leaves at 2^4 = 16, and this data reaches the full depth.
  EXPECT_LE(leaf_count(t4.root), 16u);
  EXPECT_EQ(depth_of(t4.root), 4u);
  const double total = std::accumulate(d.w.begin(), d.w.end(), 0.0);
  // The root's weight sum covers all 2000 weighted rows.
  EXPECT_NEAR(std::get<BranchNode>(t4.root.variant()).sample_weight_sum, total, 1e-9);
  // A node below 2 x min_samples_leaf rows stays a leaf even with a perfect split.
  Data tiny{dense_matrix_from_rows({{0}, {1}, {2}, {3}, {4}}).value(), {0, 0, 0, 9, 9}, {1, 1, 1, 1, 1}};
  c.min_samples_leaf = 3;
  const SplitContext tctx = prepare_split_context(tiny.matrix, c.splitters);
  // A split needs 2 x 3 = 6 rows but there are only 5, so the root stays a leaf despite the clean
  // cut between 2 and 3.
  EXPECT_TRUE(std::holds_alternative<LeafNode>(grow_tree(c, tiny.matrix, tiny.y, tiny.w, tctx).root.variant()));
  c.min_samples_leaf = 2;  // 5 rows >= 4: searched
  EXPECT_TRUE(std::holds_alternative<BranchNode>(grow_tree(c, tiny.matrix, tiny.y, tiny.w, tctx).root.variant()));
}

TEST(GrowthTest, MinGainEqualSplitsBelowIsLeaf) {
  Data d{dense_matrix_from_rows({{0}, {1}, {2}, {3}}).value(), {0, 0, 1, 1}, {1, 1, 1, 1}};
  TrainingConfig c = base_config();
  c.min_samples_leaf = 1;
  c.max_depth = 1;
  const SplitContext ctx = prepare_split_context(d.matrix, c.splitters);
  c.min_gain = 1.0;  // the best split's gain is exactly 1
  // Targets 0, 0, 1, 1 have loss 4 x 0.25 = 1, all of which the cut at 1.5 removes. A min_gain
  // equal to that gain still splits; the next double above it does not.
  EXPECT_TRUE(std::holds_alternative<BranchNode>(grow_tree(c, d.matrix, d.y, d.w, ctx).root.variant()));
  c.min_gain = std::nextafter(1.0, 2.0);
  EXPECT_TRUE(std::holds_alternative<LeafNode>(grow_tree(c, d.matrix, d.y, d.w, ctx).root.variant()));
}

TEST(GrowthTest, OutputsAndFinalLeavesOnTheLastLevel) {
  Data d = make_data(500, 3, 2);
  for (const std::vector<SplitterKind>& sp :
       {std::vector<SplitterKind>{AutoSplitter{}}, std::vector<SplitterKind>{AxisHistogramSplitter{32}}}) {
    TrainingConfig c = base_config();
    c.max_depth = 1;
    c.splitters = sp;
    const SplitContext ctx = prepare_split_context(d.matrix, c.splitters);
    // Run for the sorted-order search and for a 32-bin histogram. Each row's output must equal,
    // exactly, both the leaf its split sends it to and the tree's own prediction.
    auto [tree, out] = grow_tree_with_outputs(c, d.matrix, d.y, d.w, ctx);
    const auto& b = std::get<BranchNode>(tree.root.variant());
    const double lv = std::get<LeafNode>(b.left->variant()).value;
    const double rv = std::get<LeafNode>(b.right->variant()).value;
    for (std::size_t r = 0; r < d.matrix.rows(); ++r) {
      EXPECT_EQ(out[r], split_goes_left(b.split, d.matrix, r) ? lv : rv);
      EXPECT_EQ(out[r], predict_node_matrix_row(tree.root, d.matrix, r));
    }
    // The plain entry point grows the same tree.
    EXPECT_EQ(grow_tree(c, d.matrix, d.y, d.w, ctx), tree);
  }
}

TEST(GrowthTest, MonotoneConstraintsNeverViolated) {
  Data d = make_data(3000, 3, 3);
  for (std::int8_t dir : {std::int8_t{1}, std::int8_t{-1}}) {
    for (const std::vector<SplitterKind>& sp :
         {std::vector<SplitterKind>{AutoSplitter{}}, std::vector<SplitterKind>{AxisHistogramSplitter{64}}}) {
      TrainingConfig c = base_config();
      c.max_depth = 5;
      c.splitters = sp;
      c.monotonic_constraints = {0, dir, 0};  // y is a non-monotone wave in x1
      const SplitContext ctx = prepare_split_context(d.matrix, c.splitters);
      Tree t = grow_tree(c, d.matrix, d.y, d.w, ctx);
      for (double x0 : {3.0, 15.0}) {
        for (double x2 : {1.0, 20.0}) {
          // prev starts at minus or plus infinity so the first prediction always passes. x1 then
          // walks the 96 quarter steps while x0 and x2 stay fixed at four pairs.
          double prev = dir > 0 ? -INFINITY : INFINITY;
          for (double x1 = 0.0; x1 < 24.0; x1 += 0.25) {
            const std::vector<double> row = {x0, x1, x2};
            const double v = predict_node_features(t.root, row);
            if (dir > 0) {
              EXPECT_GE(v, prev);
            } else {
              EXPECT_LE(v, prev);
            }
            prev = v;
          }
        }
      }
    }
  }
}

TEST(GrowthTest, InteractionConstraintsNeverViolated) {
  Data d = make_data(3000, 4, 4);
  TrainingConfig c = base_config();
  c.max_depth = 5;
  c.interaction_constraints = {{0, 1}, {2, 3}};
  for (const std::vector<SplitterKind>& sp :
       {std::vector<SplitterKind>{AutoSplitter{}}, std::vector<SplitterKind>{AxisHistogramSplitter{64}},
        std::vector<SplitterKind>{AxisSplitter{}, Diagonal2DSplitter{}, Gaussian2DSplitter{}}}) {
    c.splitters = sp;
    const SplitContext ctx = prepare_split_context(d.matrix, c.splitters);
    Tree t = grow_tree(c, d.matrix, d.y, d.w, ctx);
    ASSERT_GT(leaf_count(t.root), 4u);
    std::vector<std::uint64_t> path;
    // Every root-to-leaf path may use features from only one group. Diagonal and Gaussian splits
    // add both their features, so a pair that crosses groups fails too.
    for_each_path(t.root, path, [&](const std::vector<std::uint64_t>& used) {
      const bool in01 = std::all_of(used.begin(), used.end(), [](auto f) { return f <= 1; });
      const bool in23 = std::all_of(used.begin(), used.end(), [](auto f) { return f >= 2 && f <= 3; });
      EXPECT_TRUE(in01 || in23);
    });
  }
}

TEST(GrowthTest, SameTreeForAnyThreadCount) {
  Data d = make_data(50000, 6, 5, true);
  std::vector<TrainingConfig> configs;
  {
    TrainingConfig c = base_config();
    c.max_depth = 6;
    c.splitters = {AxisHistogramSplitter{255}};
    configs.push_back(c);
    c.splitters = {AutoSplitter{}};
    c.max_depth = 4;
    configs.push_back(c);
    c.splitters = {AxisHistogramSplitter{64}};
    c.loss = HuberLossConfig{0.5};
    c.max_depth = 3;
    configs.push_back(c);
  }
  Data small = make_data(3000, 4, 6, true);
  TrainingConfig mixed = base_config();
  mixed.splitters = {AxisSplitter{}, Diagonal2DSplitter{}, Gaussian2DSplitter{}, PeriodicSplitter{24.0}, SparseSetSplitter{}};
  mixed.max_depth = 3;
  TrainingConfig fuzzy = base_config();
  fuzzy.fuzzy = true;
  fuzzy.fuzzy_bandwidth = 0.5;
  fuzzy.max_depth = 3;
  // Indices below configs.size() pick the big-data configs; the next index is mixed and the last
  // is fuzzy, both on the smaller data.
  for (std::size_t i = 0; i < configs.size() + 2; ++i) {
    const bool big = i < configs.size();
    const TrainingConfig& c = big ? configs[i] : (i == configs.size() ? mixed : fuzzy);
    const Data& data = big ? d : small;
    std::vector<std::pair<Tree, std::vector<double>>> results;
    for (std::size_t threads : {1, 2, 8}) {
      common::ThreadPool pool(threads);
      // The context is prepared inside run, so preparation as well as growth happens under each
      // pool size.
      results.push_back(pool.run([&] {
        const SplitContext ctx = prepare_split_context(data.matrix, c.splitters);
        return grow_tree_with_outputs(c, data.matrix, data.y, data.w, ctx);
      }));
    }
    EXPECT_GT(leaf_count(results[0].first.root), 1u) << "config " << i;
    for (std::size_t k = 1; k < results.size(); ++k) {
      // Trees and per-row outputs are compared exactly, with no tolerance, so any summation order
      // that depends on the thread count would show here.
      EXPECT_TRUE(results[k].first == results[0].first) << "config " << i << " pool " << k;
      EXPECT_EQ(results[k].second, results[0].second) << "config " << i;
    }
  }
}

TEST(SearchTest, EarlyStopAndKinds) {
  // y is a step in x0: the axis split explains all of the parent loss, so
  // the diagonal search after it never runs.
  Data d{dense_matrix_from_rows({{0, 5}, {1, 3}, {2, 1}, {3, 4}, {4, 2}, {5, 0}}).value(), {0, 0, 0, 1, 1, 1},
         {1, 1, 1, 1, 1, 1}};
  TrainingConfig c = base_config();
  c.min_samples_leaf = 1;
  c.max_depth = 1;
  c.splitters = {AxisSplitter{}, Diagonal2DSplitter{}};
  const SplitContext ctx = prepare_split_context(d.matrix, c.splitters);
  Tree t = grow_tree(c, d.matrix, d.y, d.w, ctx);
  EXPECT_TRUE(std::holds_alternative<AxisSplit>(std::get<BranchNode>(t.root.variant()).split));
  // Periodic with period 0 or NaN finds nothing; an empty splitter list gives a leaf.
  for (double p : {0.0, std::nan("")}) {
    c.splitters = {PeriodicSplitter{p}};
    EXPECT_TRUE(std::holds_alternative<LeafNode>(grow_tree(c, d.matrix, d.y, d.w, ctx).root.variant()));
  }
  c.splitters = {};
  const SplitContext empty_ctx = prepare_split_context(d.matrix, c.splitters);
  EXPECT_TRUE(std::holds_alternative<LeafNode>(grow_tree(c, d.matrix, d.y, d.w, empty_ctx).root.variant()));
  // Fuzzy splits: the axis search wraps the split, children carry soft weights.
  c.splitters = {AxisSplitter{}};
  c.fuzzy = true;
  c.fuzzy_bandwidth = 1.0;
  std::vector<RowIndex> rows(6), scratch(6);
  std::iota(rows.begin(), rows.end(), RowIndex{0});
  SplitSearchState st;
  st.can_split_children = false;
  auto cand = find_best_split(c, d.matrix, d.y, d.w, NodeRows{rows.data(), scratch.data(), 6}, ctx, st);
  ASSERT_TRUE(cand);
  const auto* fz = std::get_if<FuzzySplit>(&cand->split);
  ASSERT_NE(fz, nullptr);
  const double t0 = std::get<AxisSplit>(*fz->base).threshold;
  // The threshold 2.5 sits between x0 = 2 and x0 = 3.
  EXPECT_EQ(t0, 2.5);
  // Rows at 2 and 3 lie within the bandwidth of 2.5 and go to both sides
  // (linear kernel: 0.75 / 0.25).
  EXPECT_DOUBLE_EQ((*cand->left_weights)[2], 0.75);
  EXPECT_DOUBLE_EQ((*cand->right_weights)[2], 0.25);
  EXPECT_DOUBLE_EQ((*cand->left_weights)[3], 0.25);
  EXPECT_EQ((*cand->left_weights)[0], 1.0);
  EXPECT_EQ((*cand->right_weights)[0], 0.0);
  // The six rows, plus rows 2 and 3 listed on both sides, give 8 entries.
  EXPECT_EQ(cand->left_rows.size() + cand->right_rows.size(), 8u);
}

TEST(LeafTest, ValuesLossesAndLinearFallback) {
  const DenseMatrix m = dense_matrix_from_rows({{1}, {2}}).value();
  const std::vector<double> y = {1, 3}, w = {1, 1};
  std::vector<RowIndex> rows = {0, 1};
  TrainingConfig c = base_config();
  auto leaf = [&](double lo, double hi) {
    return std::get<LeafNode>(build_leaf(c, m, y, w, rows, lo, hi, std::nullopt, {}).variant());
  };
  // Targets 1 and 3 give value 2 and training loss 1 + 1 = 2.
  EXPECT_EQ(leaf(-INFINITY, INFINITY), (LeafNode{2.0, 2.0, 2.0}));
  c.constant_lambda_l2 = 2.0;
  // Lambda 2 shrinks only the value, to 4 / (2 + 2) = 1; the other two fields stay 2.
  EXPECT_EQ(leaf(-INFINITY, INFINITY), (LeafNode{1.0, 2.0, 2.0}));
  c.constant_lambda_l2 = 0.0;
  // Clamped: loss row by row around the bound.
  EXPECT_EQ(leaf(-INFINITY, 1.5), (LeafNode{1.5, 2.0, 0.25 + 2.25}));
  c.loss = HuberLossConfig{1.0};
  const std::vector<double> y1 = {3.0}, w1 = {2.0};
  std::vector<RowIndex> one = {0};
  const DenseMatrix m1 = dense_matrix_from_rows({{0}}).value();
  // Huber with delta 1: one row with target 3 and weight 2, against a leaf capped at 0, costs 2 x
  // 1 x (3 - 0.5) = 5.
  EXPECT_DOUBLE_EQ(std::get<LeafNode>(build_leaf(c, m1, y1, w1, one, -INFINITY, 0.0, std::nullopt, {}).variant()).training_loss,
                   5.0);
  c.loss = QuantileLossConfig{0.9};
  const std::vector<double> yq = {-1.0};
  const std::vector<double> wq = {1.0};
  // Quantile 0.9: a target 1 below a leaf pinned at 0 costs (1 - 0.9) x 1 = 0.1.
  EXPECT_NEAR(std::get<LeafNode>(build_leaf(c, m1, yq, wq, one, 0.0, 0.0, std::nullopt, {}).variant()).training_loss,
              0.1, 1e-15);
  // Linear leaves over all columns; the outputs get the constant value.
  c = base_config();
  c.leaf_predictor = LeafPredictorKind::Linear;
  c.linear_lambda_l2 = 0.0;
  std::vector<double> out(2, 0.0);
  Node lin = build_leaf(c, m, y, w, rows, -INFINITY, INFINITY, std::nullopt, out);
  ASSERT_TRUE(std::holds_alternative<LinearLeafNode>(lin.variant()));
  // Column 0 is the only column and so the only feature of the linear model, while out receives
  // the constant 2 for both rows.
  EXPECT_EQ(std::get<LinearLeafNode>(lin.variant()).model.features, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(out, (std::vector<double>{2.0, 2.0}));
}

namespace {

// Every branch of an exact-axis tree carries the split the whole-column
// masked scan finds for that branch's rows.
void check_exact_branches(const Node& node, const TrainingConfig& c, const Data& d, const SplitContext& ctx,
                          const std::vector<RowIndex>& rows) {
  // Re-runs the whole-column direct scan on each feature, masked to this node's rows. It keeps the
  // winner under challenger_wins in feature order and requires the branch's split and exactly its
  // gain.
  const auto* b = std::get_if<BranchNode>(&node.variant());
  if (b == nullptr) return;
  std::vector<std::uint8_t> mask(d.matrix.rows(), 0);
  for (RowIndex r : rows) mask[r] = 1;
  const double parent = node_loss(c, d.y, d.w, rows);
  std::optional<AxisScanResult> best;
  for (std::size_t f = 0; f < d.matrix.cols(); ++f) {
    auto r = axis_candidate_direct(c, d.matrix, d.y, d.w, parent, f, ctx, mask);
    if (r && (!best || challenger_wins(r->split, r->gain, best->split, best->gain))) best = r;
  }
  ASSERT_TRUE(best);
  EXPECT_EQ(best->split, b->split);
  EXPECT_EQ(best->gain, b->gain);
  // Children list their rows in the split column's order.
  std::vector<RowIndex> left, right;
  // Walking the split feature's sorted order rebuilds each child's rows in that order and passes
  // them on, so the child's parent loss comes from rows in the same order.
  for (RowIndex r : *ctx.sorted_orders[std::get<AxisSplit>(b->split).feature]) {
    if (mask[r]) (split_goes_left(b->split, d.matrix, r) ? left : right).push_back(r);
  }
  check_exact_branches(*b->left, c, d, ctx, left);
  check_exact_branches(*b->right, c, d, ctx, right);
}

}  // namespace

TEST(GrowthTest, ExactSearchMatchesWholeColumnScan) {
  Data d = make_data(4000, 5, 7, true);
  TrainingConfig c = base_config();
  c.max_depth = 5;
  c.splitters = {AxisSplitter{}};
  const SplitContext ctx = prepare_split_context(d.matrix, c.splitters);
  Tree t = grow_tree(c, d.matrix, d.y, d.w, ctx);
  ASSERT_GT(leaf_count(t.root), 8u);
  std::vector<RowIndex> all(d.matrix.rows());
  std::iota(all.begin(), all.end(), RowIndex{0});
  check_exact_branches(t.root, c, d, ctx, all);
}

TEST(GrowthTest, HistogramEntriesWithOtherBinCountsUseTheContextBins) {
  // The context bins with the first entry's count; later entries asking for
  // fewer or more bins are searched with it, so no cell index leaves the
  // histogram (checked under the sanitizers) and the tree is the one the
  // first entry alone would grow.
  Data d = make_data(40000, 4, 8);
  TrainingConfig c = base_config();
  c.max_depth = 4;
  // The second entry asks for 4 bins, then 300: fewer than the first and equal to it. Both runs
  // must grow the tree that the 300-bin entry alone grows.
  for (std::uint64_t second : {4u, 300u}) {
    c.splitters = {AxisHistogramSplitter{300}, AxisHistogramSplitter{second}};
    const SplitContext ctx = prepare_split_context(d.matrix, c.splitters);
    TrainingConfig first = c;
    first.splitters = {AxisHistogramSplitter{300}};
    EXPECT_EQ(grow_tree(c, d.matrix, d.y, d.w, ctx), grow_tree(first, d.matrix, d.y, d.w, ctx));
  }
  // 16 bins followed by 1024: the context bins at 16 and the tree must still branch.
  c.splitters = {AxisHistogramSplitter{16}, AxisHistogramSplitter{1024}};
  const SplitContext ctx16 = prepare_split_context(d.matrix, c.splitters);
  EXPECT_GT(leaf_count(grow_tree(c, d.matrix, d.y, d.w, ctx16).root), 1u);
}

TEST(SearchTest, HistogramSearchWithAndWithoutBinMatrix) {
  std::vector<std::vector<double>> rows;
  std::vector<double> y, w;
  for (int i = 0; i <= 8; ++i) {
    // x0 runs from 0 to 8, and x1 = 5i mod 9 is a permutation of the same values, so only x0 lines
    // up with the step in y after i = 4.
    rows.push_back({static_cast<double>(i), static_cast<double>((i * 5) % 9)});
    y.push_back(i <= 4 ? 1.0 : 3.0);
    w.push_back(1.0);
  }
  const DenseMatrix m = dense_matrix_from_rows(rows).value();
  TrainingConfig c = base_config();
  c.min_samples_leaf = 1;
  c.max_depth = 3;
  c.splitters = {AxisHistogramSplitter{64}};
  NodeStats total;
  // Five 1s and four 3s give mean 17/9 and squared error 41 - 289/9 = 8.888...
  for (std::size_t r = 0; r < 9; ++r) total.add_row(w[r], y[r]);
  std::vector<RowIndex> all(9), scratch(9);
  std::iota(all.begin(), all.end(), RowIndex{0});
  for (bool with_bins : {true, false}) {
    // Without a bin matrix (a context prepared for other splitters) each
    // feature is binned on the fly: 4 bins over [0, 8] try 2, 4 and 6.
    if (!with_bins) c.splitters = {AxisHistogramSplitter{4}};
    // A context prepared only for the diagonal splitter carries no bin data, which forces the
    // on-the-fly path.
    const std::vector<SplitterKind> prepared =
        with_bins ? c.splitters : std::vector<SplitterKind>{Diagonal2DSplitter{}};
    const SplitContext ctx = prepare_split_context(m, prepared);
    SplitSearchState st;
    st.can_split_children = true;
    auto cand = find_best_split(c, m, y, w, NodeRows{all.data(), scratch.data(), 9}, ctx, st);
    ASSERT_TRUE(cand);
    // On the fly the cut falls at the edge 4.0. Rows 0 to 3, all 1, go left; rows 4 to 8 go right
    // with targets 1, 3, 3, 3, 3, mean 2.6 and squared error 37 - 33.8 = 3.2.
    EXPECT_EQ(std::get<AxisSplit>(cand->split), (AxisSplit{0, with_bins ? 4.5 : 4.0, true}));
    // With the bin matrix the split is perfect. On the fly the gain comes
    // from the bins, where the row valued 4 falls in the right bin
    // (floor(4 x 0.5) = 2): 8.888... - 0 - 3.2.
    EXPECT_NEAR(cand->gain, with_bins ? stats_squared_error(total) : stats_squared_error(total) - 3.2, 1e-12);
  }
}
