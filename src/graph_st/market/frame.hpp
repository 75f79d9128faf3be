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

// A [time][column] table of the frame as one row-major block: primary and
// secondary are [time][lane], the calendar [time][feature] (node_count is
// then the feature count, possibly 0).
using MarketTable = TimeNodeTable<double>;
using MarketTableRows = std::vector<std::vector<double>>;

struct MarketPanelFrame {
  std::vector<std::string> lane_ids;
  std::vector<std::int64_t> timestamps;
  std::vector<std::string> target_names;
  MarketTable primary;    // [time][lane]
  MarketTable secondary;  // [time][lane]
  std::vector<std::string> origin_ids;
  std::vector<std::string> destination_ids;
  std::vector<std::vector<std::string>> hierarchy_groups;
  std::vector<std::array<double, 4>> coordinates;  // origin x, y, destination x, y
  MarketTable calendar;                            // [time][feature]
  std::optional<GraphCovariates> mix;              // [time][lane][feature], one block
  std::vector<ExpertRelationshipPrior> expert_priors;
  std::vector<ExpertEventLabel> expert_labels;
  std::uint64_t horizon = 1;
  std::string frequency;
};

// The frame checks in order; the first failure as InvalidFrame.
GraphResult<void> validate_market_panel_frame(const MarketPanelFrame& frame);

// Tables and mix features given as nested rows are checked as given (same
// messages and order as the frame checks), then flattened into blocks.
GraphResult<MarketPanelFrame> new_market_panel_frame(
    std::vector<std::string> lane_ids, std::vector<std::int64_t> timestamps, std::vector<std::string> target_names,
    MarketTableRows primary, MarketTableRows secondary, std::vector<std::string> origin_ids,
    std::vector<std::string> destination_ids, std::vector<std::vector<std::string>> hierarchy_groups,
    std::vector<std::array<double, 4>> coordinates, MarketTableRows calendar,
    std::optional<std::vector<std::vector<std::vector<double>>>> mix, std::vector<ExpertRelationshipPrior> expert_priors,
    std::vector<ExpertEventLabel> expert_labels, std::uint64_t horizon, std::string frequency);

// The same with the three tables already in blocks (a binding that read them
// from arrays); each block must hold time_count * node_count values.
GraphResult<MarketPanelFrame> new_market_panel_frame_from_blocks(
    std::vector<std::string> lane_ids, std::vector<std::int64_t> timestamps, std::vector<std::string> target_names,
    MarketTable primary, MarketTable secondary, std::vector<std::string> origin_ids,
    std::vector<std::string> destination_ids, std::vector<std::vector<std::string>> hierarchy_groups,
    std::vector<std::array<double, 4>> coordinates, MarketTable calendar,
    std::optional<std::vector<std::vector<std::vector<double>>>> mix, std::vector<ExpertRelationshipPrior> expert_priors,
    std::vector<ExpertEventLabel> expert_labels, std::uint64_t horizon, std::string frequency);

}  // namespace ostrel::graph_st
