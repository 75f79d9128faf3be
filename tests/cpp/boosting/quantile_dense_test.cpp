// The quantile set's accelerated branch. No device exists here, so the
// contribution and selection matrices it builds are run through the CPU
// dense kernel and compared with the per-level CPU predictions.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "accelerator/backend.hpp"
#include "accelerator/operations.hpp"
#include "boosting/booster/regressor.hpp"
#include "boosting/booster/work_sizes.hpp"
#include "boosting/config/training_config.hpp"
#include "boosting_test_util.hpp"

namespace ostrel::boosting {
namespace {

DenseMatrix random_rows(std::size_t rows, std::size_t cols, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<double> v(rows * cols);
  for (double& x : v) x = n(rng);
  return dense_matrix_from_parts(rows, cols, std::move(v)).value();
}

TEST(QuantileDense, MatricesThroughTheCpuKernelMatchTheCpuRows) {
  DenseMatrix x = random_rows(400, 3, 5);
  std::vector<double> y(x.rows());
  for (std::size_t r = 0; r < y.size(); ++r) y[r] = 10.0 * x.value(r, 0) - 4.0 * x.value(r, 2) + 3.0 * std::sin(x.value(r, 1));
  TrainingConfig config = default_training_config();
  config.n_estimators = 30;
  config.learning_rate = 0.2;
  config.min_samples_leaf = 5;
  const std::vector<double> levels{0.1, 0.5, 0.9};
  auto set = fit_quantile_regressor_set(x, y, std::nullopt, config, levels, "cpu");
  ASSERT_TRUE(set) << set.error().message;

  auto in = quantile_set_dense_inputs(*set, x);
  ASSERT_TRUE(in) << in.error().message;
  const std::size_t k = 3 * 31;
  ASSERT_EQ(in->terms, k);
  ASSERT_EQ(in->contributions.size(), x.rows() * k);
  ASSERT_EQ(in->selection.size(), k * 3);
  EXPECT_EQ(in->bias, std::vector<float>(3, 0.0f));
  // Column 31 is the first term (the initial prediction) of the second model.
  EXPECT_EQ(in->selection[31 * 3 + 1], 1.0f);
  EXPECT_EQ(in->selection[31 * 3 + 0], 0.0f);
  EXPECT_EQ(in->contributions[7 * k + 31], static_cast<float>(set->models[1].init_prediction));

  auto cpu = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Dense);
  ASSERT_TRUE(cpu);
  auto sums = accelerator::dense_layer(
      *cpu, accelerator::MatrixView<const float>(in->contributions.data(), x.rows(), k), in->selection, in->bias);
  ASSERT_TRUE(sums) << sums.error().display();
  auto reference = predict_quantile_regressor_set(*set, x);
  ASSERT_TRUE(reference);
  for (std::size_t r = 0; r < x.rows(); ++r) {
    for (std::size_t j = 0; j < 3; ++j) {
      double scale = 0.0;
      for (std::size_t c = 0; c < k; ++c) scale += std::fabs(in->contributions[r * k + c] * in->selection[c * 3 + j]);
      // 31 f32 roundings of the terms and of the sum.
      EXPECT_NEAR((*sums)[r][j], (*reference)[j][r], 64 * 6e-8 * scale) << r << " " << j;
    }
  }
}

Model leaf_model(std::size_t trees) {
  Model m;
  m.feature_count = 1;
  m.learning_rate = 0.1;
  m.trees.assign(trees, Tree{testing::leaf(1.0)});
  return m;
}

TEST(QuantileDense, WhenTheDenseBranchRuns) {
  QuantileRegressorSet set;
  set.quantiles = {0.1, 0.5, 0.9};
  set.models.assign(3, leaf_model(100));
  EXPECT_FALSE(quantile_set_takes_dense_path(set, 1000000));  // no selection
  set.backend = accelerator::BackendSelection{"metal", "metal", {"cpu", "metal"}};
  EXPECT_FALSE(quantile_set_takes_dense_path(set, 10));  // K = 303, work 9090
  EXPECT_TRUE(quantile_set_takes_dense_path(set, 20));   // work 18180
  set.backend->selected = "cpu";
  EXPECT_FALSE(quantile_set_takes_dense_path(set, 20));
  set.backend->selected = "metal";
  set.models[1].prediction_transform = PredictionTransform::Expm1;
  EXPECT_FALSE(quantile_set_takes_dense_path(set, 20));
  set.models[1].prediction_transform = PredictionTransform::Identity;
  // A list-valued sparse split needs the sparse columns the CPU path reads.
  set.models[2].trees[0].root = testing::branch(Split{SparseListContainsAnySplit{0, {1, 2}, false}}, testing::leaf(0),
                                                testing::leaf(1));
  EXPECT_FALSE(quantile_set_takes_dense_path(set, 20));
}

// The estimators' gate over a work's dimensions: 16384 accelerates, an
// overflowing product counts as large, "cpu" never accelerates.
TEST(WorkSizes, WorthAcceleratingOverTheProduct) {
  EXPECT_FALSE(worth_accelerating("metal", {128, 127}));
  EXPECT_TRUE(worth_accelerating("metal", {128, 128}));
  EXPECT_TRUE(worth_accelerating("metal", {UINT64_MAX, 2, 0}));
  EXPECT_FALSE(worth_accelerating("cpu", {UINT64_MAX, 2}));
}

}  // namespace
}  // namespace ostrel::boosting
