#include "common/dense_solve.hpp"

#include <algorithm>
#include <cmath>

#include "common/interrupt.hpp"
#include "common/pool.hpp"

namespace ostrel::common {

namespace {

// dst[j] -= f * src[j] over len entries: a multiply then a subtract per
// entry (contraction is off), so vectorising it changes no bit.
[[gnu::optimize("O3"), gnu::target_clones("avx2", "default")]] void dense_row_update(
    double* __restrict dst, const double* __restrict src, double f, std::size_t len) {
  for (std::size_t j = 0; j < len; ++j) dst[j] -= f * src[j];
}

bool is_singular(double magnitude, const PivotPolicy& policy) {
  switch (policy.floor) {
    case PivotFloor::below:
      return magnitude < policy.threshold;
    case PivotFloor::at_or_below:
      return magnitude <= policy.threshold;
    case PivotFloor::not_above:
      return !(magnitude > policy.threshold);
  }
  return true;
}

}  // namespace

SolveStatus gauss_jordan(std::span<double> a, std::size_t n, std::size_t stride, std::span<double> rhs,
                         std::size_t rhs_count, const PivotPolicy& policy) {
  const std::size_t r = rhs_count;
  const bool last_on_ties = policy.tie == PivotTie::last;
  for (std::size_t c = 0; c < n; ++c) {
    if (policy.interruptible && interrupt_requested()) return SolveStatus::interrupted;
    std::size_t p = c;
    double best = std::fabs(a[c * stride + c]);
    for (std::size_t q = c + 1; q < n; ++q) {
      const double m = std::fabs(a[q * stride + c]);
      if (last_on_ties ? m >= best : m > best) {
        best = m;
        p = q;
      }
    }
    // The rows are exchanged before the pivot is judged: a skipped column
    // still leaves its largest row in place c.
    if (p != c) {
      std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(p * stride),
                       a.begin() + static_cast<std::ptrdiff_t>(p * stride + n),
                       a.begin() + static_cast<std::ptrdiff_t>(c * stride));
      std::swap_ranges(rhs.begin() + static_cast<std::ptrdiff_t>(p * r),
                       rhs.begin() + static_cast<std::ptrdiff_t>(p * r + r),
                       rhs.begin() + static_cast<std::ptrdiff_t>(c * r));
    }
    if (is_singular(best, policy)) {
      if (policy.on_singular == OnSingular::fail) return SolveStatus::singular;
      continue;
    }
    // Entries left of column c are settled in every row, so only c.. move.
    double* pivot_row = a.data() + c * stride;
    double* pivot_rhs = rhs.data() + c * r;
    const double pivot = pivot_row[c];
    for (std::size_t k = c; k < n; ++k) pivot_row[k] /= pivot;
    for (std::size_t k = 0; k < r; ++k) pivot_rhs[k] /= pivot;
    const std::size_t width = n - c;
    const auto eliminate = [&](std::size_t begin, std::size_t end) {
      for (std::size_t q = begin; q < end; ++q) {
        if (q == c) continue;
        double* row = a.data() + q * stride;
        const double f = row[c];
        if (policy.skip_zero_multipliers && f == 0.0) continue;  // a NaN multiplier is applied
        dense_row_update(row + c, pivot_row + c, f, width);
        dense_row_update(rhs.data() + q * r, pivot_rhs, f, r);
      }
    };
    if (n * (width + r) >= (std::size_t{1} << 16)) {
      for_blocks(n, 32, eliminate);
    } else {
      eliminate(0, n);
    }
  }
  return SolveStatus::solved;
}

}  // namespace ostrel::common
