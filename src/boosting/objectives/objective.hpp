// The interface every boosting objective implements (classification and
// ranking), with the shared input checks, score transforms and Newton step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boosting/error.hpp"

namespace ostrel::boosting {

// First and second derivative of the loss with respect to one raw score. The defaulted equality
// compares both fields exactly.
struct GradientPair {
  double gradient = 0.0;
  double hessian = 0.0;
  bool operator==(const GradientPair&) const = default;
};

using ObjectiveWeights = std::optional<std::span<const double>>;
using GroupSizes = std::optional<std::span<const std::uint64_t>>;

// Ten operations, in dispatch-slot order. Objectives are immutable and may
// be shared by worker threads.
class Objective {
 public:
  // Virtual, so that an objective can be destroyed through an Objective pointer.
  virtual ~Objective() = default;

  virtual std::string_view name() const = 0;
  virtual std::uint8_t task_code() const = 0;       // 1 binary, 2 multiclass, 3 ranking
  // Number of raw scores per row: 1 for binary and ranking, n_classes for multiclass. Raw-score
  // and gradient arrays are row-major with this width.
  virtual std::uint64_t output_dim() const = 0;
  virtual std::uint8_t transform_code() const = 0;  // 0 identity, 1 sigmoid, 2 softmax
  // Starting raw scores before any tree is added. The ranking override validates its inputs and
  // returns a single 0.0.
  virtual CoreResult<std::vector<double>> initial_scores(std::span<const double> targets,
                                                         ObjectiveWeights weights) const = 0;
  // One pair per row and output, row-major.
  virtual CoreResult<std::vector<GradientPair>> gradients_hessians(std::span<const double> targets,
                                                                   std::span<const double> raw_scores,
                                                                   ObjectiveWeights weights,
                                                                   GroupSizes group_sizes) const = 0;
  // 0 when H + lambda <= 0, else -G / (H + lambda).
  virtual double leaf_value(double gradient_sum, double hessian_sum, double lambda) const;
  // Maps raw scores into the output space that transform_code names; the ranking override copies
  // them unchanged.
  virtual CoreResult<std::vector<double>> transform_predictions(std::span<const double> raw_scores) const = 0;
  // (metric name, value)
  virtual CoreResult<std::pair<std::string, double>> loss(std::span<const double> targets,
                                                          std::span<const double> raw_scores,
                                                          GroupSizes group_sizes) const = 0;
  // Declared non-pure, so objectives may inherit it instead of overriding it.
  virtual CoreResult<std::vector<double>> negative_gradients(std::span<const double> targets,
                                                             std::span<const double> raw_scores,
                                                             ObjectiveWeights weights, GroupSizes group_sizes) const;
};

// Single-output objective whose task code is 1 and whose transform code is 1.
class BinaryLoglossObjective final : public Objective {
 public:
  std::string_view name() const override { return "binary_logloss"; }
  std::uint8_t task_code() const override { return 1; }
  std::uint64_t output_dim() const override { return 1; }
  std::uint8_t transform_code() const override { return 1; }
  CoreResult<std::vector<double>> initial_scores(std::span<const double> targets,
                                                 ObjectiveWeights weights) const override;
  CoreResult<std::vector<GradientPair>> gradients_hessians(std::span<const double> targets,
                                                           std::span<const double> raw_scores,
                                                           ObjectiveWeights weights,
                                                           GroupSizes group_sizes) const override;
  CoreResult<std::vector<double>> transform_predictions(std::span<const double> raw_scores) const override;
  CoreResult<std::pair<std::string, double>> loss(std::span<const double> targets, std::span<const double> raw_scores,
                                                  GroupSizes group_sizes) const override;
};

class MulticlassLoglossObjective final : public Objective {
 public:
  // explicit stops an integer from converting silently into an objective. The class count is
  // stored as given.
  explicit MulticlassLoglossObjective(std::uint64_t n_classes) : n_classes_(n_classes) {}
  std::uint64_t n_classes() const { return n_classes_; }

  std::string_view name() const override { return "multiclass_logloss"; }
  std::uint8_t task_code() const override { return 2; }
  std::uint64_t output_dim() const override { return n_classes_; }
  std::uint8_t transform_code() const override { return 2; }
  CoreResult<std::vector<double>> initial_scores(std::span<const double> targets,
                                                 ObjectiveWeights weights) const override;
  CoreResult<std::vector<GradientPair>> gradients_hessians(std::span<const double> targets,
                                                           std::span<const double> raw_scores,
                                                           ObjectiveWeights weights,
                                                           GroupSizes group_sizes) const override;
  CoreResult<std::vector<double>> transform_predictions(std::span<const double> raw_scores) const override;
  CoreResult<std::pair<std::string, double>> loss(std::span<const double> targets, std::span<const double> raw_scores,
                                                  GroupSizes group_sizes) const override;

 private:
  // Fixed at construction. output_dim reports it, so each raw-score row of this objective has this
  // many columns.
  std::uint64_t n_classes_;
};

// Shared input checks.
CoreResult<void> check_targets_finite(std::span<const double> targets);
// Ranking code calls the checks before computing anything, so bad input returns an error instead
// of partial results.
CoreResult<void> check_binary_targets(std::span<const double> targets);
CoreResult<void> check_class_ids(std::span<const double> targets, std::uint64_t n_classes);
// Ranking callers pass dim 1, which requires one score per target row.
CoreResult<void> check_raw_scores(std::span<const double> raw_scores, std::size_t n, std::uint64_t dim);
// Ranking code passes the label count as n, so weights, when present, are tied to the rows.
CoreResult<void> check_weights(ObjectiveWeights weights, std::size_t n);

// code 0 identity, 1 sigmoid, 2 row-wise softmax over `width` columns.
CoreResult<std::vector<double>> transform_scores(std::uint8_t code, std::span<const double> raw_scores,
                                                 std::size_t width);
// The ranking gradient loop computes the same logistic form inline, splitting on the sign of the
// argument.
double stable_sigmoid(double z);

// Newton targets t and weights v of output column k (rows in parallel).
void newton_targets(std::span<const GradientPair> pairs, std::size_t dim, std::size_t k, std::span<double> targets,
                    std::span<double> weights);

}  // namespace ostrel::boosting
