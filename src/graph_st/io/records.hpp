// The JSON declarations of the graph model records and the one text entry
// point per stored type. Reading checks JSON shapes only (object or array
// form, member kinds, defaults); what the members must agree on is checked
// by the model-file operations (model_files.hpp) before a model is made.
#pragma once

#include <string_view>

#include "common/json/fwd.hpp"
#include "graph_st/io/models.hpp"

namespace ostrel::graph_st {

// A configuration's `backend` (the service's BackendSelection, named
// "struct ComputeBackendSelection" in messages) is written and read through
// these operations; a configuration without it takes the automatic selection
// at the time of reading (the propagation-delay one requires it).
const common::json::TypeOps& compute_backend_selection_ops();

const common::json::RecordDesc& json_record(const CsrAdjacency*);
const common::json::RecordDesc& json_record(const DcrnnConfig*);
const common::json::RecordDesc& json_record(const GraphWaveNetConfig*);
const common::json::RecordDesc& json_record(const STAEformerConfig*);
const common::json::RecordDesc& json_record(const DelayAwareGraphConfig*);
const common::json::RecordDesc& json_record(const PaperGraphTransformerConfig*);
const common::json::EnumDesc& json_enum(const GraphTransformerProfile*);
const common::json::RecordDesc& json_record(const DcrnnForecaster*);
const common::json::RecordDesc& json_record(const GraphWaveNetForecaster*);
const common::json::RecordDesc& json_record(const STAEformerForecaster*);
const common::json::RecordDesc& json_record(const DelayAwareGraphTransformer*);
const common::json::RecordDesc& json_record(const EdgeDelaySensitivityReport*);

// Reads one whole text as T (only whitespace may follow the value). Defined
// for CsrAdjacency, the five configurations, GraphTransformerProfile, the
// four model records, PaperGraphTransformerForecaster (declared in
// transformer_records.hpp) and MarketStructureForecaster (market/model_file.hpp).
template <class T>
common::Result<T, common::json::JsonError> parse_graph_artifact_text(std::string_view text);

}  // namespace ostrel::graph_st
