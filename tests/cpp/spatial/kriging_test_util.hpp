// Fixtures the kriging test files share.
#pragma once

#include <random>
#include <vector>

#include "spatial/kriging/anisotropy.hpp"

namespace ostrel::spatial::kriging::testing {

// Eight fixed observations with x and y between 0 and 2.2.
inline std::vector<KrigingObservation> small_field() {
  return {{0.0, 0.0, 1.0}, {1.0, 0.2, 2.0}, {0.3, 1.1, 0.5}, {1.4, 1.3, 1.7},
          {2.2, 0.4, 2.4}, {0.8, 2.1, 0.9}, {2.0, 2.2, 1.1}, {1.1, 0.9, 1.5}};
}

// The field is deterministic for a given seed. Values follow a smooth sin/cos trend plus noise in
// [0, 0.1).
inline std::vector<KrigingObservation> random_field(std::size_t n, unsigned seed, double extent = 10.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, extent);
  std::vector<KrigingObservation> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = u(rng), y = u(rng);
    out.push_back({x, y, std::sin(x / 3.0) + std::cos(y / 2.0) + 0.1 * u(rng) / extent});
  }
  return out;
}

}  // namespace ostrel::spatial::kriging::testing
