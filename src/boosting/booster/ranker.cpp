/*
 * Trains and predicts a boosted ranking model with a pairwise logistic or LambdaRank objective,
 * and scores it with ranking metrics. fit_ranker validates the configuration, labels, groups and
 * weights, and starts every row at the objective's first initial score. Each round it takes
 * gradient pairs from ranking_gradients_on_backend when that returns them, else from the CPU
 * objective, grows one tree on Newton targets, moves the scores and appends ndcg, map and mrr to
 * the history. A model whose training config stores a backend is predicted through
 * predict_ranker_accelerated, which checks the input and falls back to the CPU sums below the work
 * threshold. Otherwise the CPU sums use the flattened ensemble when it matches the model, and the
 * node walk when it does not.
 */
#include "boosting/artifacts/structure_checks.hpp"
#include "boosting/booster/fit_guards.hpp"
#include "boosting/booster/ranker.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "accelerator/operations.hpp"
#include "boosting/booster/tree_bridge.hpp"
#include "boosting/booster/tree_params.hpp"
#include "common/pool.hpp"
#include "boosting/loss/regression_loss.hpp"
#include "boosting/objectives/ranking.hpp"
#include "boosting/tree/evaluate.hpp"
#include "boosting/numeric.hpp"
#include "boosting/booster/work_sizes.hpp"

namespace ostrel::boosting {

namespace {

using accelerator::AcceleratorOperation;

// Any objective other than LambdaRank maps to Pairwise, the same split fit_ranker uses when it
// picks the objective object.
RankingMode mode_of(RankerObjective o) {
  return o == RankerObjective::LambdaRank ? RankingMode::LambdaRank : RankingMode::Pairwise;
}

TrainingConfig ranker_tree_params(const RankerTrainingConfigMetadata& c) { return detail::tree_params_of(c); }

// Tree-record checks run first and graph-leaf-smoothing checks second, so only the first failure
// is reported.
CoreResult<void> check_ranker_config(const RankerTrainingConfigMetadata& c, const DenseMatrix& x) {
  OSTREL_TRY_VOID(detail::check_tree_record(c, x));
  return detail::check_graph_leaf_smoothing(c, x);
}

double cpu_score(const RankerModel& m, const DenseMatrix& x, std::size_t r) {
  // -0.0 is the identity of floating addition, so a model with no trees returns init_score bit for
  // bit; the flat path below starts each row from the same value.
  double sum = -0.0;
  // Each tree's raw output is scaled by the learning rate before it is added, in tree order; the
  // flat path must keep this order for identical results.
  for (const auto& t : m.trees) sum += predict_node_matrix_row(t.root, x, r) * m.learning_rate;
  return m.init_score + sum;
}

std::vector<double> cpu_scores(const RankerModel& m, const DenseMatrix& x, const FlatTreeEnsemble* flat) {
  std::vector<double> out(x.rows());
  // The flat ensemble is used only when it has one output and exactly one tree per model tree; any
  // other pointer, including null, falls through to the node walk.
  if (flat != nullptr && flat->output_count() == 1 && flat->tree_count() == m.trees.size()) {
    // The same terms as cpu_score, summed from -0.0 in tree order, then added
    // to the initial score.
    const double* values = x.values().data();
    const std::size_t cols = x.cols();
    common::for_blocks(x.rows(), 256, [&](std::size_t b, std::size_t e) {
      // Each block clears only its own slice before the flat trees add into it, so blocks never
      // touch each other's rows.
      std::fill(out.begin() + b, out.begin() + e, -0.0);
      add_flat_ensemble_rows(*flat, values, cols, b, e, out.data() + b);
      // init_score is added after the tree sum, matching cpu_score's init_score + sum; adding it
      // first could change the rounding.
      for (std::size_t r = b; r < e; ++r) out[r] = m.init_score + out[r];
    });
    return out;
  }
  // Rows are independent, so 1024-row blocks can run in parallel without any reduction.
  common::for_blocks(x.rows(), 1024, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) out[r] = cpu_score(m, x, r);
  });
  return out;
}

}  // namespace

// Dense serves the accelerated prediction, PairScoring the pair probabilities in training;
// CsrDiffusion is added only when graph leaf smoothing is configured.
std::vector<AcceleratorOperation> ranker_required_operations(bool graph_leaf_smoothing) {
  std::vector<AcceleratorOperation> ops{AcceleratorOperation::Dense, AcceleratorOperation::PairScoring};
  if (graph_leaf_smoothing) ops.push_back(AcceleratorOperation::CsrDiffusion);
  return ops;
}

CoreResult<RankerTrainingConfigMetadata> resolve_ranker_backend(RankerTrainingConfigMetadata config,
                                                                std::string_view requested) {
  // The requested operations depend only on whether smoothing is set, not on its graph or lambda.
  const auto ops = ranker_required_operations(config.graph_leaf_smoothing.has_value());
  std::optional<std::string_view> name;
  // An empty request passes no name at all to the selector instead of an empty one.
  if (!requested.empty()) name = requested;
  auto selection = accelerator::select_backend_for_operations(name, ops);
  if (!selection) return invalid_input(selection.error().display());
  config.backend = std::move(*selection);
  return config;
}

// An empty optional tells fit_ranker to use the CPU objective. That happens on the "cpu"
// selection, with no groups, or when is_accelerated refuses the pair count.
CoreResult<std::optional<std::vector<GradientPair>>> ranking_gradients_on_backend(
    RankerObjective objective, std::span<const double> labels, std::span<const double> scores,
    std::span<const double> weights, std::span<const std::uint64_t> groups, const BackendSelection& selection) {
  using Out = std::optional<std::vector<GradientPair>>;
  if (selection.selected == "cpu" || groups.empty()) return Out{};
  // Counts ordered pairs (i, j) inside a group with labels[i] > labels[j]; a group with labels {2,
  // 1, 1} gives 2 pairs. The count stops at the uint64 maximum instead of wrapping.
  std::uint64_t pairs = 0;
  std::size_t start = 0;
  // Groups are consecutive runs of rows given by their sizes; start walks from one group's first
  // row to the next.
  for (auto g : groups) {
    const std::size_t end = start + static_cast<std::size_t>(g);
    for (std::size_t i = start; i < end && i < labels.size(); ++i)
      for (std::size_t j = start; j < end && j < labels.size(); ++j)
        if (labels[i] > labels[j] && pairs != std::numeric_limits<std::uint64_t>::max()) ++pairs;
    start = end;
  }
  if (!accelerator::is_accelerated(selection.selected, pairs)) return Out{};
  // Each pair adds the rows [s_j, 1] and [1, -s_i], four floats in all, so rows.size() / 2 is the
  // index of the pair's first row. The first pair takes rows 0 and 1, the second rows 2 and 3.
  std::vector<float> rows;  // two rows of two values per pair
  std::vector<accelerator::RowPair> index_pairs;
  rows.reserve(4 * pairs);
  index_pairs.reserve(pairs);
  start = 0;
  for (auto g : groups) {
    const std::size_t end = start + static_cast<std::size_t>(g);
    for (std::size_t i = start; i < end; ++i)
      for (std::size_t j = start; j < end; ++j)
        if (labels[j] < labels[i]) {
          const std::uint64_t at = rows.size() / 2;
          rows.insert(rows.end(), {static_cast<float>(scores[j]), 1.0f, 1.0f, -static_cast<float>(scores[i])});
          index_pairs.emplace_back(at, at + 1);
        }
    start = end;
  }
  // The row matrix has two columns and one row per two floats; index_pairs names which two rows
  // form each pair.
  auto probs = accelerator::pair_sigmoid_scores(
      selection, accelerator::MatrixView<const float>(rows.data(), rows.size() / 2, 2), index_pairs);
  if (!probs) return invalid_input(probs.error().display());
  // The backend probabilities, one per pair in emission order, go to the shared ranking_gradients
  // with the objective's mode.
  auto grads = ranking_gradients(labels, scores, weights, groups, mode_of(objective),
                                 std::span<const double>(*probs));
  if (!grads) return invalid_input(grads.error().message);
  return Out(std::move(*grads));
}

CoreResult<RankerModel> fit_ranker(const RankerTrainingConfigMetadata& config, const DenseMatrix& x,
                                   std::span<const double> labels, std::span<const std::uint64_t> groups,
                                   std::optional<std::span<const double>> sample_weight) {
  // Checks run in order: configuration, row count against labels, label values, group sizes
  // against rows, then sample weights; the first failure is returned.
  OSTREL_TRY_VOID(check_ranker_config(config, x));
  if (x.rows() != labels.size()) return invalid_input("X row count must match y length");
  OSTREL_TRY_VOID(check_ranking_targets(labels));
  OSTREL_TRY_VOID(check_ranking_groups(groups, x.rows()));
  auto resolved_weights = resolve_sample_weights(sample_weight, labels.size());
  if (!resolved_weights) return invalid_input(resolved_weights.error().message);
  const std::vector<double> weights = std::move(*resolved_weights);
  const std::span<const double> weight_span(weights);

  PairwiseLogitObjective pairwise;
  LambdaRankObjective lambdarank;
  // The objective object is chosen once; both objects live for the whole fit, so the reference
  // stays valid.
  const Objective& objective =
      config.objective == RankerObjective::LambdaRank ? static_cast<const Objective&>(lambdarank) : pairwise;
  auto init = objective.initial_scores(labels, weight_span);
  if (!init) return invalid_input(init.error().message);
  // Only the first initial score is used; every row starts from that one value.
  const double init_score = init->front();
  const std::size_t n = labels.size();
  std::vector<double> scores(n, init_score);

  // The capacity check matches the reservations below: one tree and three history entries (ndcg,
  // map, mrr) per round.
  OSTREL_TRY_VOID(check_tree_capacity(config.n_estimators, 1, 3 * sizeof(TrainingMetric)));
  RankerModel model;
  model.trees.reserve(config.n_estimators);
  model.training_history.reserve(3 * config.n_estimators);
  if (auto rows_ok = booster_detail::check_tree_rows(x); !rows_ok) return invalid_input(rows_ok.error().message);
  const TrainingConfig params = ranker_tree_params(config);
  booster_detail::TreeGrower grower(params, x);
  // Without a stored backend the fixed "cpu" selection is used, so the gradients stay on the CPU
  // objective and smoothing runs on the CPU.
  static const BackendSelection cpu_selection{"cpu", "cpu", {"cpu"}};
  const BackendSelection& selection = config.backend ? *config.backend : cpu_selection;
  // The direct path lets the grower return each row's output with the tree, so scores move by an
  // axpy instead of a new walk of x. It is used only with constant leaves, hard routing and no
  // smoothing, so the scores follow the tree as finally stored.
  const bool direct = config.leaf_predictor == LeafPredictorKind::Constant && !config.fuzzy &&
                      !config.graph_leaf_smoothing;
  // row_values is allocated only on the direct path; the other path never reads it.
  std::vector<double> targets(n), tree_weights(n), row_values(direct ? n : 0);

  for (std::uint64_t t = 1; t <= config.n_estimators; ++t) {
    OSTREL_TRY_VOID(check_interrupt());
    OSTREL_TRY(auto accelerated,
               ranking_gradients_on_backend(config.objective, labels, scores, weights, groups, selection));
    std::vector<GradientPair> pairs;
    if (accelerated) {
      pairs = std::move(*accelerated);
    } else {
      auto g = objective.gradients_hessians(labels, scores, weight_span, groups);
      if (!g) return invalid_input(g.error().message);
      pairs = std::move(*g);
    }
    // The gradient pairs become per-row targets and tree weights, which both grow calls read.
    newton_targets(pairs, 1, 0, targets, tree_weights);
    Tree tree = direct ? grower.grow_with_outputs(targets, tree_weights, row_values)
                       : grower.grow(targets, tree_weights);
    if (config.graph_leaf_smoothing) {
      auto smoothed = booster_detail::smooth_leaves(tree, x, *config.graph_leaf_smoothing, selection);
      // An interruption is passed on unchanged so callers can tell it apart; any other smoothing
      // failure becomes an invalid-input error.
      if (!smoothed && is_interrupted(smoothed.error())) return std::unexpected(smoothed.error());
      if (!smoothed) return invalid_input(smoothed.error().message);
    }
    // scores += learning_rate * row_values, without walking the tree again.
    if (direct) par_axpy(scores, config.learning_rate, row_values);
    else update_predictions(tree, x, scores, config.learning_rate);
    model.trees.push_back(std::move(tree));
    // The metrics are taken after the update, so round t records the model with t trees.
    OSTREL_TRY(auto metrics, ranking_metrics_from_scores(labels, scores, groups));
    model.training_history.push_back({t, "train/ndcg", metrics.ndcg});
    model.training_history.push_back({t, "train/map", metrics.map});
    model.training_history.push_back({t, "train/mrr", metrics.mrr});
  }

  model.artifact_version = 1;
  model.metadata = default_model_metadata();
  model.objective = config.objective;
  // The initial score and learning rate are stored so prediction reproduces init_score plus the
  // scaled tree sum computed during fit.
  model.init_score = init_score;
  model.learning_rate = config.learning_rate;
  model.feature_count = x.cols();
  model.feature_schema = effective_feature_schema(x);
  model.training_config = config;
  return model;
}

// True as soon as one tree's root needs list-valued sparse sets; a model with no trees needs none.
bool ranker_requires_sparse_sets(const RankerModel& model) {
  for (const auto& t : model.trees)
    if (node_requires_sparse_lists(t.root)) return true;
  return false;
}

CoreResult<void> check_ranker_input(const RankerModel& model, const DenseMatrix& x) {
  if (x.cols() != model.feature_count)
    return invalid_input(fmt::format("X has {} features, but model expects {}", x.cols(), model.feature_count));
  // A model with list-valued splits cannot be evaluated on a matrix that carries no sparse-set
  // columns.
  if (ranker_requires_sparse_sets(model) && x.sparse_set_count() == 0)
    return invalid_input("prediction requires sparse_sets for a model with list-valued sparse splits");
  for (const auto& t : model.trees) {
    auto ok = check_tree_features(t, x.cols(), x.sparse_set_count());
    if (!ok) return invalid_input(ok.error().message);
  }
  return {};
}

std::optional<FlatTreeEnsemble> flatten_ranker_trees(const RankerModel& model) {
  std::vector<const Tree*> all;
  for (const auto& t : model.trees) all.push_back(&t);
  auto trees = flatten_trees(all);
  if (!trees) return std::nullopt;
  // Every tree maps to output 0 of a single-output ensemble, and the learning rate goes into the
  // ensemble. This is the shape cpu_scores tests before using it.
  return FlatTreeEnsemble(std::move(*trees), std::vector<std::uint32_t>(all.size(), 0), 1, model.learning_rate);
}

CoreResult<std::vector<double>> predict_ranker(const RankerModel& model, const DenseMatrix& x,
                                               const FlatTreeEnsemble* flat) {
  // A stored backend sends the model to the accelerated path, which runs check_ranker_input
  // itself.
  if (model.training_config && model.training_config->backend)
    return predict_ranker_accelerated(model, x, *model.training_config->backend, flat);
  OSTREL_TRY_VOID(check_ranker_input(model, x));
  return cpu_scores(model, x, flat);
}

CoreResult<std::vector<double>> predict_ranker(const RankerModel& model, const DenseMatrix& x) {
  // The flat ensemble is rebuilt on every call; a failed flatten falls back to the node walk
  // through a null pointer.
  const auto flat = flatten_ranker_trees(model);
  return predict_ranker(model, x, flat ? &*flat : nullptr);
}

CoreResult<std::vector<double>> predict_ranker_accelerated(const RankerModel& model, const DenseMatrix& x,
                                                           const BackendSelection& selection) {
  const auto flat = flatten_ranker_trees(model);
  return predict_ranker_accelerated(model, x, selection, flat ? &*flat : nullptr);
}

CoreResult<std::vector<double>> predict_ranker_accelerated(const RankerModel& model, const DenseMatrix& x,
                                                           const BackendSelection& selection,
                                                           const FlatTreeEnsemble* flat) {
  OSTREL_TRY_VOID(check_ranker_input(model, x));
  // With no trees, or when worth_accelerating refuses (trees + 1) x rows, the CPU sums are
  // returned and no backend is used.
  if (model.trees.empty() || !worth_accelerating(selection.selected, {model.trees.size() + 1, x.rows()}))
    return cpu_scores(model, x, flat);
  // Column 0 holds init_score and each other column one tree's output times the learning rate.
  // With init 0.5, lr 0.1 and leaf values 3 and -1, a row is [0.5, 0.3, -0.1] and sums to 0.7.
  const std::size_t width = model.trees.size() + 1;
  std::vector<float> inputs(x.rows() * width);
  common::for_blocks(x.rows(), 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      float* row = inputs.data() + r * width;
      *row++ = static_cast<float>(model.init_score);
      for (const auto& t : model.trees)
        *row++ = static_cast<float>(model.learning_rate * predict_node_matrix_row(t.root, x, r));
    }
  });
  // A width x 1 column of ones with a zero bias makes the dense product each row's sum, computed
  // in f32.
  const std::vector<float> weights(model.trees.size() + 1, 1.0f);
  const std::vector<float> bias{0.0f};
  auto sums = accelerator::dense_layer(selection, accelerator::MatrixView<const float>(inputs.data(), x.rows(), width),
                                       weights, bias);
  if (!sums) return invalid_input(sums.error().display());
  std::vector<double> out(sums->rows());
  // Column 0 of each output row is the row's score, widened back to double.
  for (std::size_t r = 0; r < out.size(); ++r) out[r] = static_cast<double>((*sums)[r][0]);
  return out;
}

CoreResult<RankingMetrics> ranker_metrics(const RankerModel& model, const DenseMatrix& x,
                                          std::span<const double> labels, std::span<const std::uint64_t> groups,
                                          const FlatTreeEnsemble* flat) {
  // The scores come through predict_ranker, so a model with a stored backend is scored on that
  // backend.
  OSTREL_TRY(auto scores, predict_ranker(model, x, flat));
  return ranking_metrics_from_scores(labels, scores, groups);
}

CoreResult<RankingMetrics> ranker_metrics(const RankerModel& model, const DenseMatrix& x,
                                          std::span<const double> labels, std::span<const std::uint64_t> groups) {
  const auto flat = flatten_ranker_trees(model);
  return ranker_metrics(model, x, labels, groups, flat ? &*flat : nullptr);
}

CoreResult<RankerModel> fit_ranker(RankerTrainingConfigMetadata config, std::string_view requested,
                                   const DenseMatrix& x, std::span<const double> labels,
                                   std::span<const std::uint64_t> groups,
                                   std::optional<std::span<const double>> sample_weight) {
  // The backend is resolved first, so a selection error is returned before any data check.
  OSTREL_TRY(auto resolved, resolve_ranker_backend(std::move(config), requested));
  return fit_ranker(resolved, x, labels, groups, sample_weight);
}

}  // namespace ostrel::boosting
