/*
 * Fits one quantile-loss regressor per requested level and predicts all levels together. Levels
 * are validated first, then targets and backend. On the CPU every level is fitted in parallel; on
 * an accelerator the levels are fitted one after another. Results are collected in level order, so
 * a set's models line up with its quantiles. Prediction takes the dense path when
 * quantile_set_takes_dense_path allows it and otherwise runs each model on the CPU, and in both
 * cases quantile_rows assembles the per-level outputs.
 */
#include <cmath>

#include <fmt/core.h>

#include "accelerator/backend.hpp"
#include "common/pool.hpp"
#include "boosting/booster/regressor.hpp"
#include "boosting/params/quantile_rows.hpp"

namespace ostrel::boosting {

CoreResult<void> validate_quantile_levels(std::span<const double> levels) {
  if (levels.empty()) return invalid_input("quantiles must contain at least one level");
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const double q = levels[i];
    if (!(std::isfinite(q) && q > 0.0 && q < 1.0))
      return invalid_input("quantile must be finite and in (0, 1)");
    // The negated comparison also rejects NaN; for example {0.1, 0.1} fails here and {0.1, 0.9}
    // passes.
    if (i > 0 && !(q > levels[i - 1])) return invalid_input("quantiles must be strictly increasing");
  }
  return {};
}

CoreResult<Model> fit_quantile_level(double level, const TrainingConfig& config, std::string_view requested,
                                     const DenseMatrix& x, std::span<const double> y,
                                     std::optional<std::span<const double>> sample_weight) {
  TrainingConfig level_config = config;
  // Each level gets its own copy of the config with only the loss replaced, so parallel fits share
  // no mutable config.
  level_config.loss = QuantileLossConfig{level};
  auto resolved = resolve_training_backend(level_config, requested);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  OSTREL_TRY(Model model, fit_regressor(*resolved, x, y, sample_weight));
  // Three decimals in the name, so level 0.5 is named quantile_0.500.
  model.target_name = fmt::format("quantile_{:.3f}", level);
  return model;
}

CoreResult<QuantileRegressorSet> fit_quantile_regressor_set(const DenseMatrix& x, std::span<const double> y,
                                                            std::optional<std::span<const double>> sample_weight,
                                                            const TrainingConfig& config,
                                                            std::span<const double> quantiles,
                                                            std::string_view requested) {
  OSTREL_TRY_VOID(validate_quantile_levels(quantiles));
  if (y.size() != x.rows()) return invalid_input("X row count must match y length");
  for (double v : y)
    if (!std::isfinite(v)) return invalid_input("targets must be finite");
  std::optional<std::string_view> name;
  if (!requested.empty()) name = requested;
  auto selection = accelerator::select_backend_for_operation(name, accelerator::AcceleratorOperation::Dense);
  if (!selection) return invalid_input(selection.error().display());

  const std::size_t levels = quantiles.size();
  // Each slot is written only by its own level's fit; a slot left empty means that level was never
  // attempted.
  std::vector<std::optional<CoreResult<Model>>> fitted(levels);
  const auto fit_one = [&](std::size_t k) {
    fitted[k] = fit_quantile_level(quantiles[k], config, requested, x, y, sample_weight);
  };
  if (selection->selected == "cpu") {
    common::parallel_for(levels, fit_one);
  } else {
    // One fit at a time on an accelerator; the first failure stops the rest.
    for (std::size_t k = 0; k < levels; ++k) {
      fit_one(k);
      if (!*fitted[k]) break;
    }
  }
  QuantileRegressorSet set;
  set.quantiles.assign(quantiles.begin(), quantiles.end());
  set.models.reserve(levels);
  for (auto& f : fitted) {
    if (!f) continue;
    // Slots are read in level order, so a failed level is reached before any empty slot after it;
    // interruptions pass through unchanged and other errors become invalid input.
    if (!*f && is_interrupted(f->error())) return std::unexpected(f->error());
    if (!*f) return invalid_input(f->error().message);
    set.models.push_back(std::move(**f));
  }
  set.backend = std::move(*selection);
  return set;
}

CoreResult<std::vector<std::vector<double>>> predict_quantile_regressor_set(const QuantileRegressorSet& set,
                                                                            const DenseMatrix& x) {
  if (set.models.empty())
    return invalid_input("quantile regressor set must contain at least one model");
  std::vector<std::vector<double>> out;
  out.reserve(set.models.size());
  // The width is checked as the regressor checks it: the trees index columns.
  for (const auto& model : set.models) {
    if (x.cols() != model.feature_count)
      return invalid_input(fmt::format("X has {} features, but model expects {}", x.cols(), model.feature_count));
  }
  for (const auto& model : set.models) {
    // Each level runs through the CPU backend whatever backend the set was fitted on.
    OSTREL_TRY(auto p, predict_regressor_with_backend(model, x, "cpu"));
    out.push_back(std::move(p));
  }
  return out;
}

CoreResult<std::vector<double>> predict_quantiles(const QuantileRegressorSet& set, const DenseMatrix& x) {
  if (quantile_set_takes_dense_path(set, x.rows())) {
    OSTREL_TRY(auto per_level, predict_quantile_set_dense(set, x));
    return quantile_rows(set.quantiles, per_level, x.rows());
  }
  OSTREL_TRY(auto per_level, predict_quantile_regressor_set(set, x));
  return quantile_rows(set.quantiles, per_level, x.rows());
}

}  // namespace ostrel::boosting
