// The estimator library's entry points as the boosting classes call them:
// backend resolution folded into each fit, bare-text errors kept apart from
// the core error, and the quantile rows assembled from per-level
// predictions. One place adapts the class files to the engine's signatures,
// so they stay conversion only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifacts/models.hpp"
#include "core/config/training_config.hpp"
#include "core/data/dense_matrix.hpp"
#include "core/error.hpp"

namespace ostrel::py::boosting::engine {

template <class T>
using TextResult = std::expected<T, std::string>;

struct PredictionArrays {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::span<const double> values;
  std::span<const std::vector<std::uint64_t>> sparse_offsets;
  std::span<const std::vector<std::uint64_t>> sparse_ids;
};

// Backend resolution for the fit's operations, then the fit itself.
core::CoreResult<core::Model> fit_regressor(const core::TrainingConfig& config, std::string_view backend,
                                                     const core::DenseMatrix& x, std::span<const double> y,
                                                     std::optional<std::span<const double>> sample_weight);
std::optional<core::FlatTreeEnsemble> flatten(const core::Model& model);
bool requires_sparse_sets(const core::Model& model);
TextResult<std::vector<double>> predict_regressor(const core::Model& model, const core::DenseMatrix& x);
// Shape, width and finiteness checks, then the flat ensemble (sparse columns ignored).
TextResult<std::vector<double>> predict_flat(const core::Model& model, const core::FlatTreeEnsemble& flat,
                                             const PredictionArrays& arrays);
TextResult<std::vector<double>> predict_regressor_arrays(const core::Model& model, const PredictionArrays& arrays);
TextResult<std::vector<std::vector<double>>> additive_components(const core::Model& model, const core::DenseMatrix& x);
TextResult<std::vector<std::vector<double>>> additive_components_arrays(const core::Model& model,
                                                                        const PredictionArrays& arrays);
std::string training_history_json(const std::vector<core::TrainingMetric>& history);

}  // namespace ostrel::py::boosting::engine

namespace ostrel::py::boosting::engine {

// Classifier: backend resolution and fit; predictions (class values,
// probabilities, margins) check the matrix width and sparse sets first.
core::CoreResult<core::ClassifierModel> fit_classifier(core::ClassifierTrainingConfigMetadata config,
                                                       std::string_view backend, const core::DenseMatrix& x,
                                                       std::span<const double> y,
                                                       std::optional<std::span<const double>> sample_weight);
TextResult<std::vector<double>> predict_classifier(const core::ClassifierModel& model, const core::DenseMatrix& x);
TextResult<std::vector<std::vector<double>>> predict_classifier_proba(const core::ClassifierModel& model,
                                                                      const core::DenseMatrix& x);
TextResult<std::vector<std::vector<double>>> predict_classifier_margins(const core::ClassifierModel& model,
                                                                        const core::DenseMatrix& x);
bool classifier_requires_sparse_sets(const core::ClassifierModel& model);

// Ranker.
core::CoreResult<core::RankerModel> fit_ranker(core::RankerTrainingConfigMetadata config, std::string_view backend,
                                               const core::DenseMatrix& x, std::span<const double> y,
                                               std::span<const std::uint64_t> groups,
                                               std::optional<std::span<const double>> sample_weight);
TextResult<std::vector<double>> predict_ranker(const core::RankerModel& model, const core::DenseMatrix& x);
struct RankingScores {
  double ndcg = 0.0;
  double map = 0.0;
  double mrr = 0.0;
};
TextResult<RankingScores> ranker_metrics(const core::RankerModel& model, const core::DenseMatrix& x,
                                         std::span<const double> y, std::span<const std::uint64_t> groups);
bool ranker_requires_sparse_sets(const core::RankerModel& model);

// Quantile set: one model per level, and the per-row quantile values
// (made non-decreasing along each row), rows x levels in row-major order.
core::CoreResult<core::QuantileRegressorSet> fit_quantile_set(const core::DenseMatrix& x, std::span<const double> y,
                                                               std::optional<std::span<const double>> sample_weight,
                                                               const core::TrainingConfig& config,
                                                               std::span<const double> quantiles,
                                                               std::string_view backend);
TextResult<std::vector<double>> predict_quantiles(const core::QuantileRegressorSet& set, const core::DenseMatrix& x);

}  // namespace ostrel::py::boosting::engine
