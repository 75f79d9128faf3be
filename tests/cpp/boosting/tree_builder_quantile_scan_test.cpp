// The exact axis scans of the L1, quantile and Huber losses against the
// per-candidate scorer they replace: same winning split, same gain, same
// trees, over many small random nodes full of ties, duplicate values and
// zero weights; and the estimate filter of the quantile scan against its
// double-double sums on nodes built to hold near ties.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "common/rng.hpp"
#include "boosting/tree/builder/builder.hpp"
#include "boosting/tree/builder/candidates.hpp"

using namespace ostrel::boosting;

namespace {

// Sets the fast scored axis scan for the guard's scope and switches it back on when the scope
// ends, even when an ASSERT leaves the test early, so later tests run with the fast scan on; the
// previous setting is not restored, on is always written.
struct FastScanGuard {
  explicit FastScanGuard(bool on) { set_fast_scored_axis_scan(on); }
  ~FastScanGuard() { set_fast_scored_axis_scan(true); }
};

// Same pattern for the exact quantile sums: set for the scope, and always switched back on at the
// end of it.
struct ExactSumsGuard {
  explicit ExactSumsGuard(bool on) { set_exact_quantile_sums(on); }
  ~ExactSumsGuard() { set_exact_quantile_sums(true); }
};

// y and w hold one entry per matrix row and are indexed by row number; rows lists only the rows in
// the node, so y and w entries for rows outside it are ignored by the scan.
struct RandomNode {
  DenseMatrix matrix;
  std::vector<double> y, w;
  std::vector<RowIndex> rows;
};

// Draws one kind for the whole node for each of values, targets and weights, so a node is
// uniformly of one style: 4 integer levels 0..3, 15 half steps 0..7, or continuous in [-5, 5) for
// values; 5 integer levels, 40 quarter steps from -3 to 6.75, or continuous for targets.
RandomNode random_node(ostrel::common::SplitMix64& rng, std::size_t n, std::size_t cols) {
  // Returns 0..k-1 by modulo, so pick(4) gives one of four levels.
  auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng.next_u64() % k); };
  std::vector<std::vector<double>> data(n, std::vector<double>(cols));
  const std::size_t value_kind = pick(3);  // few levels, many levels, continuous
  for (auto& row : data) {
    for (double& v : row) {
      if (value_kind == 0) {
        v = static_cast<double>(pick(4));
      } else if (value_kind == 1) {
        v = static_cast<double>(pick(15)) * 0.5;
      } else {
        v = rng.next_f64() * 10.0 - 5.0;
      }
    }
  }
  // data is moved into the matrix here; y, w and rows are filled below.
  RandomNode node{dense_matrix_from_rows(std::move(data)).value(), {}, {}, {}};
  const std::size_t target_kind = pick(3);
  const std::size_t weight_kind = pick(4);
  for (std::size_t i = 0; i < n; ++i) {
    node.y.push_back(target_kind == 0   ? static_cast<double>(pick(5))
                     : target_kind == 1 ? static_cast<double>(pick(40)) * 0.25 - 3.0
                                        : rng.next_f64() * 4.0 - 2.0);
    const double weights[] = {0.0, 1.0, 0.5, 2.0, 3.0};
    // Weight kinds: all 1; drawn from {0, 1, 0.5, 2, 3}, so about a fifth are zero; 0.1, 0.2 or
    // 0.3; or continuous, scaled by 0 with chance 1/4 so zero weights appear there too.
    node.w.push_back(weight_kind == 0 ? 1.0 : weight_kind == 1 ? weights[pick(5)] : weight_kind == 2 ? 0.1 * (1 + pick(3)) : rng.next_f64() * (pick(4) == 0 ? 0.0 : 2.0));
    // Each row is kept with chance 3/4, so a node may hold only a few rows, or none.
    if (pick(4) != 0) node.rows.push_back(static_cast<RowIndex>(i));  // a node of about 3/4 of the rows
  }
  return node;
}

// loss selects L1 (0), quantile at alpha (1) or Huber with delta 2 * alpha (2); only the axis
// splitter is enabled and min_gain is 0, so the gain threshold hides no split from the comparison.
TrainingConfig config_for(std::size_t loss, double alpha, std::uint64_t min_leaf) {
  TrainingConfig c = default_training_config();
  c.min_samples_leaf = min_leaf;
  c.splitters = {AxisSplitter{}};
  c.min_gain = 0.0;
  if (loss == 0) {
    c.loss = L1Loss{};
  } else if (loss == 1) {
    c.loss = QuantileLossConfig{alpha};
  } else {
    c.loss = HuberLossConfig{alpha * 2.0};  // delta from 0.1 to 1.94
  }
  return c;
}

// Runs the scored axis scan on one feature with the fast path set by fast; the guard covers both
// the sort and the scan. A feature whose order cannot be built gives an empty fold, which the
// tests compare like any other.
ScoredFold scan(const TrainingConfig& c, const RandomNode& node, std::size_t feature, bool fast) {
  FastScanGuard guard(fast);
  const auto order = sorted_feature_order(node.matrix, feature);
  if (!order) return ScoredFold(c);
  std::vector<std::uint8_t> mask(node.matrix.rows(), 0);
  // The mask marks node rows among all matrix rows, so the scan skips rows outside the node.
  for (RowIndex r : node.rows) mask[r] = 1;
  const NodeInputs in{c, node.matrix, node.y, node.w, node.rows, {}};
  // The parent loss over the node rows is the baseline that each candidate's gain is measured
  // against.
  const double parent = node_loss(c, node.y, node.w, node.rows);
  return axis_scan_scored(in, parent, ColumnOrder{*order, nullptr, std::nullopt, mask}, feature);
}

}  // namespace

// Both paths must agree on whether a split exists, on the exact split and on the gain bit for bit,
// as EXPECT_EQ on doubles demands; n is 2 to 46, with 1 to 4 rows per leaf.
TEST(QuantileAxisScanTest, SameWinnerAndGainAsTheScorerOnRandomNodes) {
  ostrel::common::SplitMix64 rng(20261213);
  const double alphas[] = {0.05, 0.25, 0.5, 0.9, 0.97};
  std::size_t compared = 0, with_split = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    const std::size_t n = 2 + rng.next_u64() % 45;
    const RandomNode node = random_node(rng, n, 2);
    const std::size_t loss = rng.next_u64() % 3;
    TrainingConfig c = config_for(loss, alphas[rng.next_u64() % 5], 1 + rng.next_u64() % 4);
    // About a third of the Huber trials also add an L2 penalty, so the fast path is checked with
    // the penalty both on and off.
    if (loss == 2 && rng.next_u64() % 3 == 0) c.constant_lambda_l2 = 0.7;
    for (std::size_t f = 0; f < 2; ++f) {
      const ScoredFold fast = scan(c, node, f, true);
      const ScoredFold ref = scan(c, node, f, false);
      ++compared;
      ASSERT_EQ(fast.empty(), ref.empty()) << "trial " << trial << " feature " << f;
      if (ref.empty()) continue;
      ++with_split;
      ASSERT_EQ(*fast.split(), *ref.split()) << "trial " << trial << " feature " << f;
      EXPECT_EQ(fast.gain(), ref.gain()) << "trial " << trial;
    }
  }
  // Guards against a vacuous pass: more than half the comparisons must actually produce a split.
  EXPECT_GT(with_split, compared / 2);
}

// Whole trees to depth 4 must be equal with the fast scan on and off; grow_tree uses every matrix
// row, so node.rows plays no part, and one split context serves both runs.
TEST(QuantileAxisScanTest, SameTreesAsTheScorer) {
  ostrel::common::SplitMix64 rng(7);
  const double alphas[] = {0.1, 0.5, 0.8, 0.95};
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 10 + rng.next_u64() % 120;
    const RandomNode node = random_node(rng, n, 3);
    TrainingConfig c = config_for(rng.next_u64() % 3, alphas[rng.next_u64() % 4], 1 + rng.next_u64() % 5);
    c.max_depth = 4;
    const SplitContext ctx = prepare_split_context(node.matrix, c.splitters);
    Tree fast, ref;
    {
      FastScanGuard guard(true);
      fast = grow_tree(c, node.matrix, node.y, node.w, ctx);
    }
    {
      FastScanGuard guard(false);
      ref = grow_tree(c, node.matrix, node.y, node.w, ctx);
    }
    ASSERT_EQ(fast, ref) << "trial " << trial;
  }
}

// Feature 0 has constraint 0 in {0, 1}, so only feature 1 loses the fast scan; fuzzy splitting and
// L2 loss turn it off entirely, while Huber keeps it.
TEST(QuantileAxisScanTest, LeavesOtherConfigurationsToTheScorer) {
  TrainingConfig c = config_for(1, 0.9, 1);
  EXPECT_TRUE(fast_scored_axis_scan_applies(c, 0));
  c.monotonic_constraints = {0, 1};
  EXPECT_TRUE(fast_scored_axis_scan_applies(c, 0));
  EXPECT_FALSE(fast_scored_axis_scan_applies(c, 1));
  c.monotonic_constraints.clear();
  c.fuzzy = true;
  c.fuzzy_bandwidth = 0.5;
  EXPECT_FALSE(fast_scored_axis_scan_applies(c, 0));
  c = config_for(0, 0.5, 1);
  c.loss = HuberLossConfig{1.0};
  EXPECT_TRUE(fast_scored_axis_scan_applies(c, 0));
  c.loss = L2Loss{};
  EXPECT_FALSE(fast_scored_axis_scan_applies(c, 0));
}

namespace {

// One column 0..n-1 and targets alternating between two levels (so many
// boundaries share a gain), moved by multiples of 2^-42 (about 2e-13, so
// gains differ by less than the fold's 1e-12 tolerance) around an offset that
// makes the double estimate cancel; integral weights keep the exact sums on.
RandomNode near_tie_node(ostrel::common::SplitMix64& rng, std::size_t n, double offset, bool zero_weights) {
  std::vector<std::vector<double>> data(n, std::vector<double>(1));
  RandomNode node{{}, {}, {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    // About a third of rows take i/2, repeating or going back to earlier values, so the column
    // holds ties and is not already in row order.
    data[i][0] = static_cast<double>(rng.next_u64() % 3 == 0 ? i / 2 : i);
    // tiny is one of -3..3 times 2^-42.
    const double tiny = static_cast<double>(static_cast<int>(rng.next_u64() % 7) - 3) * 0x1p-42;
    node.y.push_back(offset + static_cast<double>(i % 2) + tiny);
    // Weights are integers 1..3; with zero_weights about a fifth of rows weigh 0.
    node.w.push_back(zero_weights && rng.next_u64() % 5 == 0 ? 0.0 : static_cast<double>(1 + rng.next_u64() % 3));
    node.rows.push_back(static_cast<RowIndex>(i));
  }
  node.matrix = dense_matrix_from_rows(std::move(data)).value();
  return node;
}

}  // namespace

// The fast quantile or L1 scan, run with the exact sums switched on and off, must pick the same
// split with the same gain; offsets cycle every trial, zero weights appear on odd trials, and
// alpha is 0.5 on every fourth trial and 0.3 otherwise.
TEST(QuantileAxisScanTest, EstimateFilterKeepsTheDoubleDoubleWinnerOnNearTies) {
  ostrel::common::SplitMix64 rng(99);
  const double offsets[] = {0.0, 1e6, -3.5e9};
  for (int trial = 0; trial < 600; ++trial) {
    const RandomNode node = near_tie_node(rng, 4 + rng.next_u64() % 80, offsets[trial % 3], trial % 2 == 1);
    const TrainingConfig c = config_for(rng.next_u64() % 2, trial % 4 == 0 ? 0.5 : 0.3, 1 + rng.next_u64() % 3);
    ScoredFold filtered(c), summed(c);
    {
      ExactSumsGuard exact(true);
      filtered = scan(c, node, 0, true);
    }
    {
      ExactSumsGuard exact(false);
      summed = scan(c, node, 0, true);
    }
    ASSERT_EQ(filtered.empty(), summed.empty()) << "trial " << trial;
    if (summed.empty()) continue;
    ASSERT_EQ(*filtered.split(), *summed.split()) << "trial " << trial;
    EXPECT_EQ(filtered.gain(), summed.gain()) << "trial " << trial;
  }
}

// The fast Huber scan must match the scorer on near-tie nodes, with deltas from 1e-9 to 1e9 so
// every residual is either far inside or far outside delta, and on every fifth trial an L2 penalty
// of 2.
TEST(QuantileAxisScanTest, HuberFilterKeepsTheScorerWinnerOnNearTies) {
  ostrel::common::SplitMix64 rng(1234);
  const double offsets[] = {0.0, 1e6, -3.5e9};
  const double deltas[] = {0.25, 1.0, 1e-9, 1e9};
  for (int trial = 0; trial < 400; ++trial) {
    const RandomNode node = near_tie_node(rng, 4 + rng.next_u64() % 60, offsets[trial % 3], trial % 2 == 1);
    TrainingConfig c = config_for(2, 0.5, 1 + rng.next_u64() % 3);
    c.loss = HuberLossConfig{deltas[rng.next_u64() % 4]};
    if (trial % 5 == 0) c.constant_lambda_l2 = 2.0;
    const ScoredFold fast = scan(c, node, 0, true);
    const ScoredFold ref = scan(c, node, 0, false);
    ASSERT_EQ(fast.empty(), ref.empty()) << "trial " << trial;
    if (ref.empty()) continue;
    ASSERT_EQ(*fast.split(), *ref.split()) << "trial " << trial;
    EXPECT_EQ(fast.gain(), ref.gain()) << "trial " << trial;
  }
}

// Huber orders a node's targets as doubles compare: -0 and +0 are one
// target, their rows taken in column order like any other tie.
TEST(QuantileAxisScanTest, HuberTreatsSignedZeroTargetsAsOneTie) {
  ostrel::common::SplitMix64 rng(31);
  const double targets[] = {-0.0, 0.0, -0.0, 1.0, -1.0, 0.5};
  for (int trial = 0; trial < 200; ++trial) {
    RandomNode node = random_node(rng, 8 + rng.next_u64() % 40, 2);
    // -0 is drawn twice as often as +0 among the six targets, so most nodes hold both zeros
    // together.
    for (double& y : node.y) y = targets[rng.next_u64() % 6];
    TrainingConfig c = config_for(2, 0.5, 1 + rng.next_u64() % 3);
    for (std::size_t f = 0; f < 2; ++f) {
      const ScoredFold fast = scan(c, node, f, true);
      const ScoredFold ref = scan(c, node, f, false);
      ASSERT_EQ(fast.empty(), ref.empty()) << "trial " << trial;
      if (ref.empty()) continue;
      ASSERT_EQ(*fast.split(), *ref.split()) << "trial " << trial;
      EXPECT_EQ(fast.gain(), ref.gain()) << "trial " << trial;
    }
  }
}
