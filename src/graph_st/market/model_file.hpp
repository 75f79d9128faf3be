// The market structure forecaster's text and file: one compact JSON object of
// its 32 members (configuration and whole fitted state), read back without
// recomputing anything.
//
// Writing refuses a NaN or infinity with Serialization naming the member (a
// reader refuses the null it would become, so such a file could never be
// loaded again); save goes through the atomic file writer, so a failed save
// leaves the old file whole.
//
// Reading (parse_graph_artifact_text, graph_st/io/records.hpp) checks the
// JSON shapes, then, for a fitted record (non-empty
// `lane_ids`), the shapes that prediction and the nowcast index by lane,
// weekday and time step; a hand-edited record that disagrees is refused with
// Serialization naming the member instead of failing later; so is a
// relationship naming a lane that is not in `lane_ids`. Shorter
// `origin_ids`, `destination_ids` and `coordinates` still read: the explorer
// writes null or 0.0 for the lanes they miss. An unfitted record reads as
// written.
#pragma once

#include <string>
#include <string_view>

#include "common/json/fwd.hpp"
#include "graph_st/error.hpp"
#include "graph_st/market/model.hpp"

namespace ostrel::graph_st {

const common::json::RecordDesc& json_record(const MarketStructureConfig*);
const common::json::RecordDesc& json_record(const JointMarketHeads*);
const common::json::RecordDesc& json_record(const ExpertShiftCalibration*);
const common::json::RecordDesc& json_record(const MarketStructureForecaster*);

GraphResult<std::string> market_structure_to_json(const MarketStructureForecaster& model);
GraphResult<MarketStructureForecaster> market_structure_from_json(std::string_view text);
// Io for the file, Serialization for the text; the old file stays whole on failure.
GraphResult<void> save_market_structure(const MarketStructureForecaster& model, std::string_view path);
// Reads the file whole as UTF-8 text (Io), then as market_structure_from_json.
GraphResult<MarketStructureForecaster> load_market_structure(std::string_view path);

// The shape checks from_json and load run on a record read without error.
GraphResult<void> check_market_structure_record(const MarketStructureForecaster& model);

}  // namespace ostrel::graph_st
