// Fixtures shared by the geostatistics tests.
#pragma once

#include <cstdint>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/rng.hpp"
#include "spatial/geostats/config.hpp"

namespace ostrel::spatial::geostats::testing {

// The CPU selection: on the single-precision paths it runs the same f32
// expression a device would.
inline accelerator::BackendSelection cpu_selection() { return {"cpu", "cpu", {"cpu"}}; }

// Uniform points in [x0, x0 + span) x [y0, y0 + span) from a fixed seed.
inline std::vector<Point> scattered_points(std::size_t n, double x0, double y0, double span, std::uint64_t seed) {
  common::SplitMix64 rng(seed);
  std::vector<Point> out(n);
  for (auto& p : out) {
    const double x = rng.next_f64(), y = rng.next_f64();
    p = {x0 + x * span, y0 + y * span};
  }
  return out;
}

}  // namespace ostrel::spatial::geostats::testing
