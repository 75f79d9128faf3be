/*
 * Trains regressors and quantile regressor sets end to end on synthetic data and checks their
 * results. A seeded SplitMix64 generator feeds regression_data, which builds a row-major dense
 * matrix and targets from a fixed formula plus Gaussian noise, so each seed gives the same data
 * every run. regressor_config starts from the default configuration resolved to the cpu backend.
 * The tests fix the order and text of validation errors and how splitters are resolved from row
 * count and loss. They also check that the row-by-row, array and additive prediction paths agree,
 * and that models come out bit-identical across thread pools. Finally they check quantile
 * coverage, the saved JSON text and the row threshold of the accelerated prediction path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/core.h>

#include "common/pool.hpp"
#include "accelerator/device_guard.hpp"
#include "common/rng.hpp"
#include "boosting/booster/classifier.hpp"
#include "boosting/booster/ranker.hpp"
#include "boosting/booster/regressor.hpp"
#include "boosting/io/artifact_json.hpp"

using namespace ostrel;
using namespace ostrel::boosting;

namespace {

// Applies the Box–Muller transform to turn two uniforms into one standard normal draw. u1 is
// clamped to 1e-300 so that a zero from the generator cannot make the log infinite.
double normal(common::SplitMix64& rng) {
  const double u1 = std::max(rng.next_f64(), 1e-300), u2 = rng.next_f64();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

struct RegressionData {
  DenseMatrix x;
  std::vector<double> y;
};

// y = 3 x0 - 2 x1^2 + sin(3 x2) + noise, features uniform in [-1, 1].
RegressionData regression_data(std::size_t rows, std::size_t cols, std::uint64_t seed, double scale = 1.0,
                               double noise = 0.1) {
  // A fixed seed makes the data repeatable, and the thread-count tests depend on that to compare
  // two fits.
  common::SplitMix64 rng(seed);
  std::vector<double> values(rows * cols);
  for (double& v : values) v = 2.0 * rng.next_f64() - 1.0;
  std::vector<double> y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* f = &values[r * cols];
    // With only two columns the sine term sees 0, and sin(0) = 0 drops it. f[1] is always read, so
    // cols must be at least 2.
    const double third = cols > 2 ? f[2] : 0.0;
    // scale multiplies the noise as well as the signal, so scale 1000 with noise 0.5 gives noise
    // with a standard deviation of 500.
    y[r] = scale * (3.0 * f[0] - 2.0 * f[1] * f[1] + std::sin(3.0 * third) + noise * normal(rng));
  }
  // The shape always matches rows * cols values, so the result is dereferenced without a check.
  return {*dense_matrix_from_parts(rows, cols, std::move(values)), std::move(y)};
}

// Gives 30 trees of depth 4 at rate 0.1 unless the caller overrides them. Tests pass small counts
// to keep runs short.
TrainingConfigMetadata regressor_config(std::uint64_t trees = 30, std::uint64_t depth = 4) {
  auto c = *resolve_training_backend(default_training_config(), "cpu");
  c.n_estimators = trees;
  c.max_depth = depth;
  c.learning_rate = 0.1;
  return c;
}

// The two trailing empty lists mean the arrays carry no sparse-set columns.
PredictionArrays arrays_of(const DenseMatrix& x) { return PredictionArrays{x.rows(), x.cols(), x.values(), {}, {}}; }

}  // namespace

TEST(Regressor, ValidationMessagesInOrder) {
  auto data = regression_data(50, 3, 1);
  // Each case edits a fresh configuration and supplies its own targets. The fit must fail with
  // exactly that message.
  struct Case {
    const char* message;
    std::function<void(TrainingConfigMetadata&)> edit;
    std::vector<double> y;
  };
  const auto y = data.y;
  auto bad_y = y;
  bad_y[3] = NAN;
  // The first case has both an infinite rate and only 3 targets for 50 rows, and only the rate
  // message is expected. So the configuration is checked before shapes, and shapes before target
  // values.
  const std::vector<Case> cases = {
      {"learning_rate must be finite", [](auto& c) { c.learning_rate = INFINITY; }, std::vector<double>(3, 0.0)},
      {"X row count must match y length", [](auto&) {}, std::vector<double>(3, 0.0)},
      {"targets must be finite", [](auto&) {}, bad_y},
      {"log_l2 targets must be greater than -offset", [](auto& c) { c.loss = LogL2LossConfig{1.0}; },
       std::vector<double>(50, -1.0)},
      {"huber delta must be positive and finite", [](auto& c) { c.loss = HuberLossConfig{0.0}; }, y},
      {"quantile alpha must be finite and in (0, 1)", [](auto& c) { c.loss = QuantileLossConfig{1.0}; }, y},
      {"quantile loss currently requires constant leaves",
       [](auto& c) {
         c.loss = QuantileLossConfig{0.5};
         c.leaf_predictor = LeafPredictorKind::Linear;
       },
       y},
      {"monotonic_constraints has length 2, but X has 3 features",
       [](auto& c) { c.monotonic_constraints = {5, 5}; }, y},
      {"monotonic_constraints values must be -1, 0, or 1", [](auto& c) { c.monotonic_constraints = {1, 2, 0}; }, y},
      {"monotonic constraints currently support only axis splitters",
       [](auto& c) {
         c.monotonic_constraints = {1, 0, 0};
         c.splitters = {AxisSplitter{}, Diagonal2DSplitter{}};
       },
       y},
      {"interaction constraint groups must be sorted and deduplicated",
       [](auto& c) { c.interaction_constraints = {{3 - 3, 1}, {2, 2}}; }, y},
      {"interaction constraint feature index out of range", [](auto& c) { c.interaction_constraints = {{0, 3}}; }, y},
  };
  for (const auto& c : cases) {
    // Two trees keep each case cheap. Every case is meant to fail before training anyway.
    auto config = regressor_config(2);
    c.edit(config);
    auto fit = fit_regressor(config, data.x, c.y, std::nullopt);
    ASSERT_FALSE(fit.has_value()) << c.message;
    EXPECT_EQ(fit.error().message, c.message);
  }
  // A negative finite learning rate passes; -0.0 weights pass, negative ones fail.
  auto config = regressor_config(2);
  // The rate check tests only finiteness, so a negative rate fits.
  config.learning_rate = -0.1;
  EXPECT_TRUE(fit_regressor(config, data.x, y, std::nullopt).has_value());
  std::vector<double> w(50, 1.0);
  w[7] = -1.0;
  EXPECT_EQ(fit_regressor(regressor_config(2), data.x, y, std::span<const double>(w)).error().message,
            "sample weights must be finite and non-negative");
}

// The estimator's fit (configuration plus backend name) refuses a linear-leaf
// column outside X, with any leaf predictor, before fitting; unknown backends
// are refused first.
TEST(Regressor, EstimatorFitChecksBackendThenLinearLeafColumns) {
  auto data = regression_data(50, 3, 2);
  TrainingConfig config = default_training_config();
  config.n_estimators = 2;
  // Index 3 is outside the 3 columns of X.
  config.linear_leaf_features = {0, 3};
  for (auto leaf : {LeafPredictorKind::Constant, LeafPredictorKind::Linear}) {
    config.leaf_predictor = leaf;
    auto fit = fit_regressor(config, "cpu", data.x, data.y, std::nullopt);
    ASSERT_FALSE(fit.has_value());
    // display() adds the "invalid input: " prefix to the message.
    EXPECT_EQ(fit.error().display(), "invalid input: linear_leaf_features contains an out-of-range feature index");
  }
  // The column list is still bad, yet a different error comes back. So the backend name is checked
  // first.
  auto unknown = fit_regressor(config, "no-such-backend", data.x, data.y, std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, CoreError::Kind::InvalidInput);
  EXPECT_NE(unknown.error().message, "linear_leaf_features contains an out-of-range feature index");
  config.linear_leaf_features = {0, 2};
  auto fitted = fit_regressor(config, "cpu", data.x, data.y, std::nullopt);
  ASSERT_TRUE(fitted.has_value()) << fitted.error().display();
  // The fitted model's stored configuration keeps the accepted list unchanged.
  EXPECT_EQ(fitted->training_config->linear_leaf_features, (std::vector<std::uint64_t>{0, 2}));
}

TEST(Regressor, SplitterResolution) {
  TrainingConfig c = default_training_config();
  // Auto resolves by row count. At 2047 rows it becomes an exact axis splitter; from 2048 rows it
  // becomes 512-bin histograms.
  EXPECT_EQ(resolve_splitters(c, 2047), (std::vector<SplitterKind>{AxisSplitter{}}));
  EXPECT_EQ(resolve_splitters(c, 2048), (std::vector<SplitterKind>{AxisHistogramSplitter{512}}));
  c.loss = LogL2LossConfig{1.0};
  // LogL2 keeps the histogram choice, while the losses in the next loop stay exact even at 5000
  // rows.
  EXPECT_EQ(resolve_splitters(c, 2048), (std::vector<SplitterKind>{AxisHistogramSplitter{512}}));
  for (LossConfig loss : {LossConfig{L1Loss{}}, LossConfig{HuberLossConfig{1.0}}, LossConfig{QuantileLossConfig{0.3}}}) {
    c.loss = loss;
    EXPECT_EQ(resolve_splitters(c, 5000), (std::vector<SplitterKind>{AxisSplitter{}}));
  }
  c.loss = L2Loss{};
  c.splitters = {};
  // An empty splitter list resolves like Auto.
  EXPECT_EQ(resolve_splitters(c, 4096), (std::vector<SplitterKind>{AxisHistogramSplitter{512}}));
  c.splitters = {Diagonal2DSplitter{}, AutoSplitter{}};
  c.fuzzy = true;
  // With fuzzy set, Auto inside a list becomes an exact AxisSplitter, and the other kinds keep
  // their place.
  EXPECT_EQ(resolve_splitters(c, 4096), (std::vector<SplitterKind>{Diagonal2DSplitter{}, AxisSplitter{}}));
}

TEST(Regressor, FitsAndPredictsOnEveryPath) {
  auto train = regression_data(3000, 5, 2);
  auto model = fit_regressor(regressor_config(40, 4), train.x, train.y, std::nullopt);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  // There is one history entry per tree, and the last one is numbered 40.
  ASSERT_EQ(model->trees.size(), 40u);
  ASSERT_EQ(model->training_history.size(), 40u);
  EXPECT_EQ(model->training_history.front().name, "train/rmse");
  EXPECT_EQ(model->training_history.back().iteration, 40u);
  // Over 40 trees the training RMSE must fall below half its first value.
  EXPECT_LT(model->training_history.back().value, 0.5 * model->training_history.front().value);
  EXPECT_EQ(*model->metadata, (ModelMetadata{"ostrel-core", "0.3.11", std::nullopt}));
  EXPECT_FALSE(model->target_name.has_value());
  // 3000 rows: Auto resolved to 512-bin histograms in the stored configuration.
  ASSERT_TRUE(model->training_config.has_value());
  // Auto is stored already resolved, not as Auto, so a reloaded model reports the splitters it was
  // actually trained with.
  EXPECT_EQ(model->training_config->splitters, (std::vector<SplitterKind>{AxisHistogramSplitter{512}}));
  EXPECT_EQ(model->training_config->backend->selected, "cpu");

  auto rows = predict_regressor(*model, train.x);
  ASSERT_TRUE(rows.has_value());
  // The training history's last RMSE is the RMSE of the row path's predictions.
  double se = 0;
  for (std::size_t i = 0; i < rows->size(); ++i) se += ((*rows)[i] - train.y[i]) * ((*rows)[i] - train.y[i]);
  EXPECT_NEAR(std::sqrt(se / rows->size()), model->training_history.back().value, 1e-9);

  // 3000 rows x 40 trees: flat, evaluated row by row; then 12000 rows: in blocks.
  EXPECT_EQ(regressor_array_strategy(*model), ArrayStrategy::Flat);
  auto flat = predict_regressor_arrays(*model, arrays_of(train.x));
  ASSERT_TRUE(flat.has_value());
  for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_NEAR((*flat)[i], (*rows)[i], 1e-12);
  // This is new data from another seed, large enough that the array path works in blocks.
  auto big = regression_data(12000, 5, 3);
  auto blocked = predict_regressor_arrays(*model, arrays_of(big.x));
  auto walked = predict_regressor(*model, big.x);
  ASSERT_TRUE(blocked && walked);
  for (std::size_t i = 0; i < walked->size(); ++i) EXPECT_NEAR((*blocked)[i], (*walked)[i], 1e-12);

  auto additive = predict_regressor_additive(*model, train.x);
  ASSERT_TRUE(additive.has_value());
  // There are 41 terms per row: the initial prediction followed by one term per tree.
  EXPECT_EQ((*additive)[0].size(), 41u);
  EXPECT_EQ((*additive)[0][0], model->init_prediction);

  // Depth 1: stumps; same values as the tree walk.
  auto stump_model = *fit_regressor(regressor_config(10, 1), train.x, train.y, std::nullopt);
  EXPECT_EQ(regressor_array_strategy(stump_model), ArrayStrategy::Stumps);
  auto s1 = *predict_regressor_arrays(stump_model, arrays_of(train.x));
  auto s2 = *predict_regressor(stump_model, train.x);
  for (std::size_t i = 0; i < s1.size(); ++i) EXPECT_NEAR(s1[i], s2[i], 1e-12);
}

TEST(Regressor, DegenerateConfigurations) {
  auto data = regression_data(100, 3, 4);
  // With zero trees the model is only its initial prediction. For L2 that is the mean of y, as the
  // next lines check.
  auto none = *fit_regressor(regressor_config(0), data.x, data.y, std::nullopt);
  EXPECT_TRUE(none.trees.empty());
  EXPECT_TRUE(none.training_history.empty());
  double mean = 0;
  for (double v : data.y) mean += v;
  EXPECT_NEAR(none.init_prediction, mean / 100.0, 1e-12);
  EXPECT_EQ(regressor_array_strategy(none), ArrayStrategy::Constant);
  EXPECT_EQ((*predict_regressor_arrays(none, arrays_of(data.x)))[5], none.init_prediction);
  // Depth 0 also grows no trees, even when 5 are requested.
  EXPECT_TRUE(fit_regressor(regressor_config(5, 0), data.x, data.y, std::nullopt)->trees.empty());

  std::vector<double> zero(100, 0.0);
  auto zero_w = *fit_regressor(regressor_config(3), data.x, data.y, std::span<const double>(zero));
  // With every weight zero, each recorded metric value is exactly 0.0.
  for (const auto& m : zero_w.training_history) EXPECT_EQ(m.value, 0.0);

  // LogL2: log-space initial value, Expm1 transform.
  std::vector<double> positive(100);
  // exp(y) - 0.5 is always above -0.5, which is greater than -offset = -1, so the log_l2 target
  // check passes.
  for (std::size_t i = 0; i < 100; ++i) positive[i] = std::exp(data.y[i]) - 0.5;
  auto c = regressor_config(5);
  c.loss = LogL2LossConfig{1.0};
  auto log_model = fit_regressor(c, data.x, positive, std::nullopt);
  ASSERT_TRUE(log_model.has_value()) << log_model.error().message;
  EXPECT_EQ(log_model->prediction_transform, PredictionTransform::Expm1);
  auto p = *predict_regressor(*log_model, data.x);
  auto terms = *predict_regressor_additive(*log_model, data.x);
  double raw = 0;
  for (double t : terms[0]) raw += t;
  // The additive terms are in log space. Their sum through expm1 must give the final prediction.
  EXPECT_NEAR(p[0], std::expm1(raw), 1e-9);
}

TEST(Regressor, ArrayChecks) {
  auto data = regression_data(100, 2, 5);
  auto model = *fit_regressor(regressor_config(3), data.x, data.y, std::nullopt);
  std::vector<double> five(5, 0.0);
  // A 3x2 matrix needs 6 values, and only 5 are given.
  EXPECT_EQ(predict_regressor_arrays(model, {3, 2, five, {}, {}}).error().message, "matrix shape 3x2 does not match 5 values");
  std::vector<double> six(6, 0.0);
  // The 2x3 shape fits its 6 values, but the model was trained on 2 features.
  EXPECT_EQ(predict_regressor_arrays(model, {2, 3, six, {}, {}}).error().message, "X has 3 features, but model expects 2");
  six[4] = NAN;
  EXPECT_EQ(predict_regressor_arrays(model, {3, 2, six, {}, {}}).error().message, "dataset values must be finite");
  six[4] = 0.0;
  // There are two offsets columns and one ids column, so the column counts differ.
  std::vector<std::vector<std::uint64_t>> two_offsets{{0, 0, 0, 0}, {0, 0, 0, 0}}, one_ids{{}};
  EXPECT_EQ(predict_regressor_arrays(model, {3, 2, six, two_offsets, one_ids}).error().message,
            "sparse_offsets and sparse_ids must contain the same number of columns");
  std::vector<std::vector<std::uint64_t>> ids{{1, 2, 3}};
  // With 3 rows and 3 ids: decreasing goes down from 2 to 1; span starts at 1 instead of covering
  // ids from 0; short_off has 2 entries instead of rows + 1 = 4.
  std::vector<std::vector<std::uint64_t>> decreasing{{0, 2, 1, 3}}, span{{1, 2, 3, 3}}, short_off{{0, 3}};
  EXPECT_EQ(predict_regressor_arrays(model, {3, 2, six, decreasing, ids}).error().message,
            "sparse_offsets column 0 must be non-decreasing");
  EXPECT_EQ(predict_regressor_arrays(model, {3, 2, six, span, ids}).error().message,
            "sparse_offsets column 0 must span sparse_ids exactly");
  EXPECT_EQ(predict_regressor_arrays(model, {3, 2, six, short_off, ids}).error().message,
            "sparse_offsets column 0 must have rows + 1 entries");
}

TEST(Regressor, SameModelForAnyThreadCount) {
  auto data = regression_data(5000, 6, 6);
  auto config = regressor_config(15, 5);
  config.splitters = {AxisHistogramSplitter{64}};
  common::ThreadPool one(1), four(4);
  // run executes the fit inside the given pool. The trees, history and initial value are then
  // compared for exact equality, not within a tolerance.
  auto a = one.run([&] { return fit_regressor(config, data.x, data.y, std::nullopt); });
  auto b = four.run([&] { return fit_regressor(config, data.x, data.y, std::nullopt); });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->trees, b->trees);
  EXPECT_EQ(a->training_history, b->training_history);
  EXPECT_EQ(a->init_prediction, b->init_prediction);
}

// Several 16384-row blocks with uneven weights: the stored "train/rmse"
// history is the same bits for 1 and 4 threads.
TEST(Regressor, TrainingHistoryIsTheSameForAnyThreadCount) {
  auto data = regression_data(40000, 3, 9, 100.0, 1.0);
  std::vector<double> weights(data.y.size());
  // Weights cycle through 7 values from 0.1 up to 0.1 + 6 * 0.37 = 2.32, so blocks carry uneven
  // weight sums.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 0.1 + static_cast<double>(i % 7) * 0.37;
  auto config = regressor_config(4, 3);
  common::ThreadPool one(1), four(4);
  const std::span<const double> w(weights);
  auto a = one.run([&] { return fit_regressor(config, data.x, data.y, w); });
  auto b = four.run([&] { return fit_regressor(config, data.x, data.y, w); });
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->training_history.size(), 4u);
  EXPECT_EQ(a->training_history, b->training_history);
}

TEST(QuantileSet, CoverageOnLargeScaleTargets) {
  // Targets of scale 1000: the quantile trees must learn the conditional
  // quantiles, not crawl from the starting quantile by steps of the rate.
  auto train = regression_data(2500, 4, 7, 1000.0, 0.5);
  auto test = regression_data(3000, 4, 8, 1000.0, 0.5);
  TrainingConfig config = default_training_config();
  config.n_estimators = 100;
  config.learning_rate = 0.1;
  // Exact splits score every threshold with an O(rows) pass under the
  // quantile loss; a few bins keep the test quick.
  config.splitters = {AxisHistogramSplitter{16}};
  const std::vector<double> levels{0.1, 0.5, 0.9};
  auto set = fit_quantile_regressor_set(train.x, train.y, std::nullopt, config, levels, "cpu");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  ASSERT_EQ(set->models.size(), 3u);
  // Each model's target name is its level written with three decimals.
  EXPECT_EQ(*set->models[0].target_name, "quantile_0.100");
  EXPECT_EQ(*set->models[1].target_name, "quantile_0.500");
  EXPECT_EQ(set->backend->selected, "cpu");
  for (std::size_t k = 0; k < levels.size(); ++k)
    EXPECT_EQ(set->models[k].training_config->loss, LossConfig{QuantileLossConfig{levels[k]}});
  auto predictions = predict_quantile_regressor_set(*set, test.x);
  ASSERT_TRUE(predictions.has_value());
  for (std::size_t k = 0; k < levels.size(); ++k) {
    std::size_t below = 0;
    // This counts the test targets at or below the prediction. For a well-calibrated level the
    // fraction is close to the level itself.
    for (std::size_t i = 0; i < test.y.size(); ++i) below += test.y[i] <= (*predictions)[k][i];
    const double coverage = static_cast<double>(below) / test.y.size();
    // RecordProperty attaches the measured value to the test's output report.
    RecordProperty(fmt::format("coverage_{}", levels[k]), fmt::format("{:.4f}", coverage));
    EXPECT_NEAR(coverage, levels[k], 0.05) << "level " << levels[k];
  }
  // The median model tracks the signal: its error is far below the target's spread.
  double abs_err = 0.0, spread = 0.0, mean = 0.0;
  for (double v : test.y) mean += v / test.y.size();
  for (std::size_t i = 0; i < test.y.size(); ++i) {
    abs_err += std::abs(test.y[i] - (*predictions)[1][i]);
    spread += std::abs(test.y[i] - mean);
  }
  RecordProperty("median_abs_error_over_spread", fmt::format("{:.4f}", abs_err / spread));
  // The total absolute error must be under 40% of the targets' total absolute deviation from their
  // mean.
  EXPECT_LT(abs_err, 0.4 * spread);
}

TEST(QuantileSet, LevelChecks) {
  auto data = regression_data(20, 2, 9);
  const TrainingConfig config = default_training_config();
  struct Case {
    std::vector<double> levels;
    const char* message;
  };
  // The cases are an empty list, a level at 0, a level at 1, a repeated level and a decreasing
  // list.
  for (const auto& c : std::vector<Case>{{{}, "quantiles must contain at least one level"},
                                         {{0.0}, "quantile must be finite and in (0, 1)"},
                                         {{0.5, 1.0}, "quantile must be finite and in (0, 1)"},
                                         {{0.5, 0.5}, "quantiles must be strictly increasing"},
                                         {{0.5, 0.4}, "quantiles must be strictly increasing"}}) {
    EXPECT_EQ(fit_quantile_regressor_set(data.x, data.y, std::nullopt, config, c.levels, "cpu").error().message, c.message);
  }
  auto y = data.y;
  y[2] = INFINITY;
  const std::vector<double> ok{0.5};
  // An infinite target with an unknown backend still gives the target message, so targets are
  // checked before the backend is resolved.
  EXPECT_EQ(fit_quantile_regressor_set(data.x, y, std::nullopt, config, ok, "no-such-backend").error().message,
            "targets must be finite");
  // A default-constructed set holds no models and is refused at prediction.
  QuantileRegressorSet empty;
  EXPECT_EQ(predict_quantile_regressor_set(empty, data.x).error().message,
            "quantile regressor set must contain at least one model");
}

TEST(Regressor, AcceleratedPathThreshold) {
  // Work of 16384 terms or more reaches the device's single-precision sum
  // (or, with no device, fails with the backend's text); smaller work stays
  // on the processor and gives its exact result.
  auto data = regression_data(300, 2, 10);
  auto model = *fit_regressor(regressor_config(63, 2), data.x, data.y, std::nullopt);
  // This requests and selects webgpu, with cpu also listed.
  const BackendSelection gpu{"webgpu", "webgpu", {"cpu", "webgpu"}};
  // Copies the first n rows. The matrix is row-major with 2 columns, so n rows take n * 2 values.
  auto rows = [&](std::size_t n) {
    std::vector<double> v(data.x.values().begin(), data.x.values().begin() + n * 2);
    return *dense_matrix_from_parts(n, 2, std::move(v));
  };
  auto large = predict_regressor_accelerated(model, rows(256), gpu);  // (63 + 1) x 256 = 16384
  if (ostrel::accelerator::webgpu::webgpu_device_available()) {
    ASSERT_TRUE(large.has_value()) << large.error().message;
    const auto exact = *predict_regressor(model, rows(256));
    // At least one differing value shows the sum ran in single precision and not on the exact
    // processor path.
    bool rounded = false;
    for (std::size_t r = 0; r < exact.size(); ++r) {
      // The tolerance is relative: 1e-5 times (1 + |exact|).
      EXPECT_NEAR((*large)[r], exact[r], 1e-5 * (1.0 + std::abs(exact[r]))) << r;
      rounded = rounded || (*large)[r] != exact[r];
    }
    EXPECT_TRUE(rounded) << "the sum did not run in single precision";
  } else {
    ASSERT_EQ(ostrel::test::required_webgpu_adapter(), nullptr) << "no WebGPU device";
    EXPECT_FALSE(large.has_value());
  }
  // (63 + 1) x 255 = 16320 is below 16384, so the processor path runs and the results must match
  // exactly.
  auto small = predict_regressor_accelerated(model, rows(255), gpu);
  ASSERT_TRUE(small.has_value()) << small.error().message;
  EXPECT_EQ(*small, *predict_regressor(model, rows(255)));
  const BackendSelection cpu{"cpu", "cpu", {"cpu"}};
  // With a cpu selection the accelerated entry point succeeds even above the threshold: (63 + 1) x
  // 300 = 19200.
  EXPECT_TRUE(predict_regressor_accelerated(model, rows(300), cpu).has_value());
  EXPECT_EQ(predict_regressor_with_backend(model, rows(10), "no-such-backend").has_value(), false);
}

TEST(QuantileSet, RecordText) {
  auto data = regression_data(200, 2, 12);
  TrainingConfig config = default_training_config();
  config.n_estimators = 2;
  const std::vector<double> levels{0.05, 0.5};
  auto set = fit_quantile_regressor_set(data.x, data.y, std::nullopt, config, levels, "cpu");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  auto text = serialize_quantile_regressor_set_json(*set);
  ASSERT_TRUE(text.has_value());
  // The text must start with the level list, followed by the first model's artifact_version of 1.
  EXPECT_EQ(text->rfind("{\"quantiles\":[0.05,0.5],\"models\":[{\"artifact_version\":1,", 0), 0u) << *text;
  EXPECT_NE(text->find("\"target_name\":\"quantile_0.050\""), std::string::npos);
  EXPECT_NE(text->find("\"loss\":{\"Quantile\":{\"alpha\":0.5}}"), std::string::npos);
  // Finds the last "],\"backend\":" and requires the backend object there to begin with requested
  // "cpu".
  EXPECT_EQ(text->substr(text->rfind("],\"backend\":")).rfind("],\"backend\":{\"requested\":\"cpu\"", 0), 0u);
}

// Any max_depth fits: a large one is the common way to say "unlimited", and
// trees then stop where the data and min_samples_leaf stop them. (A grown
// tree too deep for the readers is refused when saved; see ModelLoad.NestingLimitOfTrees.)
TEST(Regressor, AnyDepthFits) {
  auto data = regression_data(200, 3, 9);
  // Sets min_samples_leaf to 1 so that only depth or the data can stop growth.
  auto config = regressor_config(3, 64);
  config.min_samples_leaf = 1;
  auto bounded = fit_regressor(config, data.x, data.y, std::nullopt);
  config.max_depth = std::uint64_t{1} << 40;
  auto unlimited = fit_regressor(config, data.x, data.y, std::nullopt);
  ASSERT_TRUE(bounded.has_value() && unlimited.has_value());
  // Equal trees at depth 64 and at 2^40 show that 200 rows stop growth before depth 64 is reached.
  EXPECT_EQ(bounded->trees, unlimited->trees);
}
