// The compressed-sparse-row graph over training rows used by graph split
// regularisation and leaf smoothing. This header holds the plain records the
// training configuration carries; the validating constructors and the graph
// algorithms live beside it in graph_regularization/.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::boosting {

struct CsrGraph {
  std::uint64_t node_count = 0;
  std::vector<std::uint64_t> indptr;   // node_count + 1 offsets
  std::vector<std::uint64_t> indices;  // target node of each edge
  std::vector<double> weights;         // one weight per edge

  bool operator==(const CsrGraph&) const = default;
};

struct GraphSplitRegularization {
  CsrGraph graph;
  double lambda = 0.0;

  bool operator==(const GraphSplitRegularization&) const = default;
};

struct GraphLeafSmoothing {
  CsrGraph graph;
  double lambda = 0.0;
  std::uint64_t iterations = 0;

  bool operator==(const GraphLeafSmoothing&) const = default;
};

}  // namespace ostrel::boosting
