/*
 * Tests batched scoring of a fixed three-unit tanh network and of the affine linear scorer. Scores
 * must match a reference that uses f32 pre-activations and tanh with an f64 sum. Small batches
 * stay on the CPU even when CUDA is selected, while large ones reach the selected backend.
 * Mismatched parameter shapes and wrong row widths are rejected with fixed messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "neural/deep/tanh_scoring.hpp"
#include "neural_test_util.hpp"

namespace {

using namespace ostrel::neural;
using ostrel::neural::testing::cpu_selection;
using ostrel::neural::testing::cuda_selection;
using V = std::vector<double>;
using Rows = std::vector<V>;

// Shared network: three hidden units over three features, with per-feature means, unit biases and
// output weights.
const V kMeans{0.5, -1.0, 2.0};
const Rows kHidden{{0.1, -0.2, 0.3}, {0.4, 0.5, -0.6}, {-0.7, 0.8, 0.9}};
const V kBiases{0.05, -0.05, 0.0};
const V kOutput{1.5, -0.5, 0.25};

// The documented arithmetic: f32 pre-activations and tanh, f64 sum.
double expected_score(const V& row, const Rows& hidden, const V& output, double base) {
  // Only min(output, hidden) units count. A missing hidden weight acts as 0, and biases always
  // come from kBiases whatever network is passed.
  double s = 0.0;
  for (std::size_t j = 0; j < output.size() && j < hidden.size(); ++j) {
    float z = static_cast<float>(kBiases[j]);
    for (std::size_t k = 0; k < row.size(); ++k) {
      const float w = k < hidden[j].size() ? static_cast<float>(hidden[j][k]) : 0.0f;
      z = z + static_cast<float>(row[k] - kMeans[k]) * w;
    }
    s += static_cast<double>(std::tanh(z)) * output[j];
  }
  return s + base;
}

// Base scores are per row, one for each input row. Two rows make 2·3·3 = 18 products, so the CUDA
// selection still scores on the CPU and succeeds.
TEST(TanhScoring, ScoresEachRowAndKeepsSmallBatchesOnTheCpu) {
  const Rows rows{{1, 2, 3}, {-1, 0, 4}};
  const auto s = tanh_network_scores(cuda_selection(), rows, kMeans, kHidden, kBiases, kOutput, V{0.5, -0.5});
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_NEAR((*s)[0], expected_score(rows[0], kHidden, kOutput, 0.5), 1e-6);
  EXPECT_NEAR((*s)[1], expected_score(rows[1], kHidden, kOutput, -0.5), 1e-6);
  // 2000 rows x 3 x 3 = 18000 products reach the model's own selection.
  const Rows many(2000, V{1, 2, 3});
  const auto big = tanh_network_scores(cuda_selection(), many, kMeans, kHidden, kBiases, kOutput, V(2000, 0.0));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "invalid argument: the CUDA toolkit binding is not available in this build");
  EXPECT_TRUE(tanh_network_scores(cpu_selection(), many, kMeans, kHidden, kBiases, kOutput, V(2000, 0.0)));
}

// Here short_hidden's first unit acts as {0.1, 0, 0}, and its third unit is dropped because only
// two output weights exist.
TEST(TanhScoring, StoredShapesAndRowWidths) {
  const auto cpu = cpu_selection();
  const Rows row{{1, 2, 3}};
  // A short hidden row counts as zeros; extra hidden units without an output
  // weight are ignored.
  const Rows short_hidden{{0.1}, {0.4, 0.5, -0.6}, {-0.7, 0.8, 0.9}};
  const V two_outputs{1.5, -0.5};
  const auto s = tanh_network_scores(cpu, row, kMeans, short_hidden, kBiases, two_outputs, V{0});
  ASSERT_TRUE(s);
  EXPECT_NEAR((*s)[0], expected_score(row[0], short_hidden, two_outputs, 0), 1e-6);
  // Two biases for three hidden units, or two base values for one row, are both rejected as a
  // shape error.
  EXPECT_EQ(tanh_network_scores(cpu, row, kMeans, kHidden, V{0, 0}, kOutput, V{0}).error().display(),
            "invalid argument: invalid batched tanh-network shape");
  EXPECT_EQ(tanh_network_scores(cpu, row, kMeans, kHidden, kBiases, kOutput, V{0, 0}).error().display(),
            "invalid argument: invalid batched tanh-network shape");
  // Rows that are too wide, too narrow, or ragged are each rejected, with a message naming the
  // fitted width of 3.
  for (const Rows& bad : {Rows{{1, 2, 3, 4}}, Rows{{1, 2}}, Rows{{1, 2, 3}, {1, 2}}})
    EXPECT_EQ(tanh_network_scores(cpu, bad, kMeans, kHidden, kBiases, kOutput, V(bad.size(), 0.0)).error().display(),
              "invalid argument: feature rows must have 3 values, the width the model was fitted on");
}

// The score is base + Σ w_k(x_k − m_k) = 0.25 + 2·(1.5 − 0.5) + 0.5·(1 + 1) − 1·(2 − 2) = 3.25,
// exactly.
TEST(TanhScoring, LinearScoresThroughTheAffineOperation) {
  const V weights{2, 0.5, -1};
  const auto s = affine_feature_scores(cuda_selection(), Rows{{1.5, 1, 2}}, kMeans, weights, V{0.25});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[0], 0.25 + 2.0 * 1.0 + 0.5 * 2.0 - 1.0 * 0.0);
  EXPECT_EQ(affine_feature_scores(cpu_selection(), Rows{{1.5, 1}}, kMeans, weights, V{0}).error().display(),
            "invalid argument: affine score feature rows must be finite and match parameter width");
}

}  // namespace
