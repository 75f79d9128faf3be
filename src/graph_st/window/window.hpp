// What GraphWaveNet and STAEformer share: both turn every lookback window of
// the standardised target into per-node features from the window and its
// diffusion over the row-normalised graph, and fit one ridge readout per
// forecast step over all windows; each readout forecasts from the last
// observed window, and steps beyond the fitted horizon feed forecasts back.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/error.hpp"

namespace ostrel::graph_st {

// One diffusion step of every vector over the (row-normalised) adjacency:
// node n receives the weighted sum of the values of the nodes its row lists.
// With a selection other than "cpu" and N x C of at least 16384, one call of
// the compute service takes all vectors as channels (32-bit floats).
GraphResult<std::vector<std::vector<double>>> diffuse_node_vectors(const ComputeBackendSelection& selection,
                                                                   const CsrAdjacency& adjacency,
                                                                   std::span<const std::vector<double>> vectors);

}  // namespace ostrel::graph_st
