/*
 * Unit tests for the regression loss helpers: resolving sample weights, per-loss residuals,
 * weighted quantiles and initial predictions, leaf losses, the log target transform, adding a
 * tree's output into predictions, and Huber weights. A local reference quantile, built from a
 * stable sort and a running weight sum, is checked bit for bit against weighted_quantile on random
 * samples full of ties.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "boosting/loss/regression_loss.hpp"
#include "common/rng.hpp"

namespace ostrel::boosting {
namespace {

// With no weights given, n ones come back, and -0.0 passes as non-negative. The same negative
// vector fails on the length check when 3 rows are expected, so length is checked before the sign
// of the values.
TEST(Loss, SampleWeights) {
  EXPECT_EQ(*resolve_sample_weights(std::nullopt, 3), (std::vector<double>{1, 1, 1}));
  const std::vector<double> ok = {1.0, -0.0, 2.0};
  EXPECT_TRUE(resolve_sample_weights(ok, 3));
  const std::vector<double> neg = {1.0, -0.5};
  EXPECT_EQ(resolve_sample_weights(neg, 2).error().message, "sample weights must be finite and non-negative");
  EXPECT_EQ(resolve_sample_weights(neg, 3).error().message, "sample_weight length must match y");
}

TEST(Loss, Residuals) {
  struct Case {
    LossConfig loss;
    double y, p, r;
  };
  // Each case is loss, target, prediction and expected residual. Huber with delta 1 clips y - p,
  // so 4 becomes 1, -4 becomes -1 and 0.5 stays. Quantile at 0.9 gives alpha when y > p and alpha
  // - 1 = -0.1 when y equals p.
  const std::vector<Case> cases = {
      {L2Loss{}, 3, 1, 2},
      {L1Loss{}, 3, 1, 2},
      {HuberLossConfig{1.0}, 5, 1, 1.0},
      {HuberLossConfig{1.0}, 1, 5, -1.0},
      {HuberLossConfig{1.0}, 1.5, 1, 0.5},
      {QuantileLossConfig{0.9}, 3, 2, 0.9},
      {QuantileLossConfig{0.9}, 2, 2, 0.9 - 1.0},
  };
  for (const auto& c : cases) {
    std::vector<double> out(1);
    loss_residuals(c.loss, std::vector<double>{c.y}, std::vector<double>{c.p}, out);
    EXPECT_EQ(out[0], c.r) << c.loss.index();
  }
}

TEST(Loss, InitialPredictionAndQuantiles) {
  const std::vector<double> v = {1, 2, 3, 4};
  const std::vector<double> w = {1, 1, 1, 1};
  // Four unit weights total 4, so q = 0.5 targets 2, which is reached at the second value. With q
  // = 0 the target is 0 and the first usable value is returned. A zero weight or a NaN value drops
  // that pair, and when no positive weight is left the result is 0.0.
  EXPECT_EQ(weighted_quantile(v, w, 0.5), 2);
  EXPECT_EQ(weighted_quantile(v, w, 1.0), 4);
  EXPECT_EQ(weighted_quantile(v, w, 0.0), 1);
  EXPECT_EQ(weighted_quantile(v, std::vector<double>{0, 1, 1, 1}, 0.0), 2);
  EXPECT_EQ(weighted_quantile(std::vector<double>{NAN, 5}, std::vector<double>{1, 1}, 0.0), 5);
  EXPECT_EQ(weighted_quantile(v, std::vector<double>{0, 0, 0, 0}, 0.5), 0.0);

  const std::vector<double> zero_w = {0, 0};
  // All-zero weights under L2 give 0.0 rather than an error. L1 starts at the median, 2 of {1, 2,
  // 10}. Alpha 1.0 lies outside the open interval and is refused.
  EXPECT_EQ(*initial_prediction(L2Loss{}, std::vector<double>{1, 2}, zero_w), 0.0);
  EXPECT_EQ(*initial_prediction(L1Loss{}, std::vector<double>{1, 2, 10}, std::nullopt), 2);
  EXPECT_EQ(initial_prediction(QuantileLossConfig{1.0}, std::vector<double>{1}, std::nullopt).error().message,
            "quantile alpha must be finite and in (0, 1)");
  EXPECT_EQ(*initial_prediction(QuantileLossConfig{0.5}, std::vector<double>{1, 2, 3}, std::nullopt), 2);
  EXPECT_EQ(initial_prediction(L2Loss{}, std::vector<double>{NAN}, std::nullopt).error().message,
            "objective targets must be finite");
  EXPECT_EQ(initial_prediction(L2Loss{}, std::vector<double>{1}, zero_w).error().message,
            "objective weight length 2 does not match 1 targets");

  const std::vector<double> res = {1, -2, 3};
  const std::vector<double> rw = {1, 1, 2};
  const std::vector<std::size_t> rows = {0, 1, 2};
  // Median of {-2, 1, 3, 3} by weight is 1: |1-1| + |-2-1| + 2|3-1| = 7.
  EXPECT_EQ(absolute_leaf_loss(res, rw, rows), 7.0);
  // An empty row set costs 0. At alpha 0.5 the quantile loss is half the absolute loss, 7 / 2 =
  // 3.5.
  EXPECT_EQ(quantile_leaf_loss(res, rw, std::vector<std::size_t>{}, 0.5), 0.0);
  EXPECT_DOUBLE_EQ(quantile_leaf_loss(res, rw, rows, 0.5), 3.5);
}

// The weighted quantile as defined: usable pairs stably sorted by value under
// the total order, the total and running weights summed in that order.
double sorted_walk_quantile(const std::vector<double>& values, const std::vector<double>& weights, double q) {
  // No values, or no usable pair, give 0.0, which is also what weighted_quantile returns for
  // all-zero weights.
  if (values.empty()) return 0.0;
  std::vector<std::pair<double, double>> pairs;
  for (std::size_t i = 0; i < std::min(values.size(), weights.size()); ++i) {
    // Only finite values with finite, strictly positive weights take part. Entries beyond the
    // shorter vector are ignored.
    if (std::isfinite(values[i]) && std::isfinite(weights[i]) && weights[i] > 0.0) pairs.emplace_back(values[i], weights[i]);
  }
  if (pairs.empty()) return 0.0;
  // Maps the bits of a double to a signed integer that orders like the IEEE total order. A
  // negative number keeps its sign bit and has every other bit flipped, so -0.0 sorts just below
  // +0.0 and larger negative magnitudes sort lower.
  auto key = [](double v) {
    const auto b = std::bit_cast<std::int64_t>(v);
    return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
  };
  // The stable sort keeps equal keys in input order, so among tied values the earliest pair
  // decides which bit pattern comes back.
  std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return key(a.first) < key(b.first); });
  double total = 0.0;
  for (const auto& p : pairs) total += p.second;
  // q is clamped to [0, 1] before it scales the total.
  const double target = std::min(1.0, std::max(0.0, q)) * total;
  double running = 0.0;
  for (const auto& p : pairs) {
    running += p.second;
    if (running >= target) return p.first;
  }
  return values.back();
}

// Large samples full of ties (and of -0 beside +0), with whole weights (which
// may be found without a full sort) and fractional ones: the same value, bit
// for bit, as the sorted walk.
TEST(Loss, WeightedQuantileMatchesTheSortedWalk) {
  common::SplitMix64 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Every third round draws up to 5000 rows and the rest up to 90. At most 40 distinct values
    // force heavy ties.
    const std::size_t n = 1 + rng.next_u64() % (round % 3 == 0 ? 5000 : 90);
    const std::uint64_t distinct = 1 + rng.next_u64() % 40;
    const int weighting = round % 3;  // 0: ones, 1: whole 0..5, 2: fractional
    std::vector<double> v(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = static_cast<double>(rng.next_u64() % distinct);
      // A draw of 0 becomes -0.0 or +0.0 at random. Other draws are shifted down by distinct / 2
      // so that negative values appear.
      v[i] = k == 0.0 ? (rng.next_u64() % 2 == 0 ? -0.0 : 0.0) : k - static_cast<double>(distinct / 2);
      w[i] = weighting == 0 ? 1.0 : weighting == 1 ? static_cast<double>(rng.next_u64() % 6) : rng.next_f64() * 3.0;
    }
    for (double q : {0.0, 0.1, 0.5, 0.9, 1.0}) {
      const double got = weighted_quantile(v, w, q);
      // Comparing bit patterns tells -0.0 from +0.0, which == would treat as equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(sorted_walk_quantile(v, w, q)))
          << "round " << round << " n " << n << " q " << q;
    }
  }
}

TEST(Loss, LogTransformAndUpdates) {
  const std::vector<double> y = {0, 1};
  // With offset 1 the targets map to log(y + 1): 0 goes to 0 and 1 goes to log 2. Expm1 maps log 2
  // back to 1.
  const auto t = log_transform_targets(y, 1.0);
  EXPECT_EQ(t, (std::vector<double>{0.0, std::log(2.0)}));
  EXPECT_EQ(apply_prediction_transform(PredictionTransform::Expm1, std::vector<double>{std::log(2.0)})[0], 1.0);
  // y = -1 with offset 1 reaches log(0) and counts as below the domain. -0.5 gives log(0.5) and
  // does not.
  EXPECT_TRUE(targets_below_log_domain(std::vector<double>{0, -1}, 1.0));
  EXPECT_FALSE(targets_below_log_domain(std::vector<double>{0, -0.5}, 1.0));

  std::vector<double> yy = {1, 1, 1};
  // Adds 2 times x into yy only over the two entries of x, so the third element stays 1.
  par_axpy(yy, 2.0, std::vector<double>{1, 2});
  EXPECT_EQ(yy, (std::vector<double>{3, 5, 1}));

  auto m = *dense_matrix_from_parts(2, 1, {-1.0, 1.0});
  const Tree tree{BranchNode{AxisSplit{0, 0.0, true}, LeafNode{2, 1, 0}, LeafNode{4, 1, 0}, 0, 2}};
  std::vector<double> preds = {0.0, 0.0};
  // Row -1 and row 1 take different branches. Their leaves' values 2 and 4, scaled by learning
  // rate 0.5, add 1 and 2 onto the zero predictions.
  update_predictions(tree, m, preds, 0.5);
  EXPECT_EQ(preds, (std::vector<double>{1.0, 2.0}));
}

TEST(Loss, HuberWeights) {
  EXPECT_EQ(huber_weights(std::vector<double>{0, 0, 0, 3}, 1.0), (std::vector<double>{1, 1, 1, 0.5}));
  // A NaN residual keeps weight 1, and so does a residual of 1, while the residual 10 is weighted
  // down.
  const auto w = huber_weights(std::vector<double>{1, -1, 10, NAN}, 1.0);
  EXPECT_EQ(w[0], 1.0);
  EXPECT_EQ(w[3], 1.0);
  EXPECT_DOUBLE_EQ(w[2], 1.4826 / 10.0);
}

}  // namespace
}  // namespace ostrel::boosting
