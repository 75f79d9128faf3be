// The market panel frame: origin-destination lanes observed at common integer
// timestamps with a primary target (NaN = missing) and a secondary target,
// lane geometry, per-step calendar features, optional per-lane mix features
// and the expert inputs. Built and validated once, then only read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"
#include "graph_st/market/records.hpp"

namespace ostrel::graph_st {

struct MarketPanelFrame {
  std::vector<std::string> lane_ids;
  std::vector<std::int64_t> timestamps;
  std::vector<std::string> target_names;
  std::vector<std::vector<double>> primary;    // [time][lane]
  std::vector<std::vector<double>> secondary;  // [time][lane]
  std::vector<std::string> origin_ids;
  std::vector<std::string> destination_ids;
  std::vector<std::vector<std::string>> hierarchy_groups;
  std::vector<std::array<double, 4>> coordinates;  // origin x, y, destination x, y
  std::vector<std::vector<double>> calendar;       // [time][feature]
  std::optional<GraphCovariates> mix;              // [time][lane][feature], one block
  std::vector<ExpertRelationshipPrior> expert_priors;
  std::vector<ExpertEventLabel> expert_labels;
  std::uint64_t horizon = 1;
  std::string frequency;
};

// The frame checks in order; the first failure as InvalidFrame.
GraphResult<void> validate_market_panel_frame(const MarketPanelFrame& frame);

// Mix features given as nested rows are checked as given (same messages and
// order as the frame checks), then flattened into one block.
GraphResult<MarketPanelFrame> new_market_panel_frame(
    std::vector<std::string> lane_ids, std::vector<std::int64_t> timestamps, std::vector<std::string> target_names,
    std::vector<std::vector<double>> primary, std::vector<std::vector<double>> secondary,
    std::vector<std::string> origin_ids, std::vector<std::string> destination_ids,
    std::vector<std::vector<std::string>> hierarchy_groups, std::vector<std::array<double, 4>> coordinates,
    std::vector<std::vector<double>> calendar, std::optional<std::vector<std::vector<std::vector<double>>>> mix,
    std::vector<ExpertRelationshipPrior> expert_priors, std::vector<ExpertEventLabel> expert_labels,
    std::uint64_t horizon, std::string frequency);

}  // namespace ostrel::graph_st
