// The boosting classifier (binary and multiclass log loss): backend choice,
// fit and prediction of `ClassifierModel`.
#pragma once

#include <cstdint>
#include <memory>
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

// The most classes a classifier may have. Labels are class ids, so one stray
// huge label would otherwise ask for that many scores and trees per row.
inline constexpr std::uint64_t kMaxClassifierClasses = 65536;

std::vector<accelerator::AcceleratorOperation> classifier_required_operations(ClassifierObjective objective,
                                                                              bool graph_leaf_smoothing);
CoreResult<ClassifierTrainingConfigMetadata> resolve_classifier_backend(ClassifierTrainingConfigMetadata config,
                                                                        std::string_view requested);
CoreResult<std::unique_ptr<Objective>> new_classifier_objective(ClassifierObjective objective,
                                                                std::uint64_t class_count);
std::vector<double> combine_class_weights(std::span<const double> sample_weights, std::span<const double> labels,
                                          std::span<const double> class_weights);
// Nothing when the work stays on the CPU; else n x K probabilities (f32).
CoreResult<std::optional<std::vector<float>>> classifier_softmax_on_backend(const BackendSelection& selection,
                                                                            std::span<const double> scores,
                                                                            std::uint64_t rows, std::uint64_t classes);

CoreResult<ClassifierModel> fit_classifier(const ClassifierTrainingConfigMetadata& config, const DenseMatrix& x,
                                           std::span<const double> labels,
                                           std::optional<std::span<const double>> sample_weight);
// The estimator's fit: backend resolution for `requested`, then the fit above.
CoreResult<ClassifierModel> fit_classifier(ClassifierTrainingConfigMetadata config, std::string_view requested,
                                           const DenseMatrix& x, std::span<const double> labels,
                                           std::optional<std::span<const double>> sample_weight);

// The model's trees flattened for the CPU walk, one output per margin; none
// when a tree is not axis-only with constant leaves. Build it once (at fit or
// load) and pass it to the predictions below.
std::optional<FlatTreeEnsemble> flatten_classifier_trees(const ClassifierModel& model);

// `flat` is the model's own flatten_classifier_trees (null: the node walk);
// the forms without it build it on every call.
CoreResult<std::vector<std::vector<double>>> predict_classifier_proba(const ClassifierModel& model,
                                                                      const DenseMatrix& x,
                                                                      const FlatTreeEnsemble* flat);
CoreResult<std::vector<double>> predict_classifier(const ClassifierModel& model, const DenseMatrix& x,
                                                   const FlatTreeEnsemble* flat);
CoreResult<std::vector<std::vector<double>>> classifier_decision_function(const ClassifierModel& model,
                                                                          const DenseMatrix& x,
                                                                          const FlatTreeEnsemble* flat);
CoreResult<std::vector<std::vector<double>>> predict_classifier_proba(const ClassifierModel& model,
                                                                      const DenseMatrix& x);
CoreResult<std::vector<double>> predict_classifier(const ClassifierModel& model, const DenseMatrix& x);
CoreResult<std::vector<std::vector<double>>> classifier_decision_function(const ClassifierModel& model,
                                                                          const DenseMatrix& x);
bool classifier_requires_sparse_sets(const ClassifierModel& model);

}  // namespace ostrel::boosting
