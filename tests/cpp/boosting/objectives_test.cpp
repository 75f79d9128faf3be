/*
 * Tests the classification and ranking objectives. Analytic gradients and hessians are checked
 * against central differences of each objective's loss. Worked values pin initial scores,
 * clamping, softmax output checks and Newton targets. Pairwise and LambdaRank gradients are pinned
 * with their group and pair-probability checks, and mean NDCG is checked per group. Errors come
 * back as results carrying a message, which msg_of turns into a comparable string.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "boosting/objectives/objective.hpp"
#include "boosting/objectives/ranking.hpp"

namespace ostrel::boosting {
namespace {

// Returns an empty string on success, so a passing call compares equal to "".
std::string msg_of(const auto& r) { return r ? std::string() : r.error().message; }

// Analytic gradients against central differences of the objective's loss
// (the loss is the per-row mean, so n x dLoss/dz is the unweighted gradient).
TEST(Objectives, GradientsMatchFiniteDifferences) {
  const BinaryLoglossObjective binary;
  const MulticlassLoglossObjective multi(3);
  struct Case {
    const Objective* obj;
    std::vector<double> y;
    std::vector<double> z;
  };
  // Multiclass raw scores are row-major, 2 rows by 3 classes, so z has 6 entries and gradient i
  // belongs to score i.
  const std::vector<Case> cases = {
      {&binary, {0, 1, 1}, {-0.7, 0.2, 1.5}},
      {&multi, {0, 2}, {0.1, -0.4, 0.9, 1.2, 0.0, -0.3}},
  };
  for (const auto& c : cases) {
    auto g = c.obj->gradients_hessians(c.y, c.z, std::nullopt, std::nullopt);
    ASSERT_TRUE(g);
    const double n = static_cast<double>(c.y.size());
    for (std::size_t i = 0; i < c.z.size(); ++i) {
      // A central difference with step 1e-5 has a truncation error of order h squared.
      const double h = 1e-5;
      auto zp = c.z, zm = c.z;
      zp[i] += h;
      zm[i] -= h;
      const double lp = c.obj->loss(c.y, zp, std::nullopt)->second;
      const double lm = c.obj->loss(c.y, zm, std::nullopt)->second;
      const double fd = n * (lp - lm) / (2 * h);
      EXPECT_NEAR((*g)[i].gradient, fd, 1e-6) << c.obj->name() << " " << i;
      // The hessian is the diagonal second derivative.
      auto gp = c.obj->gradients_hessians(c.y, zp, std::nullopt, std::nullopt);
      auto gm = c.obj->gradients_hessians(c.y, zm, std::nullopt, std::nullopt);
      EXPECT_NEAR((*g)[i].hessian, ((*gp)[i].gradient - (*gm)[i].gradient) / (2 * h), 1e-6);
    }
  }
}

TEST(Objectives, BinaryValues) {
  const BinaryLoglossObjective o;
  EXPECT_EQ(o.leaf_value(2, 3, 1), -0.5);
  EXPECT_EQ(o.leaf_value(2, 0, 0), 0.0);
  EXPECT_EQ(o.leaf_value(2, -1, 0.5), 0.0);
  // Targets within a tiny distance of 0 or 1 still pass the check.
  EXPECT_TRUE(check_binary_targets(std::vector<double>{0, 1, 1e-13, 0.9999999999999}));
  EXPECT_EQ(msg_of(o.initial_scores(std::vector<double>{0.5}, std::nullopt)), "binary_logloss targets must be 0 or 1");
  // All-positive targets start at the log-odds of the clamped mean, 1 - 1e-12. With all weights
  // zero the start is the log-odds of the lower clamp, 1e-12.
  EXPECT_NEAR((*o.initial_scores(std::vector<double>{1, 1}, std::nullopt))[0], std::log(0.999999999999 / 1e-12), 1e-3);
  EXPECT_EQ((*o.initial_scores(std::vector<double>{0, 1}, std::nullopt))[0], 0.0);
  const std::vector<double> zero_w = {0, 0};
  EXPECT_NEAR((*o.initial_scores(std::vector<double>{0, 1}, zero_w))[0], std::log(1e-12 / 0.999999999999), 1e-9);
  const std::vector<double> w2 = {2.0};
  // Weight 2, y = 1 and score 0 give p = 0.5. The gradient is 2 x (0.5 - 1) = -1 and the hessian
  // is 2 x 0.25 = 0.5.
  auto g = *o.gradients_hessians(std::vector<double>{1}, std::vector<double>{0}, w2, std::nullopt);
  EXPECT_EQ(g[0], (GradientPair{-1.0, 0.5}));
  // With no weights the negative gradient is y - p = 0.5.
  EXPECT_EQ(*o.negative_gradients(std::vector<double>{1}, std::vector<double>{0}, std::nullopt, std::nullopt),
            std::vector<double>{0.5});
  // The sigmoid saturates exactly to 1 and 0 at plus and minus 800. The loss clamps the
  // probability at 1e-15, so a score of -800 for a positive costs -log(1e-15) rather than
  // infinity.
  EXPECT_EQ(stable_sigmoid(800), 1.0);
  EXPECT_EQ(stable_sigmoid(-800), 0.0);
  EXPECT_NEAR(o.loss(std::vector<double>{1}, std::vector<double>{-800}, std::nullopt)->second, -std::log(1e-15), 1e-9);
  EXPECT_EQ(msg_of(o.loss(std::vector<double>{1}, std::vector<double>{NAN}, std::nullopt)),
            "objective raw predictions must be finite");
  const std::vector<double> neg_w = {-1.0};
  EXPECT_EQ(msg_of(o.gradients_hessians(std::vector<double>{1}, std::vector<double>{0}, neg_w, std::nullopt)),
            "objective weights must be finite and non-negative");
  const std::vector<double> two_w = {1.0, 1.0};
  EXPECT_EQ(msg_of(o.initial_scores(std::vector<double>{1}, two_w)), "objective weight length 2 does not match 1 targets");
}

TEST(Objectives, MulticlassValues) {
  const MulticlassLoglossObjective o(3);
  // Five raw scores cannot cover 2 targets times 3 classes.
  EXPECT_EQ(msg_of(o.gradients_hessians(std::vector<double>{0, 2}, std::vector<double>(5, 0.0), std::nullopt, std::nullopt)),
            "raw prediction length 5 does not match 2 targets with output dimension 3");
  // Class ids must be whole numbers in [0, 3): 3 is out of range, 1.5 is fractional and -1 is
  // negative. An infinite target fails the finiteness check instead.
  for (double bad : {3.0, 1.5, -1.0}) {
    EXPECT_EQ(msg_of(o.initial_scores(std::vector<double>{bad}, std::nullopt)),
              "multiclass_logloss targets must be integer class ids in [0, 3)");
  }
  EXPECT_EQ(msg_of(o.initial_scores(std::vector<double>{INFINITY}, std::nullopt)), "objective targets must be finite");
  const auto init = *o.initial_scores(std::vector<double>{0, 0, 1}, std::nullopt);
  // The class shares 2/3 and 1/3 give the first two log starts. The absent third class gives
  // log(1e-12 / 3) instead of log 0.
  EXPECT_EQ(init, (std::vector<double>{std::log(2.0 / 3.0), std::log(1.0 / 3.0), std::log(1e-12 / 3.0)}));
  const MulticlassLoglossObjective two(2);
  // Equal scores give a softmax of 0.5 for each class. For true class 0 the gradients are p - 1 =
  // -0.5 and p = 0.5, and each hessian is p(1 - p) = 0.25.
  auto g = *two.gradients_hessians(std::vector<double>{0}, std::vector<double>{0.3, 0.3}, std::nullopt, std::nullopt);
  EXPECT_EQ(g, (std::vector<GradientPair>{{-0.5, 0.25}, {0.5, 0.25}}));

  const std::string softmax_msg = "softmax predictions must be a row-major matrix with at least two outputs";
  // Softmax needs at least two outputs and a length that divides into rows. Two values with 1
  // output fail, and so do 7 values with 3 outputs.
  EXPECT_EQ(msg_of(transform_scores(2, std::vector<double>{0, 0}, 1)), softmax_msg);
  EXPECT_EQ(msg_of(transform_scores(2, std::vector<double>(7, 0.0), 3)), softmax_msg);
  EXPECT_EQ(*transform_scores(2, std::vector<double>{0, 0}, 2), (std::vector<double>{0.5, 0.5}));

  std::vector<double> t(1), v(1);
  // A zero hessian is floored at 1e-12, so gradient 1 gives the Newton target -1 / 1e-12 = -1e12
  // with weight 1e-12.
  newton_targets(std::vector<GradientPair>{{1.0, 0.0}}, 1, 0, t, v);
  EXPECT_EQ(t[0], -1e12);
  EXPECT_EQ(v[0], 1e-12);
}

TEST(Ranking, GradientExamples) {
  const std::vector<double> labels = {1, 0};
  const std::vector<double> scores = {0, 0};
  // Labels {1, 0} at equal scores give a pair probability of 0.5. The higher row gets -0.5, the
  // lower row +0.5, and each hessian is 0.25.
  auto pw = *ranking_gradients(labels, scores, std::nullopt, std::nullopt, RankingMode::Pairwise, std::nullopt);
  EXPECT_EQ(pw, (std::vector<GradientPair>{{-0.5, 0.25}, {0.5, 0.25}}));

  auto lr = *ranking_gradients(labels, scores, std::nullopt, std::nullopt, RankingMode::LambdaRank, std::nullopt);
  // LambdaRank scales the pair by the NDCG change from swapping the two rows. Gain 1 moves from
  // rank 1 (discount 1) to rank 2 (discount 1 / log2 3), over an ideal DCG of 1.
  const double delta = 1.0 - 1.0 / std::log2(3.0);
  EXPECT_NEAR(lr[0].gradient, -0.5 * delta, 1e-15);
  EXPECT_NEAR(lr[1].gradient, 0.5 * delta, 1e-15);
  EXPECT_NEAR(lr[0].hessian, 0.25 * delta, 1e-15);

  const std::vector<double> w = {2, 4};
  // Row weights 2 and 4 scale this pair by 3: -0.5 becomes -1.5 and 0.25 becomes 0.75.
  auto weighted = *ranking_gradients(labels, scores, w, std::nullopt, RankingMode::Pairwise, std::nullopt);
  EXPECT_EQ(weighted, (std::vector<GradientPair>{{-1.5, 0.75}, {1.5, 0.75}}));

  // No positive gain: lambdarank falls back to the pairwise weighting.
  const std::vector<double> neg = {-1, -2};
  EXPECT_EQ(*ranking_gradients(neg, scores, std::nullopt, std::nullopt, RankingMode::LambdaRank, std::nullopt),
            *ranking_gradients(neg, scores, std::nullopt, std::nullopt, RankingMode::Pairwise, std::nullopt));
  // Pairs are (higher, lower) even when the lower row comes first.
  const std::vector<double> rev = {1, 2};
  auto r = *ranking_gradients(rev, scores, std::nullopt, std::nullopt, RankingMode::Pairwise, std::nullopt);
  EXPECT_EQ(r[1].gradient, -0.5);
  const std::vector<double> same = {0, 0};
  // Equal labels form no pair, so every gradient and hessian stays zero.
  EXPECT_EQ(*ranking_gradients(same, scores, std::nullopt, std::nullopt, RankingMode::LambdaRank, std::nullopt),
            (std::vector<GradientPair>(2)));
}

TEST(Ranking, GroupAndPairProbabilityErrors) {
  const std::vector<double> labels = {1, 0};
  const std::vector<double> scores = {0, 0};
  auto grad = [&](std::vector<std::uint64_t> sizes, std::optional<std::vector<double>> probs) {
    std::optional<std::span<const double>> p;
    if (probs) p = *probs;
    return msg_of(ranking_gradients(labels, scores, std::nullopt, std::span<const std::uint64_t>(sizes),
                                    RankingMode::Pairwise, p));
  };
  // A zero size, a size beyond the 2 rows, and sizes that sum to less than 2 each fail with their
  // own message.
  EXPECT_EQ(grad({2, 0}, std::nullopt), "ranking groups must be positive sizes");
  EXPECT_EQ(grad({3}, std::nullopt), "ranking group sizes exceed target length");
  EXPECT_EQ(grad({1}, std::nullopt), "ranking group sizes must sum to target length");
  // Two rows with different labels make one pair, so exactly one pair probability is accepted.
  // Zero or two are refused.
  EXPECT_EQ(grad({2}, std::vector<double>{}), "accelerated pair probabilities are shorter than ranking pairs");
  EXPECT_EQ(grad({2}, std::vector<double>{0.5, 0.5}), "accelerated pair probabilities do not match ranking pairs");
  EXPECT_EQ(grad({2}, std::vector<double>{0.5}), "");
  // No targets give a mean NDCG of 0.
  EXPECT_EQ(*mean_ndcg(std::vector<double>{}, std::vector<double>{}, std::nullopt), 0.0);
}

TEST(Ranking, MeanNdcg) {
  EXPECT_EQ(*mean_ndcg(std::vector<double>{2, 1, 0}, std::vector<double>{3, 2, 1}, std::nullopt), 1.0);
  // A group with no positive label has an ideal DCG of zero and scores 0.
  EXPECT_EQ(*mean_ndcg(std::vector<double>{0}, std::vector<double>{0}, std::nullopt), 0.0);
  // Tied scores keep row order, so the relevant second row sits at rank 2, which gives NDCG 1 /
  // log2 3.
  EXPECT_NEAR(*mean_ndcg(std::vector<double>{0, 1}, std::vector<double>{0, 0}, std::nullopt), 1.0 / std::log2(3.0), 1e-15);
  // Two groups with NDCG 1 and 1/log2(3).
  const std::vector<std::uint64_t> sizes = {1, 2};
  const double v = *mean_ndcg(std::vector<double>{1, 0, 1}, std::vector<double>{0, 0, 0}, sizes);
  EXPECT_NEAR(v, (1.0 + 1.0 / std::log2(3.0)) / 2.0, 1e-15);
  const LambdaRankObjective o;
  // The loss result pairs a metric name with its value, and the name here is ndcg.
  EXPECT_EQ(o.loss(std::vector<double>{1}, std::vector<double>{0}, std::nullopt)->first, "ndcg");
  EXPECT_EQ(o.task_code(), 3);
  // Two targets still give a single initial score of 0.
  EXPECT_EQ(*o.initial_scores(std::vector<double>{1, 2}, std::nullopt), std::vector<double>{0.0});
}

}  // namespace
}  // namespace ostrel::boosting
