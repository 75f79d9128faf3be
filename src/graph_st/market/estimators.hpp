// The opening estimators of the market fit: log targets, observation mask,
// lane levels and spreads with partial pooling over hierarchy groups (a group
// mean weighs as much as eight observations of a lane), centred targets,
// interval radii; then the weekly profiles, calendar slopes, mix
// coefficients and cross-target couplings. Plain sequential loops: every sum
// runs first to last so the fitted state does not depend on the thread count.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "graph_st/error.hpp"
#include "graph_st/market/frame.hpp"
#include "graph_st/market/lane_stats.hpp"

namespace ostrel::graph_st {

using HierarchyPool = std::map<std::string, std::vector<double>, std::less<>>;

LaneMasks observed_mask(const MarketTable& primary);
LaneRows log_primary(const MarketTable& primary);      // log where observed, 0 where missing
LaneRows log_secondary(const MarketTable& secondary);  // log(value + 1)
HierarchyPool hierarchy_pool(const LaneRows& primary_history, const LaneMasks& primary_observed,
                             const std::vector<std::vector<std::string>>& hierarchy_groups);
GraphResult<std::vector<double>> pooled_primary_means(const LaneRows& primary_history,
                                                      const LaneMasks& primary_observed,
                                                      const MarketPanelFrame& frame, const HierarchyPool& pool);
std::vector<double> lane_secondary_means(const LaneRows& secondary_history);
LaneRows centred_primary(const LaneRows& primary_history, const LaneMasks& primary_observed,
                         const std::vector<double>& primary_means);
GraphResult<std::vector<double>> pooled_primary_scales(const LaneRows& primary_history,
                                                       const LaneMasks& primary_observed,
                                                       const std::vector<double>& primary_means,
                                                       const MarketPanelFrame& frame, const HierarchyPool& pool);
std::vector<double> interval_radii(const LaneRows& centred, const LaneMasks& primary_observed,
                                   const std::vector<double>& primary_scales);
LaneRows centred_secondary(const LaneRows& secondary_history, const std::vector<double>& secondary_means);
std::vector<double> lane_secondary_scales(const LaneRows& centred);

// [weekday slot 0..6][lane]
LaneRows weekly_primary_profile(const LaneRows& centred, const LaneMasks& primary_observed,
                                const std::vector<std::int64_t>& timestamps);
LaneRows weekly_secondary_profile(const LaneRows& centred, const std::vector<std::int64_t>& timestamps);
std::vector<double> primary_calendar_slopes(const LaneRows& centred, const LaneMasks& primary_observed,
                                            const MarketTable& calendar);
std::vector<double> secondary_calendar_slopes(const LaneRows& centred, const MarketTable& calendar);
// The frame's mix block [time][lane][feature]; the first feature is read.
using MixRows = GraphCovariates;
std::vector<double> lane_mix_coefficients(const LaneRows& centred, const std::optional<MixRows>& mix);
std::vector<double> lane_cross_target_couplings(const LaneRows& centred_primary, const LaneRows& centred_secondary);
std::optional<std::vector<double>> last_mix_row(const std::optional<MixRows>& mix);

}  // namespace ostrel::graph_st
