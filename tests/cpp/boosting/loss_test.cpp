#include <cmath>

#include <gtest/gtest.h>

#include "boosting/loss/regression_loss.hpp"

namespace ostrel::boosting {
namespace {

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
  EXPECT_EQ(weighted_quantile(v, w, 0.5), 2);
  EXPECT_EQ(weighted_quantile(v, w, 1.0), 4);
  EXPECT_EQ(weighted_quantile(v, w, 0.0), 1);
  EXPECT_EQ(weighted_quantile(v, std::vector<double>{0, 1, 1, 1}, 0.0), 2);
  EXPECT_EQ(weighted_quantile(std::vector<double>{NAN, 5}, std::vector<double>{1, 1}, 0.0), 5);
  EXPECT_EQ(weighted_quantile(v, std::vector<double>{0, 0, 0, 0}, 0.5), 0.0);

  const std::vector<double> zero_w = {0, 0};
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
  EXPECT_EQ(quantile_leaf_loss(res, rw, std::vector<std::size_t>{}, 0.5), 0.0);
  EXPECT_DOUBLE_EQ(quantile_leaf_loss(res, rw, rows, 0.5), 3.5);
}

TEST(Loss, LogTransformAndUpdates) {
  const std::vector<double> y = {0, 1};
  const auto t = log_transform_targets(y, 1.0);
  EXPECT_EQ(t, (std::vector<double>{0.0, std::log(2.0)}));
  EXPECT_EQ(apply_prediction_transform(PredictionTransform::Expm1, std::vector<double>{std::log(2.0)})[0], 1.0);
  EXPECT_TRUE(targets_below_log_domain(std::vector<double>{0, -1}, 1.0));
  EXPECT_FALSE(targets_below_log_domain(std::vector<double>{0, -0.5}, 1.0));

  std::vector<double> yy = {1, 1, 1};
  par_axpy(yy, 2.0, std::vector<double>{1, 2});
  EXPECT_EQ(yy, (std::vector<double>{3, 5, 1}));

  auto m = *dense_matrix_from_parts(2, 1, {-1.0, 1.0});
  const Tree tree{BranchNode{AxisSplit{0, 0.0, true}, LeafNode{2, 1, 0}, LeafNode{4, 1, 0}, 0, 2}};
  std::vector<double> preds = {0.0, 0.0};
  update_predictions(tree, m, preds, 0.5);
  EXPECT_EQ(preds, (std::vector<double>{1.0, 2.0}));
}

TEST(Loss, HuberWeights) {
  EXPECT_EQ(huber_weights(std::vector<double>{0, 0, 0, 3}, 1.0), (std::vector<double>{1, 1, 1, 0.5}));
  const auto w = huber_weights(std::vector<double>{1, -1, 10, NAN}, 1.0);
  EXPECT_EQ(w[0], 1.0);
  EXPECT_EQ(w[3], 1.0);
  EXPECT_DOUBLE_EQ(w[2], 1.4826 / 10.0);
}

}  // namespace
}  // namespace ostrel::boosting
