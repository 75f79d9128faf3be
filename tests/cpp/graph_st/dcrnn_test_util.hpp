// DCRNN fixtures shared by the fit, prediction and backtest tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "graph_st/dcrnn/dcrnn.hpp"
#include "graph_st_test_util.hpp"

namespace ostrel::graph_st::testing {

// A seeded panel of n nodes and t steps on a ring with chords, with a daily
// wave and some noise, so that every readout system is well posed.
inline GraphTemporalFrame wave_frame(std::size_t n, std::size_t t, std::uint64_t horizon) {
  std::vector<std::uint64_t> indptr{0}, indices;
  std::vector<double> data;
  for (std::size_t i = 0; i < n; ++i) {
    indices.push_back((i + 1) % n);
    data.push_back(1.0 + 0.1 * static_cast<double>(i % 3));
    if (n > 3) {
      indices.push_back((i + 3) % n);
      data.push_back(0.5);
    }
    indptr.push_back(indices.size());
  }
  std::uint64_t state = 12345;
  std::vector<std::vector<double>> target(t, std::vector<double>(n));
  for (std::size_t s = 0; s < t; ++s)
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const double noise = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
      target[s][i] = 10.0 + 3.0 * std::sin(0.26 * static_cast<double>(s) + 0.4 * static_cast<double>(i)) + noise;
    }
  return plain_frame(std::move(target), csr(std::move(indptr), std::move(indices), std::move(data)), horizon);
}

inline DcrnnForecaster dcrnn_model(DcrnnConfig config = {}) {
  auto m = new_dcrnn_forecaster(std::move(config));
  if (!m) ADD_FAILURE() << m.error().display();
  return std::move(*m);
}

inline DcrnnForecaster fitted_dcrnn(const GraphTemporalFrame& frame, DcrnnConfig config = {}) {
  auto m = dcrnn_model(std::move(config));
  auto r = fit_dcrnn(m, frame);
  if (!r) ADD_FAILURE() << r.error().display();
  return m;
}

}  // namespace ostrel::graph_st::testing
