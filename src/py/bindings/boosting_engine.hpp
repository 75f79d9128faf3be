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

#include "boosting/artifacts/models.hpp"
#include "boosting/config/training_config.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/error.hpp"

namespace ostrel::py::boosting_bindings::engine {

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
boosting::CoreResult<boosting::Model> fit_regressor(const boosting::TrainingConfig& config, std::string_view backend,
                                                     const boosting::DenseMatrix& x, std::span<const double> y,
                                                     std::optional<std::span<const double>> sample_weight);
std::optional<boosting::FlatTreeEnsemble> flatten(const boosting::Model& model);
bool requires_sparse_sets(const boosting::Model& model);
TextResult<std::vector<double>> predict_regressor(const boosting::Model& model, const boosting::DenseMatrix& x);
// Shape, width and finiteness checks, then the flat ensemble (sparse columns ignored).
TextResult<std::vector<double>> predict_flat(const boosting::Model& model, const boosting::FlatTreeEnsemble& flat,
                                             const PredictionArrays& arrays);
TextResult<std::vector<double>> predict_regressor_arrays(const boosting::Model& model, const PredictionArrays& arrays);
TextResult<std::vector<std::vector<double>>> additive_components(const boosting::Model& model, const boosting::DenseMatrix& x);
TextResult<std::vector<std::vector<double>>> additive_components_arrays(const boosting::Model& model,
                                                                        const PredictionArrays& arrays);
std::string training_history_json(const std::vector<boosting::TrainingMetric>& history);

}  // namespace ostrel::py::boosting_bindings::engine

namespace ostrel::py::boosting_bindings::engine {

// Classifier: backend resolution and fit; predictions (class values,
// probabilities, margins) check the matrix width and sparse sets first.
boosting::CoreResult<boosting::ClassifierModel> fit_classifier(boosting::ClassifierTrainingConfigMetadata config,
                                                       std::string_view backend, const boosting::DenseMatrix& x,
                                                       std::span<const double> y,
                                                       std::optional<std::span<const double>> sample_weight);
TextResult<std::vector<double>> predict_classifier(const boosting::ClassifierModel& model, const boosting::DenseMatrix& x);
TextResult<std::vector<std::vector<double>>> predict_classifier_proba(const boosting::ClassifierModel& model,
                                                                      const boosting::DenseMatrix& x);
TextResult<std::vector<std::vector<double>>> predict_classifier_margins(const boosting::ClassifierModel& model,
                                                                        const boosting::DenseMatrix& x);
bool classifier_requires_sparse_sets(const boosting::ClassifierModel& model);

// Ranker.
boosting::CoreResult<boosting::RankerModel> fit_ranker(boosting::RankerTrainingConfigMetadata config, std::string_view backend,
                                               const boosting::DenseMatrix& x, std::span<const double> y,
                                               std::span<const std::uint64_t> groups,
                                               std::optional<std::span<const double>> sample_weight);
TextResult<std::vector<double>> predict_ranker(const boosting::RankerModel& model, const boosting::DenseMatrix& x);
struct RankingScores {
  double ndcg = 0.0;
  double map = 0.0;
  double mrr = 0.0;
};
TextResult<RankingScores> ranker_metrics(const boosting::RankerModel& model, const boosting::DenseMatrix& x,
                                         std::span<const double> y, std::span<const std::uint64_t> groups);
bool ranker_requires_sparse_sets(const boosting::RankerModel& model);

// Quantile set: one model per level, and the per-row quantile values
// (made non-decreasing along each row), rows x levels in row-major order.
boosting::CoreResult<boosting::QuantileRegressorSet> fit_quantile_set(const boosting::DenseMatrix& x, std::span<const double> y,
                                                               std::optional<std::span<const double>> sample_weight,
                                                               const boosting::TrainingConfig& config,
                                                               std::span<const double> quantiles,
                                                               std::string_view backend);
TextResult<std::vector<double>> predict_quantiles(const boosting::QuantileRegressorSet& set, const boosting::DenseMatrix& x);

}  // namespace ostrel::py::boosting_bindings::engine
