#include "graph_st/transformer/division.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "boosting/numeric.hpp"
#include "common/interrupt.hpp"
#include "common/pool.hpp"

namespace ostrel::graph_st {

namespace {

// Inversions of a permutation of 0 .. n - 1: each element counts the earlier
// ones above it, read from a Fenwick tree of the values seen so far. Its
// loops do not depend on the data's order, unlike a merge's comparisons,
// which on rank data are a coin toss the branch predictor loses.
std::uint64_t count_inversions(std::span<const std::uint32_t> seq, std::vector<std::uint32_t>& tree) {
  const std::size_t n = seq.size();
  tree.assign(n + 1, 0);
  std::uint64_t inversions = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t not_above = 0;
    for (std::size_t x = std::size_t{seq[k]} + 1; x > 0; x &= x - 1) not_above += tree[x];
    inversions += k - not_above;
    for (std::size_t x = std::size_t{seq[k]} + 1; x <= n; x += x & (~x + 1)) tree[x] += 1;
  }
  return inversions;
}

}  // namespace

std::vector<std::uint64_t> rank_positions(std::span<const double> values) {
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return boosting::total_order_key(values[a]) < boosting::total_order_key(values[b]);
  });
  std::vector<std::uint64_t> rank(values.size());
  for (std::size_t pos = 0; pos < order.size(); ++pos) rank[order[pos]] = pos;
  return rank;
}

double kendall_tau_of_ranks(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  const std::size_t n = a.size();
  if (n < 2 || b.size() != n) return 0.0;
  // The ranks are permutations, so no pair ties: walking the nodes in the
  // order of a, every inversion of b is a discordant pair.
  // Ranks are below n: 32 bits keep the tree and the sequence small.
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many nodes for a rank sequence");
  std::vector<std::uint32_t> seq(n), tree;
  for (std::size_t m = 0; m < n; ++m) {
    if (a[m] >= n || b[m] >= n) throw std::logic_error("rank vectors must be permutations of their positions");
    seq[a[m]] = static_cast<std::uint32_t>(b[m]);
  }
  const std::uint64_t discordant = count_inversions(seq, tree);
  const std::uint64_t pairs = static_cast<std::uint64_t>(n) * (n - 1) / 2;
  const std::uint64_t concordant = pairs - discordant;
  return (static_cast<double>(concordant) - static_cast<double>(discordant)) / static_cast<double>(pairs);
}

GraphResult<std::vector<std::uint64_t>> spatial_shift_graph_division(std::span<const std::vector<double>> rows,
                                                                     std::uint64_t row_count, std::uint64_t period,
                                                                     std::uint64_t experts) {
  const std::uint64_t t_count = std::min<std::uint64_t>(row_count, rows.size());
  if (t_count < period)
    return graph_invalid(fmt::format(
        "spatial-shift graph division requires at least one complete period ({} observations)", period));
  if (t_count == 0) return graph_invalid("graph division requires observations");
  const std::size_t p_count = period;
  const std::size_t k_count = std::min(period, experts);
  const std::size_t n = rows[0].size();

  // Phase profiles and their node ranks.
  std::vector<std::vector<std::uint64_t>> ranks(p_count);
  std::vector<double> profile(n);
  for (std::size_t p = 0; p < p_count; ++p) {
    std::fill(profile.begin(), profile.end(), -0.0);
    std::uint64_t count = 0;
    for (std::uint64_t t = p; t < t_count; t += period, ++count)
      for (std::size_t i = 0; i < n; ++i) profile[i] += rows[t][i];
    for (double& v : profile) v /= static_cast<double>(count);
    ranks[p] = rank_positions(profile);
  }
  if (common::interrupt_requested()) return std::unexpected(GraphForecastError::interrupted());

  // tau of every phase pair once; rows of the table are independent.
  std::vector<std::vector<double>> tau(p_count, std::vector<double>(p_count, 0.0));
  std::atomic<bool> stopped{false};
  common::parallel_for(p_count, [&](std::size_t a) {
    if (stopped.load(std::memory_order_relaxed) || common::interrupt_requested()) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    for (std::size_t b = a + 1; b < p_count; ++b) tau[a][b] = kendall_tau_of_ranks(ranks[a], ranks[b]);
  });
  if (stopped.load()) return std::unexpected(GraphForecastError::interrupted());

  // score[s][e]: mean tau over the pairs s <= i < k < e, each segment summed
  // afresh in pair order.
  std::vector<std::vector<double>> score(p_count, std::vector<double>(p_count + 1, 0.0));
  common::parallel_for(p_count, [&](std::size_t s) {
    if (stopped.load(std::memory_order_relaxed) || common::interrupt_requested()) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    for (std::size_t e = s + 2; e <= p_count; ++e) {
      double sum = 0.0;
      for (std::size_t i = s; i < e; ++i)
        for (std::size_t k = i + 1; k < e; ++k) sum += tau[i][k];
      const std::size_t len = e - s;
      score[s][e] = sum / static_cast<double>(len * (len - 1) / 2);
    }
  });
  if (stopped.load()) return std::unexpected(GraphForecastError::interrupted());

  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> best(k_count + 1, std::vector<double>(p_count + 1, kNone));
  std::vector<std::vector<std::size_t>> back(k_count + 1, std::vector<std::size_t>(p_count + 1, 0));
  best[0][0] = 0.0;
  for (std::size_t g = 1; g <= k_count; ++g) {
    if (common::interrupt_requested()) return std::unexpected(GraphForecastError::interrupted());
    for (std::size_t i = g; i <= p_count; ++i)
      for (std::size_t j = g - 1; j < i; ++j) {
        const double candidate = best[g - 1][j] + score[j][i];
        if (candidate > best[g][i]) {
          best[g][i] = candidate;
          back[g][i] = j;
        }
      }
  }
  std::vector<std::size_t> bounds{p_count};
  std::size_t cur = p_count;
  for (std::size_t g = k_count; g >= 1; --g) {
    cur = back[g][cur];
    bounds.push_back(cur);
  }
  std::reverse(bounds.begin(), bounds.end());
  std::vector<std::uint64_t> groups(p_count, 0);
  for (std::size_t g = 0; g < k_count; ++g)
    for (std::size_t p = bounds[g]; p < bounds[g + 1]; ++p) groups[p] = g;
  return groups;
}

}  // namespace ostrel::graph_st
