// Small graphs and frames shared by the graph forecaster tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph_st/csr.hpp"
#include "graph_st/frame.hpp"

namespace ostrel::graph_st::testing {

// Builds a CSR adjacency and infers the node count as indptr length minus one, or 0 when indptr is
// empty. A refusal is recorded as a non-fatal test failure instead of stopping the test.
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
  // The node count comes from the width of the first target row, or from the adjacency when the
  // target has no rows.
  const std::size_t n = target.empty() ? adjacency.node_count() : target[0].size();
  for (std::size_t i = 0; i < n; ++i) f.node_ids.push_back("n" + std::to_string(i));
  // Timestamps are the step indexes 0 to T-1.
  for (std::size_t t = 0; t < target.size(); ++t) f.timestamps.push_back(static_cast<std::int64_t>(t));
  f.target = ::ostrel::graph_st::time_node_table<double>(target);
  f.adjacency = std::move(adjacency);
  f.horizon = horizon;
  f.frequency = "H";
  return f;
}

// A frame table back as nested rows (masks as bool).
template <class Out, class T>
std::vector<std::vector<Out>> nested_rows(const TimeNodeTable<T>& table) {
  // Each cell is cast to Out, for example a uint8 mask cell to bool, so tables can be compared
  // with nested-row inputs.
  std::vector<std::vector<Out>> rows;
  for (std::size_t t = 0; t < table.rows(); ++t) {
    std::vector<Out> row;
    for (const T v : table[t]) row.push_back(static_cast<Out>(v));
    rows.push_back(std::move(row));
  }
  return rows;
}

// n + 1 zero offsets and no edges: n nodes with empty rows.
inline CsrAdjacency empty_graph(std::size_t n) { return csr(std::vector<std::uint64_t>(n + 1, 0), {}, {}); }

}  // namespace ostrel::graph_st::testing
