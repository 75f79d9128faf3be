// Parallel sums over fixed blocks of rows, reduced in block order: the
// grouping of the additions depends only on the row count, so a score is the
// same whatever the number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "common/pool.hpp"
#include "prob/checks.hpp"

namespace ostrel::prob {

// Sums of N terms per row: term(i) returns std::array<double, N>.
template <std::size_t N, class F>
std::array<double, N> blocked_sums(std::size_t n, F&& term) {
  const auto partial = common::map_blocks<std::array<double, N>>(n, kSumBlock, [&](std::size_t, std::size_t b,
                                                                                    std::size_t e) {
    std::array<double, N> s{};
    for (std::size_t i = b; i < e; ++i) {
      const std::array<double, N> t = term(i);
      for (std::size_t j = 0; j < N; ++j) s[j] += t[j];
    }
    return s;
  });
  std::array<double, N> total{};
  for (const auto& s : partial)
    for (std::size_t j = 0; j < N; ++j) total[j] += s[j];
  return total;
}

template <class F>
double blocked_sum(std::size_t n, F&& term) {
  return blocked_sums<1>(n, [&](std::size_t i) { return std::array<double, 1>{term(i)}; })[0];
}

}  // namespace ostrel::prob
