// The market graph kernel: one embedding per lane from the homogeneous
// GraphSAGE encoder, trained without supervision on the directed graph of
// the first relationship pass (a lane points at the lanes its relationships
// name). Lane features are the lane's midpoint, its direction vector and its
// two mean levels, standardised over the lanes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph_st/error.hpp"
#include "graph_st/market/frame.hpp"
#include "graph_st/market/relationships.hpp"

namespace ostrel::graph_st {

// The six standardised lane features (64-bit arithmetic, narrowed).
LaneEmbeddings market_lane_features(const MarketPanelFrame& frame, const std::vector<double>& primary_means,
                                    const std::vector<double>& secondary_means);

// Embeddings in lane order: neural_hidden_dim values per lane after
// training, or the six standardised features when the relationships give no
// edge. Equal inputs give equal embeddings on one backend.
GraphResult<LaneEmbeddings> fit_market_graph_kernel(const MarketPanelFrame& frame,
                                                    const std::vector<double>& primary_means,
                                                    const std::vector<double>& secondary_means,
                                                    const std::vector<std::vector<MarketRelationship>>& relationships,
                                                    std::uint64_t neural_hidden_dim, std::uint64_t neural_epochs,
                                                    const std::string& backend);

}  // namespace ostrel::graph_st
