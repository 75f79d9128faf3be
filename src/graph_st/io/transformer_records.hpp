// The JSON declarations of the graph transformer's training records: the
// trainable state carried by a fitted model and by checkpoints. Reading
// checks JSON shapes only; lengths against the layout are the model's
// compatibility check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.hpp"
#include "common/json/value.hpp"
#include "graph_st/io/models.hpp"
#include "graph_st/io/lsttn_types.hpp"
#include "graph_st/transformer/layout.hpp"
#include "graph_st/transformer/reports.hpp"

namespace ostrel::graph_st {

const common::json::RecordDesc& json_record(const TrainableGraphTransformerState*);
const common::json::RecordDesc& json_record(const LsttnSharedSegment*);
const common::json::RecordDesc& json_record(const LsttnSharedState*);
const common::json::RecordDesc& json_record(const LsttnSharedRound*);
const common::json::RecordDesc& json_record(const LsttnTrainingCheckpoint*);
const common::json::RecordDesc& json_record(const LsttnShardIdentity*);
const common::json::RecordDesc& json_record(const PaperGraphTransformerForecaster*);

// The reports are written only; a non-finite float in them is null.
const common::json::RecordDesc& json_record(const EdgeDiagnosticRow*);
const common::json::RecordDesc& json_record(const MemoryTelemetry*);
const common::json::RecordDesc& json_record(const GraphTransformerProfileReport*);
const common::json::RecordDesc& json_record(const ParameterInventoryRow*);
const common::json::RecordDesc& json_record(const ConformalIntervalReport*);

// Compact report texts (a row report is a JSON array of its rows).
std::string architecture_report_to_json(const GraphTransformerProfileReport& report);
std::string parameter_inventory_to_json(const std::vector<ParameterInventoryRow>& rows);
std::string memory_telemetry_to_json(const MemoryTelemetry& report);
std::string edge_diagnostics_to_json(const std::vector<EdgeDiagnosticRow>& rows);
std::string conformal_report_to_json(const ConformalIntervalReport& report);

// Reads one whole checkpoint or round text (only whitespace may follow).
common::Result<LsttnTrainingCheckpoint, common::json::JsonError> parse_lsttn_checkpoint_text(std::string_view text);
common::Result<LsttnSharedRound, common::json::JsonError> parse_lsttn_round_text(std::string_view text);
common::Result<LsttnShardIdentity, common::json::JsonError> parse_shard_identity_text(std::string_view text);

// Compact texts; a NaN or infinity is refused naming its member.
common::Result<std::string, common::json::JsonError> lsttn_checkpoint_to_text(const LsttnTrainingCheckpoint& c);
common::Result<std::string, common::json::JsonError> lsttn_round_to_text(const LsttnSharedRound& r);
// The shared-state text that is hashed into the shared-state fingerprint.
common::Result<std::string, common::json::JsonError> shared_state_to_json(const LsttnSharedState& s);

// Reads one whole state text (only whitespace may follow the value).
common::Result<TrainableGraphTransformerState, common::json::JsonError> parse_trainable_state_text(
    std::string_view text);

// The state's compact text; a NaN or infinity anywhere is refused with the
// member it stands in, so nothing is written that cannot be read back.
common::Result<std::string, common::json::JsonError> trainable_state_to_text(
    const TrainableGraphTransformerState& state);

// The value forms the training's fingerprints are made of: object members
// in ascending byte order of their names; a non-finite float is null (these
// values are hashed, never read back).
common::json::Value paper_config_to_json_value(const PaperGraphTransformerConfig& config);
common::json::Value backend_selection_to_json_value(const ComputeBackendSelection& backend);
common::json::Value profile_to_json_value(GraphTransformerProfile profile);
common::json::Value shard_identity_to_json_value(const LsttnShardIdentity& identity);
// "Both", "Pretrain", "Supervised" or "LocalAdaptation".
common::json::Value shard_phase_to_json_value(ShardTrainingPhase phase);

// The compact text of a value, no whitespace, floats in the shortest form
// with a signed exponent outside plain notation: the bytes that are hashed.
std::string json_value_compact_text(const common::json::Value& value);

}  // namespace ostrel::graph_st
