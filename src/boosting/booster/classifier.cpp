/*
 * Fits and applies gradient-boosted classifiers. fit_classifier checks the config and labels,
 * infers the class count and sets the initial margins from the objective. In each iteration it
 * computes gradient pairs, grows one tree per margin column, adds each tree's scaled output to the
 * running scores, and records the training loss. Multiclass pairs come from a backend softmax when
 * the workload is large enough, and from the objective otherwise. Prediction checks the model
 * against the input, then sums initial margins and scaled tree outputs per row in one of three
 * ways: on the accelerator as one dense layer, through a flattened ensemble, or by walking nodes.
 * It then turns the margins into probabilities and picks a class. The backend stored in the
 * training config steers both fitting and prediction.
 */
#include "boosting/artifacts/structure_checks.hpp"
#include "boosting/booster/fit_guards.hpp"
#include "boosting/booster/classifier.hpp"
#include "boosting/booster/widened_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/core.h>

#include "accelerator/operations.hpp"
#include "boosting/booster/tree_bridge.hpp"
#include "boosting/booster/tree_params.hpp"
#include "common/pool.hpp"
#include "boosting/loss/regression_loss.hpp"
#include "boosting/metrics/ranking_metrics.hpp"
#include "boosting/tree/evaluate.hpp"
#include "boosting/numeric.hpp"
#include "boosting/booster/work_sizes.hpp"

namespace ostrel::boosting {

namespace {

using accelerator::AcceleratorOperation;

// Truncation toward zero with saturation: negatives give 0, values at or
// beyond 2^64 give the largest value.
std::uint64_t label_to_u64(double label) {
  // The negated comparison also sends NaN to 0.
  if (!(label > 0.0)) return 0;
  // The constant is 2^64. Casting a double at or above it to uint64 is undefined, so such values
  // saturate instead.
  if (label >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(label);
}

TrainingConfig classifier_tree_params(const ClassifierTrainingConfigMetadata& c) { return detail::tree_params_of(c); }

// Runs the shared tree-config checks, then the class weights, the graph smoothing settings, and
// the match between row count and label count.
CoreResult<void> check_classifier_config(const ClassifierTrainingConfigMetadata& c, const DenseMatrix& x,
                                         std::size_t labels) {
  OSTREL_TRY_VOID(detail::check_tree_record(c, x));
  for (double w : c.class_weights)
    if (!finite_non_negative(w)) return invalid_input("class_weights must be finite and non-negative");
  OSTREL_TRY_VOID(detail::check_graph_leaf_smoothing(c, x));
  if (x.rows() != labels) return invalid_input("X row count must match y length");
  return {};
}

// Adds learning_rate x the tree's output for every row to score column k.
void add_tree_to_scores(const Tree& tree, const DenseMatrix& x, std::span<double> scores, std::size_t dim,
                        std::size_t k, double learning_rate, std::span<const double> row_values) {
  // A single margin with no precomputed outputs evaluates the tree over the whole matrix. A single
  // margin with precomputed outputs needs only a scaled add of row_values.
  if (dim == 1 && row_values.empty()) {
    update_predictions(tree, x, scores, learning_rate);
    return;
  }
  if (dim == 1) {
    par_axpy(scores, learning_rate, row_values);
    return;
  }
  // With several margins, scores is row-major n × dim, so column k of row i sits at i*dim+k. Each
  // row takes the precomputed value when there is one, and otherwise walks the tree.
  common::for_blocks(x.rows(), kEstimatorRowBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const double out = row_values.empty() ? predict_node_matrix_row(tree.root, x, i) : row_values[i];
      scores[i * dim + k] += learning_rate * out;
    }
  });
}

}  // namespace

// Dense is always required. Softmax is added only for multiclass, and diffusion only with graph
// smoothing. The selected backend must offer every operation in the list.
std::vector<AcceleratorOperation> classifier_required_operations(ClassifierObjective objective,
                                                                 bool graph_leaf_smoothing) {
  std::vector<AcceleratorOperation> ops{AcceleratorOperation::Dense};
  if (objective == ClassifierObjective::MulticlassLogLoss) ops.push_back(AcceleratorOperation::CsrRowSoftmax);
  if (graph_leaf_smoothing) ops.push_back(AcceleratorOperation::CsrDiffusion);
  return ops;
}

CoreResult<ClassifierTrainingConfigMetadata> resolve_classifier_backend(ClassifierTrainingConfigMetadata config,
                                                                        std::string_view requested) {
  const auto ops = classifier_required_operations(config.objective, config.graph_leaf_smoothing.has_value());
  std::optional<std::string_view> name;
  // An empty request passes no name, so select_backend_for_operations makes the choice itself.
  if (!requested.empty()) name = requested;
  auto selection = accelerator::select_backend_for_operations(name, ops);
  if (!selection) return invalid_input(selection.error().display());
  config.backend = std::move(*selection);
  return config;
}

CoreResult<std::unique_ptr<Objective>> new_classifier_objective(ClassifierObjective objective,
                                                                std::uint64_t class_count) {
  if (objective == ClassifierObjective::BinaryLogLoss) return std::make_unique<BinaryLoglossObjective>();
  if (class_count < 2) return invalid_input("multiclass_logloss requires at least two classes");
  return std::make_unique<MulticlassLoglossObjective>(class_count);
}

std::vector<double> combine_class_weights(std::span<const double> sample_weights, std::span<const double> labels,
                                          std::span<const double> class_weights) {
  // Without class weights, the sample weights are returned unchanged. With them, the output is cut
  // to the shorter of the two spans, and each weight is multiplied by its label's class weight.
  // For example, sample weight 2, label 1 and class_weights {1, 3} give 6. fit_classifier
  // range-checks labels and the class_weights length before calling this.
  std::vector<double> out(sample_weights.begin(), sample_weights.end());
  if (class_weights.empty()) return out;
  const std::size_t n = std::min(sample_weights.size(), labels.size());
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = sample_weights[i] * class_weights[label_to_u64(labels[i])];
  return out;
}

CoreResult<std::optional<std::vector<float>>> classifier_softmax_on_backend(const BackendSelection& selection,
                                                                            std::span<const double> scores,
                                                                            std::uint64_t rows, std::uint64_t classes) {
  // An empty optional tells the caller to compute probabilities on the CPU, because the rows ×
  // classes workload is below the accelerator's threshold.
  if (!worth_accelerating(selection.selected, {rows, classes})) return std::optional<std::vector<float>>{};
  std::vector<std::uint32_t> offsets(rows + 1);
  // Row i starts at i*classes, so rows 3 and classes 4 give offsets 0, 4, 8, 12. The product is
  // formed in 128 bits so that it cannot wrap, and any offset beyond the u32 range is refused.
  for (std::uint64_t i = 0; i <= rows; ++i) {
    const unsigned __int128 at = static_cast<unsigned __int128>(i) * classes;
    if (at > std::numeric_limits<std::uint32_t>::max())
      return invalid_input("classifier softmax tensor exceeds u32 indexing");
    offsets[i] = static_cast<std::uint32_t>(at);
  }
  // The device takes floats, so the backend probabilities carry float precision, not double.
  std::vector<float> narrowed(scores.begin(), scores.end());
  auto probs = accelerator::csr_row_softmax(selection, offsets, narrowed);
  if (!probs) return invalid_input(probs.error().display());
  return std::optional<std::vector<float>>(std::move(*probs));
}

CoreResult<ClassifierModel> fit_classifier(const ClassifierTrainingConfigMetadata& config, const DenseMatrix& x,
                                           std::span<const double> labels,
                                           std::optional<std::span<const double>> sample_weight) {
  OSTREL_TRY_VOID(check_classifier_config(config, x, labels.size()));

  // Non-finite labels are skipped here and refused further down.
  std::optional<std::uint64_t> largest;
  for (double l : labels)
    if (std::isfinite(l)) largest = std::max(largest.value_or(0), label_to_u64(l));
  const std::uint64_t inferred = largest ? *largest + 1 : 0;  // wraps to 0 at the largest value
  // The class count is the larger of the configured and inferred counts, so a config can declare
  // classes absent from the labels. For example, labels {0, 2} infer 3 classes.
  const std::uint64_t k_count = std::max(config.class_count, inferred);
  const bool multiclass = config.objective == ClassifierObjective::MulticlassLogLoss;
  if (multiclass && k_count < 2) return invalid_input("multiclass_logloss requires at least two classes");
  // Binary needs exactly two classes, so labels {0, 1} pass, while {0, 2} infer 3 and are refused.
  if (!multiclass && k_count != 2) return invalid_input("binary_logloss requires exactly two classes");
  if (!config.class_weights.empty() && config.class_weights.size() != k_count)
    return invalid_input(fmt::format("class_weights has length {}, but classifier has {} classes",
                                     config.class_weights.size(), k_count));
  // Checked before anything is sized by the class count.
  if (k_count > kMaxClassifierClasses)
    return invalid_input(fmt::format("classifier has {} classes, but at most {} are supported", k_count,
                                     kMaxClassifierClasses));
  // Class values are the ids 0 … k−1 as doubles, and prediction maps the winning column back
  // through them.
  std::vector<double> class_values(k_count);
  for (std::uint64_t k = 0; k < k_count; ++k) class_values[k] = static_cast<double>(k);
  // Emptiness is checked only now. With no labels, largest stays unset and the inferred count is
  // 0, so the class-count checks above see only the configured count.
  if (labels.empty()) return invalid_input("classifier targets must not be empty");
  for (double l : labels)
    if (!std::isfinite(l) || l < 0.0 || std::trunc(l) != l)
      return invalid_input("classifier targets must be finite non-negative integer class ids");
  // Given the checks above, the cast is exact here, and every id must index a class.
  for (double l : labels)
    if (label_to_u64(l) >= k_count) return invalid_input("classifier target class id is out of range");
  {
    // A single distinct label value is refused, since boosting would have nothing to separate.
    const double first = labels.front();
    bool two = false;
    for (double l : labels)
      if (label_to_u64(l) != label_to_u64(first)) {
        two = true;
        break;
      }
    if (!two) return invalid_input("classifier targets must contain at least two classes");
  }

  OSTREL_TRY(std::vector<double> sample_weights, resolve_sample_weights(sample_weight, labels.size()));
  const std::vector<double> weights = combine_class_weights(sample_weights, labels, config.class_weights);
  auto objective_result = new_classifier_objective(config.objective, k_count);
  if (!objective_result) return std::unexpected(std::move(objective_result).error());
  const Objective& objective = **objective_result;
  const std::span<const double> weight_span(weights);
  // The objective derives the initial margins from the labels and the combined weights. Its
  // output_dim is the number of score columns each row keeps.
  OSTREL_TRY(std::vector<double> init_margins, objective.initial_scores(labels, weight_span));
  const std::size_t dim = objective.output_dim();
  const std::size_t n = labels.size();

  // Every row starts from the same initial margins, laid out row-major as n × dim.
  std::vector<double> scores(n * dim);
  common::for_blocks(n, kEstimatorRowBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      for (std::size_t k = 0; k < dim; ++k) scores[i * dim + k] = init_margins[k];
  });

  OSTREL_TRY_VOID(booster_detail::check_tree_rows(x));
  // Capacity is checked before reserving room for n_estimators iterations of trees and history
  // entries.
  OSTREL_TRY_VOID(check_tree_capacity(config.n_estimators, dim, sizeof(TrainingMetric)));
  const TrainingConfig params = classifier_tree_params(config);
  booster_detail::TreeGrower grower(params, x);
  // A config without a stored backend runs every backend step through this fixed CPU selection.
  static const BackendSelection cpu_selection{"cpu", "cpu", {"cpu"}};
  const BackendSelection& selection = config.backend ? *config.backend : cpu_selection;
  // Leaf values are final and routing is hard: the values rows reached while
  // the tree grew are the tree's outputs, so no second pass is needed.
  const bool direct = config.leaf_predictor == LeafPredictorKind::Constant && !config.fuzzy &&
                      !config.graph_leaf_smoothing;

  ClassifierModel model;
  model.trees.reserve(config.n_estimators);
  model.training_history.reserve(config.n_estimators);
  // row_values is sized only in direct mode. An empty row_values tells add_tree_to_scores to
  // evaluate the tree instead.
  std::vector<double> targets(n), tree_weights(n), row_values(direct ? n : 0);
  std::vector<std::uint64_t> label_ids(n);
  for (std::size_t i = 0; i < n; ++i) label_ids[i] = label_to_u64(labels[i]);

  // t starts at 1 because it becomes the iteration number in the training history.
  for (std::uint64_t t = 1; t <= config.n_estimators; ++t) {
    // The interrupt is checked once per iteration, before any work, so a stop discards the model
    // built so far.
    OSTREL_TRY_VOID(check_interrupt());
    std::vector<GradientPair> pairs;
    std::optional<std::vector<float>> probs;
    if (multiclass) {
      auto p = classifier_softmax_on_backend(selection, scores, n, dim);
      if (!p) return std::unexpected(std::move(p).error());
      probs = std::move(*p);
    }
    // Backend probabilities give gradient w(p − y) and hessian w·p(1 − p) per class. For example,
    // weight 1, p 0.7 and the true class give (−0.3, 0.21). Otherwise the objective computes the
    // pairs.
    if (probs) {
      pairs.resize(n * dim);
      common::for_blocks(n, kEstimatorRowBlock, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
          for (std::size_t k = 0; k < dim; ++k) {
            const double p = (*probs)[i * dim + k];
            const double y = label_ids[i] == k ? 1.0 : 0.0;
            pairs[i * dim + k] = {weights[i] * (p - y), weights[i] * p * (1.0 - p)};
          }
      });
    } else {
      OSTREL_TRY(pairs, objective.gradients_hessians(labels, scores, weight_span, std::nullopt));
    }
    std::vector<Tree> iteration;
    iteration.reserve(dim);
    for (std::size_t k = 0; k < dim; ++k) {
      // Fills targets and tree_weights for column k from the pairs. All dim trees of an iteration
      // use pairs computed before any of them was added.
      newton_targets(pairs, dim, k, targets, tree_weights);
      // In direct mode the grower also writes each row's leaf value into row_values, which saves a
      // second walk over the tree.
      Tree tree = direct ? grower.grow_with_outputs(targets, tree_weights, row_values)
                         : grower.grow(targets, tree_weights);
      // Smoothing changes leaf values after growth, so the values seen during growth would be
      // stale. That is why direct mode excludes it.
      if (config.graph_leaf_smoothing)
        OSTREL_TRY_VOID(booster_detail::smooth_leaves(tree, x, *config.graph_leaf_smoothing, selection));
      add_tree_to_scores(tree, x, scores, dim, k, config.learning_rate, row_values);
      iteration.push_back(std::move(tree));
    }
    model.trees.push_back(std::move(iteration));

    // The loss is measured after all of the iteration's trees were added. On the backend path it
    // is the mean negative log of the true-class probability, clamped below at 1e-15. For example,
    // p = 0.5 gives about 0.693.
    double loss_value = 0.0;
    std::string loss_name = "logloss";
    std::optional<std::vector<float>> loss_probs;
    if (multiclass) {
      auto p = classifier_softmax_on_backend(selection, scores, n, dim);
      if (!p) return std::unexpected(std::move(p).error());
      loss_probs = std::move(*p);
    }
    if (loss_probs) {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double p = (*loss_probs)[i * dim + label_ids[i]];
        sum += -std::log(std::min(std::max(p, 1e-15), 1.0));
      }
      loss_value = sum / static_cast<double>(n);
    } else {
      // The objective names its own loss, so the history key may differ from "logloss".
      OSTREL_TRY(auto named, objective.loss(labels, scores, std::nullopt));
      loss_name = std::move(named.first);
      loss_value = named.second;
    }
    model.training_history.push_back(TrainingMetric{t, "train/" + loss_name, loss_value});
  }

  model.artifact_version = 1;
  model.metadata = default_model_metadata();
  model.objective = config.objective;
  model.init_margins = std::move(init_margins);
  model.learning_rate = config.learning_rate;
  model.feature_count = x.cols();
  model.feature_schema = effective_feature_schema(x);
  model.class_values = std::move(class_values);
  // The stored config takes the inferred class count, not the configured one, so a refit from the
  // model's config sizes its classes alike.
  model.training_config = config;
  model.training_config->class_count = k_count;
  return model;
}

// ---- prediction ---------------------------------------------------------

namespace {

// A binary model keeps one margin. A multiclass model keeps one margin per class value.
std::size_t margin_width(const ClassifierModel& m) {
  return m.objective == ClassifierObjective::BinaryLogLoss ? 1 : m.class_values.size();
}

// A loaded model whose parts disagree is refused here, before any worker
// indexes with its numbers.
CoreResult<void> check_classifier_model(const ClassifierModel& m, const DenseMatrix& x) {
  const bool binary = m.objective == ClassifierObjective::BinaryLogLoss;
  const std::size_t width = margin_width(m);
  if (m.init_margins.size() != width)
    return invalid_input(fmt::format("classifier model has {} initial margins, but its objective needs {}",
                                     m.init_margins.size(), width));
  if (binary && m.class_values.size() != 2)
    return invalid_input(
        fmt::format("binary classifier model has {} class values, but needs 2", m.class_values.size()));
  for (const auto& iteration : m.trees) {
    if (iteration.size() > width)
      return invalid_input(
          fmt::format("classifier model iteration holds {} trees for {} margins", iteration.size(), width));
    for (const auto& tree : iteration) {
      auto ok = check_tree_features(tree, x.cols(), x.sparse_set_count());
      if (!ok) return invalid_input(ok.error().message);
    }
  }
  return {};
}

CoreResult<void> check_classifier_input(const ClassifierModel& m, const DenseMatrix& x) {
  // The column count must equal the training feature count, and models with list-valued sparse
  // splits need sparse sets in the input.
  if (x.cols() != m.feature_count)
    return invalid_input(fmt::format("X has {} features, but model expects {}", x.cols(), m.feature_count));
  if (classifier_requires_sparse_sets(m) && x.sparse_set_count() == 0)
    return invalid_input("prediction requires sparse_sets for a model with list-valued sparse splits");
  return check_classifier_model(m, x);
}

std::vector<std::vector<double>> cpu_raw_scores(const ClassifierModel& m, const DenseMatrix& x,
                                                const FlatTreeEnsemble* flat) {
  std::vector<std::vector<double>> out(x.rows());
  // width comes from the initial margins, which check_classifier_input has already matched to
  // margin_width.
  const std::size_t width = m.init_margins.size();
  std::size_t tree_count = 0;
  for (const auto& iteration : m.trees) tree_count += iteration.size();
  // The flattened trees (when they are this model's): the same terms added
  // in the same order as the node walk below.
  if (flat != nullptr && flat->output_count() == width && flat->tree_count() == tree_count && width > 0) {
    const double* values = x.values().data();
    const std::size_t cols = x.cols();
    common::for_blocks(x.rows(), 256, [&](std::size_t b, std::size_t e) {
      std::vector<double> margins((e - b) * width);
      for (std::size_t r = b; r < e; ++r)
        std::copy(m.init_margins.begin(), m.init_margins.end(), margins.begin() + (r - b) * width);
      add_flat_ensemble_rows(*flat, values, cols, b, e, margins.data());
      for (std::size_t r = b; r < e; ++r)
        out[r].assign(margins.begin() + (r - b) * width, margins.begin() + (r - b + 1) * width);
    });
    return out;
  }
  // Tree k of every iteration adds learning_rate times its output to margin k.
  common::for_blocks(x.rows(), 1024, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      auto row = m.init_margins;
      for (const auto& iteration : m.trees)
        for (std::size_t k = 0; k < iteration.size(); ++k)
          row[k] += m.learning_rate * predict_node_matrix_row(iteration[k].root, x, r);
      out[r] = std::move(row);
    }
  });
  return out;
}

CoreResult<std::vector<std::vector<double>>> classifier_raw_scores(const ClassifierModel& m, const DenseMatrix& x,
                                                                   const BackendSelection& selection,
                                                                   const FlatTreeEnsemble* flat) {
  OSTREL_TRY_VOID(check_classifier_input(m, x));
  const std::size_t width = margin_width(m);
  const std::size_t iterations = m.trees.size();
  // Each input row holds the width initial margins, then one block of width scaled tree outputs
  // per iteration, with zeros where an iteration has fewer trees.
  if (iterations > 0 && worth_accelerating(selection.selected, {x.rows(), iterations + 1, width, width})) {
    const std::size_t in_width = (iterations + 1) * width;
    std::vector<float> inputs(x.rows() * in_width, 0.0f);
    common::for_blocks(x.rows(), 256, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        float* row = inputs.data() + r * in_width;
        for (std::size_t k = 0; k < width; ++k) row[k] = static_cast<float>(m.init_margins[k]);
        for (std::size_t it = 0; it < iterations; ++it)
          for (std::size_t k = 0; k < m.trees[it].size(); ++k)
            row[(it + 1) * width + k] =
                static_cast<float>(m.learning_rate * predict_node_matrix_row(m.trees[it][k].root, x, r));
      }
    });
    // Taking the weights as in_width rows of width columns, each block is an identity, so the
    // dense layer with zero bias sums the blocks column-wise. For example, width 2 and one
    // iteration set the ones at 0, 3, 4 and 7. These are rows 0 and 2 on column 0, and rows 1 and
    // 3 on column 1.
    std::vector<float> weights(in_width * width, 0.0f);
    for (std::size_t block = 0; block <= iterations; ++block)
      for (std::size_t j = 0; j < width; ++j) weights[block * width * width + j * (width + 1)] = 1.0f;
    const std::vector<float> bias(width, 0.0f);
    auto sums = accelerator::dense_layer(
        selection, accelerator::MatrixView<const float>(inputs.data(), x.rows(), in_width), weights, bias);
    if (!sums) return invalid_input(sums.error().display());
    std::vector<std::vector<double>> out(sums->rows());
    for (std::size_t r = 0; r < out.size(); ++r) out[r].assign((*sums)[r].begin(), (*sums)[r].end());
    return out;
  }
  return cpu_raw_scores(m, x, flat);
}

// Code 1 is the sigmoid of the first margin. It branches on the sign so that exp never sees a
// large positive argument, and returns {1 − p, p}. Code 2 is softmax with the row maximum
// subtracted first. Any other code returns the row unchanged.
std::vector<double> transform_score_row(std::uint8_t code, const std::vector<double>& row) {
  if (code == 1) {
    const double s = row.empty() ? 0.0 : row[0];
    const double p = s >= 0.0 ? 1.0 / (1.0 + std::exp(-s)) : std::exp(s) / (1.0 + std::exp(s));
    return {1.0 - p, p};
  }
  if (code == 2) {
    if (row.empty()) return {};
    const double mx = *std::max_element(row.begin(), row.end());
    std::vector<double> out(row.size());
    double sum = 0.0;
    for (std::size_t k = 0; k < row.size(); ++k) sum += out[k] = std::exp(row[k] - mx);
    for (double& v : out) v /= sum;
    return out;
  }
  return row;
}

CoreResult<std::vector<std::vector<double>>> classifier_proba_with_backend(const ClassifierModel& m,
                                                                           const DenseMatrix& x,
                                                                           const BackendSelection& selection,
                                                                           const FlatTreeEnsemble* flat) {
  const bool multiclass = m.objective == ClassifierObjective::MulticlassLogLoss;
  if (multiclass && m.class_values.size() < 2) return invalid_input("multiclass_logloss requires at least two classes");
  const std::uint8_t code = multiclass ? 2 : 1;
  OSTREL_TRY(auto raw, classifier_raw_scores(m, x, selection, flat));
  const std::size_t width = margin_width(m);
  // The multiclass margins are flattened and sent to the backend softmax. When the workload is too
  // small, probs is empty and the rows fall through to the CPU transform below. The local `flat`
  // hides the ensemble parameter in this block.
  if (code == 2) {
    std::vector<double> flat;
    flat.reserve(raw.size() * width);
    for (const auto& row : raw) flat.insert(flat.end(), row.begin(), row.end());
    OSTREL_TRY(auto probs, classifier_softmax_on_backend(selection, flat, raw.size(), width));
    if (probs) return widened_rows(*probs, width);
  }
  std::vector<std::vector<double>> out(raw.size());
  common::for_each_index(raw.size(), [&](std::size_t r) { out[r] = transform_score_row(code, raw[r]); }, 1024);
  return out;
}

// A model without a stored backend is predicted on the CPU selection for its objective's
// operations. Diffusion is left out because prediction does no graph smoothing.
CoreResult<BackendSelection> prediction_selection(const ClassifierModel& m) {
  if (m.training_config && m.training_config->backend) return *m.training_config->backend;
  const auto ops = classifier_required_operations(m.objective, false);
  auto s = accelerator::select_backend_for_operations(std::string_view("cpu"), ops);
  if (!s) return invalid_input(s.error().display());
  return *s;
}

}  // namespace

bool classifier_requires_sparse_sets(const ClassifierModel& model) {
  for (const auto& iteration : model.trees)
    for (const auto& t : iteration)
      if (node_requires_sparse_lists(t.root)) return true;
  return false;
}

// Trees are listed in iteration order, each paired with its margin index k. When flatten_trees
// fails, callers pass a null ensemble and the node walk is used.
std::optional<FlatTreeEnsemble> flatten_classifier_trees(const ClassifierModel& model) {
  std::vector<const Tree*> all;
  std::vector<std::uint32_t> margin;
  for (const auto& iteration : model.trees)
    for (std::size_t k = 0; k < iteration.size(); ++k) {
      all.push_back(&iteration[k]);
      margin.push_back(static_cast<std::uint32_t>(k));
    }
  auto trees = flatten_trees(all);
  if (!trees) return std::nullopt;
  return FlatTreeEnsemble(std::move(*trees), std::move(margin), model.init_margins.size(), model.learning_rate);
}

CoreResult<std::vector<std::vector<double>>> predict_classifier_proba(const ClassifierModel& model,
                                                                      const DenseMatrix& x,
                                                                      const FlatTreeEnsemble* flat) {
  OSTREL_TRY(auto selection, prediction_selection(model));
  return classifier_proba_with_backend(model, x, selection, flat);
}

CoreResult<std::vector<std::vector<double>>> predict_classifier_proba(const ClassifierModel& model,
                                                                      const DenseMatrix& x) {
  const auto flat = flatten_classifier_trees(model);
  return predict_classifier_proba(model, x, flat ? &*flat : nullptr);
}

CoreResult<std::vector<double>> predict_classifier(const ClassifierModel& model, const DenseMatrix& x) {
  const auto flat = flatten_classifier_trees(model);
  return predict_classifier(model, x, flat ? &*flat : nullptr);
}

CoreResult<std::vector<double>> predict_classifier(const ClassifierModel& model, const DenseMatrix& x,
                                                   const FlatTreeEnsemble* flat) {
  OSTREL_TRY(auto probs, predict_classifier_proba(model, x, flat));
  // Each probability column indexes class_values, so rows wider than the class list are refused
  // before any lookup.
  if (!probs.empty() && probs.front().size() > model.class_values.size())
    return invalid_input("classifier probability rows are wider than its class values");
  std::vector<double> out(probs.size());
  for (std::size_t r = 0; r < probs.size(); ++r) {
    std::size_t best = 0;
    // Because of the >= comparison, ties go to the highest index, so {0.5, 0.5} picks
    // class_values[1]. total_order_key compares the values in place of plain <.
    for (std::size_t k = 1; k < probs[r].size(); ++k)
      if (total_order_key(probs[r][k]) >= total_order_key(probs[r][best])) best = k;  // ties: highest index
    out[r] = model.class_values[best];
  }
  return out;
}

CoreResult<std::vector<std::vector<double>>> classifier_decision_function(const ClassifierModel& model,
                                                                          const DenseMatrix& x,
                                                                          const FlatTreeEnsemble* flat) {
  // With a stored backend the raw scores may run on the accelerator. Without one, the input is
  // checked and the CPU sum is used directly, with no backend selection.
  if (model.training_config && model.training_config->backend)
    return classifier_raw_scores(model, x, *model.training_config->backend, flat);
  OSTREL_TRY_VOID(check_classifier_input(model, x));
  return cpu_raw_scores(model, x, flat);
}

CoreResult<std::vector<std::vector<double>>> classifier_decision_function(const ClassifierModel& model,
                                                                          const DenseMatrix& x) {
  const auto flat = flatten_classifier_trees(model);
  return classifier_decision_function(model, x, flat ? &*flat : nullptr);
}

CoreResult<ClassifierModel> fit_classifier(ClassifierTrainingConfigMetadata config, std::string_view requested,
                                           const DenseMatrix& x, std::span<const double> labels,
                                           std::optional<std::span<const double>> sample_weight) {
  // The requested backend is resolved into the config first. The fit then reads the stored
  // selection from that config, and so does later prediction.
  OSTREL_TRY(auto resolved, resolve_classifier_backend(std::move(config), requested));
  return fit_classifier(resolved, x, labels, sample_weight);
}

}  // namespace ostrel::boosting
