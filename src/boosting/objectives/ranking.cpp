/*
 * Computes pairwise-logistic and LambdaRank gradients, and mean NDCG, over query groups that are
 * contiguous runs of rows. group_ranges turns the optional group sizes into half-open row ranges,
 * with all rows forming one group when no sizes are given. ranking_gradients visits each pair in a
 * group where row i has a strictly higher label than row j. For each pair it takes a probability
 * rho, from the score difference or from a supplied list. It scales rho by the pair weight and, in
 * LambdaRank, by the NDCG change of swapping the two rows, then adds the result into both rows.
 * mean_ndcg and the LambdaRank scaling rank rows the same way, through a stable descending sort.
 */
#include "boosting/objectives/ranking.hpp"

#include <algorithm>
#include <cmath>

#include "boosting/metrics/ranking_metrics.hpp"

namespace ostrel::boosting {

namespace {

// Position 0 gives 1/log2(2) = 1, position 1 gives 1/log2(3) ≈ 0.631, and position 2 gives 0.5.
double discount(std::size_t position) { return 1.0 / std::log2(static_cast<double>(position) + 2.0); }

// Rows of the range, highest key first; stable (equal keys keep row order).
std::vector<std::size_t> descending_order(std::span<const double> keys, GroupRange range) {
  std::vector<std::size_t> order;
  order.reserve(range.end - range.start);
  for (std::size_t r = range.start; r < range.end; ++r) order.push_back(r);
  // Keys are compared through total_order_key. Because the sort is stable, tied keys keep
  // ascending row order, so rankings and DCG values are reproducible.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(keys[a]) > total_order_key(keys[b]);
  });
  return order;
}

}  // namespace

CoreResult<std::vector<GroupRange>> group_ranges(GroupSizes group_sizes, std::size_t n) {
  // With no sizes the whole input is one group, even when n is 0. mean_ndcg skips that empty range
  // rather than counting it.
  if (!group_sizes) return std::vector<GroupRange>{GroupRange{0, n}};
  std::vector<GroupRange> out;
  out.reserve(group_sizes->size());
  std::size_t start = 0;
  for (std::uint64_t s : *group_sizes) {
    if (s == 0) return invalid_input("ranking groups must be positive sizes");
    // The check compares against the remaining rows before adding, so start never passes n and
    // start + s cannot overflow. Example: with n = 5 and sizes {3, 3}, the first group is [0,3);
    // the second fails because 3 > 2.
    if (s > n - start) return invalid_input("ranking group sizes exceed target length");
    out.push_back({start, start + static_cast<std::size_t>(s)});
    start += s;
  }
  // Sizes that fall short also fail here. Example: with n = 5 and sizes {2, 2}, start ends at 4.
  if (start != n) return invalid_input("ranking group sizes must sum to target length");
  return out;
}

// order holds absolute row indices into labels, best position first. Each row's gain is multiplied
// by the discount of its position in order, not of its row index.
double group_dcg(std::span<const double> labels, std::span<const std::size_t> order) {
  double s = 0.0;
  for (std::size_t r = 0; r < order.size(); ++r) s += discount(r) * ndcg_gain(labels[order[r]]);
  return s;
}

double ideal_dcg(std::span<const double> labels, GroupRange range) {
  // Sorting the rows by their own labels gives the best achievable order, so this value is the
  // normaliser for DCG.
  const auto order = descending_order(labels, range);
  return group_dcg(labels, order);
}

std::vector<std::size_t> score_order(std::span<const double> scores, GroupRange range) {
  return descending_order(scores, range);
}

CoreResult<std::vector<GradientPair>> ranking_gradients(std::span<const double> labels,
                                                        std::span<const double> scores, ObjectiveWeights weights,
                                                        GroupSizes group_sizes, RankingMode mode,
                                                        std::optional<std::span<const double>> pair_probabilities) {
  OSTREL_TRY_VOID(check_targets_finite(labels));
  // Scores must hold exactly one value per label row, since ranking uses a single output column.
  OSTREL_TRY_VOID(check_raw_scores(scores, labels.size(), 1));
  OSTREL_TRY_VOID(check_weights(weights, labels.size()));
  OSTREL_TRY(const auto ranges, group_ranges(group_sizes, labels.size()));
  std::vector<GradientPair> out(labels.size());
  // Running index into pair_probabilities across all groups. It advances once per visited pair, in
  // the i-then-j loop order.
  std::size_t c = 0;
  std::vector<std::size_t> pos;
  for (const auto& range : ranges) {
    // A single-row group has no pairs, so its rows keep a zero gradient and a zero hessian.
    if (range.end - range.start < 2) continue;
    bool ndcg = false;
    double idcg = 0.0;
    if (mode == RankingMode::LambdaRank) {
      idcg = ideal_dcg(labels, range);
      // When the ideal DCG is not positive, ndcg stays false and the group uses delta 1, as in
      // pairwise mode. This also avoids dividing by zero.
      ndcg = idcg > 0.0;
      if (ndcg) {
        const auto order = score_order(scores, range);
        pos.assign(range.end - range.start, 0);
        // pos maps a row's offset within the group to its rank under the current scores, which the
        // swap-delta formula needs.
        for (std::size_t p = 0; p < order.size(); ++p) pos[order[p] - range.start] = p;
      }
    }
    for (std::size_t i = range.start; i < range.end; ++i) {
      for (std::size_t j = range.start; j < range.end; ++j) {
        // Only pairs with labels[i] > labels[j] are kept. Each unordered pair with distinct labels
        // is therefore visited once, with i as the better row; equal labels contribute nothing.
        if (!(labels[j] < labels[i])) continue;
        double rho;
        if (pair_probabilities) {
          if (c >= pair_probabilities->size()) {
            return invalid_input("accelerated pair probabilities are shorter than ranking pairs");
          }
          rho = (*pair_probabilities)[c++];
        } else {
          // rho = 1/(1+exp(d)) is computed in two forms so that exp only ever gets a non-positive
          // argument and cannot overflow. Example: d = 0 gives 0.5; d = 2 gives e^-2/(1+e^-2) ≈
          // 0.119.
          const double d = scores[i] - scores[j];
          if (d <= 0.0) {
            rho = 1.0 / (1.0 + std::exp(d));
          } else {
            const double e = std::exp(-d);
            rho = e / (1.0 + e);
          }
        }
        // With weights, the pair weight is the mean of the two row weights. Example: weights 1 and
        // 3 give 2.
        const double pair_weight = weights ? ((*weights)[i] + (*weights)[j]) * 0.5 : 1.0;
        double delta = 1.0;
        if (ndcg) {
          // |ΔNDCG| for swapping i and j. Example: ranks 0 and 1 give a discount difference of 1 −
          // 0.631 = 0.369, which is multiplied by the gain difference and divided by idcg.
          delta = std::fabs((discount(pos[i - range.start]) - discount(pos[j - range.start])) *
                            (ndcg_gain(labels[i]) - ndcg_gain(labels[j]))) /
                  idcg;
        }
        // Subtracting lambda from i's gradient and adding it to j's pushes i's score up and j's
        // down. The two gradient changes cancel within each pair. Both rows gain the hessian
        // rho·(1−rho)·weight·delta.
        const double lambda = pair_weight * delta * rho;
        const double q = (1.0 - rho) * lambda;
        out[i].gradient -= lambda;
        out[i].hessian += q;
        out[j].gradient += lambda;
        out[j].hessian += q;
      }
    }
  }
  // Supplied probabilities must be used up exactly. A longer list than the number of visited pairs
  // is rejected here, and a shorter one fails inside the loop.
  if (pair_probabilities && c != pair_probabilities->size()) {
    return invalid_input("accelerated pair probabilities do not match ranking pairs");
  }
  return out;
}

CoreResult<double> mean_ndcg(std::span<const double> labels, std::span<const double> scores, GroupSizes group_sizes) {
  OSTREL_TRY_VOID(check_targets_finite(labels));
  OSTREL_TRY_VOID(check_raw_scores(scores, labels.size(), 1));
  OSTREL_TRY(const auto ranges, group_ranges(group_sizes, labels.size()));
  // Reached only when an empty sizes span is given for zero rows.
  if (ranges.empty()) return 0.0;
  double sum = 0.0;
  std::size_t groups = 0;
  for (const auto& range : ranges) {
    if (range.end == range.start) continue;  // only the absent-sizes group of zero rows
    const auto order = score_order(scores, range);
    const double dcg = group_dcg(labels, order);
    const double idcg = ideal_dcg(labels, range);
    // A group whose ideal DCG is not positive scores 0 but still counts in the average.
    sum += idcg > 0.0 ? dcg / idcg : 0.0;
    ++groups;
  }
  return groups == 0 ? 0.0 : sum / static_cast<double>(groups);
}

CoreResult<std::vector<double>> RankingObjective::initial_scores(std::span<const double> targets,
                                                                 ObjectiveWeights weights) const {
  OSTREL_TRY_VOID(check_targets_finite(targets));
  OSTREL_TRY_VOID(check_weights(weights, targets.size()));
  // Returns one zero raw score whatever the targets are. rho and the score ranks depend only on
  // score differences within a group, so a constant start changes no gradient.
  return std::vector<double>{0.0};
}

CoreResult<std::vector<GradientPair>> RankingObjective::gradients_hessians(std::span<const double> targets,
                                                                           std::span<const double> raw_scores,
                                                                           ObjectiveWeights weights,
                                                                           GroupSizes group_sizes) const {
  return ranking_gradients(targets, raw_scores, weights, group_sizes, mode(), std::nullopt);
}

CoreResult<std::vector<double>> RankingObjective::transform_predictions(std::span<const double> raw_scores) const {
  // Identity copy, matching transform_code 0.
  return std::vector<double>(raw_scores.begin(), raw_scores.end());
}

CoreResult<std::pair<std::string, double>> RankingObjective::loss(std::span<const double> targets,
                                                                  std::span<const double> raw_scores,
                                                                  GroupSizes group_sizes) const {
  // The reported loss is mean NDCG, so higher values are better.
  OSTREL_TRY(const double v, mean_ndcg(targets, raw_scores, group_sizes));
  return std::pair<std::string, double>{"ndcg", v};
}

}  // namespace ostrel::boosting
