// Scores of a stored tanh network (or, without hidden rows, of its linear
// summary) for a batch of rows: one call of the compute service for the
// whole batch, small batches kept on the CPU.
#pragma once

#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/function_ref.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

// Feature row r of a batch, read where the caller holds it (a member of its
// own row records), so that no list of rows is built only to be copied.
using FeatureRowOf = common::FunctionRef<std::span<const double>(std::size_t)>;

// score[r] = base[r] + sum_j tanh(pre[r][j]) * output_weights[j], the
// pre-activations from the dense operation over the centred rows (f32), tanh
// in f32, the sum in f64. Rows must have the fitted width D (the length of
// `feature_means`). A short hidden row counts its missing weights as 0; an
// `output_weights` list shorter than H ignores the extra units. Batches of
// fewer weight-row products than the compute service's workload minimum stay
// on the CPU.
NeuralResult<std::vector<double>> tanh_network_scores(const accelerator::BackendSelection& selection,
                                                      std::size_t row_count, FeatureRowOf row,
                                                      std::span<const double> feature_means,
                                                      std::span<const std::vector<double>> hidden_weights,
                                                      std::span<const double> hidden_biases,
                                                      std::span<const double> output_weights,
                                                      std::span<const double> base_scores);
NeuralResult<std::vector<double>> tanh_network_scores(const accelerator::BackendSelection& selection,
                                                      std::span<const std::vector<double>> rows,
                                                      std::span<const double> feature_means,
                                                      std::span<const std::vector<double>> hidden_weights,
                                                      std::span<const double> hidden_biases,
                                                      std::span<const double> output_weights,
                                                      std::span<const double> base_scores);

// score[r] = base[r] + sum_k (x[k] - mean[k]) * weight[k] through the affine
// operation (f64 on the CPU).
NeuralResult<std::vector<double>> affine_feature_scores(const accelerator::BackendSelection& selection,
                                                        std::size_t row_count, FeatureRowOf row,
                                                        std::span<const double> feature_means,
                                                        std::span<const double> feature_weights,
                                                        std::span<const double> base_scores);
NeuralResult<std::vector<double>> affine_feature_scores(const accelerator::BackendSelection& selection,
                                                        std::span<const std::vector<double>> rows,
                                                        std::span<const double> feature_means,
                                                        std::span<const double> feature_weights,
                                                        std::span<const double> base_scores);

}  // namespace ostrel::neural
