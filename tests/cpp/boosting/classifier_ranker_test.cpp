/*
 * Checks the boosted classifier and ranker end to end: the exact first error each invalid input
 * gets, model shape after fitting on synthetic data with known structure, and agreement between
 * the prediction entry points. Helpers build a config resolved for the "cpu" backend, a matrix of
 * random values in [-1, 1), and mean log loss. Each validation case edits a fresh config, so the
 * case order must follow the order in which the fit checks its inputs. Fit tests compare margins
 * with a manual node walk and compare models grown on one thread and on four threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "boosting/booster/classifier.hpp"
#include "boosting/booster/ranker.hpp"
#include "boosting/tree/evaluate.hpp"

using namespace ostrel;
using namespace ostrel::boosting;

namespace {

// Fills the objective, tree count, learning rate 0.1, depth 3 and one histogram splitter with
// argument 64, then returns the config as resolved for the "cpu" backend, so every fit uses that
// backend's filled-in settings.
ClassifierTrainingConfigMetadata classifier_config(ClassifierObjective objective, std::uint64_t trees = 10) {
  ClassifierTrainingConfigMetadata c;
  c.objective = objective;
  c.n_estimators = trees;
  c.learning_rate = 0.1;
  c.max_depth = 3;
  c.splitters = {AxisHistogramSplitter{64}};
  return *resolve_classifier_backend(c, "cpu");
}

// Each value is 2u - 1 for a draw u from next_f64, so a u in [0, 1) lands in [-1, 1). The vector
// fills row by row, and the matrix is built from it in the same order.
DenseMatrix uniform_matrix(std::size_t rows, std::size_t cols, common::SplitMix64& rng) {
  std::vector<double> v(rows * cols);
  for (double& x : v) x = 2.0 * rng.next_f64() - 1.0;
  return *dense_matrix_from_parts(rows, cols, std::move(v));
}

// Clamping to [1e-15, 1 - 1e-15] keeps log away from 0. A predicted 0 for a positive label then
// costs about 34.5 instead of infinity.
double logloss(const std::vector<double>& p1, const std::vector<double>& y) {
  double s = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double p = std::clamp(p1[i], 1e-15, 1 - 1e-15);
    s -= y[i] * std::log(p) + (1 - y[i]) * std::log(1 - p);
  }
  return s / y.size();
}

}  // namespace

// The cases are listed in the order the fit checks its inputs. Each case breaks one rule on
// otherwise valid input. For example, the label 1e9 gives ids 0..1e9, which the message counts as
// 1000000001 classes. The label 1e30 is reported as out of range instead of being counted.
TEST(Classifier, ValidationMessagesInOrder) {
  common::SplitMix64 rng(1);
  auto x = uniform_matrix(6, 2, rng);
  // Each case holds the expected message, an edit applied to a fresh config, and the labels to fit
  // against.
  struct Case {
    const char* message;
    std::function<void(ClassifierTrainingConfigMetadata&)> edit;
    std::vector<double> labels;
  };
  const std::vector<double> ok{0, 1, 0, 1, 0, 1};
  const std::vector<Case> cases = {
      {"n_estimators must be positive", [](auto& c) { c.n_estimators = 0; }, ok},
      {"learning_rate must be positive and finite", [](auto& c) { c.learning_rate = 0.0; }, ok},
      {"min_samples_leaf must be positive", [](auto& c) { c.min_samples_leaf = 0; }, ok},
      {"min_gain must be finite and non-negative", [](auto& c) { c.min_gain = NAN; }, ok},
      {"linear_leaf_features contains an out-of-range feature index", [](auto& c) { c.linear_leaf_features = {2}; },
       ok},
      {"class_weights must be finite and non-negative", [](auto& c) { c.class_weights = {1.0, -1.0}; }, ok},
      {"X row count must match y length", [](auto&) {}, {0, 1}},
      {"binary_logloss requires exactly two classes", [](auto&) {}, {0, 2, 0, 2, 0, 2}},
      {"class_weights has length 2, but classifier has 3 classes",
       [](auto& c) {
         c.objective = ClassifierObjective::MulticlassLogLoss;
         c.class_weights = {1.0, 2.0};
       },
       {0, 1, 2, 0, 1, 2}},
      {"classifier has 1000000001 classes, but at most 65536 are supported",
       [](auto& c) { c.objective = ClassifierObjective::MulticlassLogLoss; }, {0, 1, 1e9, 0, 1, 0}},
      {"classifier targets must be finite non-negative integer class ids", [](auto&) {}, {0, 1, 1.5, 0, 1, 0}},
      {"classifier targets must be finite non-negative integer class ids", [](auto&) {}, {0, 1, NAN, 0, 1, 0}},
      {"classifier target class id is out of range", [](auto&) {}, {0, 1, 1e30, 0, 1, 0}},
      {"classifier targets must contain at least two classes", [](auto&) {}, {1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    // The config is rebuilt in every iteration with only 2 trees, so one case's edit cannot leak
    // into the next.
    auto config = classifier_config(ClassifierObjective::BinaryLogLoss, 2);
    c.edit(config);
    auto fit = fit_classifier(config, x, c.labels, std::nullopt);
    ASSERT_FALSE(fit.has_value()) << c.message;
    EXPECT_EQ(fit.error().message, c.message);
  }
  if (auto empty = dense_matrix_from_parts(0, 2, {})) {
    EXPECT_EQ(fit_classifier(classifier_config(ClassifierObjective::BinaryLogLoss), *empty, {}, std::nullopt)
                  .error()
                  .message,
              "classifier targets must not be empty");
  }
}

TEST(Classifier, BinaryProbabilitiesAreCalibrated) {
  // Labels drawn from a known logistic model; the fitted probabilities should
  // score about as well as the generating ones on held-out rows.
  common::SplitMix64 rng(11);
  // Holding out test rows drawn from the same model means the comparison below measures
  // generalisation and not memorisation.
  const std::size_t n_train = 20000, n_test = 10000;
  auto draw = [&](std::size_t rows, std::vector<double>& truth) {
    auto x = uniform_matrix(rows, 3, rng);
    std::vector<double> y(rows);
    truth.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      // Feature 2 never enters z, so it is pure noise. For example, x0 = 0.5 and x1 = 0 give z =
      // 1.5 and a true probability of about 0.818.
      const double z = 2.0 * x.value(r, 0) - 1.5 * x.value(r, 1) + 0.5;
      truth[r] = 1.0 / (1.0 + std::exp(-z));
      // A Bernoulli draw with the true probability, so the labels carry the noise that even the
      // generating model cannot predict.
      y[r] = rng.next_f64() < truth[r] ? 1.0 : 0.0;
    }
    return std::pair{std::move(x), std::move(y)};
  };
  std::vector<double> truth_train, truth_test;
  // Both calls share one rng, so the test rows differ from the training rows.
  auto [x_train, y_train] = draw(n_train, truth_train);
  auto [x_test, y_test] = draw(n_test, truth_test);
  auto config = classifier_config(ClassifierObjective::BinaryLogLoss, 150);
  config.min_samples_leaf = 100;
  auto model = fit_classifier(config, x_train, y_train, std::nullopt);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  // A binary model keeps a single margin, so each of the 150 iterations holds one tree.
  EXPECT_EQ(model->class_values, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(model->init_margins.size(), 1u);
  EXPECT_EQ(model->trees.size(), 150u);
  EXPECT_EQ(model->trees[0].size(), 1u);
  EXPECT_EQ(model->training_history.back().name, "train/logloss");
  // Training must lower the training log loss from the first history entry to the last.
  EXPECT_LT(model->training_history.back().value, model->training_history.front().value);

  auto proba = predict_classifier_proba(*model, x_test);
  ASSERT_TRUE(proba.has_value()) << proba.error().message;
  std::vector<double> p1(n_test);
  for (std::size_t i = 0; i < n_test; ++i) {
    // The two class probabilities come from one margin, so they must sum to 1 within rounding.
    EXPECT_NEAR((*proba)[i][0] + (*proba)[i][1], 1.0, 1e-12);
    p1[i] = (*proba)[i][1];
  }
  const double fitted = logloss(p1, y_test), generating = logloss(truth_test, y_test);
  // The fitted model may be at most 2% worse than the true probabilities, which are the best any
  // model can do on average.
  EXPECT_LT(fitted, generating * 1.02) << "fitted " << fitted << " generating " << generating;

  auto classes = *predict_classifier(*model, x_test);
  // The predicted class is 1 exactly when p1 >= 0.5, so a tie at 0.5 goes to class 1.
  for (std::size_t i = 0; i < n_test; ++i) EXPECT_EQ(classes[i], p1[i] >= 0.5 ? 1.0 : 0.0);
  auto margins = *classifier_decision_function(*model, x_test);
  EXPECT_EQ(margins[0].size(), 1u);

  auto wide = *dense_matrix_from_parts(1, 4, std::vector<double>(4, 0.0));
  // The feature count is checked before any tree is walked: 4 columns against a model trained on
  // 3.
  EXPECT_EQ(predict_classifier_proba(*model, wide).error().message, "X has 4 features, but model expects 3");
}

// Declares 5 classes while the labels use only 0..2. The model still keeps 5 class values, 5
// margins and 5 trees per iteration.
TEST(Classifier, MulticlassWithDeclaredClasses) {
  common::SplitMix64 rng(12);
  auto x = uniform_matrix(600, 2, rng);
  std::vector<double> y(600);
  // Feature 0 cut at -0.3 and 0.3 gives three bands, which depth-3 axis trees can separate. The
  // bar below is more than 95% correct (570 of 600).
  for (std::size_t r = 0; r < 600; ++r) y[r] = x.value(r, 0) < -0.3 ? 0.0 : (x.value(r, 0) < 0.3 ? 1.0 : 2.0);
  auto config = classifier_config(ClassifierObjective::MulticlassLogLoss, 20);
  config.class_count = 5;
  auto model = fit_classifier(config, x, y, std::nullopt);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  EXPECT_EQ(model->class_values.size(), 5u);
  EXPECT_EQ(model->trees.size(), 20u);
  EXPECT_EQ(model->trees[0].size(), 5u);
  EXPECT_EQ(model->training_config->class_count, 5u);
  auto pred = *predict_classifier(*model, x);
  std::size_t right = 0;
  for (std::size_t r = 0; r < 600; ++r) right += pred[r] == y[r];
  EXPECT_GT(right, 570u);
  auto proba = *predict_classifier_proba(*model, x);
  EXPECT_EQ(proba[0].size(), 5u);
  // Raw margins equal the node walk: init + learning_rate x tree k of every iteration.
  auto margins = *classifier_decision_function(*model, x);
  // Every 37th row is compared. The sum runs over iterations in order and then over trees within
  // each iteration, and equality is exact, so the decision function must add terms in the same
  // order.
  for (std::size_t r = 0; r < 600; r += 37) {
    auto expected = model->init_margins;
    for (const auto& iteration : model->trees)
      for (std::size_t k = 0; k < iteration.size(); ++k)
        expected[k] += model->learning_rate * predict_node_matrix_row(iteration[k].root, x, r);
    EXPECT_EQ(margins[r], expected);
  }
  // A loaded model with more trees per iteration than margins is refused.
  auto broken = *model;
  // With 4 margins against 5 trees per iteration, the mismatch must be refused rather than
  // indexing past the margins.
  broken.init_margins.pop_back();
  EXPECT_FALSE(predict_classifier_proba(broken, x).has_value());
}

// The data has 60 query groups of 10 rows each. Labels are 0..3 grades from feature 0; for
// example, x0 = 0.3 gives 2 × 1.3 = 2.6, which floors to 2. The clamp at 3.99 keeps x0 near 1 from
// reaching grade 4.
TEST(Ranker, ValidationAndFit) {
  common::SplitMix64 rng(21);
  const std::size_t groups_n = 60, per = 10, n = groups_n * per;
  auto x = uniform_matrix(n, 3, rng);
  std::vector<double> labels(n);
  for (std::size_t r = 0; r < n; ++r) labels[r] = std::floor(std::clamp(2.0 * (x.value(r, 0) + 1.0), 0.0, 3.99));
  // Groups are given as consecutive row counts, here 60 entries of 10 that must add up to the 600
  // rows.
  std::vector<std::uint64_t> groups(groups_n, per);

  RankerTrainingConfigMetadata c;
  c.n_estimators = 2;
  c.max_depth = 3;
  c.min_samples_leaf = 5;
  c.learning_rate = 0.2;
  c = *resolve_ranker_backend(c, "cpu");
  struct Case {
    const char* message;
    std::function<void(RankerTrainingConfigMetadata&)> edit;
    std::vector<std::uint64_t> groups;
  };
  // Each case starts from the resolved 2-tree config. The last case's groups sum to 599 for 600
  // rows.
  const std::vector<Case> cases = {
      {"n_estimators must be positive", [](auto& k) { k.n_estimators = 0; }, groups},
      {"learning_rate must be positive and finite", [](auto& k) { k.learning_rate = -0.1; }, groups},
      {"ranking groups must not be empty", [](auto&) {}, {}},
      {"ranking group sizes must be positive", [](auto&) {}, {300, 0, 300}},
      {"ranking group sizes sum to 599, but there are 600 rows", [](auto&) {}, {300, 299}},
  };
  for (const auto& k : cases) {
    auto config = c;
    k.edit(config);
    EXPECT_EQ(fit_ranker(config, x, labels, k.groups, std::nullopt).error().message, k.message);
  }

  for (auto objective : {RankerObjective::PairwiseLogit, RankerObjective::LambdaRank}) {
    auto config = c;
    config.objective = objective;
    config.n_estimators = 20;
    auto model = fit_ranker(config, x, labels, groups, std::nullopt);
    ASSERT_TRUE(model.has_value()) << model.error().message;
    EXPECT_EQ(model->init_score, 0.0);
    // Each of the 20 iterations logs ndcg, map and mrr in that order, giving 60 entries. Index 5
    // is the last entry of the second block and has iteration 2, so iterations count from 1.
    ASSERT_EQ(model->training_history.size(), 60u);
    EXPECT_EQ(model->training_history[0].name, "train/ndcg");
    EXPECT_EQ(model->training_history[1].name, "train/map");
    EXPECT_EQ(model->training_history[2].name, "train/mrr");
    EXPECT_EQ(model->training_history[5].iteration, 2u);
    auto metrics = ranker_metrics(*model, x, labels, groups);
    ASSERT_TRUE(metrics.has_value()) << metrics.error().message;
    EXPECT_GT(metrics->ndcg, 0.97);
    // The metrics on the training rows after the last tree are the last history entries.
    EXPECT_DOUBLE_EQ(metrics->ndcg, model->training_history[57].value);
    EXPECT_EQ(model->training_config->splitters, config.splitters);
  }
  // A tree-less model scores all 600 rows of x, which does not match the 10 labels, so the length
  // check fires first.
  auto few = std::vector<double>(labels.begin(), labels.begin() + 10);
  RankerModel empty;
  empty.feature_count = 3;
  EXPECT_EQ(ranker_metrics(empty, x, few, std::vector<std::uint64_t>{10}).error().message,
            "ranking scores length must match target length");
}

// Labels are floor(3u(x0 + 1)/2). Since u < 1 and x0 + 1 < 2, the value inside the floor is below
// 3, so the ids are 0..2.
TEST(Classifier, SameModelForAnyThreadCount) {
  common::SplitMix64 rng(31);
  auto x = uniform_matrix(5000, 4, rng);
  std::vector<double> y(5000);
  for (std::size_t r = 0; r < 5000; ++r) y[r] = std::floor(3.0 * rng.next_f64() * (x.value(r, 0) + 1.0) / 2.0);
  auto config = classifier_config(ClassifierObjective::MulticlassLogLoss, 8);
  config.class_count = 3;
  common::ThreadPool one(1), four(4);
  auto a = one.run([&] { return fit_classifier(config, x, y, std::nullopt); });
  auto b = four.run([&] { return fit_classifier(config, x, y, std::nullopt); });
  ASSERT_TRUE(a && b);
  // Equal trees and histories under 1 and 4 threads mean the fit must not depend on how work is
  // split across threads.
  EXPECT_EQ(a->trees, b->trees);
  EXPECT_EQ(a->training_history, b->training_history);
}
