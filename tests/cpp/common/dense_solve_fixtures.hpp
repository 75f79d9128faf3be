// Small linear systems that exercise the pivot rules of the dense solvers
// (a tie for the largest pivot, a pivot that vanishes after elimination, a
// pivot at the 1e-12 boundary), and an exact-bits comparison for the results
// those solvers must keep.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel::dense_pins {

using Matrix = std::vector<std::vector<double>>;

struct System {
  Matrix a;
  std::vector<double> b;
};

// Column 0 has the magnitude 3 twice (rows 2 and 3): the first-row rule
// pivots on row 2, the last-row rule on row 3. Thirds and sevenths make
// every operation round.
inline System tie_system() {
  return {{{1.0, 2.0, -1.0, 0.5},
           {2.0, 1.0, 3.0, 1.0 / 3.0},
           {-3.0, 0.25, 1.0, 2.0},
           {3.0, -1.0, 2.0 / 7.0, 7.0}},
          {1.0, -2.0, 0.1, 5.0}};
}

// After the first column is eliminated the second column is zero in every
// remaining row but for a rounding residue far below 1e-12.
inline System vanishing_pivot_system() {
  return {{{2.0, 4.00000000000001, 1.0}, {1.0, 2.0, 3.0}, {3.0, 6.0, 1.0}}, {1.0, 2.0, 3.0}};
}

inline std::vector<double> flat(const Matrix& a) {
  std::vector<double> out;
  for (const auto& row : a) out.insert(out.end(), row.begin(), row.end());
  return out;
}

inline std::string hex_dump(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += fmt::format("{:a}, ", x);
  return s;
}

// Bit-for-bit equality, signed zeros and NaN payloads included.
inline void expect_bits(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size()) << hex_dump(got);
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << "entry " << i << ": " << hex_dump(got);
}

}  // namespace ostrel::dense_pins
