#include "py/bindings/boosting_engine.hpp"

#include "common/json/json.hpp"
#include "core/io/records.hpp"
#include "core/booster/classifier.hpp"
#include "core/booster/ranker.hpp"
#include "core/booster/regressor.hpp"
#include "core/params/booster_params.hpp"
#include "core/params/quantile_rows.hpp"

namespace ostrel::py::boosting::engine {

std::string training_history_json(const std::vector<core::TrainingMetric>& history) {
  std::string out = "[";
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (i) out += ',';
    common::json::append_text(out, history[i]);
  }
  out += ']';
  return out;
}

namespace {
core::PredictionArrays engine_arrays(const PredictionArrays& a) {
  core::PredictionArrays p;
  p.rows = a.rows;
  p.cols = a.cols;
  p.values = a.values;
  p.sparse_offsets = a.sparse_offsets;
  p.sparse_ids = a.sparse_ids;
  return p;
}
}  // namespace

core::CoreResult<core::Model> fit_regressor(const core::TrainingConfig& config, std::string_view backend,
                                                     const core::DenseMatrix& x, std::span<const double> y,
                                                     std::optional<std::span<const double>> sample_weight) {
  auto metadata = core::resolve_training_backend(config, backend);
  if (!metadata) return std::unexpected(core::CoreError::invalid_input(std::move(metadata).error()));
  // The classifier and ranker refuse an out-of-range linear-leaf column; the
  // regressor's leaves would quietly fall back to constants, so it is
  // refused the same way.
  if (auto ok = core::check_linear_leaf_features(config.linear_leaf_features, x.cols()); !ok)
    return std::unexpected(core::CoreError::invalid_input(std::move(ok).error()));
  auto fitted = core::fit_regressor(*metadata, x, y, sample_weight);
  if (!fitted) return std::unexpected(std::move(fitted).error());
  return std::move(*fitted);
}

std::optional<core::FlatTreeEnsemble> flatten(const core::Model& model) { return core::flatten_tree_ensemble(model); }
bool requires_sparse_sets(const core::Model& model) { return core::model_requires_sparse_sets(model); }

TextResult<std::vector<double>> predict_regressor(const core::Model& model, const core::DenseMatrix& x) {
  return core::predict_regressor(model, x);
}

TextResult<std::vector<double>> predict_flat(const core::Model& model, const core::FlatTreeEnsemble& flat,
                                             const PredictionArrays& arrays) {
  PredictionArrays dense = arrays;
  dense.sparse_offsets = {};
  dense.sparse_ids = {};
  if (auto ok = core::check_prediction_arrays(model, engine_arrays(dense)); !ok) return std::unexpected(ok.error());
  return core::predict_flat_ensemble_arrays(flat, arrays.rows, arrays.cols, arrays.values);
}

TextResult<std::vector<double>> predict_regressor_arrays(const core::Model& model, const PredictionArrays& arrays) {
  return core::predict_regressor_arrays(model, engine_arrays(arrays));
}

TextResult<std::vector<std::vector<double>>> additive_components(const core::Model& model, const core::DenseMatrix& x) {
  return core::predict_regressor_additive(model, x);
}

TextResult<std::vector<std::vector<double>>> additive_components_arrays(const core::Model& model,
                                                                        const PredictionArrays& arrays) {
  return core::predict_regressor_additive_arrays(model, engine_arrays(arrays));
}

core::CoreResult<core::ClassifierModel> fit_classifier(core::ClassifierTrainingConfigMetadata config,
                                                       std::string_view backend, const core::DenseMatrix& x,
                                                       std::span<const double> y,
                                                       std::optional<std::span<const double>> sample_weight) {
  auto resolved = core::resolve_classifier_backend(std::move(config), backend);
  if (!resolved) return std::unexpected(core::CoreError::invalid_input(std::move(resolved).error()));
  return core::fit_classifier(*resolved, x, y, sample_weight);
}
TextResult<std::vector<double>> predict_classifier(const core::ClassifierModel& model, const core::DenseMatrix& x) {
  return core::predict_classifier(model, x);
}
TextResult<std::vector<std::vector<double>>> predict_classifier_proba(const core::ClassifierModel& model,
                                                                      const core::DenseMatrix& x) {
  return core::predict_classifier_proba(model, x);
}
TextResult<std::vector<std::vector<double>>> predict_classifier_margins(const core::ClassifierModel& model,
                                                                        const core::DenseMatrix& x) {
  return core::classifier_decision_function(model, x);
}
bool classifier_requires_sparse_sets(const core::ClassifierModel& model) {
  return core::classifier_requires_sparse_sets(model);
}

core::CoreResult<core::RankerModel> fit_ranker(core::RankerTrainingConfigMetadata config, std::string_view backend,
                                               const core::DenseMatrix& x, std::span<const double> y,
                                               std::span<const std::uint64_t> groups,
                                               std::optional<std::span<const double>> sample_weight) {
  auto resolved = core::resolve_ranker_backend(std::move(config), backend);
  if (!resolved) return std::unexpected(core::CoreError::invalid_input(std::move(resolved).error()));
  auto model = core::fit_ranker(*resolved, x, y, groups, sample_weight);
  if (!model) return std::unexpected(core::CoreError::invalid_input(std::move(model).error()));
  return std::move(*model);
}
TextResult<std::vector<double>> predict_ranker(const core::RankerModel& model, const core::DenseMatrix& x) {
  return core::predict_ranker(model, x);
}
TextResult<RankingScores> ranker_metrics(const core::RankerModel& model, const core::DenseMatrix& x,
                                         std::span<const double> y, std::span<const std::uint64_t> groups) {
  auto m = core::ranker_metrics(model, x, y, groups);
  if (!m) return std::unexpected(std::move(m).error());
  return RankingScores{m->ndcg, m->map, m->mrr};
}
bool ranker_requires_sparse_sets(const core::RankerModel& model) { return core::ranker_requires_sparse_sets(model); }

core::CoreResult<core::QuantileRegressorSet> fit_quantile_set(const core::DenseMatrix& x, std::span<const double> y,
                                                               std::optional<std::span<const double>> sample_weight,
                                                               const core::TrainingConfig& config,
                                                               std::span<const double> quantiles,
                                                               std::string_view backend) {
  auto set = core::fit_quantile_regressor_set(x, y, sample_weight, config, quantiles, backend);
  if (!set) return std::unexpected(core::CoreError::invalid_input(std::move(set).error()));
  return std::move(*set);
}
TextResult<std::vector<double>> predict_quantiles(const core::QuantileRegressorSet& set, const core::DenseMatrix& x) {
  auto per_level = core::predict_quantile_regressor_set(set, x);
  if (!per_level) return std::unexpected(std::move(per_level).error());
  return core::quantile_rows(set.quantiles, *per_level, x.rows());
}

}  // namespace ostrel::py::boosting::engine
