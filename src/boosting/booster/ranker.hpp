// The boosting ranker (pairwise logistic and LambdaRank): backend choice, fit
// and prediction of `RankerModel`, and its metrics on new rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "boosting/booster/models.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/error.hpp"
#include "boosting/metrics/ranking_metrics.hpp"
#include "boosting/model/flat_ensemble.hpp"
#include "boosting/objectives/objective.hpp"

namespace ostrel::boosting {

std::vector<accelerator::AcceleratorOperation> ranker_required_operations(bool graph_leaf_smoothing);
CoreResult<RankerTrainingConfigMetadata> resolve_ranker_backend(RankerTrainingConfigMetadata config,
                                                                std::string_view requested);

// Nothing when the pair probabilities stay on the CPU.
CoreResult<std::optional<std::vector<GradientPair>>> ranking_gradients_on_backend(
    RankerObjective objective, std::span<const double> labels, std::span<const double> scores,
    std::span<const double> weights, std::span<const std::uint64_t> groups, const BackendSelection& selection);

CoreResult<RankerModel> fit_ranker(const RankerTrainingConfigMetadata& config, const DenseMatrix& x,
                                   std::span<const double> labels, std::span<const std::uint64_t> groups,
                                   std::optional<std::span<const double>> sample_weight);
// The estimator's fit: backend resolution for `requested`, then the fit above.
CoreResult<RankerModel> fit_ranker(RankerTrainingConfigMetadata config, std::string_view requested,
                                   const DenseMatrix& x, std::span<const double> labels,
                                   std::span<const std::uint64_t> groups,
                                   std::optional<std::span<const double>> sample_weight);

CoreResult<void> check_ranker_input(const RankerModel& model, const DenseMatrix& x);
bool ranker_requires_sparse_sets(const RankerModel& model);
// The model's trees flattened for the CPU walk; none when a tree is not
// axis-only with constant leaves. Build it once (at fit or load) and pass it
// to the predictions below.
std::optional<FlatTreeEnsemble> flatten_ranker_trees(const RankerModel& model);

// `flat` is the model's own flatten_ranker_trees (null: the node walk); the
// forms without it build it on every call.
CoreResult<std::vector<double>> predict_ranker(const RankerModel& model, const DenseMatrix& x,
                                               const FlatTreeEnsemble* flat);
CoreResult<std::vector<double>> predict_ranker_accelerated(const RankerModel& model, const DenseMatrix& x,
                                                           const BackendSelection& selection,
                                                           const FlatTreeEnsemble* flat);
CoreResult<RankingMetrics> ranker_metrics(const RankerModel& model, const DenseMatrix& x,
                                          std::span<const double> labels, std::span<const std::uint64_t> groups,
                                          const FlatTreeEnsemble* flat);
CoreResult<std::vector<double>> predict_ranker(const RankerModel& model, const DenseMatrix& x);
CoreResult<std::vector<double>> predict_ranker_accelerated(const RankerModel& model, const DenseMatrix& x,
                                                           const BackendSelection& selection);
CoreResult<RankingMetrics> ranker_metrics(const RankerModel& model, const DenseMatrix& x,
                                          std::span<const double> labels, std::span<const std::uint64_t> groups);

}  // namespace ostrel::boosting
