// Small states, graphs and windows shared by the training, encoder and
// prediction tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/rng.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/transformer/config.hpp"
#include "graph_st/transformer/layout.hpp"

namespace ostrel::graph_st::train_testing {

struct Sizes {
  std::uint64_t nodes = 3, hidden = 4, heads = 2, periodicity = 24, recent = 3, context = 6;
  std::uint64_t horizons = 2, experts = 2, order = 1;
};

// Parameters spread wider than the initial draw so every block has signal.
inline TrainableGraphTransformerState state_of(const Sizes& s, std::uint64_t seed = 7) {
  TrainableGraphTransformerState st = new_trainable_graph_transformer_state(
      s.nodes, s.hidden, s.heads, s.periodicity, s.recent, s.context, s.horizons, s.experts, s.order);
  common::SplitMix64 rng(seed);
  for (double& p : st.parameters) p = (rng.next_f64() - 0.5) * 0.6;
  return st;
}

inline std::vector<std::vector<double>> rows_of(std::uint64_t t, std::uint64_t n, std::uint64_t seed = 3) {
  common::SplitMix64 rng(seed);
  std::vector<std::vector<double>> w(t, std::vector<double>(n));
  for (auto& row : w)
    for (double& v : row) v = rng.next_f64() * 2.0 - 1.0;
  return w;
}

// A directed ring 0 -> 1 -> ... -> n-1 -> 0.
inline CsrAdjacency ring(std::size_t n) {
  std::vector<std::uint64_t> indptr(n + 1), indices(n);
  std::vector<double> data(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    indptr[i + 1] = i + 1;
    indices[i] = (i + 1) % n;
  }
  auto a = new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), n);
  EXPECT_TRUE(a);
  return std::move(*a);
}

inline ComputeBackendSelection cpu_selection() { return {"cpu", "cpu", {"cpu"}}; }
// A selection of a backend this machine cannot run: every service call fails.
inline ComputeBackendSelection metal_selection() { return {"metal", "metal", {"cpu", "metal"}}; }

// A fitted-looking model over the ring of three nodes: state of `sizes`
// (horizons 3, context 4), lookback 4, eight history rows, owner mask
// [true, false, true], normalisation 10 + 2x, CPU backend.
inline PaperGraphTransformerForecaster paper_model(GraphTransformerProfile profile, bool phases) {
  PaperGraphTransformerConfig config;
  config.profile = profile;
  config.lookback = 4;
  config.hidden_size = 4;
  config.attention_heads = 2;
  config.recent_window = 3;
  config.backend = cpu_selection();
  PaperGraphTransformerForecaster f;
  f.config = config;
  Sizes sizes;
  sizes.horizons = 3;
  sizes.context = 4;
  f.trainable_state = state_of(sizes);
  f.adjacency = row_normalize_csr(ring(3));
  f.node_ids = {"a", "b", "c"};
  f.frequency = "hourly";
  f.horizon = 3;
  f.history = rows_of(8, 3);
  if (phases) {
    f.history_time_features = std::vector<std::vector<double>>(8, std::vector<double>(3, 0.5));
    f.covariate_roles = std::vector<std::string>{"x", "time_of_day"};
  }
  f.owner_mask = {true, false, true};
  f.fit_activation_tape_bytes = 4096;
  f.fit_frozen_patch_cache_bytes = 64;
  f.target_mean = 10.0;
  f.target_scale = 2.0;
  return f;
}

}  // namespace ostrel::graph_st::train_testing
