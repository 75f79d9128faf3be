// One square matrix type and one Gauss-Jordan elimination with partial
// pivoting for every area. The areas' solvers differ only in how they pick
// and judge a pivot, and those choices decide the results bit for bit, so
// each caller states them in a PivotPolicy; the arithmetic (pivot row
// divided by the pivot, then every other row minus its multiple of the pivot
// row, columns in ascending order, never fused) is the same for all.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ostrel::common {

// A square n x n matrix, row-major in one block.
struct DenseMatrix {
  std::size_t n = 0;
  std::vector<double> values;  // n * n

  double* row(std::size_t i) { return values.data() + i * n; }
  const double* row(std::size_t i) const { return values.data() + i * n; }
  double& at(std::size_t i, std::size_t j) { return values[i * n + j]; }
  double at(std::size_t i, std::size_t j) const { return values[i * n + j]; }
};

// Which row wins among equal pivot magnitudes.
enum class PivotTie { first, last };

// When a pivot magnitude p counts as singular against the threshold t.
enum class PivotFloor {
  below,        // p < t; a NaN pivot is used
  at_or_below,  // p <= t; a NaN pivot is used
  not_above,    // !(p > t); a NaN pivot is singular
  not_at_least, // !(p >= t); a NaN pivot is singular
};

// What a singular pivot does: leave the column uneliminated and go on, or
// stop the solve. Either way its rows have been exchanged first.
enum class OnSingular { skip_column, fail };

struct PivotPolicy {
  PivotTie tie = PivotTie::first;
  double threshold = 1e-12;
  PivotFloor floor = PivotFloor::below;
  OnSingular on_singular = OnSingular::fail;
  // Rows whose entry in the pivot column counts as zero (exactly zero unless
  // multiplier_floor says more) are left alone (for an exact zero this can
  // only change the sign of a zero, or keep an infinity of the pivot row
  // from turning the row into NaN).
  bool skip_zero_multipliers = true;
  // Ask common::interrupt_requested() before each column (large systems
  // take seconds).
  bool interruptible = false;
  // With skip_zero_multipliers, which multipliers count as zero: those whose
  // magnitude m is singular under this floor and threshold, as a pivot's
  // would be. The default, m <= 0, is exactly zero and applies a NaN; some
  // solvers also leave rows with tiny multipliers alone.
  PivotFloor multiplier_floor = PivotFloor::at_or_below;
  double multiplier_threshold = 0.0;
};

enum class SolveStatus { solved, singular, interrupted };

// Where a sparse matrix may be nonzero: the last column of each row and the
// last row of each column that may hold a nonzero (never left of, or above,
// the diagonal). Banded matrices (I - pW of a lattice or of nearest
// neighbours) stay banded under elimination, so a solve bounded by the
// profile does a fraction of the dense work. The solver widens it as rows
// are exchanged and updated. Skipping the entries outside it (exact zeros)
// can only change the sign of a zero, which no magnitude or pivot sees.
struct DenseProfile {
  std::vector<std::size_t> last_col;
  std::vector<std::size_t> last_row;
};

// Exchanges rows c and p (p > c) of a profiled matrix (row i at i * stride)
// from column `from` to the wider of the two rows' bounds, and their bounds
// with them.
void swap_profiled_rows(std::span<double> a, std::size_t stride, DenseProfile& profile, std::size_t c, std::size_t p,
                        std::size_t from);

// Gauss-Jordan on the leading n x n block of `a` (row i starts at i *
// stride), carrying `rhs_count` right-hand sides in `rhs` (n rows of
// rhs_count values). On `solved` rhs holds A^-1 rhs; a and rhs are consumed
// either way. With a profile every loop stays inside it. The pivots depend only on the matrix, so each right-hand side
// column is bit for bit what a solve of it alone would give. Rows of one
// step are independent, so large steps are spread over the pool without
// changing a bit.
SolveStatus gauss_jordan(std::span<double> a, std::size_t n, std::size_t stride, std::span<double> rhs,
                         std::size_t rhs_count, const PivotPolicy& policy, DenseProfile* profile = nullptr);

inline SolveStatus gauss_jordan(DenseMatrix& a, std::span<double> rhs, std::size_t rhs_count,
                                const PivotPolicy& policy, DenseProfile* profile = nullptr) {
  return gauss_jordan(a.values, a.n, a.n, rhs, rhs_count, policy, profile);
}

}  // namespace ostrel::common
