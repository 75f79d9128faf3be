// Fixtures of the spatial regression tests: rook lattices and data simulated
// from a known spatial lag model.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "spatial/regression/regression.hpp"

namespace sreg_test {

namespace sp = ostrel::spatial;

// Rook neighbours on a side x side grid, row-standardised.
inline sp::SpatialWeights rook_lattice(std::size_t side, bool standardize = true) {
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  for (std::size_t r = 0; r < side; ++r)
    for (std::size_t c = 0; c < side; ++c) {
      const std::size_t i = r * side + c;
      auto link = [&](std::size_t j) {
        rows.push_back(i);
        cols.push_back(j);
        vals.push_back(1.0);
      };
      if (r > 0) link(i - side);
      if (r + 1 < side) link(i + side);
      if (c > 0) link(i - 1);
      if (c + 1 < side) link(i + 1);
    }
  return *sp::new_spatial_weights(side * side, side * side, rows, cols, vals, standardize);
}

// Deterministic standard-normal-ish draws (sum of uniforms).
struct Draws {
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  double uniform() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
  }
  double normal() {
    double t = 0.0;
    for (int i = 0; i < 12; ++i) t += uniform();
    return t - 6.0;
  }
};

struct LagData {
  sp::Rows x;
  std::vector<double> y;
};

// y = (I - rho W)^-1 (intercept + X beta + e).
inline LagData simulate_lag(const sp::SpatialWeights& w, double rho, double intercept, const std::vector<double>& beta,
                            double noise = 0.5, std::uint64_t seed = 7) {
  Draws d{seed};
  const std::size_t n = w.n_rows();
  LagData out;
  std::vector<double> mean(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> row;
    double m = intercept;
    for (double b : beta) {
      row.push_back(d.normal());
      m += b * row.back();
    }
    out.x.push_back(row);
    mean[i] = m + noise * d.normal();
  }
  out.y = *sp::solve_identity_minus_scaled_weights(w, rho, mean);
  return out;
}

}  // namespace sreg_test
