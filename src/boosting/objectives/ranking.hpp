// Pairwise logistic and LambdaRank objectives over contiguous query groups.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "boosting/objectives/objective.hpp"

namespace ostrel::boosting {

// Half-open range [start, end) of one query group's rows within the flat label and score arrays.
struct GroupRange {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool operator==(const GroupRange&) const = default;
};

// Pairwise gives every kept pair delta 1. LambdaRank scales each pair by its |ΔNDCG| whenever the
// group's ideal DCG is positive.
enum class RankingMode : std::uint8_t { Pairwise, LambdaRank };

// Ranges come back in input order, back to back, and cover [0, n) exactly. A zero size, sizes that
// overrun n, or sizes whose sum is not n give invalid_input.
CoreResult<std::vector<GroupRange>> group_ranges(GroupSizes group_sizes, std::size_t n);
double group_dcg(std::span<const double> labels, std::span<const std::size_t> order);
double ideal_dcg(std::span<const double> labels, GroupRange range);
// Absolute row indices of the range, highest score first, with ties in row order.
std::vector<std::size_t> score_order(std::span<const double> scores, GroupRange range);

// Pair probabilities, when given, replace the computed rho pair by pair in visiting order.
CoreResult<std::vector<GradientPair>> ranking_gradients(std::span<const double> labels,
                                                        std::span<const double> scores, ObjectiveWeights weights,
                                                        GroupSizes group_sizes, RankingMode mode,
                                                        std::optional<std::span<const double>> pair_probabilities);
// Averages DCG divided by ideal DCG over the non-empty groups. Returns 0 when there are none.
CoreResult<double> mean_ndcg(std::span<const double> labels, std::span<const double> scores, GroupSizes group_sizes);

// Single-output objective with identity transform. Subclasses supply only name and mode, and
// gradients_hessians passes mode to ranking_gradients with no supplied probabilities.
class RankingObjective : public Objective {
 public:
  std::uint8_t task_code() const override { return 3; }
  std::uint64_t output_dim() const override { return 1; }
  std::uint8_t transform_code() const override { return 0; }
  CoreResult<std::vector<double>> initial_scores(std::span<const double> targets,
                                                 ObjectiveWeights weights) const override;
  CoreResult<std::vector<GradientPair>> gradients_hessians(std::span<const double> targets,
                                                           std::span<const double> raw_scores,
                                                           ObjectiveWeights weights,
                                                           GroupSizes group_sizes) const override;
  CoreResult<std::vector<double>> transform_predictions(std::span<const double> raw_scores) const override;
  CoreResult<std::pair<std::string, double>> loss(std::span<const double> targets, std::span<const double> raw_scores,
                                                  GroupSizes group_sizes) const override;

 protected:
  // Selects whether gradients_hessians weights pairs by NDCG change.
  virtual RankingMode mode() const = 0;
};

class PairwiseLogitObjective final : public RankingObjective {
 public:
  std::string_view name() const override { return "pairwise_logit"; }

 protected:
  RankingMode mode() const override { return RankingMode::Pairwise; }
};

class LambdaRankObjective final : public RankingObjective {
 public:
  std::string_view name() const override { return "lambdarank"; }

 protected:
  RankingMode mode() const override { return RankingMode::LambdaRank; }
};

}  // namespace ostrel::boosting
