// The kriging systems' dense LU factorisation (Doolittle with scaled partial
// pivoting) and its solves. The pivot rule and the singularity thresholds
// are part of the results, so the solver is our own rather than a library's.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/dense_solve.hpp"

namespace ostrel::spatial::kriging {

// A square matrix, row-major.
using KrigingMatrix = common::DenseMatrix;

struct LuFactors {
  KrigingMatrix lu;                     // unit lower and upper triangles in place
  std::vector<std::size_t> permutation;  // factored row i came from input row permutation[i]
};

// Consumes the matrix; empty when it is singular or numerically ill-conditioned:
// a non-finite entry, a zero row, a pivot not above 2^-45 of its row's scale,
// or a non-finite multiplier or update. Also empty when a Ctrl-C is pending
// at the start of a panel (a system of thousands of rows takes seconds):
// callers tell the two apart with lu_failure().
//
// Rows are eliminated in column panels (the trailing rows of each panel in
// parallel), and every entry receives its updates in the same order as in
// the textbook column-by-column elimination, so the factors are identical to
// it and independent of the thread count.
std::optional<LuFactors> lu_factorize(KrigingMatrix matrix);

// false when the right-hand side has the wrong length or a non-finite entry,
// or the solution has a non-finite entry.
bool lu_solve(const LuFactors& factors, std::span<const double> rhs, std::vector<double>& solution);

// Solves `count` right-hand sides at once; rhs and solutions are laid out
// [row][count] (row-major n x count). Each column gets exactly the
// operations, in the same order, as lu_solve applies to it alone, while the
// factors stream through the cache once for the whole block. ok[c] tells
// whether column c succeeded (lu_solve's rule).
void lu_solve_block(const LuFactors& factors, std::span<const double> rhs, std::size_t count,
                    std::span<double> solutions, std::span<char> ok);

}  // namespace ostrel::spatial::kriging
