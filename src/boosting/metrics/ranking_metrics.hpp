// Ranking quality of scores against relevance labels over consecutive query
// groups: NDCG (no cutoff), mean average precision and mean reciprocal rank.
// Failures are the fixed message texts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "boosting/error.hpp"
#include "boosting/numeric.hpp"

namespace ostrel::boosting {

struct RankingMetrics {
  double ndcg = 0.0;
  double map = 0.0;
  double mrr = 0.0;
  bool operator==(const RankingMetrics&) const = default;
};

// A consecutive [start, end) row range of one query group.
struct RankingGroupRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const RankingGroupRange&) const = default;
};

CoreResult<void> check_ranking_targets(std::span<const double> labels);
CoreResult<void> check_ranking_groups(std::span<const std::uint64_t> groups, std::size_t rows);
CoreResult<std::vector<RankingGroupRange>> ranking_group_ranges(std::span<const std::uint64_t> groups,
                                                                std::size_t rows);

CoreResult<double> ranking_ndcg(std::span<const double> labels, std::span<const double> scores,
                                std::span<const std::uint64_t> groups);
CoreResult<double> ranking_map(std::span<const double> labels, std::span<const double> scores,
                               std::span<const std::uint64_t> groups);
CoreResult<double> ranking_mrr(std::span<const double> labels, std::span<const double> scores,
                               std::span<const std::uint64_t> groups);
CoreResult<RankingMetrics> ranking_metrics_from_scores(std::span<const double> labels,
                                                       std::span<const double> scores,
                                                       std::span<const std::uint64_t> groups);

// Positions of [start, end) sorted by descending value in the IEEE 754 total
// order; equal values keep their position order.
std::vector<std::size_t> descending_total_order(std::span<const double> values, std::size_t start, std::size_t end);

// The NDCG gain of a relevance label, 2^label - 1 (negative labels gain 0);
// the metric and the ranking objective share it.
inline double ndcg_gain(double label) { return std::exp2(std::max(label, 0.0)) - 1.0; }

}  // namespace ostrel::boosting
