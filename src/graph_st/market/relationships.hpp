// Lane relationships: for every lane, which lanes are related to it, why
// (MarketRelationshipKind) and how strongly. Candidates come only from the
// lane's origin, destination and reverse-pair groups and from the expert
// priors, so the work per lane grows with its groups, not with the panel.
#pragma once

#include <optional>
#include <vector>

#include "graph_st/error.hpp"
#include "graph_st/market/frame.hpp"
#include "graph_st/market/lane_stats.hpp"

namespace ostrel::graph_st {

using LaneEmbeddings = std::vector<std::vector<float>>;

// Pearson correlation of lanes a and b over the steps where both are
// observed; 0 with two or fewer such steps or a flat lane.
double residual_correlation(const LaneRows& centred, const LaneMasks& observed, std::size_t a, std::size_t b);

// One ranked list (at most top_k) per lane, in lane order. Lanes are scored
// in parallel, one task per lane, placed by lane index. Fails for a prior
// naming an unknown lane, or Interrupted for a pending Ctrl-C.
GraphResult<std::vector<std::vector<MarketRelationship>>> learn_lane_relationships(
    const MarketPanelFrame& frame, const LaneRows& centred, const LaneMasks& observed, double correlation_floor,
    std::size_t top_k, const LaneEmbeddings* embeddings);

}  // namespace ostrel::graph_st
