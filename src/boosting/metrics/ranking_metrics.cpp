/*
 * Computes the grouped ranking metrics NDCG, MAP and MRR. Labels and scores are flat arrays, and a
 * list of group sizes cuts them into consecutive query ranges. Each public metric validates its
 * inputs, turns the sizes into half-open ranges, scores each range by ordering its rows by
 * descending score, and averages the per-group values with equal weight.
 * ranking_metrics_from_scores adds a check that scores are finite and then calls the three
 * metrics, so the shared validation runs again inside each of them.
 */
#include "boosting/metrics/ranking_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/core.h>

namespace ostrel::boosting {

// Returns the absolute indices start..end-1 ordered by descending total_order_key. Equal keys keep
// ascending index order. The range must lie within values.
std::vector<std::size_t> descending_total_order(std::span<const double> values, std::size_t start,
                                                std::size_t end) {
  std::vector<std::size_t> order(end - start);
  std::iota(order.begin(), order.end(), start);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(values[a]) > total_order_key(values[b]);
  });
  return order;
}

CoreResult<void> check_ranking_targets(std::span<const double> labels) {
  if (labels.empty()) return invalid_input("ranking targets must not be empty");
  for (double l : labels)
    if (!std::isfinite(l)) return invalid_input("ranking targets must be finite");
  return {};
}

// A zero group size is refused at once. The sum only needs to match rows, and an overflow is
// remembered and reported as a mismatch after the loop.
CoreResult<void> check_ranking_groups(std::span<const std::uint64_t> groups, std::size_t rows) {
  if (groups.empty()) return invalid_input("ranking groups must not be empty");
  std::uint64_t total = 0;
  bool overflow = false;
  for (std::uint64_t g : groups) {
    if (g == 0) return invalid_input("ranking group sizes must be positive");
    if (__builtin_add_overflow(total, g, &total)) overflow = true;
  }
  if (overflow || total != rows)
    return invalid_input(fmt::format("ranking group sizes sum to {}, but there are {} rows", total, rows));
  return {};
}

// Example: sizes [2, 3] give the half-open ranges [0, 2) and [2, 5).
CoreResult<std::vector<RankingGroupRange>> ranking_group_ranges(std::span<const std::uint64_t> groups,
                                                                std::size_t rows) {
  OSTREL_TRY_VOID(check_ranking_groups(groups, rows));
  std::vector<RankingGroupRange> out;
  out.reserve(groups.size());
  std::size_t start = 0;
  for (std::uint64_t g : groups) {
    out.push_back({start, start + static_cast<std::size_t>(g)});
    start += static_cast<std::size_t>(g);
  }
  return out;
}

namespace {

// Checks 1, 2, 3 and 5 of ranking_metrics_from_scores, then the ranges.
CoreResult<std::vector<RankingGroupRange>> metric_ranges(std::span<const double> labels,
                                                         std::span<const double> scores,
                                                         std::span<const std::uint64_t> groups) {
  OSTREL_TRY_VOID(check_ranking_targets(labels));
  if (scores.size() != labels.size())
    return invalid_input("ranking scores length must match target length");
  return ranking_group_ranges(groups, labels.size());
}

template <class PerGroup>
double mean_over_groups(const std::vector<RankingGroupRange>& ranges, PerGroup&& per_group) {
  // An empty range list yields 0. After check_ranking_groups, the list always has at least one
  // range.
  if (ranges.empty()) return 0.0;
  double total = 0.0;
  for (const auto& r : ranges) total += per_group(r);
  return total / static_cast<double>(ranges.size());
}

// Position p is discounted by log2(p + 2), giving 1 for the top row and log2 3 for the second. The
// ideal order ranks by label itself. A group with zero ideal gain scores 0.
double group_ndcg(std::span<const double> labels, std::span<const double> scores, RankingGroupRange r) {
  const auto by_score = descending_total_order(scores, r.start, r.end);
  const auto ideal = descending_total_order(labels, r.start, r.end);
  double dcg = 0.0, idcg = 0.0;
  for (std::size_t p = 0; p < by_score.size(); ++p) {
    const double discount = std::log2(static_cast<double>(p) + 2.0);
    dcg += ndcg_gain(labels[by_score[p]]) / discount;
    idcg += ndcg_gain(labels[ideal[p]]) / discount;
  }
  return idcg > 0.0 ? dcg / idcg : 0.0;
}

// Rows with a label above zero count as relevant. Example: relevant rows at positions 1 and 3 give
// (1/1 + 2/3) / 2 ≈ 0.833. A group with no relevant row scores 0.
double group_average_precision(std::span<const double> labels, std::span<const double> scores,
                               RankingGroupRange r) {
  const auto by_score = descending_total_order(scores, r.start, r.end);
  double sum = 0.0;
  std::size_t hits = 0;
  for (std::size_t p = 0; p < by_score.size(); ++p) {
    if (labels[by_score[p]] > 0.0) {
      ++hits;
      sum += static_cast<double>(hits) / static_cast<double>(p + 1);
    }
  }
  return hits == 0 ? 0.0 : sum / static_cast<double>(hits);
}

// Uses the first relevant row in score order. Example: if the top row is irrelevant and the second
// is relevant, the value is 0.5. A group with no relevant row scores 0.
double group_reciprocal_rank(std::span<const double> labels, std::span<const double> scores,
                             RankingGroupRange r) {
  const auto by_score = descending_total_order(scores, r.start, r.end);
  for (std::size_t p = 0; p < by_score.size(); ++p)
    if (labels[by_score[p]] > 0.0) return 1.0 / static_cast<double>(p + 1);
  return 0.0;
}

}  // namespace

CoreResult<double> ranking_ndcg(std::span<const double> labels, std::span<const double> scores,
                                std::span<const std::uint64_t> groups) {
  OSTREL_TRY(auto ranges, metric_ranges(labels, scores, groups));
  return mean_over_groups(ranges, [&](RankingGroupRange r) { return group_ndcg(labels, scores, r); });
}

CoreResult<double> ranking_map(std::span<const double> labels, std::span<const double> scores,
                               std::span<const std::uint64_t> groups) {
  OSTREL_TRY(auto ranges, metric_ranges(labels, scores, groups));
  return mean_over_groups(ranges, [&](RankingGroupRange r) { return group_average_precision(labels, scores, r); });
}

CoreResult<double> ranking_mrr(std::span<const double> labels, std::span<const double> scores,
                               std::span<const std::uint64_t> groups) {
  OSTREL_TRY(auto ranges, metric_ranges(labels, scores, groups));
  return mean_over_groups(ranges, [&](RankingGroupRange r) { return group_reciprocal_rank(labels, scores, r); });
}

// Only this entry point refuses non-finite scores. The three metrics called here check labels,
// lengths and groups again, so each error matches what calling them alone would report.
CoreResult<RankingMetrics> ranking_metrics_from_scores(std::span<const double> labels,
                                                       std::span<const double> scores,
                                                       std::span<const std::uint64_t> groups) {
  OSTREL_TRY_VOID(check_ranking_targets(labels));
  if (scores.size() != labels.size())
    return invalid_input("ranking scores length must match target length");
  for (double s : scores)
    if (!std::isfinite(s)) return invalid_input("ranking scores must be finite");
  OSTREL_TRY_VOID(check_ranking_groups(groups, labels.size()));
  RankingMetrics m;
  OSTREL_TRY(double ndcg, ranking_ndcg(labels, scores, groups));
  OSTREL_TRY(double map, ranking_map(labels, scores, groups));
  OSTREL_TRY(double mrr, ranking_mrr(labels, scores, groups));
  m.ndcg = ndcg;
  m.map = map;
  m.mrr = mrr;
  return m;
}

}  // namespace ostrel::boosting
