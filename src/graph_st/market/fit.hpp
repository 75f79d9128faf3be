// The market structure fit: the stages in their fixed order (levels and
// spreads, interval calibration, seasonal and calendar terms, relationships
// before and after the graph kernel, joint heads, expert shift calibration,
// copies of the frame), each fed the results of the earlier ones.
//
// The fitted state is built aside and installed only when every stage has
// succeeded, so a failed or interrupted fit leaves the forecaster as it was.
// Interval calibration needs only the frame and the configuration: its
// refits run as pool tasks beside the rest of the main fit.
#pragma once

#include "graph_st/error.hpp"
#include "graph_st/market/config.hpp"
#include "graph_st/market/frame.hpp"
#include "graph_st/market/model.hpp"

namespace ostrel::graph_st {

// Validates the configuration and stores the selected backend's name.
GraphResult<MarketStructureForecaster> new_market_structure_forecaster(MarketStructureConfig config);

GraphResult<void> fit_market_structure(MarketStructureForecaster& model, const MarketPanelFrame& frame);

// The factor (at least 1) that makes the per-lane radii cover the errors of
// refits on up to three shortened copies of the frame.
GraphResult<double> calibrate_interval_multiplier(const MarketPanelFrame& frame, const MarketStructureConfig& config);

}  // namespace ostrel::graph_st
