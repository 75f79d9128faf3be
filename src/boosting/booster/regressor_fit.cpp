// The regressor's fit: validation in the documented order, Auto splitter
// resolution and the boosting loop. Every reduction (the history's error
// sums) runs over fixed 16384-row blocks added in block order, so the model
// and its history are the same for any thread count. Trees of the L1 and
// quantile losses are fitted on the raw residuals y - p, so that their leaves
// take quantiles of real residuals; Huber clips them at its delta.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/core.h>

#include "accelerator/backend.hpp"
#include "common/pool.hpp"
#include "boosting/artifacts/structure_checks.hpp"
#include "boosting/booster/fit_guards.hpp"
#include "boosting/booster/regressor.hpp"
#include "boosting/booster/tree_bridge.hpp"
#include "boosting/loss/regression_loss.hpp"
#include "boosting/params/booster_params.hpp"
#include "boosting/profile/fit_profile.hpp"
#include "boosting/numeric.hpp"
#include "boosting/booster/work_sizes.hpp"

namespace ostrel::boosting {

namespace {

// An empty request becomes no name at all for the backend selector.
std::optional<std::string_view> backend_name(std::string_view requested) {
  if (requested.empty()) return std::nullopt;
  return requested;
}

// L2 and log_l2 count as squared losses; only they may pick the histogram splitter and the direct
// update path.
bool squared_loss(const LossConfig& loss) {
  return std::holds_alternative<L2Loss>(loss) || std::holds_alternative<LogL2LossConfig>(loss);
}

// Parameter checks come before the linear-leaf check for each loss, so a bad delta or alpha is
// reported first. L2 accepts any leaf predictor, and the negated comparisons reject NaN.
CoreResult<void> validate_loss(const TrainingConfigMetadata& config) {
  const bool linear = config.leaf_predictor == LeafPredictorKind::Linear;
  return std::visit(
      [&](const auto& loss) -> CoreResult<void> {
        using L = std::decay_t<decltype(loss)>;
        if constexpr (std::is_same_v<L, L1Loss>) {
          if (linear) return invalid_input("l1 loss currently requires constant leaves");
        } else if constexpr (std::is_same_v<L, HuberLossConfig>) {
          if (!(std::isfinite(loss.delta) && loss.delta > 0.0)) return invalid_input("huber delta must be positive and finite");
          if (linear) return invalid_input("huber loss currently requires constant leaves");
        } else if constexpr (std::is_same_v<L, LogL2LossConfig>) {
          // The offset must lie within 1e-12 of 1.0.
          if (!(std::abs(loss.offset - 1.0) <= 1e-12)) return invalid_input("log_l2 currently supports offset=1.0");
          if (linear) return invalid_input("log_l2 loss currently requires constant leaves");
        } else if constexpr (std::is_same_v<L, QuantileLossConfig>) {
          if (!(std::isfinite(loss.alpha) && loss.alpha > 0.0 && loss.alpha < 1.0))
            return invalid_input("quantile alpha must be finite and in (0, 1)");
          if (linear) return invalid_input("quantile loss currently requires constant leaves");
        }
        return {};
      },
      config.loss);
}

CoreResult<void> validate_constraints_and_graphs(const TrainingConfigMetadata& config, const DenseMatrix& x) {
  const std::uint64_t cols = x.cols();
  // An empty list means no monotonic constraints; a non-empty one needs one entry per dense
  // column.
  if (!config.monotonic_constraints.empty()) {
    if (config.monotonic_constraints.size() != cols)
      return invalid_input(fmt::format("monotonic_constraints has length {}, but X has {} features",
                                       config.monotonic_constraints.size(), cols));
    for (auto c : config.monotonic_constraints)
      if (c < -1 || c > 1) return invalid_input("monotonic_constraints values must be -1, 0, or 1");
    if (config.leaf_predictor == LeafPredictorKind::Linear)
      return invalid_input("monotonic constraints currently require constant leaves");
    if (config.fuzzy) return invalid_input("monotonic constraints currently require hard routing");
    // Only Auto, axis and axis-histogram splitters pass, and Auto itself resolves to axis whenever
    // constraints are present.
    for (const auto& s : config.splitters)
      if (!(std::holds_alternative<AutoSplitter>(s) || std::holds_alternative<AxisSplitter>(s) ||
            std::holds_alternative<AxisHistogramSplitter>(s)))
        return invalid_input("monotonic constraints currently support only axis splitters");
  }
  // Feature indices cover the dense columns first, then the sparse-set columns: with 5 columns and
  // 2 sparse sets, indices 0 to 6 are valid.
  const std::uint64_t features = cols + x.sparse_set_count();
  for (const auto& group : config.interaction_constraints) {
    if (group.empty()) return invalid_input("interaction constraint groups must not be empty");
    for (auto f : group)
      if (f >= features) return invalid_input("interaction constraint feature index out of range");
    // Each group must be strictly increasing: {1, 3, 3} fails at its third entry.
    for (std::size_t i = 1; i < group.size(); ++i)
      if (group[i] <= group[i - 1]) return invalid_input("interaction constraint groups must be sorted and deduplicated");
  }
  const std::uint64_t rows = x.rows();
  if (const auto& g = config.graph_split_regularization) {
    // Both graphs carry one node per training row, so their node counts must equal the row count.
    if (g->graph.node_count != rows)
      return invalid_input(fmt::format("graph split regularization node_count {} must match training row count {}",
                                       g->graph.node_count, rows));
    if (!finite_non_negative(g->lambda))
      return invalid_input("graph split regularization lambda must be finite and non-negative");
  }
  if (const auto& g = config.graph_leaf_smoothing) {
    if (g->graph.node_count != rows)
      return invalid_input(fmt::format("graph leaf smoothing node_count {} must match training row count {}",
                                       g->graph.node_count, rows));
    if (!finite_non_negative(g->lambda))
      return invalid_input("graph leaf smoothing lambda must be finite and non-negative");
    if (config.leaf_predictor == LeafPredictorKind::Linear)
      return invalid_input("graph_leaf_smoothing requires constant leaves");
    if (config.fuzzy) return invalid_input("graph_leaf_smoothing requires hard routing");
  }
  return {};
}

}  // namespace

CoreResult<TrainingConfigMetadata> resolve_training_backend(const TrainingConfig& config,
                                                            std::string_view requested) {
  using accelerator::AcceleratorOperation;
  std::vector<AcceleratorOperation> ops{AcceleratorOperation::Dense};
  if (config.graph_leaf_smoothing) ops.push_back(AcceleratorOperation::CsrDiffusion);
  auto selection = accelerator::select_backend_for_operations(backend_name(requested), ops);
  if (!selection) return invalid_input(selection.error().display());
  TrainingConfigMetadata out;
  // Assigning through the base reference copies the TrainingConfig part; the backend field is then
  // filled from the selection.
  static_cast<TrainingConfig&>(out) = config;
  out.backend = std::move(*selection);
  return out;
}

CoreResult<Model> fit_regressor(const TrainingConfig& config, std::string_view backend, const DenseMatrix& x,
                                std::span<const double> y, std::optional<std::span<const double>> sample_weight) {
  OSTREL_TRY(auto resolved, resolve_training_backend(config, backend));
  // The linear-leaf column check runs after backend resolution, so a backend error is reported
  // first.
  OSTREL_TRY_VOID(check_linear_leaf_features(config.linear_leaf_features, x.cols()));
  return fit_regressor(resolved, x, y, sample_weight);
}

std::vector<SplitterKind> resolve_splitters(const TrainingConfig& config, std::size_t rows) {
  SplitterKind resolved = AxisSplitter{};
  // Monotonic constraints, fewer than 2048 rows or fuzzy routing force the axis splitter.
  // Otherwise a squared loss with constant leaves picks the histogram splitter. With 10000 rows,
  // L2 loss and constant leaves, Auto becomes the histogram splitter; with L1 it stays axis.
  if (!config.monotonic_constraints.empty() || rows < 2048 || config.fuzzy) {
    resolved = AxisSplitter{};
  } else if (squared_loss(config.loss) && config.leaf_predictor == LeafPredictorKind::Constant) {
    resolved = AxisHistogramSplitter{512};
  }
  // Explicit splitters are kept in place; only Auto entries are replaced.
  if (config.splitters.empty()) return {resolved};
  std::vector<SplitterKind> out = config.splitters;
  for (auto& s : out)
    if (std::holds_alternative<AutoSplitter>(s)) s = resolved;
  return out;
}

std::pair<double, double> weighted_squared_error_sums(std::span<const double> y, std::span<const double> p,
                                                      std::span<const double> w) {
  // Only the shortest of the three spans is read.
  const std::size_t n = std::min({y.size(), p.size(), w.size()});
  struct Sums {
    double e = 0.0, w = 0.0;
  };
  // Blocks of fixed size are summed separately and then added in block order, so the result does
  // not depend on how blocks are scheduled.
  const auto blocks = common::map_blocks<Sums>(n, kEstimatorRowBlock, [&](std::size_t, std::size_t b, std::size_t e) {
    Sums s;
    for (std::size_t i = b; i < e; ++i) {
      const double err = y[i] - p[i];
      s.e += (err * w[i]) * err;
      s.w += w[i];
    }
    return s;
  });
  Sums total;
  for (const auto& s : blocks) {
    total.e += s.e;
    total.w += s.w;
  }
  return {total.e, total.w};
}

void regression_pseudo_residuals(const LossConfig& loss, std::span<const double> y, std::span<const double> p,
                                 std::span<double> out) {
  const std::size_t n = std::min({y.size(), p.size(), out.size()});
  // Huber clips each residual to [-delta, delta]: with delta 1, a residual of 3.5 becomes 1 and
  // -0.2 stays.
  if (const auto* h = std::get_if<HuberLossConfig>(&loss)) {
    const double d = h->delta;
    common::for_blocks(n, kEstimatorRowBlock, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) out[i] = std::clamp(y[i] - p[i], -d, d);
    });
    return;
  }
  // Every other loss, including L1 and quantile, fits the raw residual y - p.
  common::for_blocks(n, kEstimatorRowBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = y[i] - p[i];
  });
}

CoreResult<Model> fit_regressor(const TrainingConfigMetadata& config, const DenseMatrix& x,
                                std::span<const double> y, std::optional<std::span<const double>> sample_weight) {
  // The profile is cleared at the start of each fit, so one report covers one fit.
  if (profile_enabled()) reset_fit_profile();
  const auto started = ProfileClock::now();

  // Validation runs in this order: learning rate, row count, target values, log_l2 domain,
  // weights, loss parameters, then constraints and graphs.
  if (!std::isfinite(config.learning_rate)) return invalid_input("learning_rate must be finite");
  if (x.rows() != y.size()) return invalid_input("X row count must match y length");
  for (double v : y)
    if (!std::isfinite(v)) return invalid_input("targets must be finite");
  const auto* log_loss = std::get_if<LogL2LossConfig>(&config.loss);
  if (log_loss) {
    // Each target must exceed -offset so that the log transform is defined; the negated test also
    // rejects NaN.
    for (double v : y)
      if (!(v + log_loss->offset > 0.0)) return invalid_input("log_l2 targets must be greater than -offset");
  }
  OSTREL_TRY(std::vector<double> weights, resolve_sample_weights(sample_weight, y.size()));
  OSTREL_TRY_VOID(validate_loss(config));
  OSTREL_TRY_VOID(validate_constraints_and_graphs(config, x));

  const std::size_t n = y.size();
  TrainingConfigMetadata stored = config;
  // Auto splitters are resolved for this row count and stored with the model, and tree growth uses
  // the same list.
  stored.splitters = resolve_splitters(config, n);

  // For log_l2 the trees, the initial prediction and the history all work on the transformed
  // targets.
  std::vector<double> targets = log_loss ? log_transform_targets(y, log_loss->offset)
                                         : std::vector<double>(y.begin(), y.end());
  OSTREL_TRY(double init, initial_prediction(config.loss, targets, std::span<const double>(weights)));
  // Large targets or weights can overflow the weighted initial value; that is refused here, before
  // any tree is grown.
  if (!std::isfinite(init))
    return invalid_input("the initial prediction is not finite: targets or sample weights are too large");
  std::vector<double> predictions(n, init);
  std::vector<double> residuals(n, 0.0);

  Model model;
  model.artifact_version = 1;
  model.init_prediction = init;
  model.learning_rate = config.learning_rate;
  model.feature_count = x.cols();
  // Expm1 undoes the log transform at prediction; every other loss keeps the identity.
  model.prediction_transform = log_loss ? PredictionTransform::Expm1 : PredictionTransform::Identity;

  const bool constant = config.leaf_predictor == LeafPredictorKind::Constant;
  // With no estimators, or depth 0 with constant leaves, no tree is grown: the model predicts init
  // alone and its history stays empty.
  if (config.n_estimators > 0 && !(config.max_depth == 0 && constant)) {
    OSTREL_TRY_VOID(booster_detail::check_tree_rows(x));
    OSTREL_TRY_VOID(check_tree_capacity(config.n_estimators, 1, sizeof(TrainingMetric)));
    const TrainingConfig& params = stored;
    auto grower = time_phase(FitProfilePhase::Context, [&] {
      return std::make_unique<booster_detail::TreeGrower>(params, x);
    });
    // The direct path returns per-row outputs with the tree and updates predictions by an axpy. It
    // requires constant leaves, hard routing, a squared loss, no monotonic constraints and no leaf
    // smoothing.
    const bool direct = constant && !config.fuzzy && squared_loss(config.loss) &&
                        config.monotonic_constraints.empty() && !config.graph_leaf_smoothing;
    std::vector<double> row_values(direct ? n : 0);
    model.trees.reserve(config.n_estimators);
    model.training_history.reserve(config.n_estimators);
    for (std::uint64_t t = 1; t <= config.n_estimators; ++t) {
      OSTREL_TRY_VOID(check_interrupt());
      time_phase(FitProfilePhase::Residual,
                 [&] { regression_pseudo_residuals(config.loss, targets, predictions, residuals); });
      Tree tree;
      if (direct) {
        tree = time_phase(FitProfilePhase::TreeFit,
                          [&] { return grower->grow_with_outputs(residuals, weights, row_values); });
        time_phase(FitProfilePhase::PredUpdate,
                   [&] { par_axpy(predictions, config.learning_rate, row_values); });
      } else {
        tree = time_phase(FitProfilePhase::TreeFit, [&] { return grower->grow(residuals, weights); });
        if (config.graph_leaf_smoothing) {
          // Without a stored backend the fixed "cpu" selection smooths the leaves.
          static const BackendSelection cpu{"cpu", "cpu", {"cpu"}};
          OSTREL_TRY_VOID(booster_detail::smooth_leaves(tree, x, *config.graph_leaf_smoothing,
                                                        config.backend ? *config.backend : cpu));
        }
        time_phase(FitProfilePhase::PredUpdate,
                   [&] { update_predictions(tree, x, predictions, config.learning_rate); });
      }
      model.trees.push_back(std::move(tree));
      // The error is measured against the training targets, so for log_l2 "train/rmse" is on the
      // log scale.
      const auto [se, sw] = weighted_squared_error_sums(targets, predictions, weights);
      // A non-finite prediction, leaf or residual shows in the weighted error.
      if (!std::isfinite(se) || !std::isfinite(sw)) return non_finite_fit(t);
      // A zero total weight records an rmse of 0 instead of dividing by zero.
      model.training_history.push_back(TrainingMetric{t, "train/rmse", sw > 0.0 ? std::sqrt(se / sw) : 0.0});
    }
  }

  model.metadata = default_model_metadata();
  model.feature_schema = effective_feature_schema(x);
  // The stored configuration, with resolved splitters, is moved into the model last, after the
  // loop has used it for growth.
  model.training_config = std::move(stored);
  report_fit_profile("booster_fit", std::chrono::duration_cast<std::chrono::nanoseconds>(ProfileClock::now() - started));
  return model;
}

}  // namespace ostrel::boosting
