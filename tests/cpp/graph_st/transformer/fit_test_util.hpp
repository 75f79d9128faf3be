// Tiny frames and configurations for the fit, checkpoint and schedule
// tests: small enough that a whole fit takes milliseconds.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "graph_st/frame.hpp"
#include "graph_st/transformer/config.hpp"
#include "graph_st/transformer/fit.hpp"

namespace ostrel::graph_st::fit_testing {

inline CsrAdjacency csr(std::vector<std::uint64_t> indptr, std::vector<std::uint64_t> indices,
                        std::vector<double> data) {
  const std::size_t n = indptr.empty() ? 0 : indptr.size() - 1;
  auto a = new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), n);
  if (!a) ADD_FAILURE() << a.error().display();
  return std::move(*a);
}

// A frame with ids n0.., timestamps 0.., no optional members.
inline GraphTemporalFrame plain_frame(std::vector<std::vector<double>> target, CsrAdjacency adjacency,
                                      std::uint64_t horizon) {
  GraphTemporalFrame f;
  const std::size_t n = target[0].size();
  for (std::size_t i = 0; i < n; ++i) f.node_ids.push_back("n" + std::to_string(i));
  for (std::size_t t = 0; t < target.size(); ++t) f.timestamps.push_back(static_cast<std::int64_t>(t));
  f.target = ::ostrel::graph_st::time_node_table<double>(target);
  f.adjacency = std::move(adjacency);
  f.horizon = horizon;
  f.frequency = "H";
  return f;
}

// T rows of N values with a daily-like wave per node.
inline GraphTemporalFrame wave_frame(std::size_t t_count, std::size_t n, std::uint64_t horizon,
                                     std::string frequency = "hourly") {
  std::vector<std::vector<double>> target(t_count, std::vector<double>(n));
  for (std::size_t t = 0; t < t_count; ++t)
    for (std::size_t i = 0; i < n; ++i)
      target[t][i] = 10.0 + 3.0 * std::sin(0.7 * static_cast<double>(t) + static_cast<double>(i)) +
                     0.5 * static_cast<double>(i);
  std::vector<std::uint64_t> indptr(n + 1), indices(n);
  for (std::size_t i = 0; i < n; ++i) {
    indptr[i + 1] = i + 1;
    indices[i] = (i + 1) % n;
  }
  GraphTemporalFrame f = plain_frame(
      std::move(target), csr(std::move(indptr), std::move(indices), std::vector<double>(n, 1.0)), horizon);
  f.frequency = std::move(frequency);
  return f;
}

inline PaperGraphTransformerConfig small_config(GraphTransformerProfile profile) {
  PaperGraphTransformerConfig c;
  c.profile = profile;
  c.lookback = 3;
  c.hidden_size = 4;
  c.attention_heads = 2;
  c.graph_order = 1;
  c.experts = 2;
  c.periodicity = 4;
  c.recent_window = 2;
  c.epochs = 1;
  c.batch_size = 4;
  c.backend = {"cpu", "cpu", {"cpu"}};
  return c;
}

// long_short_fusion on a weekly frame: patch width 1, seasonal lag 2
// patches, so a lookback of 4 passes; T = 10, H = 1 gives 6 origins
// (3 batches of 2 per epoch) and pretraining windows at 0, 4 and 6.
inline PaperGraphTransformerConfig lsttn_config() {
  PaperGraphTransformerConfig c = small_config(GraphTransformerProfile::long_short_fusion);
  c.lookback = 4;
  c.periodicity = 2;
  c.epochs = 2;
  c.batch_size = 2;
  return c;
}
inline GraphTemporalFrame lsttn_frame() { return wave_frame(10, 3, 1, "weekly"); }

inline PaperGraphTransformerForecaster new_model(const PaperGraphTransformerConfig& c) {
  auto m = new_paper_graph_transformer(c);
  EXPECT_TRUE(m) << m.error().display();
  return std::move(*m);
}

// A fresh folder per test under the test temp dir.
inline std::string scratch_dir(const std::string& name) {
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("ostrel_gtfit_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

inline std::string read_all(const std::string& path) {
  auto t = common::read_text_file(path);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

}  // namespace ostrel::graph_st::fit_testing
