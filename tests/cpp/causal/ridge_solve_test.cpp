// The ridge's Gauss-Jordan solve, pinned bit for bit: first row on ties, a
// pivot below 1e-12 leaves its column uneliminated and the solve goes on.
#include <gtest/gtest.h>

#include "causal/ridge.hpp"
#include "common/dense_solve_fixtures.hpp"

namespace ostrel::causal {
namespace {

namespace dense = ostrel::dense_pins;

std::vector<double> row_major(const dense::Matrix& a) {
  std::vector<double> out;
  for (const auto& row : a) out.insert(out.end(), row.begin(), row.end());
  return out;
}

TEST(RidgeGaussJordan, KeepsItsBitsOnTiesAndVanishingPivots) {
  const auto tie = dense::tie_system();
  dense::expect_bits(causal_gauss_jordan_solve(row_major(tie.a), tie.b),
      {0x1.1b330ab618a63p-3, -0x1.0c4d01f0ffa5ep-3, -0x1.9434ef903698bp-1, 0x1.56499d7586217p-1});
  const auto vanishing = dense::vanishing_pivot_system();
  dense::expect_bits(causal_gauss_jordan_solve(row_major(vanishing.a), vanishing.b), {0x1.cp-1, -0x1.2p+0, 0x1.8p-2});
}

}  // namespace
}  // namespace ostrel::causal
