/*
 * Adapts the boosting library's fit and predict functions to the binding layer's result types.
 * Each fit first resolves the backend from the configuration and backend name, and turns a
 * resolution failure into an invalid-input core error before any training runs. Predictions mostly
 * pass straight through and keep their bare-text errors. Array-based predictions first convert the
 * binding's PredictionArrays into the library's own struct through engine_arrays. Quantile
 * prediction gathers per-level predictions and then assembles them into rows with quantile_rows.
 */
#include "py/bindings/boosting_engine.hpp"

#include "common/json/json.hpp"
#include "boosting/io/records.hpp"
#include "boosting/booster/classifier.hpp"
#include "boosting/booster/ranker.hpp"
#include "boosting/booster/regressor.hpp"
#include "boosting/params/booster_params.hpp"
#include "boosting/params/quantile_rows.hpp"

namespace ostrel::py::boosting_bindings::engine {

// Builds a JSON array by appending each metric's JSON text in order, so an empty history gives
// "[]".
std::string training_history_json(const std::vector<boosting::TrainingMetric>& history) {
  std::string out = "[";
  for (std::size_t i = 0; i < history.size(); ++i) {
    // A comma goes before every element except the first, so there is no trailing comma.
    if (i) out += ',';
    common::json::append_text(out, history[i]);
  }
  out += ']';
  return out;
}

namespace {
// Copies the struct field by field into the library's type. The spans still view the caller's
// buffers, so those buffers must outlive every call that uses the result.
boosting::PredictionArrays engine_arrays(const PredictionArrays& a) {
  boosting::PredictionArrays p;
  p.rows = a.rows;
  p.cols = a.cols;
  p.values = a.values;
  p.sparse_offsets = a.sparse_offsets;
  p.sparse_ids = a.sparse_ids;
  return p;
}
}  // namespace

boosting::CoreResult<boosting::Model> fit_regressor(const boosting::TrainingConfig& config, std::string_view backend,
                                                     const boosting::DenseMatrix& x, std::span<const double> y,
                                                     std::optional<std::span<const double>> sample_weight) {
  // Resolution yields either the backend metadata or error text, and the text is wrapped as an
  // invalid-input core error.
  auto metadata = boosting::resolve_training_backend(config, backend);
  if (!metadata) return std::unexpected(boosting::CoreError::invalid_input(std::move(metadata).error()));
  // The classifier and ranker refuse an out-of-range linear-leaf column; the
  // regressor's leaves would quietly fall back to constants, so it is
  // refused the same way.
  if (auto ok = boosting::check_linear_leaf_features(config.linear_leaf_features, x.cols()); !ok)
    return std::unexpected(boosting::CoreError::invalid_input(std::move(ok).error()));
  // The fit runs on the resolved metadata, not on the raw config.
  auto fitted = boosting::fit_regressor(*metadata, x, y, sample_weight);
  // The fit's error is already a core error, so it passes on unchanged.
  if (!fitted) return std::unexpected(std::move(fitted).error());
  return std::move(*fitted);
}

std::optional<boosting::FlatTreeEnsemble> flatten(const boosting::Model& model) { return boosting::flatten_tree_ensemble(model); }
bool requires_sparse_sets(const boosting::Model& model) { return boosting::model_requires_sparse_sets(model); }

TextResult<std::vector<double>> predict_regressor(const boosting::Model& model, const boosting::DenseMatrix& x) {
  return boosting::predict_regressor(model, x);
}

// Checks the input against the model using only the dense part of the arrays, then scores it with
// the flattened ensemble.
TextResult<std::vector<double>> predict_flat(const boosting::Model& model, const boosting::FlatTreeEnsemble& flat,
                                             const PredictionArrays& arrays) {
  // A copy with empty sparse sets goes to the check, so sparse offsets or ids that are passed in
  // can neither fail the check nor change the result.
  PredictionArrays dense = arrays;
  dense.sparse_offsets = {};
  dense.sparse_ids = {};
  // The check's error text is returned as is.
  if (auto ok = boosting::check_prediction_arrays(model, engine_arrays(dense)); !ok) return std::unexpected(ok.error());
  // Only the rows, the column count and the dense values reach the flat ensemble.
  return boosting::predict_flat_ensemble_arrays(flat, arrays.rows, arrays.cols, arrays.values);
}

TextResult<std::vector<double>> predict_regressor_arrays(const boosting::Model& model, const PredictionArrays& arrays) {
  return boosting::predict_regressor_arrays(model, engine_arrays(arrays));
}

TextResult<std::vector<std::vector<double>>> additive_components(const boosting::Model& model, const boosting::DenseMatrix& x) {
  return boosting::predict_regressor_additive(model, x);
}

TextResult<std::vector<std::vector<double>>> additive_components_arrays(const boosting::Model& model,
                                                                        const PredictionArrays& arrays) {
  return boosting::predict_regressor_additive_arrays(model, engine_arrays(arrays));
}

boosting::CoreResult<boosting::ClassifierModel> fit_classifier(boosting::ClassifierTrainingConfigMetadata config,
                                                       std::string_view backend, const boosting::DenseMatrix& x,
                                                       std::span<const double> y,
                                                       std::optional<std::span<const double>> sample_weight) {
  // The config is moved into resolution, so the caller's copy is consumed.
  auto resolved = boosting::resolve_classifier_backend(std::move(config), backend);
  if (!resolved) return std::unexpected(boosting::CoreError::invalid_input(std::move(resolved).error()));
  // The classifier fit already returns a CoreResult, so its result is returned directly with no
  // rewrapping.
  return boosting::fit_classifier(*resolved, x, y, sample_weight);
}
TextResult<std::vector<double>> predict_classifier(const boosting::ClassifierModel& model, const boosting::DenseMatrix& x) {
  return boosting::predict_classifier(model, x);
}
TextResult<std::vector<std::vector<double>>> predict_classifier_proba(const boosting::ClassifierModel& model,
                                                                      const boosting::DenseMatrix& x) {
  return boosting::predict_classifier_proba(model, x);
}
TextResult<std::vector<std::vector<double>>> predict_classifier_margins(const boosting::ClassifierModel& model,
                                                                        const boosting::DenseMatrix& x) {
  return boosting::classifier_decision_function(model, x);
}
bool classifier_requires_sparse_sets(const boosting::ClassifierModel& model) {
  return boosting::classifier_requires_sparse_sets(model);
}

boosting::CoreResult<boosting::RankerModel> fit_ranker(boosting::RankerTrainingConfigMetadata config, std::string_view backend,
                                               const boosting::DenseMatrix& x, std::span<const double> y,
                                               std::span<const std::uint64_t> groups,
                                               std::optional<std::span<const double>> sample_weight) {
  auto resolved = boosting::resolve_ranker_backend(std::move(config), backend);
  if (!resolved) return std::unexpected(boosting::CoreError::invalid_input(std::move(resolved).error()));
  // Fits with the same groups span that is passed in.
  auto model = boosting::fit_ranker(*resolved, x, y, groups, sample_weight);
  // Unlike the regressor, the ranker's fit errors are wrapped as invalid input here.
  if (!model) return std::unexpected(boosting::CoreError::invalid_input(std::move(model).error()));
  return std::move(*model);
}
TextResult<std::vector<double>> predict_ranker(const boosting::RankerModel& model, const boosting::DenseMatrix& x) {
  return boosting::predict_ranker(model, x);
}
TextResult<RankingScores> ranker_metrics(const boosting::RankerModel& model, const boosting::DenseMatrix& x,
                                         std::span<const double> y, std::span<const std::uint64_t> groups) {
  auto m = boosting::ranker_metrics(model, x, y, groups);
  if (!m) return std::unexpected(std::move(m).error());
  // Copies the three metrics into the binding's own struct.
  return RankingScores{m->ndcg, m->map, m->mrr};
}
bool ranker_requires_sparse_sets(const boosting::RankerModel& model) { return boosting::ranker_requires_sparse_sets(model); }

boosting::CoreResult<boosting::QuantileRegressorSet> fit_quantile_set(const boosting::DenseMatrix& x, std::span<const double> y,
                                                               std::optional<std::span<const double>> sample_weight,
                                                               const boosting::TrainingConfig& config,
                                                               std::span<const double> quantiles,
                                                               std::string_view backend) {
  auto set = boosting::fit_quantile_regressor_set(x, y, sample_weight, config, quantiles, backend);
  // Any error from fitting the set is reported as invalid input.
  if (!set) return std::unexpected(boosting::CoreError::invalid_input(std::move(set).error()));
  return std::move(*set);
}
TextResult<std::vector<double>> predict_quantiles(const boosting::QuantileRegressorSet& set, const boosting::DenseMatrix& x) {
  // Produces predictions level by level before they are combined.
  auto per_level = boosting::predict_quantile_regressor_set(set, x);
  if (!per_level) return std::unexpected(std::move(per_level).error());
  // The row count of x tells quantile_rows how many rows each level's predictions cover, and it is
  // combined with the set's own quantile levels.
  return boosting::quantile_rows(set.quantiles, *per_level, x.rows());
}

}  // namespace ostrel::py::boosting_bindings::engine
