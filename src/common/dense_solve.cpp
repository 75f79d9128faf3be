/*
 * Carries out Gauss-Jordan column by column: the largest-magnitude row within the bound is
 * exchanged into place, with swap_profiled_rows carrying the bounds when a profile is given. The
 * pivot is then judged by is_singular, the pivot row is scaled, and every other selected row
 * subtracts its multiple with dense_row_update, inline or through for_blocks. After each column
 * the profile is widened, so later columns still see every entry that may have become nonzero.
 */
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

// The two negated forms make a NaN magnitude singular, because every comparison with NaN is false;
// below and at_or_below let a NaN through.
bool is_singular(double magnitude, PivotFloor floor, double threshold) {
  switch (floor) {
    case PivotFloor::below:
      return magnitude < threshold;
    case PivotFloor::at_or_below:
      return magnitude <= threshold;
    case PivotFloor::not_above:
      return !(magnitude > threshold);
    case PivotFloor::not_at_least:
      return !(magnitude >= threshold);
  }
  // Reached only by a value outside the four enumerators, which counts as singular.
  return true;
}

}  // namespace

void swap_profiled_rows(std::span<double> a, std::size_t stride, DenseProfile& profile, std::size_t c, std::size_t p,
                        std::size_t from) {
  // Saved before the bounds are exchanged, so the loop below walks row c's original extent.
  const std::size_t old_last = profile.last_col[c];
  // The exchange runs to the wider bound so neither row loses a nonzero: if row c ends at column 5
  // and row p at 8, columns from..8 are exchanged.
  const std::size_t hi = std::max(old_last, profile.last_col[p]);
  std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(c * stride + from),
                   a.begin() + static_cast<std::ptrdiff_t>(c * stride + hi + 1),
                   a.begin() + static_cast<std::ptrdiff_t>(p * stride + from));
  std::swap(profile.last_col[c], profile.last_col[p]);
  // Row c's old entries now sit in row p.
  for (std::size_t j = c; j <= old_last; ++j) profile.last_row[j] = std::max(profile.last_row[j], p);
}

SolveStatus gauss_jordan(std::span<double> a, std::size_t n, std::size_t stride, std::span<double> rhs,
                         std::size_t rhs_count, const PivotPolicy& policy, DenseProfile* profile) {
  const std::size_t r = rhs_count;
  const bool last_on_ties = policy.tie == PivotTie::last;
  std::vector<std::size_t> rows;
  for (std::size_t c = 0; c < n; ++c) {
    if (policy.interruptible && interrupt_requested()) return SolveStatus::interrupted;
    // Below last_row[c] the column holds exact zeros, so the search stops there.
    const std::size_t row_end = profile ? profile->last_row[c] : n - 1;
    std::size_t p = c;
    double best = std::fabs(a[c * stride + c]);
    for (std::size_t q = c + 1; q <= row_end; ++q) {
      const double m = std::fabs(a[q * stride + c]);
      // Magnitudes 3 in row c and 3 in row c+1 pick c under first and c+1 under last, because >=
      // lets an equal later row win.
      if (last_on_ties ? m >= best : m > best) {
        best = m;
        p = q;
      }
    }
    // The rows are exchanged before the pivot is judged: a skipped column
    // still leaves its largest row in place c. Columns left of c are never
    // read again.
    if (p != c) {
      if (profile) {
        swap_profiled_rows(a, stride, *profile, c, p, c);
      } else {
        std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(p * stride + c),
                         a.begin() + static_cast<std::ptrdiff_t>(p * stride + n),
                         a.begin() + static_cast<std::ptrdiff_t>(c * stride + c));
      }
      std::swap_ranges(rhs.begin() + static_cast<std::ptrdiff_t>(p * r),
                       rhs.begin() + static_cast<std::ptrdiff_t>(p * r + r),
                       rhs.begin() + static_cast<std::ptrdiff_t>(c * r));
    }
    if (is_singular(best, policy.floor, policy.threshold)) {
      if (policy.on_singular == OnSingular::fail) return SolveStatus::singular;
      // A skipped column leaves row c unscaled and every other row untouched.
      continue;
    }
    const std::size_t hi = profile ? profile->last_col[c] : n - 1;
    const std::size_t len = hi - c + 1;
    double* pivot_row = a.data() + c * stride;
    double* pivot_rhs = rhs.data() + c * r;
    // Read before the scaling loop, which turns pivot_row[c] into 1 before the later entries are
    // divided.
    const double pivot = pivot_row[c];
    for (std::size_t k = c; k <= hi; ++k) pivot_row[k] /= pivot;
    for (std::size_t k = 0; k < r; ++k) pivot_rhs[k] /= pivot;
    rows.clear();
    const std::size_t last = profile ? profile->last_row[c] : n - 1;
    // The rows are gathered first so that the elimination can be split into independent blocks.
    for (std::size_t q = 0; q <= last; ++q) {
      if (q != c && !(policy.skip_zero_multipliers && is_singular(std::fabs(a[q * stride + c]),
                                                                  policy.multiplier_floor,
                                                                  policy.multiplier_threshold)))
        rows.push_back(q);
    }
    const auto eliminate = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t q = rows[i];
        double* row = a.data() + q * stride;
        // Read before the update, which also rewrites column c of this row.
        const double f = row[c];
        dense_row_update(row + c, pivot_row + c, f, len);
        dense_row_update(rhs.data() + q * r, pivot_rhs, f, r);
      }
    };
    // Rows of one step are independent: large steps go over the pool.
    const std::size_t work = rows.size() * (len + r);
    // With len + r = 100, 656 rows give 65600 units and go to the pool in blocks of 327 rows,
    // while 655 rows stay inline.
    if (work >= (std::size_t{1} << 16) && rows.size() > 1) {
      for_blocks(rows.size(), std::max<std::size_t>(1, (std::size_t{1} << 15) / (len + r)), eliminate);
    } else {
      eliminate(0, rows.size());
    }
    if (profile) {
      // Each updated row may now be nonzero out to hi, and columns c+1..hi may now be nonzero down
      // to row c's last row.
      for (std::size_t q : rows) profile->last_col[q] = std::max(profile->last_col[q], hi);
      for (std::size_t j = c + 1; j <= hi; ++j)
        profile->last_row[j] = std::max(profile->last_row[j], profile->last_row[c]);
    }
  }
  return SolveStatus::solved;
}

}  // namespace ostrel::common
