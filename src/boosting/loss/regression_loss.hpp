// Meaning of the regression losses for the boosting fit and the numeric
// services every fit shares: sample weights, residuals, initial prediction,
// weighted quantiles, leaf losses, the log target transform and the
// prediction update.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/error.hpp"
#include "boosting/model/model.hpp"
#include "boosting/tree/node.hpp"

namespace ostrel::boosting {

using OptionalWeights = std::optional<std::span<const double>>;

// n copies of 1.0 when absent, else a checked copy.
CoreResult<std::vector<double>> resolve_sample_weights(OptionalWeights weights, std::size_t n);

// out[i] = residual of (targets[i], predictions[i]) for i below the smallest length.
void loss_residuals(const LossConfig& loss, std::span<const double> targets, std::span<const double> predictions,
                    std::span<double> out);

CoreResult<double> initial_prediction(const LossConfig& loss, std::span<const double> targets,
                                      OptionalWeights weights);

double weighted_quantile(std::span<const double> values, std::span<const double> weights, double q);
double weighted_median(std::span<const double> values, OptionalWeights weights);

double quantile_leaf_loss(std::span<const double> residuals, std::span<const double> weights,
                          std::span<const std::size_t> leaf_rows, double alpha);
double absolute_leaf_loss(std::span<const double> residuals, std::span<const double> weights,
                          std::span<const std::size_t> leaf_rows);

bool targets_below_log_domain(std::span<const double> targets, double offset);
std::vector<double> log_transform_targets(std::span<const double> targets, double offset);
std::vector<double> apply_prediction_transform(PredictionTransform transform, std::span<const double> raw);

// y[i] += a * x[i] for i below the smaller length, in parallel, in place.
void par_axpy(std::span<double> y, double a, std::span<const double> x);
// Evaluates the tree on every matrix row, then par_axpy(predictions, learning_rate, values).
void update_predictions(const Tree& tree, const DenseMatrix& matrix, std::span<double> predictions,
                        double learning_rate);

std::vector<double> huber_weights(std::span<const double> residuals, double k);

}  // namespace ostrel::boosting
