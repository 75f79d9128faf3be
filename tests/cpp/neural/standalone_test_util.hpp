// Small graphs and configurations shared by the standalone model tests.
#pragma once

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "neural/standalone/standalone.hpp"
#include "neural_test_util.hpp"

namespace ostrel::neural::standalone_testing {

// Ten nodes on a two-way ring with two chords; features 3 wide.
inline constexpr std::uint64_t kNodes = 10;

// Builds 22 directed edges: each of the ten ring links in both directions, where i = 9 wraps to
// (9, 0) and (0, 9), plus the chords 0→5 and 3→8, which are added one way only.
inline std::vector<Edge> ring_edges() {
  std::vector<Edge> e;
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    e.push_back({i, (i + 1) % kNodes});
    e.push_back({(i + 1) % kNodes, i});
  }
  e.push_back({0, 5});
  e.push_back({3, 8});
  return e;
}

// Relation 0 joins even to odd nodes, relation 1 odd to even: valid for the
// HinSAGE typing (node type = parity, triples (0, 0, 1) and (1, 1, 0)).
inline std::vector<HeteroTypedEdge> typed_ring_edges() {
  // Each edge's relation is the parity of its source. For i = 3, j = 4 this gives (3, 4, 1) and
  // (4, 3, 0), so every edge pairs a source and target of opposite parity, as the two triples
  // require.
  std::vector<HeteroTypedEdge> e;
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    const std::uint64_t j = (i + 1) % kNodes;
    e.push_back({i, j, i % 2});
    e.push_back({j, i, j % 2});
  }
  return e;
}
inline std::vector<std::uint64_t> parity_types() {
  std::vector<std::uint64_t> t(kNodes);
  for (std::uint64_t i = 0; i < kNodes; ++i) t[i] = i % 2;
  return t;
}
// These two triples cover both parity pairs the typed ring produces and no others.
inline std::vector<EdgeTypeTriple> parity_triples() { return {{0, 0, 1}, {1, 1, 0}}; }

// Deterministic values with no random generator: entry (i, k) is cos(0.7·(i·width + k) + 0.2). Row
// 1 at width 3 therefore starts at cos(2.3).
inline FeatureRows node_features(std::size_t width = 3) {
  FeatureRows r(kNodes, std::vector<float>(width));
  for (std::size_t i = 0; i < kNodes; ++i)
    for (std::size_t k = 0; k < width; ++k) r[i][k] = std::cos(0.7f * float(i * width + k) + 0.2f);
  return r;
}

inline std::vector<std::uint64_t> all_nodes() {
  std::vector<std::uint64_t> ids(kNodes);
  for (std::uint64_t i = 0; i < kNodes; ++i) ids[i] = i;
  return ids;
}
// Rotates the ids, so each id still appears exactly once. by = 3 gives 3, 4, …, 9, 0, 1, 2, and by
// values of ten or more wrap through the modulo.
inline std::vector<std::uint64_t> shifted_nodes(std::uint64_t by) {
  std::vector<std::uint64_t> ids(kNodes);
  for (std::uint64_t i = 0; i < kNodes; ++i) ids[i] = (i + by) % kNodes;
  return ids;
}
// Node 5, for example, gets 0.5·1 + sin 5.
inline std::vector<double> node_targets() {
  std::vector<double> y(kNodes);
  for (std::size_t i = 0; i < kNodes; ++i) y[i] = 0.5 * double(i % 4) + std::sin(double(i));
  return y;
}
// Entry (i, k) is (7i mod 5) − 0.25k, so i = 3, k = 2 gives 1 − 0.5 = 0.5. Rows repeat every five
// indices, so n > 5 yields duplicate rows.
inline DenseRows dense_rows(std::size_t n, std::size_t width) {
  DenseRows d(n, std::vector<double>(width));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < width; ++k) d[i][k] = double(i * 7 % 5) - 0.25 * double(k);
  return d;
}

// Twelve estimators, and leaves may hold a single row, which matters on ten-node data.
inline StandaloneBoosterConfig small_booster() {
  StandaloneBoosterConfig b;
  b.n_estimators = 12;
  b.min_samples_leaf = 1;
  return b;
}

// One hidden layer of width 4, three epochs, on the CPU selection. The two configs below use the
// same settings for their models.
inline GraphSageConfig sage_config() {
  GraphSageConfig c;
  c.hidden_dims = {4};
  c.epochs = 3;
  c.backend = testing::cpu_selection();
  return c;
}
inline HeteroGraphSageConfig hetero_config() {
  HeteroGraphSageConfig c;
  c.hidden_dims = {4};
  c.epochs = 3;
  c.backend = testing::cpu_selection();
  return c;
}
inline HinSageConfig hinsage_config() {
  HinSageConfig c;
  c.hidden_dims = {4};
  c.epochs = 3;
  c.backend = testing::cpu_selection();
  return c;
}
// Each walk visits six nodes, two walks start per node, the context window is 2, and training runs
// one epoch into 4-dimensional embeddings.
inline Node2VecConfig node2vec_config() {
  Node2VecConfig c;
  c.dim = 4;
  c.walk_length = 6;
  c.walks_per_node = 2;
  c.window_size = 2;
  c.epochs = 1;
  return c;
}

// The process id keeps concurrent test processes from sharing files, and `name` separates files
// within one process. Only the path is built; no file is created.
inline std::string standalone_temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("ostrel_standalone_" + std::to_string(::getpid()) + "_" + name))
      .string();
}
// Binary mode keeps bytes unchanged. If the file cannot be opened, no characters are inserted, so
// the result is an empty string.
inline std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Truncates any existing file, so the file ends up holding exactly `text`.
inline void write_whole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}
// The text with the first occurrence of `from` replaced.
inline std::string replace_first(std::string text, const std::string& from, const std::string& to) {
  // When `from` is absent the text comes back unchanged. replace_first("a=1;a=2", "a", "b") gives
  // "b=1;a=2".
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace ostrel::neural::standalone_testing
