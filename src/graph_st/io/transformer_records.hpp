// The JSON declarations of the graph transformer's training records: the
// trainable state carried by a fitted model and by checkpoints. Reading
// checks JSON shapes only; lengths against the layout are the model's
// compatibility check.
#pragma once

#include <string_view>

#include "common/json/fwd.hpp"
#include "graph_st/transformer/layout.hpp"

namespace ostrel::graph_st {

const common::json::RecordDesc& json_record(const TrainableGraphTransformerState*);

// Reads one whole state text (only whitespace may follow the value).
common::Result<TrainableGraphTransformerState, common::json::JsonError> parse_trainable_state_text(
    std::string_view text);

// The state's compact text; a NaN or infinity anywhere is refused with the
// member it stands in, so nothing is written that cannot be read back.
common::Result<std::string, common::json::JsonError> trainable_state_to_text(
    const TrainableGraphTransformerState& state);

}  // namespace ostrel::graph_st
