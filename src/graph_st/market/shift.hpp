// Expert shift calibration: one reference triple (market ratio, local ratio,
// mix ratio) per shift mode, the centroid of the expert-labelled events of
// that mode, so the nowcast can name a lane's shift by the nearest centroid.
#pragma once

#include <optional>

#include "graph_st/market/frame.hpp"
#include "graph_st/market/lane_stats.hpp"
#include "graph_st/market/model.hpp"

namespace ostrel::graph_st {

// From a model whose means, scales, weekly profile, calendar weights, mix
// coefficients and relationships are fitted on `frame`. Absent without
// labels, or when fewer than two modes have two usable labels. Never fails.
std::optional<ExpertShiftCalibration> calibrate_expert_shifts(double graph_strength, const MarketPanelFrame& frame,
                                                              const MarketStructureForecaster& fitted);

}  // namespace ostrel::graph_st
